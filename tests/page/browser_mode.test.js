'use strict';
// Browser mode: the page loaded from a web server (the mock server), talking
// to relative paths and following the stream with the browser's EventSource.

const assert = require('node:assert/strict');
const { after, afterEach, before, describe, test } = require('node:test');
const { ANDROID_UA, launchBrowser, openBrowserPage, startMockServer } = require('./helpers');

let browser;
let mock;
before(async () => {
  [browser, mock] = await Promise.all([launchBrowser(), startMockServer()]);
});
after(async () => {
  mock.stop();
  await browser.close();
});
afterEach(async () => { await mock.post('/_mock/reset'); });

const EVENTS = '/api/panels/panel-1/events';
// What the browser itself logs when the stream fails, in each engine's words:
// chromium names the 503, the answer that is no event stream and the cut
// stream; Firefox says the same three things in one sentence.
const STREAM_FAILURE_REPORTS = [
  /Failed to load resource: the server responded with a status of 503/, /EventSource's response has a MIME type/,
  /net::ERR_INCOMPLETE_CHUNKED_ENCODING/,
  /^pageerror: Firefox can.t establish a connection to the server at http:\/\/[^ ]+\/api\/panels\/panel-1\/events\.$/,
];
const paths = async () => (await mock.requests()).map((r) => `${r.method} ${r.path}`);

describe('browser mode', () => {
  test('starts as "Panel" without setup, registers, then follows the stream', async () => {
    await mock.post('/_mock/config', { max_id: 30, settings: { timezone: 'UTC', format: 'iso' } });
    const s = await openBrowserPage(browser, mock);
    try {
      await mock.waitFor(EVENTS);
      await mock.waitFor('/api/panels/register');
      await s.waitFor(() => document.getElementById('status-text').textContent === 'Connected');
      // Settings first, the stream after the highest id; registration is not
      // waited for, so it may reach the server before or after either of them.
      const seen = await paths();
      assert.equal(seen.length, 4);
      assert.equal(seen[0], 'GET /api/panels/settings');
      assert.deepEqual(seen.slice(1).sort(), ['GET /api/panels/max-id', `GET ${EVENTS}`, 'POST /api/panels/register'].sort());
      assert.ok(seen.indexOf('GET /api/panels/max-id') < seen.indexOf(`GET ${EVENTS}`), seen.join(', '));
      const register = (await mock.requests()).find((r) => r.method === 'POST');
      assert.deepEqual(JSON.parse(register.body), { id: 'panel-1', name: 'Panel', info: 'Kolvane-Panel-Linux-v1' });
      const contentType = register.headers.find(([name]) => name.toLowerCase() === 'content-type');
      assert.equal(contentType[1], 'application/json');
      assert.ok(!register.headers.some(([name]) => name.toLowerCase() === 'authorization'));
      assert.equal(await s.page.title(), 'Kolvane - Panel');
      assert.equal(await s.page.locator('#settings-btn').isVisible(), false);
      assert.equal(await s.page.locator('#setup-screen').isVisible(), false);
      assert.ok(s.logLines('[Panel] SSE connected:').length === 1);
      assert.deepEqual(s.offsite, [], 'nothing but the page\'s own server is asked');

      await mock.post('/_mock/push', { event: 'new', data: { id: 31, level: 'error', title: 'Pushed', message: 'x' } });
      await s.page.locator('[data-msg-id="31"]').waitFor();
      // A notice is completed from the message after id - 1.
      await mock.post('/_mock/messages', { messages: [{ id: 32, level: 'info', title: 'Completed', message: 'y' }] });
      await mock.post('/_mock/push', { event: 'new', data: { id: 32 } });
      await s.page.locator('[data-msg-id="32"] .msg-title').waitFor();
      assert.equal(await s.text('[data-msg-id="32"] .msg-title'), 'Completed');
      assert.ok((await paths()).includes('GET /api/panels/panel-1/next?since=31'));
      s.assertNoErrors();
    } finally {
      await s.close();
    }
  });

  test('reconnect delays run 1, 2, 4, 8, 16, 30, 30 s and a "hello" resets them and catches up', async () => {
    await mock.post('/_mock/config', { events: { status: 503 } });
    const s = await openBrowserPage(browser, mock, { clock: new Date('2025-03-01T10:00:00Z') });
    try {
      const delays = [1000, 2000, 4000, 8000, 16000, 30000, 30000];
      await mock.waitFor(EVENTS, 1);
      for (const [i, delay] of delays.entries()) {
        const seen = delays.slice(0, i + 1).filter((d) => d === delay).length;
        await waitForLog(s, `[Panel] SSE error, reconnecting in ${delay}ms`, seen);
        await s.page.clock.runFor(delay - 1);
        assert.equal((await paths()).filter((p) => p === `GET ${EVENTS}`).length, i + 1, `before ${delay} ms`);
        await s.page.clock.runFor(1);
        await mock.waitFor(EVENTS, i + 2);
      }
      assert.deepEqual(s.logLines('[Panel] SSE error, reconnecting in').slice(0, delays.length),
        delays.map((d) => `[Panel] SSE error, reconnecting in ${d}ms`));

      // The stream comes back: "hello" resets the count and runs one catch-up.
      await mock.post('/_mock/config', { events: null });
      await mock.post('/_mock/next', { answers: [{ id: 1, message: 'missed', level: 'warning' }, { status: 'empty' }] });
      await waitForLog(s, '[Panel] SSE error, reconnecting in 30000ms', 3);
      await s.page.clock.runFor(30000);
      await s.waitFor(() => document.getElementById('status-text').textContent === 'Connected');
      await s.page.locator('[data-msg-id="1"]').waitFor();
      await mock.waitFor('/api/panels/panel-1/next', 2);

      await mock.post('/_mock/drop-streams');
      await waitForLog(s, '[Panel] SSE error, reconnecting in 1000ms', 2);
      assert.equal(await s.text('#status-text'), 'Reconnecting...');
      assert.equal(await s.page.getAttribute('#status-dot', 'class'), 'reconnecting');
      await s.page.clock.runFor(1000);
      await s.waitFor(() => document.getElementById('status-text').textContent === 'Connected');
      s.assertNoErrors(...STREAM_FAILURE_REPORTS);
    } finally {
      await s.close();
    }
  });

  test('the mobile bar\'s settings button does nothing in browser mode', async () => {
    const s = await openBrowserPage(browser, mock, { userAgent: ANDROID_UA });
    try {
      await mock.waitFor(EVENTS);
      await mock.waitFor('/api/panels/register');
      await s.waitFor(() => document.getElementById('bar-status-label').textContent === 'Connected');
      await s.page.click('#bar-settings-btn');
      await s.page.waitForTimeout(200);
      assert.equal(await s.page.locator('#setup-screen').isVisible(), false);
      const register = (await mock.requests()).find((r) => r.method === 'POST');
      assert.equal(JSON.parse(register.body).info, 'Kolvane-Panel-Android-v1');
    } finally {
      await s.close();
    }
  });
});

// Waits until the page has logged `line` at least `count` times.
function waitForLog(s, line, count = 1) {
  const deadline = Date.now() + 10000;
  return new Promise((resolve, reject) => {
    const poll = () => {
      if (s.logs.filter((l) => l.text === line).length >= count) return resolve();
      if (Date.now() > deadline) return reject(new Error(`no log line ${line}`));
      return setTimeout(poll, 20);
    };
    poll();
  });
}
