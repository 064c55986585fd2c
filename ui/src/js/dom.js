// ---- Element references, taken once at start ------------------------------

function takeElements(doc, isAndroid) {
  const ids = {
    setupScreen: 'setup-screen', setupForm: 'setup-form', setupError: 'setup-error',
    setupNote: 'setup-note',
    cfgUrl: 'cfg-url', cfgToken: 'cfg-token', cfgPanelId: 'cfg-panel-id',
    cfgPanelName: 'cfg-panel-name', cfgMode: 'cfg-mode',
    statusBar: 'status-bar', panelNameText: 'panel-name-text', clock: 'clock',
    statusDot: 'status-dot', statusText: 'status-text', connectionStatus: 'connection-status',
    settingsBtn: 'settings-btn',
    fontDown: 'font-down', fontUp: 'font-up', modeToggle: 'mode-toggle',
    feedView: 'feed-view', messageList: 'message-list', emptyState: 'empty-state',
    overlay: 'msg-overlay', overlayInner: 'msg-overlay-inner', overlayLevel: 'msg-overlay-level',
    overlayTitle: 'msg-overlay-title', overlayMessage: 'msg-overlay-message',
    overlayMeta: 'msg-overlay-meta',
    alertView: 'alert-view', alertCard: 'alert-card', alertLevel: 'alert-level',
    alertTitle: 'alert-title', alertMessage: 'alert-message', alertMeta: 'alert-meta',
    alertWaiting: 'alert-waiting', alertProgressBar: 'alert-progress-bar',
    announcePolite: 'announce-polite', announceAssertive: 'announce-assertive',
    bottomBar: 'bottom-bar', barSettingsBtn: 'bar-settings-btn'
  };
  // Only the mobile layout has these; every writer checks for them first.
  const mobileIds = {
    fabMode: 'fab-mode', barStatusDot: 'bar-status-dot', barStatusLabel: 'bar-status-label',
    barClock: 'bar-clock', headerModePill: 'header-mode-pill', headerModeText: 'header-mode-text'
  };
  const dom = {};
  Object.keys(ids).forEach(function (name) {
    dom[name] = doc.getElementById(ids[name]);
  });
  dom.setupSubmit = dom.setupForm.querySelector('.setup-submit');
  if (isAndroid) {
    Object.keys(mobileIds).forEach(function (name) {
      dom[name] = doc.getElementById(mobileIds[name]);
    });
  }
  return dom;
}

