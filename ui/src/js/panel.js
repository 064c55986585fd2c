// ---- Panel: identity, start and stop, server calls, heartbeat, stream ----

const HEARTBEAT_INTERVAL = 60000;

function createIdentity() {
  return { panelId: 'panel-1', panelName: 'Panel', defaultMode: 'feed' };
}

function panelPath(CONFIG, suffix) {
  return '/api/panels/' + encodeURIComponent(CONFIG.panelId) + suffix;
}

// deps: CONFIG, transport, store, levels, time, modes, statusBar, isAndroid,
// datesChanged() (dates already shown are to follow the server's time settings),
// announce(text), inFocusedWindow() (the page has the focus of the desktop window),
// learnServer(server) (the desktop's notification server, for the announcer).
function createPanel(deps) {
  const CONFIG = deps.CONFIG;
  const transport = deps.transport;
  const connection = { connected: false, reconnectAttempts: 0 };
  let heartbeatTimer = null;
  let started = false;
  let running = false;  // between a start and a stop: not behind the setup screen
  let windowFocus = false;
  // Bumped whenever the panel starts or stops, so late answers of an earlier
  // run (a slow max-id, a subscription) cannot start a stream behind the setup screen.
  let panelGeneration = 0;

  function apiGet(path) {
    return transport.request('GET', path);
  }

  function apiPost(path, data) {
    return transport.request('POST', path, data);
  }

  // Values from the configuration are taken as they are; only a member that is
  // not text at all keeps the built-in default.
  function applyIdentity(panelId, panelName, defaultMode) {
    if (typeof panelId === 'string') CONFIG.panelId = panelId;
    if (typeof panelName === 'string') CONFIG.panelName = panelName;
    if (typeof defaultMode === 'string') CONFIG.defaultMode = defaultMode;
    deps.modes.setMode(CONFIG.defaultMode);
    deps.statusBar.showPanelName(CONFIG.panelName);
  }

  function startPanel() {
    panelGeneration += 1;
    deps.statusBar.clearStreamDown();
    const generation = panelGeneration;
    // The first request goes out before the cached feed is drawn: its answer
    // cannot be handled before the drawing ends anyway.
    transport.requestNotificationPermission();
    fetchPanelSettings().then(function () {
      registerPanel();
      return getMaxId();
    }).then(function () {
      if (generation === panelGeneration) connectSSE();
    });
    deps.modes.applyMode();
    startHeartbeat();
    // The window took the focus before the page could say where it is.
    if (!started && deps.inFocusedWindow()) {
      windowFocus = true;
      sayWhereabouts();
    }
    started = true;
    running = true;
  }

  // The window's title is the product's: the panel, its mode, the connection
  // and what is unread are said when the operator comes to the window.
  // The engine may report one focus of the window more than once.
  function windowFocused() {
    if (windowFocus) return;
    windowFocus = true;
    if (running) sayWhereabouts();
  }

  function sayWhereabouts() {
    deps.announce(spokenWhereabouts({
      name: CONFIG.panelName, mode: deps.modes.mode(), status: deps.statusBar.statusText(),
      unread: deps.store.unreadCount()
    }));
  }

  function stopPanel() {
    running = false;
    panelGeneration += 1;
    deps.statusBar.clearStreamDown();
    transport.stopStream();
    stopHeartbeat();
  }

  function fetchPanelSettings() {
    return apiGet('/api/panels/settings').then(applyPanelSettings, function (error) {
      console.warn('[Panel] Failed to fetch panel settings, using defaults:', error);
    });
  }

  function applyPanelSettings(settings) {
    if (!isObject(settings)) return;
    deps.time.applyTimeSettings(settings);
    deps.levels.applyLevelSettings(settings.levels);
    deps.datesChanged();
  }

  function registerPanel() {
    const registration = {
      id: CONFIG.panelId,
      name: CONFIG.panelName,
      info: deps.isAndroid ? 'Kolvane-Panel-Android-v1' : 'Kolvane-Panel-Linux-v1'
    };
    apiPost('/api/panels/register', registration).catch(function (error) {
      console.error('[Panel] Registration failed:', error);
    });
  }

  function getMaxId() {
    return apiGet('/api/panels/max-id').then(function (answer) {
      deps.store.raiseLastId(isObject(answer) ? answer.maxId : 0);
    }, function (error) {
      console.error('[Panel] Failed to get max-id:', error);
    });
  }

  function startHeartbeat() {
    stopHeartbeat();
    heartbeatTimer = setInterval(sendHeartbeat, HEARTBEAT_INTERVAL);
  }

  function stopHeartbeat() {
    if (heartbeatTimer === null) return;
    clearInterval(heartbeatTimer);
    heartbeatTimer = null;
  }

  function sendHeartbeat() {
    apiGet(panelPath(CONFIG, '/heartbeat')).catch(function (error) {
      console.error('[Panel] Heartbeat failed:', error);
    });
  }

  function fetchAfter(id) {
    return apiGet(panelPath(CONFIG, '/next?since=' + id));
  }

  // Fetches what was missed while the stream was down: at most one store's worth.
  function catchUpMessages() {
    let fetched = 0;
    function fetchNext() {
      if (fetched >= MAX_FEED_MESSAGES) return undefined;
      return fetchAfter(deps.store.lastId()).then(function (answer) {
        if (isEmptyAnswer(answer)) return undefined;
        deps.store.processMessage(answer);
        fetched += 1;
        return fetchNext();
      });
    }
    return Promise.resolve().then(fetchNext).catch(noop);
  }

  const streamHandlers = {
    status: function (status) { deps.statusBar.updateConnectionStatus(status); },
    hello: onStreamHello,
    message: onStreamNew,
    failed: function () {
      const before = connection.reconnectAttempts;
      connection.connected = false;
      connection.reconnectAttempts += 1;
      // The shell's failures come with their text next (showError).
      if (!transport.isShell) deps.statusBar.showStreamDown(null);
      return before;
    },
    showError: function (text) { deps.statusBar.showStreamError(text); },
    disconnected: function () {
      if (!connection.connected) return;
      connection.connected = false;
      deps.statusBar.updateConnectionStatus('reconnecting');
    }
  };

  function connectSSE() {
    const generation = panelGeneration;
    transport.connectStream(panelPath(CONFIG, '/events'), streamHandlers, function () {
      return generation === panelGeneration;
    });
  }

  function onStreamHello(data, fromShell) {
    console.log(fromShell ? '[Panel] SSE connected (shell):' : '[Panel] SSE connected:', data);
    const hadFailures = connection.reconnectAttempts > 0;
    connection.connected = true;
    connection.reconnectAttempts = 0;
    deps.statusBar.updateConnectionStatus('connected');
    if (hadFailures) catchUpMessages();
    askNotificationServer();
  }

  // Which server shows the desktop notifications decides what the announcer
  // leaves to it; asked at each connection, so a server started later is known.
  function askNotificationServer() {
    if (!transport.notificationServer) return;
    transport.notificationServer().then(function (server) {
      if (deps.learnServer) deps.learnServer(isObject(server) ? server : null);
    }, function () {});
  }

  // replayed: the window kept it while the page's process was restarting.
  function onStreamNew(data, replayed) {
    let msg;
    try {
      msg = parseJsonExact(data);
    } catch (error) {
      console.error('[Panel] Failed to parse SSE message:', error);
      return;
    }
    deps.store.handleNewMessage(msg, replayed === true);
  }

  return {
    applyIdentity: applyIdentity, startPanel: startPanel, stopPanel: stopPanel, fetchAfter: fetchAfter,
    windowFocused: windowFocused, windowBlurred: function () { windowFocus = false; }
  };
}

