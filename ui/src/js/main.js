// ---- Wiring: every part gets what it uses; nothing reaches further --------

function init() {
  const isAndroid = /android/i.test(navigator.userAgent || '');
  const transport = createTransport(window);
  const storage = createStorage(function () { return window.localStorage; });
  const CONFIG = createIdentity();
  const dom = takeElements(document, isAndroid);
  const levels = createLevels();
  const time = createTime(Date.now);
  const late = {};  // parts that are made after those that call them
  const store = createStore({
    storage: storage, startTime: Date.now(),
    fetchAfter: function (id) { return late.panel.fetchAfter(id); },
    show: function (msg, notified) { late.modes.showMessage(msg, notified); },
    onRead: function (msg) { if (isAndroid) late.mobile.dismissRead(msg); }
  });
  // The desktop's notification server, as the window last told it.
  let notificationServer = null;
  const announcer = createAnnouncer({
    doc: document, polite: dom.announcePolite, assertive: dom.announceAssertive, now: Date.now,
    tell: transport.announce, server: function () { return notificationServer; }
  });
  const announce = announcer.announce;
  const lessMotion = window.matchMedia('(prefers-reduced-motion: reduce)');
  const statusBar = createStatusBar(dom, document, time, announce);
  const overlay = createOverlay({
    dom: dom, doc: document, store: store, levels: levels, time: time, announce: announce,
    showAsRead: function (id) { feed.showAsRead(id); },
    focusCardAt: function (index) { return feed.focusCardAt(index); }
  });
  const feed = createFeed({
    dom: dom, doc: document, store: store, levels: levels, time: time, open: overlay.showMessageOverlay,
    now: function () { return performance.now(); }
  });
  const alerts = createAlerts({
    dom: dom, levels: levels, time: time, stored: store.messages, announce: announce,
    reducedMotion: function () { return lessMotion.matches; }
  });
  const modes = late.modes = createModeSwitch({
    dom: dom, feed: feed, alerts: alerts, announce: announce, arrived: announcer.arrived
  });
  const panel = late.panel = createPanel({
    CONFIG: CONFIG, transport: transport, store: store, levels: levels, time: time,
    modes: modes, statusBar: statusBar, isAndroid: isAndroid, announce: announce,
    // Cards restored from the cache were drawn in UTC before the settings came.
    datesChanged: function () { feed.refreshDates(); overlay.refreshDates(); },
    inFocusedWindow: function () { return transport.isShell && document.hasFocus(); },
    learnServer: function (server) { notificationServer = server; }
  });
  const setup = createSetup({
    dom: dom, doc: document, transport: transport, panel: panel, statusBar: statusBar, CONFIG: CONFIG,
    announce: announce
  });
  const mobile = late.mobile = createMobileLayout({
    dom: dom, doc: document, transport: transport, store: store,
    toggleMode: modes.toggleMode, openSettings: setup.openSettings
  });
  const fontScale = createFontScale(storage, function (zoom) {
    dom.statusBar.style.zoom = zoom;
    dom.feedView.style.zoom = zoom;
    // The overlay and the alert view keep their size but start below the scaled bar.
    document.documentElement.style.setProperty('--font-scale', zoom);
  });

  store.loadReadIds();
  store.loadMessages();
  overlay.wireOverlay();
  feed.wireKeys();
  setInterval(feed.refreshTimestamps, TIMESTAMP_REFRESH_INTERVAL);
  fontScale.loadFontScale();
  dom.fontDown.addEventListener('click', function () { fontScale.adjustFontSize(-0.1); });
  dom.fontUp.addEventListener('click', function () { fontScale.adjustFontSize(0.1); });
  dom.modeToggle.addEventListener('click', modes.toggleMode);
  if (isAndroid) mobile.setUpMobileLayout();
  if (transport.isShell) {
    const tabCycle = createTabCycle(document);
    tabCycle.wire();
    window.addEventListener('focus', function (event) {
      if (event.target !== window) return;
      tabCycle.takeFocusIfNone();
      panel.windowFocused();
    });
    window.addEventListener('blur', function (event) {
      if (event.target === window) panel.windowBlurred();
    });
  }
  setup.start();
}

document.addEventListener('DOMContentLoaded', init);
