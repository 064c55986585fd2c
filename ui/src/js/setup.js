// ---- Setup screen, the settings flow, and the start in either mode -------

// deps: dom, doc, transport, panel, statusBar, CONFIG, announce(text, options).
function createSetup(deps) {
  const dom = deps.dom;
  const transport = deps.transport;
  // What had the focus before the screen showed: it gets it back after "Connect".
  let opener = null;

  // The shell keeps the configuration; a browser runs with the built-in identity.
  function start() {
    dom.setupForm.addEventListener('submit', handleSetupSubmit);
    if (!transport.isShell) {
      revealAfter(function () {
        deps.statusBar.showPanelName(deps.CONFIG.panelName);
        deps.panel.startPanel();
      });
      return;
    }
    dom.settingsBtn.classList.remove('hidden');
    dom.settingsBtn.addEventListener('click', openSettings);
    // The page's first layout loads the fonts and takes tens of milliseconds,
    // and the configuration's answer would wait behind it, holding back the
    // first server request. So the page is laid out only once the answer is
    // in and the panel has sent its first requests.
    transport.loadConfig().then(function (cfg) {
      revealAfter(function () { startFrom(cfg); });
    }, function (error) {
      revealPage();
      console.error('[Panel] Failed to load config:', error);
    });
  }

  function startFrom(cfg) {
    if (!isObject(cfg) || !cfg.kolvane_url) {
      showSetupScreen(cfg);
      return;
    }
    deps.panel.applyIdentity(cfg.panel_id, cfg.panel_name, cfg.default_mode);
    deps.panel.startPanel();
  }

  // The page is laid out only once `begin` has sent what it sends, even should it throw.
  function revealAfter(begin) {
    try {
      begin();
    } finally {
      revealPage();
    }
  }

  // The clock's first reading loads the time zone and locale data, so it
  // starts after the first requests, just before the page is first shown.
  function revealPage() {
    deps.statusBar.startBeat();
    deps.doc.body.classList.remove('starting');
    // Shown before the page was laid out, the first field could not take the focus then.
    if (!dom.setupScreen.classList.contains('hidden')) dom.cfgUrl.focus();
  }

  function showSetupScreen(cfg) {
    if (isObject(cfg)) {
      dom.cfgUrl.value = textOf(cfg.kolvane_url);
      dom.cfgToken.value = textOf(cfg.api_token);
      dom.cfgPanelId.value = textOf(cfg.panel_id) || 'panel-1';
      dom.cfgPanelName.value = textOf(cfg.panel_name) || 'Panel';
      showStartMode(textOf(cfg.default_mode) || 'feed');
    }
    showUnreadableNote(isObject(cfg) ? cfg.unreadable_config : null);
    dom.setupSubmit.disabled = false;
    dom.setupSubmit.textContent = 'Connect';
    dom.setupError.textContent = '';
    if (dom.setupScreen.classList.contains('hidden')) opener = deps.doc.activeElement;
    dom.setupScreen.classList.remove('hidden');
    setCoveredInert(true);
    dom.cfgUrl.focus();
  }

  // The backend could not read the saved settings: the form shows the
  // defaults, and the user is told that the file is still there.
  function showUnreadableNote(unreadable) {
    const known = isObject(unreadable) && nonEmptyString(unreadable.path);
    const copy = nonEmptyString(unreadable && unreadable.kept_as) ? ' as ' + unreadable.kept_as : '';
    dom.setupNote.textContent = known
      ? 'The saved settings in ' + unreadable.path + ' could not be read, so the form shows the defaults. ' +
        'The file is kept: Connect first saves a copy of it' + copy + '.'
      : '';
    dom.setupNote.classList.toggle('hidden', !known);
  }

  // A modal screen: what it covers takes neither the focus nor clicks.
  function setCoveredInert(inert) {
    [dom.statusBar, dom.feedView, dom.alertView, dom.bottomBar].forEach(function (element) {
      element.inert = inert;
    });
  }

  // Back to the control that opened the screen, or else the settings button.
  function focusAfterSetup() {
    const candidates = [opener, dom.settingsBtn, dom.barSettingsBtn];
    opener = null;
    candidates.some(function (element) { return element !== deps.doc.body && focusIfShown(element); });
  }

  function showSetupError(text) {
    dom.setupError.textContent = text;
    deps.announce(text, { assertive: true });
  }

  // A stored mode the form does not list is offered as it is, so that saving
  // without touching the select keeps it.
  function showStartMode(mode) {
    const select = dom.cfgMode;
    Array.from(select.querySelectorAll('option[data-stored]')).forEach(function (option) {
      select.removeChild(option);
    });
    const listed = Array.from(select.options).some(function (option) { return option.value === mode; });
    if (!listed) {
      const option = select.ownerDocument.createElement('option');
      option.value = mode;
      option.textContent = mode;
      option.setAttribute('data-stored', '');
      select.appendChild(option);
    }
    select.value = mode;
  }

  function hideSetupScreen() {
    dom.setupScreen.classList.add('hidden');
    setCoveredInert(false);
  }

  function readSetupForm() {
    return {
      kolvane_url: dom.cfgUrl.value.trim(),
      api_token: dom.cfgToken.value.trim(),
      panel_id: dom.cfgPanelId.value.trim() || 'panel-1',
      panel_name: dom.cfgPanelName.value.trim() || 'Panel',
      default_mode: dom.cfgMode.value
    };
  }

  function handleSetupSubmit(event) {
    event.preventDefault();
    dom.setupError.textContent = '';
    if (!transport.isShell) return;
    const config = readSetupForm();
    if (!config.kolvane_url || !config.api_token) {
      showSetupError('URL and API Token are required.');
      return;
    }
    dom.setupSubmit.disabled = true;
    dom.setupSubmit.textContent = 'Connecting...';
    transport.saveConfig(config).then(function () {
      deps.panel.applyIdentity(config.panel_id, config.panel_name, config.default_mode);
      hideSetupScreen();
      deps.panel.startPanel();
      focusAfterSetup();
    }, function (error) {
      dom.setupSubmit.disabled = false;
      dom.setupSubmit.textContent = 'Connect';
      // Disabled, the button lost the focus.
      dom.setupSubmit.focus();
      showSetupError('Failed to save config: ' + error);
    });
  }

  function openSettings() {
    transport.loadConfig().then(function (cfg) {
      deps.panel.stopPanel();
      showSetupScreen(cfg);
    }, function (error) {
      console.warn('[Panel] Failed to load config:', error);
    });
  }

  return { start: start, openSettings: openSettings };
}

