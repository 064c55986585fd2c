'use strict';
// The real bridge script (ui/bridge/bridge.js, as the program injects it) over a
// fake of the web view's message handler: command envelopes, event dispatch,
// and the page running on it.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { after, before, describe, test } = require('node:test');
const { CONFIGURED, MANIFEST, launchBrowser, openShellPage } = require('./helpers');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const BRIDGE = fs.readFileSync(MANIFEST.bridge, 'utf8');

// The web view's side: every call is recorded and answered with an envelope.
function fakeHandler(config) {
  window.__posted = [];
  const api = {
    'GET /api/panels/settings': '{}',
    'POST /api/panels/register': '{"ok":true}',
    'GET /api/panels/max-id': '{"maxId":0}',
  };
  function answer(call) {
    if (call.cmd === 'get_config') return { ok: true, value: config };
    if (call.cmd === 'api_request' && api[`${call.args.method} ${call.args.path}`]) {
      return { ok: true, value: api[`${call.args.method} ${call.args.path}`] };
    }
    if (['start_sse', 'stop_sse', 'request_notification_permission', 'echo'].includes(call.cmd)) {
      return { ok: true, value: call.cmd === 'echo' ? call.args : null };
    }
    return { ok: false, error: `unknown command ${call.cmd}` };
  }
  window.webkit = {
    messageHandlers: {
      kolvane: {
        postMessage(text) {
          const call = JSON.parse(text);
          window.__posted.push(call);
          return Promise.resolve(JSON.stringify(answer(call)));
        },
      },
    },
  };
}

function withBridge(config = CONFIGURED) {
  return `(${fakeHandler})(${JSON.stringify(config)});\n${BRIDGE}`;
}

describe('bridge', () => {
  test('commands travel as one JSON text and settle from the envelope; events reach every listener', async () => {
    const s = await openShellPage(browser, { browserMode: true, initScript: withBridge() });
    try {
      const result = await s.page.evaluate(async () => {
        const shell = window.__SHELL__;
        const outcome = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
        const seen = [];
        const unlisten = await shell.event.listen('probe', (e) => seen.push(['first', e.event, e.payload]));
        await shell.event.listen('probe', () => { throw new Error('a failing listener'); });
        await shell.event.listen('probe', (e) => seen.push(['third', e.payload]));
        window.__SHELL_DISPATCH__('probe', { n: 1 });
        unlisten();
        window.__SHELL_DISPATCH__('probe', { n: 2 });
        window.__SHELL_DISPATCH__('nobody', {});
        const cyclic = {};
        cyclic.self = cyclic;
        return {
          echo: await outcome(shell.core.invoke('echo', { a: [1, 'x'] })),
          bare: await outcome(shell.core.invoke('echo')),
          unknown: await outcome(shell.core.invoke('nope', {})),
          cyclic: 'error' in (await outcome(shell.core.invoke('echo', cyclic))),
          frozen: Object.isFrozen(shell) && Object.isFrozen(shell.core) && Object.isFrozen(shell.event),
          replaceable: (() => { try { window.__SHELL__ = null; } catch (e) { /* strict */ } return window.__SHELL__ === shell; })(),
          seen,
        };
      });
      assert.deepEqual(result, {
        echo: { value: { a: [1, 'x'] } },
        bare: { value: {} },
        unknown: { error: 'unknown command nope' },
        cyclic: true,
        frozen: true,
        replaceable: true,
        seen: [['first', 'probe', { n: 1 }], ['third', { n: 1 }], ['third', { n: 2 }]],
      });
      // The page itself runs on the same bridge meanwhile; these are the calls made here.
      const mine = await s.page.evaluate(() => window.__posted.filter((c) => ['echo', 'nope'].includes(c.cmd)));
      assert.deepEqual(mine.map((c) => [c.cmd, c.args]), [['echo', { a: [1, 'x'] }], ['echo', {}], ['nope', {}]]);
    } finally {
      await s.close();
    }
  });

  test('the page runs on the real bridge: it starts the panel and follows dispatched stream events', async () => {
    const s = await openShellPage(browser, { browserMode: true, initScript: withBridge() });
    try {
      await s.waitFor(() => window.__posted.some((c) => c.cmd === 'start_sse'));
      await s.page.evaluate(() => {
        window.__SHELL_DISPATCH__('sse-event', { event: 'hello', data: 'hi' });
        window.__SHELL_DISPATCH__('sse-event', { event: 'new', data: JSON.stringify({ id: 4, message: 'Through the bridge' }) });
      });
      await s.page.locator('.msg-card').waitFor();
      assert.equal(await s.text('#status-text'), 'Connected');
      assert.equal(await s.text('.msg-body'), 'Through the bridge');
      assert.equal(await s.text('#panel-name-text'), CONFIGURED.panel_name);
      const calls = await s.page.evaluate(() => window.__posted.map((c) => (c.cmd === 'api_request' ? c.args.path : c.cmd)));
      assert.deepEqual(calls.slice(0, 2), ['get_config', 'request_notification_permission']);
      assert.ok(calls.includes('/api/panels/register'));
      s.assertNoErrors();
    } finally {
      await s.close();
    }
  });
});
