// ---- Transport: the shell's bridge, or a plain browser behind a proxy ----
//
// Chosen once at start. Both kinds offer request(method, path, data) with the
// parsed JSON answer, connectStream(path, handlers, isCurrent) and stopStream().
// Stream handlers: status(name), hello(data, fromShell), message(data),
// failed() (counts a failure, returns the count before it), showError(text),
// disconnected().

const RECONNECT_BASE_DELAY = 1000;
const RECONNECT_MAX_DELAY = 30000;

function createTransport(win) {
  return win.__SHELL__ ? createShellTransport(win.__SHELL__) : createBrowserTransport(win);
}

function createShellTransport(shell) {
  let unlisteners = [];

  function invoke(command, args) {
    try {
      return Promise.resolve(shell.core.invoke(command, args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  // A subscription confirmed after its run ended is undone at once.
  function listen(name, handler, isCurrent) {
    return new Promise(function (resolve) {
      resolve(shell.event.listen(name, handler));
    }).then(function (unlisten) {
      if (typeof unlisten !== 'function') return;
      if (!isCurrent()) {
        unlisten();
        return;
      }
      unlisteners.push(unlisten);
    });
  }

  function dropSubscriptions() {
    const current = unlisteners;
    unlisteners = [];
    current.forEach(function (unlisten) {
      try {
        unlisten();
      } catch (e) {
        // Already gone; nothing to undo.
      }
    });
  }

  function request(method, path, data) {
    const args = { method: method, path: path };
    if (data !== undefined) args.body = JSON.stringify(data);
    return invoke('api_request', args).then(function (text) {
      return parseJsonExact(text);
    });
  }

  // The backend runs the stream and does all reconnecting.
  function connectStream(path, handlers, isCurrent) {
    handlers.status('connecting');
    dropSubscriptions();
    // Subscribed before the stream starts, so that its first events are not lost.
    Promise.all([
      listen('sse-event', function (record) { onStreamEvent(record, handlers); }, isCurrent),
      listen('sse-error', function (record) { onStreamError(record, handlers); }, isCurrent),
      listen('sse-disconnected', handlers.disconnected, isCurrent)
    ]).then(function () {
      if (!isCurrent()) return undefined;
      return invoke('start_sse');
    }).catch(function (error) {
      console.error('[Panel] Failed to start SSE:', error);
      handlers.status('disconnected');
    });
  }

  function onStreamEvent(record, handlers) {
    const payload = record ? record.payload : null;
    if (!isObject(payload)) return;
    if (payload.event === 'hello') handlers.hello(payload.data, true);
    else if (payload.event === 'new') handlers.message(payload.data, payload.replayed === true);
  }

  function onStreamError(record, handlers) {
    handlers.failed();
    const payload = record ? record.payload : null;
    const text = isPresent(payload) ? String(payload) : 'Connection failed';
    console.error('[Panel] SSE error:', text);
    handlers.showError(text);
  }

  return {
    isShell: true,
    invoke: invoke,
    request: request,
    connectStream: connectStream,
    stopStream: function () { invoke('stop_sse').catch(noop); },
    loadConfig: function () { return invoke('get_config'); },
    saveConfig: function (config) { return invoke('save_config', { config: config }); },
    requestNotificationPermission: function () { invoke('request_notification_permission').catch(noop); },
    // The window says it to the screen reader; see the announcer.
    announce: function (text, notified) { invoke('announce', { text: text, notified: notified }).catch(noop); },
    notificationServer: function () { return invoke('notification_server'); },
    dismissNotification: function (id) {
      invoke('plugin:notification|remove_active', { notifications: [{ id: id }] }).catch(noop);
    }
  };
}

function createBrowserTransport(win) {
  let eventSource = null;
  let reconnectTimer = null;

  function request(method, path, data) {
    const init = { method: method };
    if (data !== undefined) {
      init.headers = { 'Content-Type': 'application/json' };
      init.body = JSON.stringify(data);
    }
    return win.fetch(path, init).then(function (response) {
      return response.text();
    }).then(function (text) {
      return parseJsonExact(text);
    });
  }

  function connectStream(path, handlers) {
    closeEventSource();
    handlers.status('connecting');
    const source = new win.EventSource(path);
    eventSource = source;
    source.addEventListener('hello', function (event) { handlers.hello(event.data, false); });
    source.addEventListener('new', function (event) { handlers.message(event.data); });
    source.addEventListener('error', function () {
      if (eventSource === source) onStreamError(path, handlers);
    });
  }

  function closeEventSource() {
    if (reconnectTimer !== null) {
      clearTimeout(reconnectTimer);
      reconnectTimer = null;
    }
    if (!eventSource) return;
    eventSource.close();
    eventSource = null;
  }

  // The client is closed on its first error so that its own retry never runs:
  // the delays are ours.
  function onStreamError(path, handlers) {
    const attempts = handlers.failed();
    closeEventSource();
    const delay = Math.min(RECONNECT_BASE_DELAY * Math.pow(2, attempts), RECONNECT_MAX_DELAY);
    console.warn('[Panel] SSE error, reconnecting in ' + delay + 'ms');
    handlers.status('reconnecting');
    reconnectTimer = setTimeout(function () {
      reconnectTimer = null;
      connectStream(path, handlers);
    }, delay);
  }

  return {
    isShell: false,
    request: request,
    connectStream: connectStream,
    stopStream: closeEventSource,
    requestNotificationPermission: noop,
    announce: null,
    dismissNotification: noop
  };
}

