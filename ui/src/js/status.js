// ---- Status bar: panel name, connection status, clock --------------------

const STATUS_LABELS = table({
  connected: 'Connected', reconnecting: 'Reconnecting...', connecting: 'Connecting...', disconnected: 'Disconnected'
});

// "error sending request for url (URL): CAUSE": the kind, the address and,
// when the program found one, the cause. The URL ends at the first ")" that
// ends the text or comes before ": ".
const FAILURE_WITH_URL = /^(.*? for url \()(.*?)(\))(?:(: )(.*))?$/s;

// A failure text in the pieces the bar lays out apart; joined, they are the
// text unchanged. Texts of another form are one piece, `kind`.
function failureParts(text) {
  const match = FAILURE_WITH_URL.exec(text);
  if (!match) return { kind: text, urlHead: '', urlTail: '', close: '', sep: '', cause: '' };
  const url = splitUrl(match[2]);
  return {
    kind: match[1], urlHead: url.head, urlTail: url.tail, close: match[3],
    sep: match[4] || '', cause: match[5] || ''
  };
}

// The end of a long address (the panel id and the endpoint) stays in view;
// the middle gives way.
function splitUrl(url) {
  const hostEnd = url.indexOf('/', url.indexOf('//') + 2);
  const lastTwo = url.search(/\/[^/]*\/[^/]*$/);
  const cut = hostEnd < 0 ? url.length : Math.max(hostEnd, lastTwo);
  return { head: url.slice(0, cut), tail: url.slice(cut) };
}

const WAITING_TEXT = 'Waiting for notifications...';
const NOT_CONNECTED_TEXT = 'Not connected to the server';
const KEEPS_TRYING_TEXT = 'The panel keeps trying.';

const BEAT_INTERVAL = 500;
// Six seconds: whole turns of the 1 s, 2 s and 3 s pulses.
const BEAT_PHASES = 12;

// announce(text): the announcer's.
function createStatusBar(dom, doc, time, announce) {
  // The status last spoken: a change is said once, not once per attempt of a
  // stream that keeps failing the same way.
  let spokenStatus = STATUS_LABELS.connecting;

  function showPanelName(name) {
    dom.panelNameText.textContent = name;
    doc.title = 'Kolvane - ' + name;
  }

  function updateConnectionStatus(status) {
    const label = hasOwn(STATUS_LABELS, status) ? STATUS_LABELS[status] : 'Unknown';
    dom.statusDot.className = status;
    showStatusText(label);
    if (status === 'connected') clearStreamDown();
    // "Connecting..." comes and goes between every two attempts: not worth a
    // word, but a start anew after "Connected" (new settings) is said again once it connects.
    if (status !== 'connecting') sayStatus(label);
    else if (spokenStatus === STATUS_LABELS.connected) spokenStatus = label;
    if (dom.barStatusDot) dom.barStatusDot.className = status === 'connected' ? 'dot connected' : 'dot';
    if (dom.barStatusLabel) dom.barStatusLabel.textContent = label;
  }

  // The header only: the mobile bar keeps its last status.
  function showStreamError(text) {
    showFailureText('Error: ' + text);
    dom.statusDot.className = 'reconnecting';
    sayStatus('Error: ' + text);
    showStreamDown(failureParts(text).cause || text);
  }

  // The cause is what a glance should catch: it gets the first line and the
  // kind and address the second, cut in the middle of the address.
  function showFailureText(text) {
    const parts = failureParts(text);
    if (!parts.urlHead && !parts.urlTail) {
      showStatusText(text);
    } else {
      const where = span('status-where', [
        span('status-kind', parts.kind), span('status-url-head', parts.urlHead),
        span('status-url-tail', parts.urlTail), span('status-close', parts.close)
      ]);
      dom.statusText.textContent = '';
      dom.statusText.append(where);
      if (parts.cause) dom.statusText.append(span('status-sep', parts.sep), span('status-cause', parts.cause));
      dom.statusText.title = text;
    }
    dom.statusText.classList.toggle('has-cause', parts.cause !== '');
    dom.connectionStatus.classList.add('failing');
  }

  function span(className, content) {
    const element = doc.createElement('span');
    element.className = className;
    if (typeof content === 'string') element.textContent = content;
    else element.append.apply(element, content);
    return element;
  }

  // While nothing shows and the stream keeps failing, the empty views say so
  // instead of waiting in silence; `cause` is null when the failure has no text.
  function showStreamDown(cause) {
    showWaitingLines(NOT_CONNECTED_TEXT, cause || '', KEEPS_TRYING_TEXT);
  }

  function clearStreamDown() {
    showWaitingLines(WAITING_TEXT, '', '');
  }

  function showWaitingLines(text, cause, hint) {
    [dom.emptyState, dom.alertWaiting].forEach(function (element) {
      setText(element.querySelector('.waiting-text'), text);
      setText(element.querySelector('.waiting-cause'), cause);
      setText(element.querySelector('.waiting-hint'), hint);
    });
  }

  function sayStatus(text) {
    if (text === spokenStatus) return;
    spokenStatus = text;
    // "Reconnecting", not "Reconnecting dot dot dot".
    announce(text.replace(/\.\.\.$/, ''));
  }

  // A long text is cut with an ellipsis in the bar; the tooltip keeps all of it.
  function showStatusText(text) {
    dom.statusText.textContent = text;
    dom.statusText.title = text;
    dom.statusText.classList.remove('has-cause');
    dom.connectionStatus.classList.remove('failing');
  }

  // Written only when the text changes: every write is a repaint.
  function updateClock() {
    const text = time.formatClock();
    setText(dom.clock, text);
    if (dom.barClock) setText(dom.barClock, text);
  }

  // Without GPU compositing every change on screen is a repaint handed from the
  // page's process to the window, and a smooth pulse is 60 of them a second.
  // One beat every half second instead steps the clock and every pulse
  // together: the slow pulses and the clock change on the whole second, in
  // one repaint; only the fast pulse of a reconnecting dot adds a second one.
  // The phase comes from the time, so beats late under load stay in step.
  function beat() {
    const phase = Math.floor(time.now() / BEAT_INTERVAL) % BEAT_PHASES;
    doc.documentElement.setAttribute('data-beat', String(phase));
    updateClock();
  }

  // Each beat is timed to the next half second, so the clock turns on the second.
  function startBeat() {
    beat();
    setTimeout(startBeat, BEAT_INTERVAL - (time.now() % BEAT_INTERVAL));
  }

  return {
    showPanelName: showPanelName, updateConnectionStatus: updateConnectionStatus,
    showStreamError: showStreamError, showStreamDown: showStreamDown, clearStreamDown: clearStreamDown,
    updateClock: updateClock, startBeat: startBeat,
    statusText: function () { return dom.statusText.textContent; }
  };
}

