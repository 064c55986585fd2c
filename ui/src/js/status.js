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
    dom.statusText.textContent = label;
    if (dom.barStatusDot) dom.barStatusDot.className = status === 'connected' ? 'dot connected' : 'dot';
    if (dom.barStatusLabel) dom.barStatusLabel.textContent = label;
  }

  // The header only: the mobile bar keeps its last status.
  function showStreamError(text) {
    dom.statusText.textContent = 'Error: ' + text;
    dom.statusDot.className = 'reconnecting';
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

