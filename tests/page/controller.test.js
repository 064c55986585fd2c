'use strict';
// Shell-mode controller: setup screen, panel start, stream status, catch-up,
// settings flow and the paths the page builds.

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const {
  CONFIGURED, cardIds, hold, json, launchBrowser, message, openRunningPanel, openShellPage, reject,
} = require('./helpers');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const START_ORDER = [
  'get_config',
  'request_notification_permission',
  'GET /api/panels/settings',
  'POST /api/panels/register',
  'GET /api/panels/max-id',
  'listen sse-event',
  'listen sse-error',
  'listen sse-disconnected',
  'start_sse',
];

const isVisible = (session, selector) => session.page.locator(selector).isVisible();

// Registration and the highest-id request are in flight together: their order
// among themselves is not part of the start order.
const TOGETHER = ['GET /api/panels/max-id', 'POST /api/panels/register'];
// The server calls in order; what the page says on the way is not one of them.
function startOrder(allKeys) {
  const keys = allKeys.filter((k) => k !== 'announce');
  const at = keys.findIndex((k) => TOGETHER.includes(k));
  if (at < 0) return keys;
  const pair = keys.slice(at, at + 2);
  return keys.slice(0, at).concat(pair.slice().sort(), keys.slice(at + 2));
}

describe('setup screen', () => {
  test('first start without a URL shows the setup screen filled from the record, and starts nothing', async () => {
    const stored = {
      kolvane_url: '', api_token: 'tok-1', panel_id: 'hall-2', panel_name: 'Hall', default_mode: 'alert',
    };
    const s = await openShellPage(browser, { answers: { get_config: { resolve: stored } } });
    try {
      await s.page.locator('#setup-screen').waitFor({ state: 'visible' });
      assert.equal(await s.page.inputValue('#cfg-url'), '');
      assert.equal(await s.page.inputValue('#cfg-token'), 'tok-1');
      assert.equal(await s.page.inputValue('#cfg-panel-id'), 'hall-2');
      assert.equal(await s.page.inputValue('#cfg-panel-name'), 'Hall');
      assert.equal(await s.page.inputValue('#cfg-mode'), 'alert');
      assert.equal(await s.page.isEnabled('.setup-submit'), true);
      assert.equal(await s.text('.setup-submit'), 'Connect');
      assert.deepEqual(await s.keys(), ['get_config']);
      s.assertNoErrors();
    } finally {
      await s.close();
    }
  });

  test('a blank token is refused, empty id and name are saved as defaults, then the panel starts', async () => {
    const empty = { kolvane_url: '', api_token: '', panel_id: '', panel_name: '', default_mode: '' };
    const s = await openShellPage(browser, { answers: { get_config: { resolve: empty } } });
    try {
      await s.page.locator('#setup-screen').waitFor({ state: 'visible' });
      // Missing record values fall back to the form's defaults.
      assert.equal(await s.page.inputValue('#cfg-panel-id'), 'panel-1');
      assert.equal(await s.page.inputValue('#cfg-panel-name'), 'Panel');
      assert.equal(await s.page.inputValue('#cfg-mode'), 'feed');

      await s.page.fill('#cfg-url', '  https://kolvane.example.com/base/  ');
      await s.page.fill('#cfg-token', '    ');
      await s.page.click('.setup-submit');
      assert.equal(await s.text('#setup-error'), 'URL and API Token are required.');
      // Said to the screen reader, and nothing sent.
      assert.deepEqual(await s.keys(), ['get_config', 'announce']);

      await s.page.fill('#cfg-token', ' tok ');
      await s.page.fill('#cfg-panel-id', '   ');
      await s.page.fill('#cfg-panel-name', '');
      await s.page.click('.setup-submit');
      await s.waitForCall('start_sse');
      const calls = await s.calls();
      const save = calls.find((c) => c.cmd === 'save_config');
      assert.deepEqual(save.args, {
        config: {
          kolvane_url: 'https://kolvane.example.com/base/', api_token: 'tok',
          panel_id: 'panel-1', panel_name: 'Panel', default_mode: 'feed',
        },
      });
      assert.equal(await s.text('#setup-error'), '');
      assert.equal(await isVisible(s, '#setup-screen'), false);
      assert.equal(await s.text('#panel-name-text'), 'Panel');
      assert.equal(await s.page.title(), 'Kolvane - Panel');
      s.assertNoErrors();
    } finally {
      await s.close();
    }
  });

  const modes = [
    { name: 'a stored mode the form does not list is offered and saved unchanged', stored: 'wall', pick: null, saved: 'wall' },
    { name: 'the user may still pick a listed mode instead', stored: 'wall', pick: 'feed', saved: 'feed' },
    { name: 'a listed mode needs no extra option', stored: 'alert', pick: null, saved: 'alert' },
  ];
  for (const c of modes) {
    test(c.name, async () => {
      const s = await openRunningPanel(browser, {
        answers: { get_config: { resolve: Object.assign({}, CONFIGURED, { default_mode: c.stored }) } },
      });
      try {
        await s.page.click('#settings-btn');
        await s.page.locator('#setup-screen').waitFor({ state: 'visible' });
        assert.equal(await s.page.inputValue('#cfg-mode'), c.stored);
        const options = await s.page.$$eval('#cfg-mode option', (all) => all.map((o) => o.value));
        assert.deepEqual(options, c.stored === 'wall' ? ['feed', 'alert', 'wall'] : ['feed', 'alert']);
        if (c.pick) await s.page.selectOption('#cfg-mode', c.pick);
        await s.page.click('.setup-submit');
        await s.waitForCall('save_config');
        const save = (await s.calls()).find((call) => call.cmd === 'save_config');
        assert.equal(save.args.config.default_mode, c.saved);

        // Shown again for a listed mode, the extra option is gone.
        await s.answer({ get_config: { resolve: Object.assign({}, CONFIGURED, { default_mode: 'feed' }) } });
        await s.waitForCall('start_sse', 2);
        await s.page.click('#settings-btn');
        await s.waitFor(() => document.getElementById('cfg-mode').value === 'feed');
        assert.deepEqual(await s.page.$$eval('#cfg-mode option', (all) => all.map((o) => o.value)), ['feed', 'alert']);
      } finally {
        await s.close();
      }
    });
  }

  test('a rejected save shows its text and gives the button back', async () => {
    const s = await openShellPage(browser, {
      answers: {
        get_config: { resolve: Object.assign({}, CONFIGURED, { kolvane_url: '' }) },
        save_config: [hold(), reject('Permission denied (os error 13)')],
      },
    });
    try {
      await s.page.locator('#setup-screen').waitFor({ state: 'visible' });
      await s.page.fill('#cfg-url', 'https://kolvane.example.com');
      await s.page.click('.setup-submit');
      await s.waitForCall('save_config');
      assert.equal(await s.page.isDisabled('.setup-submit'), true);
      assert.equal(await s.text('.setup-submit'), 'Connecting...');
      await s.release('save_config', { reject: 'Disk full' });
      await s.waitFor(() => document.getElementById('setup-error').textContent !== '');
      assert.equal(await s.text('#setup-error'), 'Failed to save config: Disk full');
      assert.equal(await s.page.isEnabled('.setup-submit'), true);
      assert.equal(await s.text('.setup-submit'), 'Connect');

      await s.page.click('.setup-submit');
      await s.waitFor(() => document.getElementById('setup-error').textContent.includes('os error'));
      assert.equal(await s.text('#setup-error'), 'Failed to save config: Permission denied (os error 13)');
      assert.equal(await isVisible(s, '#setup-screen'), true);
      assert.ok(!(await s.keys()).includes('start_sse'));
      s.assertNoErrors();
    } finally {
      await s.close();
    }
  });
});

describe('panel start', () => {
  test('settings first, then registration and highest id, then subscriptions before start_sse; heartbeat after 60 s', async () => {
    const s = await openShellPage(browser, {
      clock: new Date('2025-03-01T10:00:00Z'),
      answers: {
        get_config: { resolve: Object.assign({}, CONFIGURED, { panel_name: 'Front desk' }) },
        'GET /api/panels/settings': hold(),
        'GET /api/panels/max-id': hold(),
      },
    });
    try {
      await s.waitForCall('GET /api/panels/settings');
      assert.deepEqual(startOrder(await s.keys()), START_ORDER.slice(0, 3));
      await s.release('GET /api/panels/settings', json({ timezone: 'UTC' }));
      await s.waitForCall('GET /api/panels/max-id');
      assert.deepEqual(startOrder(await s.keys()), startOrder(START_ORDER.slice(0, 5)));
      await s.release('GET /api/panels/max-id', json({ maxId: 42 }));
      await s.waitForCall('start_sse');
      assert.deepEqual(startOrder(await s.keys()), startOrder(START_ORDER));

      const register = (await s.calls()).find((c) => c.key === 'POST /api/panels/register');
      assert.deepEqual(JSON.parse(register.args.body),
        { id: 'panel-1', name: 'Front desk', info: 'Kolvane-Panel-Linux-v1' });
      assert.equal(await s.text('#panel-name-text'), 'Front desk');
      assert.equal(await s.page.title(), 'Kolvane - Front desk');
      assert.equal(await s.text('#status-text'), 'Connecting...');
      assert.equal(await s.page.getAttribute('#settings-btn', 'class'), 'font-btn');

      const heartbeats = async () => (await s.keys()).filter((k) => k.endsWith('/heartbeat')).length;
      await s.page.clock.runFor(59999);
      assert.equal(await heartbeats(), 0);
      await s.page.clock.runFor(1);
      assert.equal(await heartbeats(), 1);
      await s.page.clock.runFor(120000);
      assert.equal(await heartbeats(), 3);

      // The highest id from the server is where a catch-up starts.
      await s.emit('sse-error', 'boom');
      await s.emit('sse-event', { event: 'hello', data: 'again' });
      await s.waitForCall('GET /api/panels/panel-1/next?since=42');
      s.assertNoErrors(/\[Panel\] SSE error: boom/);
    } finally {
      await s.close();
    }
  });

  // The first layout would hold back the configuration's answer and so the
  // first server request; whatever the answer, the page is shown afterwards.
  for (const c of [
    { name: 'configured', config: { resolve: CONFIGURED }, shown: '#status-bar', starts: true },
    { name: 'no URL yet', config: { resolve: Object.assign({}, CONFIGURED, { kolvane_url: '' }) }, shown: '#setup-screen', starts: false },
    { name: 'get_config fails', config: reject('backend gone'), shown: '#status-bar', starts: false },
  ]) {
    test(`nothing is laid out before the configuration is in, and the first requests go out first (${c.name})`, async () => {
      const s = await openShellPage(browser, { answers: { get_config: hold() } });
      try {
        await s.waitForCall('get_config');
        assert.equal(await isVisible(s, '#status-bar'), false);
        await s.release('get_config', c.config);
        await s.waitFor((selector) => document.querySelector(selector).getClientRects().length > 0, c.shown);
        const early = (await s.calls()).filter((call) => call.cmd !== 'get_config');
        if (c.starts) {
          await s.waitForCall('start_sse');
          assert.equal(early[0].key, 'request_notification_permission');
          assert.ok(early.some((call) => call.key === 'GET /api/panels/settings'));
        }
        const shownAt = early.filter((call) => call.shown).map((call) => call.key);
        assert.ok(!shownAt.includes('GET /api/panels/settings'), `laid out before: ${shownAt}`);
        s.assertNoErrors(/Failed to load config: backend gone/);
      } finally {
        await s.close();
      }
    });
  }

  // Drawing a full cached feed and reading the clock's time zone data take
  // longer than the whole request; they come after it.
  test('the first request goes out before the cached feed is drawn and the clock is read', async () => {
    const cached = Array.from({ length: 50 }, (_, i) => message(50 - i));
    const s = await openShellPage(browser, {
      storage: { kolvane_msg_cache: JSON.stringify({ messages: cached, lastId: 50 }) },
    });
    try {
      await s.waitForCall('start_sse');
      const settings = (await s.calls()).find((call) => call.key === 'GET /api/panels/settings');
      assert.equal(settings.cards, 0);
      assert.equal(settings.clockRead, false);
      assert.equal((await cardIds(s)).length, 50);
      assert.notEqual(await s.text('#clock'), '');
    } finally {
      await s.close();
    }
  });

  test('failures of the start requests are logged and the stream still starts', async () => {
    const s = await openRunningPanel(browser, {
      answers: {
        'GET /api/panels/settings': reject('error sending request'),
        'POST /api/panels/register': { resolve: '' },
        'GET /api/panels/max-id': reject('timed out'),
        start_sse: reject('runtime gone'),
      },
    });
    try {
      await s.waitFor(() => document.getElementById('status-text').textContent === 'Disconnected');
      assert.equal(await s.page.getAttribute('#status-dot', 'class'), 'disconnected');
      const lines = s.logLines('[Panel]');
      assert.ok(lines.some((l) => l.startsWith('[Panel] Failed to fetch panel settings, using defaults:')));
      assert.ok(lines.some((l) => l.startsWith('[Panel] Registration failed:')));
      assert.ok(lines.some((l) => l.startsWith('[Panel] Failed to get max-id: timed out')));
      assert.ok(lines.some((l) => l.startsWith('[Panel] Failed to start SSE: runtime gone')));
      s.assertNoErrors(/Registration failed/, /Failed to get max-id/, /Failed to start SSE/);
    } finally {
      await s.close();
    }
  });

  test('a default mode other than "feed" starts in alert mode', async () => {
    const s = await openRunningPanel(browser, {
      answers: { get_config: { resolve: Object.assign({}, CONFIGURED, { default_mode: 'wall' }) } },
    });
    try {
      assert.equal(await isVisible(s, '#alert-view'), true);
      assert.equal(await isVisible(s, '#feed-view'), false);
      assert.equal(await isVisible(s, '#alert-waiting'), true);
    } finally {
      await s.close();
    }
  });
});

describe('stream status', () => {
  test('"sse-error" shows its text, "Connection failed" when empty, and a following "sse-disconnected" keeps it', async () => {
    const s = await openRunningPanel(browser);
    try {
      await s.emit('sse-event', { event: 'hello', data: 'welcome' });
      assert.equal(await s.text('#status-text'), 'Connected');
      assert.equal(await s.page.getAttribute('#status-dot', 'class'), 'connected');

      await s.emit('sse-disconnected', null);
      assert.equal(await s.text('#status-text'), 'Reconnecting...');
      assert.equal(await s.page.getAttribute('#status-dot', 'class'), 'reconnecting');

      await s.emit('sse-error', '');
      assert.equal(await s.text('#status-text'), 'Error: Connection failed');
      assert.equal(await s.page.getAttribute('#status-dot', 'class'), 'reconnecting');
      await s.emit('sse-disconnected', null);
      assert.equal(await s.text('#status-text'), 'Error: Connection failed');

      await s.emit('sse-error', 'HTTP status server error (503 Service Unavailable)');
      assert.equal(await s.text('#status-text'), 'Error: HTTP status server error (503 Service Unavailable)');

      await s.emit('sse-event', { event: 'hello', data: 'back' });
      assert.equal(await s.text('#status-text'), 'Connected');
      assert.deepEqual(s.logLines('[Panel] SSE error:'), [
        '[Panel] SSE error: Connection failed',
        '[Panel] SSE error: HTTP status server error (503 Service Unavailable)',
      ]);
      assert.ok(s.logLines('[Panel] SSE connected').every((l) => l.includes('welcome') || l.includes('back')));
      s.assertNoErrors(/\[Panel\] SSE error:/);
    } finally {
      await s.close();
    }
  });

  test('a "new" event whose data is not JSON is logged and dropped; other event names are ignored', async () => {
    const s = await openRunningPanel(browser);
    try {
      await s.emit('sse-event', { event: 'new', data: '{not json' });
      await s.emit('sse-event', { event: 'ping', data: JSON.stringify(message(3)) });
      await s.emit('sse-event', { event: 'new', data: JSON.stringify(message(4)) });
      await s.waitFor(() => document.querySelectorAll('.msg-card').length === 1);
      assert.equal(s.logLines('[Panel] Failed to parse SSE message:').length, 1);
      s.assertNoErrors(/Failed to parse SSE message/);
    } finally {
      await s.close();
    }
  });
});

describe('catch-up', () => {
  const nextKey = (since) => `GET /api/panels/panel-1/next?since=${since}`;
  const nextCalls = async (s) => (await s.keys()).filter((k) => k.includes('/next?'));

  test('the first "hello" and a bare "sse-disconnected" never catch up; a "hello" after an error does, until "empty"', async () => {
    const s = await openRunningPanel(browser, {
      answers: {
        'GET /api/panels/max-id': json({ maxId: 10 }),
        'GET /api/panels/panel-1/next': [json(message(11)), json(message(12)), json({ status: 'empty' })],
      },
    });
    try {
      await s.emit('sse-event', { event: 'hello', data: '' });
      await s.emit('sse-disconnected', null);
      await s.emit('sse-event', { event: 'hello', data: '' });
      assert.deepEqual(await nextCalls(s), []);

      await s.emit('sse-error', 'reset by peer');
      await s.emit('sse-error', 'reset by peer');
      await s.emit('sse-event', { event: 'hello', data: '' });
      await s.waitForCall(nextKey(12));
      await s.waitFor(() => document.querySelectorAll('.msg-card').length === 2);
      await s.page.waitForTimeout(100);
      assert.deepEqual(await nextCalls(s), [nextKey(10), nextKey(11), nextKey(12)]);
      assert.deepEqual(await s.page.$$eval('.msg-card', (cards) => cards.map((c) => c.dataset.msgId)), ['12', '11']);

      // The count was reset by that "hello": another one alone does nothing.
      await s.emit('sse-event', { event: 'hello', data: '' });
      await s.page.waitForTimeout(100);
      assert.equal((await nextCalls(s)).length, 3);
      s.assertNoErrors(/SSE error/);
    } finally {
      await s.close();
    }
  });

  test('a server that always answers a message is asked 50 times; a failing request ends the run silently', async () => {
    const s = await openRunningPanel(browser, {
      answers: { 'GET /api/panels/panel-1/next': json(message(7)) },
    });
    try {
      await s.emit('sse-error', '');
      await s.emit('sse-event', { event: 'hello', data: '' });
      await s.waitFor(() => window.__fake.keys().filter((k) => k.includes('/next?')).length >= 50);
      await s.waitFor(() => document.querySelectorAll('.msg-card').length === 50);
      await s.page.waitForTimeout(200);
      assert.equal((await nextCalls(s)).length, 50);
      assert.equal(await s.page.locator('.msg-card').count(), 50);

      await s.answer({ 'GET /api/panels/panel-1/next': reject('connection refused') });
      await s.emit('sse-error', '');
      await s.emit('sse-event', { event: 'hello', data: '' });
      await s.page.waitForTimeout(200);
      assert.equal((await nextCalls(s)).length, 51);
      s.assertNoErrors(/SSE error/);
    } finally {
      await s.close();
    }
  });
});

describe('settings flow', () => {
  test('stops the stream and the heartbeat, shows the stored record, and a save starts the panel anew', async () => {
    const s = await openRunningPanel(browser, { clock: new Date('2025-03-01T10:00:00Z') });
    try {
      const count = async (key) => (await s.keys()).filter((k) => k === key).length;
      await s.emit('sse-error', 'lost');  // counted failure survives the restart
      await s.page.click('#settings-btn');
      await s.waitForCall('stop_sse');
      await s.page.locator('#setup-screen').waitFor({ state: 'visible' });
      assert.equal(await s.page.inputValue('#cfg-url'), CONFIGURED.kolvane_url);
      assert.equal(await s.page.inputValue('#cfg-token'), CONFIGURED.api_token);
      assert.equal(await s.page.inputValue('#cfg-panel-name'), 'Lobby');

      await s.page.clock.runFor(180000);
      assert.equal(await count('GET /api/panels/panel-1/heartbeat'), 0);

      await s.page.fill('#cfg-panel-id', 'hall 2/b');
      await s.page.fill('#cfg-panel-name', 'Hall');
      await s.page.selectOption('#cfg-mode', 'alert');
      await s.page.click('.setup-submit');
      await s.waitForCall('start_sse', 2);
      assert.equal(await count('unlisten sse-event'), 1);
      assert.deepEqual(await s.page.evaluate(() => ['sse-event', 'sse-error', 'sse-disconnected']
        .map((n) => window.__fake.listenerCount(n))), [1, 1, 1]);
      assert.equal(await s.page.title(), 'Kolvane - Hall');
      assert.equal(await s.page.locator('#alert-view').isVisible(), true);

      await s.page.clock.runFor(60000);
      assert.equal(await count('GET /api/panels/hall%202%2Fb/heartbeat'), 1);

      await s.emit('sse-event', { event: 'hello', data: '' });
      await s.waitForCall('GET /api/panels/hall%202%2Fb/next?since=0');
      s.assertNoErrors(/SSE error/);
    } finally {
      await s.close();
    }
  });

  test('the panel id is percent-encoded in every path the page builds', async () => {
    const id = 'lobby #1/ä?x';
    const encoded = encodeURIComponent(id);
    const s = await openRunningPanel(browser, {
      clock: new Date('2025-03-01T10:00:00Z'),
      answers: { get_config: { resolve: Object.assign({}, CONFIGURED, { panel_id: id }) } },
    });
    try {
      await s.emitNew({ id: 9 });  // a notice: completed by a next-message request
      await s.emit('sse-error', '');
      await s.emit('sse-event', { event: 'hello', data: '' });
      await s.page.clock.runFor(60000);
      await s.waitForCall(`GET /api/panels/${encoded}/heartbeat`);
      const paths = (await s.calls()).filter((c) => c.cmd === 'api_request').map((c) => c.args.path)
        .filter((p) => !['/api/panels/settings', '/api/panels/register', '/api/panels/max-id'].includes(p));
      assert.deepEqual(paths.sort(), [
        `/api/panels/${encoded}/heartbeat`,
        `/api/panels/${encoded}/next?since=0`,
        `/api/panels/${encoded}/next?since=8`,
      ]);
      const register = (await s.calls()).find((c) => c.key === 'POST /api/panels/register');
      assert.equal(JSON.parse(register.args.body).id, id);
    } finally {
      await s.close();
    }
  });
});
