// ---- Status bar: panel name, connection status, clock --------------------

const STATUS_LABELS = table({
  connected: 'Connected', reconnecting: 'Reconnecting...', connecting: 'Connecting...', disconnected: 'Disconnected'
});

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
    // "Connecting..." comes and goes between every two attempts: not worth a
    // word, but a start anew after "Connected" (new settings) is said again once it connects.
    if (status !== 'connecting') sayStatus(label);
    else if (spokenStatus === STATUS_LABELS.connected) spokenStatus = label;
    if (dom.barStatusDot) dom.barStatusDot.className = status === 'connected' ? 'dot connected' : 'dot';
    if (dom.barStatusLabel) dom.barStatusLabel.textContent = label;
  }

  // The header only: the mobile bar keeps its last status.
  function showStreamError(text) {
    showStatusText('Error: ' + text);
    dom.statusDot.className = 'reconnecting';
    sayStatus('Error: ' + text);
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
    showStreamError: showStreamError, updateClock: updateClock, startBeat: startBeat,
    statusText: function () { return dom.statusText.textContent; }
  };
}

