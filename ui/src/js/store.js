// ---- Message store, read marks and font scale, kept in local storage -----

const MAX_FEED_MESSAGES = 50;
const MAX_READ_IDS = 200;
const MIN_FONT_SCALE = 0.6;
const MAX_FONT_SCALE = 2.0;
const STORAGE_MESSAGES = 'kolvane_msg_cache';
const STORAGE_READ_IDS = 'kolvane_read_ids';
const STORAGE_FONT_SCALE = 'kolvane_font_scale';

// deps: storage (createStorage), startTime (ms; seeds the synthetic ids),
// fetchAfter(id) (a promise of the next message after that id), show(msg, notified)
// (hands a stored record to the current view; notified: it came on the stream,
// which raised its desktop notification), onRead(msg) (after a new mark).
function createStore(deps) {
  // lastId is exact decimal text; the read marks are keyed the same way.
  const state = { messages: [], lastId: '0' };
  const readIds = new Set();  // insertion order is the order of marking
  let _syntheticMsgId = -deps.startTime;

  function nextSyntheticId() {
    _syntheticMsgId -= 1;
    return _syntheticMsgId;
  }

  // replayed: kept by the window while the page's process restarted; the page
  // before may have stored it already.
  function handleNewMessage(msg, replayed) {
    if (!isObject(msg)) {
      console.warn('[Panel] Ignored a message that is not an object:', msg);
      return;
    }
    if (replayed === true && isStored(msg.id)) return;
    const record = msg.id ? msg : Object.assign({}, msg, { id: nextSyntheticId() });
    if (isPresent(record.message)) processMessage(record, true);
    else fetchFullMessage(record.id);
  }

  // A stream notice carries only an id: the full record is the next one after id - 1.
  function fetchFullMessage(value) {
    const id = exactId(value);
    if (id === '') {
      console.warn('[Panel] Ignored a notice whose id is not an integer:', value);
      return;
    }
    deps.fetchAfter(idMinusOne(id)).then(function (answer) {
      if (!isEmptyAnswer(answer)) processMessage(answer, true);
    }).catch(function (error) {
      console.error('[Panel] Poll failed:', error);
    });
  }

  function processMessage(msg, notified) {
    if (!isObject(msg)) {
      console.warn('[Panel] Ignored a message that is not an object:', msg);
      return;
    }
    raiseLastId(msg.id);
    state.messages.unshift(msg);
    if (state.messages.length > MAX_FEED_MESSAGES) state.messages.length = MAX_FEED_MESSAGES;
    saveMessages();
    deps.show(msg, notified === true);
  }

  // Only a well-formed positive id counts: not 1e21, not text, not below 0.
  function raiseLastId(value) {
    const id = exactId(value);
    if (id !== '' && idAbove(id, state.lastId)) state.lastId = id;
  }

  // One write for every message handled in the same task: the shell hands over
  // up to 512 events in one call, and a burst written whole per message costs
  // the engine's storage process far more than the stored text.
  let saveQueued = false;

  function saveMessages() {
    if (saveQueued) return;
    saveQueued = true;
    queueMicrotask(writeMessages);
  }

  function writeMessages() {
    saveQueued = false;
    deps.storage.setPieces(STORAGE_MESSAGES, function () {
      const messages = state.messages.slice(0, MAX_FEED_MESSAGES);
      return JSON.stringify({ messages: messages, lastId: storedId(state.lastId) });
    });
  }

  // Both are kept in pieces (storage.js says why); a value in the layout of
  // earlier versions is carried over first.
  function loadMessages() {
    deps.storage.carryOver(STORAGE_MESSAGES, STORAGE_MESSAGES);
    const cache = deps.storage.readJsonPieces(STORAGE_MESSAGES);
    if (!isObject(cache) || !Array.isArray(cache.messages)) return;
    const messages = cache.messages.filter(isObject).slice(0, MAX_FEED_MESSAGES);
    if (messages.length === 0) return;
    state.messages = messages;
    state.lastId = '0';
    raiseLastId(cache.lastId);
  }

  function loadReadIds() {
    deps.storage.carryOver(STORAGE_READ_IDS, STORAGE_READ_IDS);
    const ids = deps.storage.readJsonPieces(STORAGE_READ_IDS);
    if (!Array.isArray(ids)) return;
    ids.forEach(function (id) {
      const key = readKey(id);
      if (key !== '') readIds.add(key);
    });
  }

  function saveReadIds() {
    let ids = Array.from(readIds);
    if (ids.length > MAX_READ_IDS) ids = ids.slice(ids.length - MAX_READ_IDS);
    readIds.clear();
    ids.forEach(function (id) { readIds.add(id); });
    deps.storage.setPieces(STORAGE_READ_IDS, function () { return JSON.stringify(ids.map(storedId)); });
  }

  // Integer ids by their exact value, so 7 and "7" are one mark; any other id as its text.
  function readKey(id) {
    if (!id) return '';
    return exactId(id) || String(id);
  }

  function isUnread(msg) {
    const key = readKey(msg.id);
    return key !== '' && key !== '0' && !readIds.has(key);
  }

  function markAsRead(msg) {
    if (!isUnread(msg)) return;
    readIds.add(readKey(msg.id));
    saveReadIds();
    deps.onRead(msg);
  }

  function isStored(id) {
    const key = exactId(id);
    return key !== '' && key !== '0' && state.messages.some(function (m) { return exactId(m.id) === key; });
  }

  function unreadCount() {
    return state.messages.filter(isUnread).length;
  }

  function indexOfMessage(msg) {
    for (let i = 0; i < state.messages.length; i += 1) {
      if (state.messages[i].id === msg.id) return i;
    }
    return -1;
  }

  return {
    handleNewMessage: handleNewMessage, processMessage: processMessage, raiseLastId: raiseLastId,
    loadMessages: loadMessages, loadReadIds: loadReadIds, isUnread: isUnread, markAsRead: markAsRead,
    indexOfMessage: indexOfMessage, unreadCount: unreadCount,
    messages: function () { return state.messages; },
    lastId: function () { return state.lastId; },
    readIds: function () { return Array.from(readIds).map(storedId); }
  };
}

// The zoom of the status bar and the feed; `apply(zoomText)` shows it.
function createFontScale(storage, apply) {
  let fontScale = 1.0;

  function applyFontScale() {
    const zoom = String(fontScale);
    apply(zoom);
    storage.set(STORAGE_FONT_SCALE, function () { return zoom; });
  }

  function adjustFontSize(delta) {
    const scale = clamp(fontScale + delta, MIN_FONT_SCALE, MAX_FONT_SCALE);
    fontScale = Math.round(scale * 100) / 100;
    applyFontScale();
  }

  function loadFontScale() {
    const stored = parseFloat(storage.get(STORAGE_FONT_SCALE));
    if (stored >= MIN_FONT_SCALE && stored <= MAX_FONT_SCALE) fontScale = stored;
    applyFontScale();
  }

  return { adjustFontSize: adjustFontSize, loadFontScale: loadFontScale };
}

