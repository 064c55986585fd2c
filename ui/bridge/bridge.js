// The page side of the bridge, injected before the page's own script. Calls go
// out as one JSON text through the "kolvane" message handler, whose promise
// resolves with an envelope; events come in through __SHELL_DISPATCH__.
(function () {
  'use strict';
  const channel = window.webkit.messageHandlers.kolvane;
  const listeners = new Map();
  let nextListenerId = 1;

  function invoke(cmd, args) {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return channel.postMessage(message).then(function (text) {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }

  function listen(name, handler) {
    const id = nextListenerId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(function unlisten() {
      const forName = listeners.get(name);
      if (forName) forName.delete(id);
    });
  }

  function dispatch(name, payload) {
    const forName = listeners.get(name);
    if (!forName) return;
    for (const [id, handler] of Array.from(forName)) {
      try {
        handler({ event: name, id: id, payload: payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  const shell = Object.freeze({
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({ listen: listen }),
  });
  Object.defineProperty(window, '__SHELL__', { value: shell });
  Object.defineProperty(window, '__SHELL_DISPATCH__', { value: dispatch });
})();
