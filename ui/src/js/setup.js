// ---- Setup screen, the settings flow, and the start in either mode -------

// deps: dom, doc, transport, panel, statusBar, CONFIG.
function createSetup(deps) {
  const dom = deps.dom;
  const transport = deps.transport;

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
  }

  function showSetupScreen(cfg) {
    if (isObject(cfg)) {
      dom.cfgUrl.value = textOf(cfg.kolvane_url);
      dom.cfgToken.value = textOf(cfg.api_token);
      dom.cfgPanelId.value = textOf(cfg.panel_id) || 'panel-1';
      dom.cfgPanelName.value = textOf(cfg.panel_name) || 'Panel';
      showStartMode(textOf(cfg.default_mode) || 'feed');
    }
    dom.setupSubmit.disabled = false;
    dom.setupSubmit.textContent = 'Connect';
    dom.setupError.textContent = '';
    dom.setupScreen.classList.remove('hidden');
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
      dom.setupError.textContent = 'URL and API Token are required.';
      return;
    }
    dom.setupSubmit.disabled = true;
    dom.setupSubmit.textContent = 'Connecting...';
    transport.saveConfig(config).then(function () {
      deps.panel.applyIdentity(config.panel_id, config.panel_name, config.default_mode);
      hideSetupScreen();
      deps.panel.startPanel();
    }, function (error) {
      dom.setupError.textContent = 'Failed to save config: ' + error;
      dom.setupSubmit.disabled = false;
      dom.setupSubmit.textContent = 'Connect';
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

