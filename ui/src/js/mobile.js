// ---- Mobile layout: bottom bar and notification dismissal -----------------

// deps: dom, doc, transport, store, toggleMode, openSettings.
function createMobileLayout(deps) {
  function setUpMobileLayout() {
    deps.doc.body.classList.add('is-android');
    if (deps.dom.fabMode) deps.dom.fabMode.addEventListener('click', deps.toggleMode);
    if (!deps.transport.isShell) return;
    deps.dom.barSettingsBtn.addEventListener('click', deps.openSettings);
    deps.doc.addEventListener('visibilitychange', onVisibilityChange);
  }

  // Summary messages carry the id of their notification in notif_id.
  function dismissRead(msg) {
    deps.transport.dismissNotification(msg.notif_id ? msg.notif_id : msg.id);
  }

  // Read messages' notifications go; unread ones stay so the platform still counts them.
  function onVisibilityChange() {
    if (deps.doc.hidden) return;
    deps.store.readIds().forEach(deps.transport.dismissNotification);
  }

  return { setUpMobileLayout: setUpMobileLayout, dismissRead: dismissRead };
}

