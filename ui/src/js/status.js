// ---- Status bar: panel name, connection status, clock --------------------

const STATUS_LABELS = table({
  connected: 'Connected', reconnecting: 'Reconnecting...', connecting: 'Connecting...', disconnected: 'Disconnected'
});

function createStatusBar(dom, doc, time) {
  function showPanelName(name) {
    dom.panelNameText.textContent = name;
    doc.title = 'Kolvane - ' + name;
  }

  function updateConnectionStatus(status) {
    const label = hasOwn(STATUS_LABELS, status) ? STATUS_LABELS[status] : 'Unknown';
    dom.statusDot.className = status;
    showStatusText(label);
    if (dom.barStatusDot) dom.barStatusDot.className = status === 'connected' ? 'dot connected' : 'dot';
    if (dom.barStatusLabel) dom.barStatusLabel.textContent = label;
  }

  // The header only: the mobile bar keeps its last status.
  function showStreamError(text) {
    showStatusText('Error: ' + text);
    dom.statusDot.className = 'reconnecting';
  }

  // A long text is cut with an ellipsis in the bar; the tooltip keeps all of it.
  function showStatusText(text) {
    dom.statusText.textContent = text;
    dom.statusText.title = text;
  }

  function updateClock() {
    const text = time.formatClock();
    dom.clock.textContent = text;
    if (dom.barClock) dom.barClock.textContent = text;
  }

  return {
    showPanelName: showPanelName, updateConnectionStatus: updateConnectionStatus,
    showStreamError: showStreamError, updateClock: updateClock
  };
}

