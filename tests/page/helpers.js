'use strict';
// Shared fixture for the page tests: a headless browser (chromium, or Firefox
// ESR with KP_BROWSER=firefox), the page served with the same
// Content-Security-Policy as the desktop window, a scripted fake of the shell
// bridge, and collection of console errors.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { chromium, firefox } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..');
const ORIGIN = 'http://kolvane.test';
const SCREENSHOT_DIR = path.join(__dirname, 'screenshots');
const ANDROID_UA =
  'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Mobile Safari/537.36';

const LAUNCH_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// What the build wrote: the assembled page, the bridge, where the inline script
// sits, its hash and the policy as the program serves it (run.sh builds it).
const BUILD_DIR = process.env.KP_BUILD_DIR || path.join(ROOT, 'build');
const MANIFEST_FILE = path.join(BUILD_DIR, 'generated', 'page_manifest.json');
const MANIFEST = JSON.parse(fs.readFileSync(MANIFEST_FILE, 'utf8'));
const PAGE_FILE = MANIFEST.page;
const NONCE_PLACEHOLDER = MANIFEST.style_nonce_placeholder;

const WAIT_MS = 10000;

// The engine every browser test of this run uses; run.sh runs the suite once
// per engine.
const ENGINE = process.env.KP_BROWSER || 'chromium';
const LAUNCHERS = {
  chromium: () => chromium.launch({ executablePath: '/usr/bin/chromium', args: LAUNCH_ARGS }),
  firefox: (prefs) => launchFirefox(prefs),
};
if (!LAUNCHERS[ENGINE]) throw new Error(`KP_BROWSER=${ENGINE}: expected one of ${Object.keys(LAUNCHERS).join(', ')}`);

function launchBrowser() {
  return LAUNCHERS[ENGINE]();
}

// Debian's own Firefox ESR over WebDriver BiDi (the "moz-" channels): the
// driver's other Firefox protocol needs a patched build that is not packaged.
// playwright-core stays at 1.64.1: from 1.65 on, its BiDi driver sends
// emulation.setMediaFeaturesOverride with every new context, ESR 153 answers
// "unknown command", and every test fails.
// Touch events are on, as on a touch screen: over BiDi the driver's hasTouch
// does nothing, and without a touch screen Firefox has no TouchEvent.
function launchFirefox(prefs = {}) {
  return firefox.launch({
    channel: 'moz-firefox', executablePath: '/usr/bin/firefox-esr',
    firefoxUserPrefs: Object.assign({ 'dom.w3c_touch_events.enabled': 1 }, prefs),
  });
}

// Over BiDi page.emulateMedia has no effect: in Firefox a preference is set
// the way a user sets it, in Firefox's own settings, in a browser of its own.
const FIREFOX_MEDIA_PREFS = {
  reducedMotion: { reduce: { 'ui.prefersReducedMotion': 1 }, 'no-preference': { 'ui.prefersReducedMotion': 0 } },
  contrast: { more: { 'ui.useAccessibilityTheme': 1 } },
};

function firefoxMediaPrefs(media) {
  return Object.assign({}, ...Object.entries(media).map(([feature, value]) => {
    const prefs = (FIREFOX_MEDIA_PREFS[feature] || {})[value];
    if (!prefs) throw new Error(`no Firefox setting gives ${feature}: ${value}`);
    return prefs;
  }));
}

// Options for a test that runs in one engine only: in the other the runner
// reports it as skipped, with the reason. `why` says what the other engine's
// driver cannot do.
function onlyIn(engine, why) {
  return ENGINE === engine ? {} : { skip: `${engine} only: ${why}` };
}

// The assembled page's inline script, where the build found it (byte offsets).
function inlineScript(html = fs.readFileSync(PAGE_FILE, 'utf8')) {
  return Buffer.from(html, 'utf8').subarray(MANIFEST.script.begin, MANIFEST.script.end).toString('utf8');
}

// What the shell does when it serves the page: every placeholder, in the page
// and in the served policy alike, gets a fresh nonce of its own, in order.
// `policy` replaces the served policy (a benchmark serving a changed script).
function servedPage(html = fs.readFileSync(PAGE_FILE, 'utf8'), policy = MANIFEST.served_policy) {
  const nonces = [];
  const body = html.split(NONCE_PLACEHOLDER).reduce((text, piece) => {
    const nonce = crypto.randomBytes(8).readBigUInt64BE().toString();
    nonces.push(nonce);
    return text + nonce + piece;
  });
  let next = 0;
  const served = policy.split(NONCE_PLACEHOLDER).reduce((text, piece) => text + nonces[next++] + piece);
  assert.equal(next, nonces.length, 'the policy names as many nonces as the page has placeholders');
  return { body, policy: served };
}

// ---- Fake shell bridge (runs inside the page before its script) ----------

function installFakeShell(config) {
  const answers = config.answers;
  const calls = [];
  const listeners = {};
  const held = [];
  let nextListenerId = 1;

  function keyOf(command, args) {
    return command === 'api_request' ? `${args.method} ${args.path}` : command;
  }

  // Exact key first, then without the query, then with any panel id.
  function answerFor(key) {
    const bare = key.split('?')[0];
    let entry = answers[key];
    if (entry === undefined) entry = answers[bare];
    if (entry === undefined) entry = answers[bare.replace(/^(\w+ \/api\/panels\/)[^/]+\//, '$1*/')];
    if (Array.isArray(entry)) return entry.length > 1 ? entry.shift() : entry[0];
    return entry;
  }

  function settle(key, answer) {
    if (answer === undefined) return Promise.reject(`no scripted answer for ${key}`);
    if (answer.hold) return new Promise((resolve, reject) => held.push({ key, resolve, reject }));
    if ('reject' in answer) return Promise.reject(answer.reject);
    return Promise.resolve(answer.resolve);
  }

  window.__SHELL__ = {
    core: {
      invoke(command, args) {
        const copy = args === undefined ? {} : JSON.parse(JSON.stringify(args));
        const key = keyOf(command, copy);
        // Whether the page had anything laid out, cards drawn or the clock
        // read when it made the call.
        const bar = document.getElementById('status-bar');
        const shown = bar !== null && bar.getClientRects().length > 0;
        const cards = document.querySelectorAll('#message-list .msg-card').length;
        const clock = document.getElementById('clock');
        const clockRead = clock !== null && clock.textContent !== '';
        calls.push({ cmd: command, args: copy, key, shown, cards, clockRead });
        return settle(key, answerFor(key));
      },
    },
    event: {
      listen(name, handler) {
        const id = nextListenerId++;
        (listeners[name] = listeners[name] || []).push({ id, handler });
        calls.push({ cmd: 'listen', key: `listen ${name}` });
        return Promise.resolve(() => {
          listeners[name] = listeners[name].filter((l) => l.id !== id);
          calls.push({ cmd: 'unlisten', key: `unlisten ${name}` });
        });
      },
    },
  };

  window.__fake = {
    calls,
    held,
    answers,
    emit(name, payload) {
      const current = (listeners[name] || []).slice();
      current.forEach((l) => l.handler({ event: name, id: l.id, payload }));
      return current.length;
    },
    listenerCount(name) {
      return (listeners[name] || []).length;
    },
    keys() {
      return calls.map((c) => c.key);
    },
  };
}

const json = (value) => ({ resolve: JSON.stringify(value) });
const reject = (text) => ({ reject: text });
const hold = () => ({ hold: true });

const CONFIGURED = {
  kolvane_url: 'https://kolvane.example.com', api_token: 'secret',
  panel_id: 'panel-1', panel_name: 'Lobby', default_mode: 'feed',
};

function defaultAnswers() {
  return {
    get_config: { resolve: CONFIGURED },
    save_config: { resolve: null },
    start_sse: { resolve: null },
    stop_sse: { resolve: null },
    request_notification_permission: { resolve: true },
    announce: { resolve: null },
    notification_server: { resolve: { present: false, name: '', keeps: 0 } },
    'plugin:notification|remove_active': reject('not supported on this desktop'),
    'GET /api/panels/settings': json({}),
    'POST /api/panels/register': json({ ok: true }),
    'GET /api/panels/max-id': json({ maxId: 0 }),
    'GET /api/panels/*/heartbeat': json({ ok: true }),
    'GET /api/panels/*/next': json({ status: 'empty' }),
  };
}

// ---- Pages ----------------------------------------------------------------

// No network: every request that does not go to the page's own origin is
// refused and noted in `offsite`.
async function routeOffline(context, offsite) {
  await context.route('**/*', (route) => {
    offsite.push(route.request().url());
    return route.abort('internetdisconnected');
  });
}

class PageSession {
  constructor(context, page) {
    this.context = context;
    this.page = page;
    this.errors = [];
    this.allowedErrors = [];  // reports the test harness itself causes
    this.logs = [];
    this.offsite = [];  // requests that tried to leave the page's origin
    this.ownBrowser = null;  // a browser opened for this page alone, closed with it
    page.on('console', (message) => {
      const line = message.text();
      this.logs.push({ type: message.type(), text: line });
      if (message.type() === 'error') this.errors.push(line);
    });
    page.on('pageerror', (error) => this.errors.push(`pageerror: ${error.message}`));
  }

  // Fails on any console error that none of the patterns allows.
  assertNoErrors(...allowed) {
    const patterns = [...allowed, ...this.allowedErrors];
    const unexpected = this.errors.filter((line) => !patterns.some((pattern) => pattern.test(line)));
    assert.deepEqual(unexpected, [], 'unexpected console errors');
  }

  logLines(prefix) {
    return this.logs.map((l) => l.text).filter((text) => text.startsWith(prefix));
  }

  calls() {
    return this.page.evaluate(() => window.__fake.calls);
  }

  keys() {
    return this.page.evaluate(() => window.__fake.keys());
  }

  emit(name, payload) {
    return this.page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload]);
  }

  emitNew(message) {
    return this.emit('sse-event', { event: 'new', data: JSON.stringify(message) });
  }

  // Settles the oldest held call with that key: { resolve } or { reject }.
  async release(key, outcome) {
    await this.waitFor((k) => window.__fake.held.some((h) => h.key === k), key);
    await this.page.evaluate(([k, o]) => {
      const index = window.__fake.held.findIndex((h) => h.key === k);
      const [held] = window.__fake.held.splice(index, 1);
      if ('reject' in o) held.reject(o.reject);
      else held.resolve(o.resolve);
    }, [key, outcome]);
  }

  // Sets or replaces scripted answers while the page runs.
  answer(entries) {
    return this.page.evaluate((e) => Object.assign(window.__fake.answers, e), entries);
  }

  waitFor(predicate, arg) {
    return this.page.waitForFunction(predicate, arg, { timeout: WAIT_MS, polling: 20 });
  }

  waitForCall(key, count = 1) {
    return this.waitFor(([k, n]) => window.__fake.keys().filter((x) => x === k).length >= n, [key, count]);
  }

  text(selector) {
    return this.page.locator(selector).first().textContent();
  }

  async close() {
    await this.context.close();
    if (this.ownBrowser) await this.ownBrowser.close();
  }
}

// Opens the page in shell mode. Options: answers (merged over the defaults),
// storage (localStorage items set before the page loads), userAgent, viewport,
// clock (a time: the page's clock is installed and paused there), html and policy (served instead of the build's),
// hasTouch, initScript (a function or script text, run before the page, after the storage is
// seeded), browserMode (no fake bridge), media (what page.emulateMedia takes: reducedMotion, contrast;
// in Firefox the page then opens in a browser of its own with Firefox's settings for them).
async function openShellPage(sharedBrowser, options = {}) {
  const own = options.media && ENGINE === 'firefox' ? await launchFirefox(firefoxMediaPrefs(options.media)) : null;
  try {
    return await openShellPageIn(own || sharedBrowser, own, options);
  } catch (error) {
    if (own) await own.close();
    throw error;
  }
}

async function openShellPageIn(browser, own, options) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1280, height: 800 },
    userAgent: options.userAgent,
    hasTouch: options.hasTouch,
    timezoneId: options.timezoneId || 'UTC',
    locale: options.locale || 'en-GB',
  });
  const offsite = [];
  await routeOffline(context, offsite);
  await context.route(`${ORIGIN}/**`, (route) => {
    const url = new URL(route.request().url());
    if (url.pathname === '/seed') return route.fulfill({ contentType: 'text/html', body: '<!DOCTYPE html><title>seed</title>' });
    const served = servedPage(options.html, options.policy);
    return route.fulfill({
      status: 200,
      contentType: 'text/html; charset=utf-8',
      headers: { 'Content-Security-Policy': served.policy },
      body: served.body,
    });
  });
  const page = await context.newPage();
  const session = new PageSession(context, page);
  session.offsite = offsite;
  session.ownBrowser = own;
  if (options.storage) await seedStorage(page, options.storage);
  if (options.initScript) await page.addInitScript(options.initScript);
  if (options.media && !own) await page.emulateMedia(options.media);
  if (!options.browserMode) {
    const answers = Object.assign(defaultAnswers(), options.answers || {});
    await page.addInitScript(installFakeShell, { answers });
  }
  if (options.clock !== undefined) {
    // Installed a minute early: the fake clock runs until paused, and pausing
    // cannot go back in time.
    const at = new Date(options.clock).getTime();
    await page.clock.install({ time: at - 60000 });
    await page.clock.pauseAt(at);
  }
  await page.goto(`${ORIGIN}/`);
  return session;
}

async function seedStorage(page, items) {
  await page.goto(`${ORIGIN}/seed`);
  await page.evaluate((entries) => {
    Object.entries(entries).forEach(([key, value]) => localStorage.setItem(key, value));
  }, items);
}

// A running panel: configured, started, subscribed and streaming.
async function openRunningPanel(browser, options = {}) {
  const session = await openShellPage(browser, options);
  await session.waitForCall('start_sse');
  return session;
}

function message(id, extra = {}) {
  return Object.assign({ id, level: 'info', title: `Title ${id}`, message: `Body ${id}` }, extra);
}

function cardIds(session) {
  return session.page.$$eval('#message-list .msg-card', (cards) => cards.map((c) => c.getAttribute('data-msg-id')));
}

// Chromium's pictures in screenshots/, another engine's in a folder of its name.
const SCREENSHOT_STYLE_REFUSED =
  /blocked an inline style \(style-src-elem\).*'sha256-YjaKGiklmzC6wjXA513HAMmzus8VE61XCOT\+SmwNZWA='/;
function saveScreenshot(session, name) {
  const dir = ENGINE === 'chromium' ? SCREENSHOT_DIR : path.join(SCREENSHOT_DIR, ENGINE);
  fs.mkdirSync(dir, { recursive: true });
  // Firefox's driver adds a style element of its own for the picture, which the page's
  // policy refuses and reports: that one report, known by the style's hash, is not the page's.
  if (ENGINE === 'firefox') session.allowedErrors.push(SCREENSHOT_STYLE_REFUSED);
  return session.page.screenshot({ path: path.join(dir, `${name}.png`) });
}

// A text the page keeps in local storage under `name`, whole (it is stored in
// pieces under a small head), or null when there is none.
function readStored(page, name) {
  return page.evaluate((key) => {
    const head = JSON.parse(localStorage.getItem(`${key}_head`));
    if (!head) return null;
    let text = '';
    for (let i = 0; i < head.pieces; i += 1) text += localStorage.getItem(`${key}_${head.slot}${i}`);
    return text;
  }, name);
}

module.exports = {
  ANDROID_UA, CONFIGURED, ENGINE, MANIFEST, ORIGIN, PAGE_FILE, ROOT, WAIT_MS,
  cardIds, defaultAnswers, hold, inlineScript, json, launchBrowser, message, onlyIn,
  openRunningPanel, openShellPage, readStored, reject, saveScreenshot, servedPage,
};

// ---- Mock server (browser mode) -------------------------------------------

const { spawn } = require('node:child_process');

// Starts tools/mock_server.py serving the page; resolves once it listens.
function startMockServer() {
  const server = spawn('python3', [path.join(ROOT, 'tools', 'mock_server.py'), '--port', '0', '--page', PAGE_FILE],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let output = '';
    server.on('error', reject);
    server.on('exit', (code) => reject(new Error(`mock server exited with ${code}`)));
    server.stdout.on('data', (chunk) => {
      output += chunk;
      const match = output.match(/listening on (http:\/\/\S+)/);
      if (!match) return;
      server.removeAllListeners('exit');
      resolve(new MockServer(server, match[1]));
    });
  });
}

class MockServer {
  constructor(process, url) {
    this.process = process;
    this.url = url;
  }

  async call(method, route, body) {
    const response = await fetch(`${this.url}${route}`, {
      method, body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(`${method} ${route}: ${JSON.stringify(answer)}`);
    return answer;
  }

  post(route, body = {}) {
    return this.call('POST', route, body);
  }

  async requests(prefix = '/api/panels/') {
    return this.call('GET', `/_mock/requests?path_prefix=${encodeURIComponent(prefix)}`);
  }

  // Long-polls until `count` requests reached `requestPath`; fails on time-out.
  async waitFor(requestPath, count = 1) {
    const query = `path=${encodeURIComponent(requestPath)}&count=${count}&timeout_ms=${WAIT_MS}`;
    const answer = await this.call('GET', `/_mock/wait?${query}`);
    assert.ok(answer.count >= count, `${count} requests to ${requestPath} expected, saw ${answer.count}`);
  }

  stop() {
    this.process.kill('SIGTERM');
  }
}

// Opens the page as an ordinary browser would, from the mock server.
async function openBrowserPage(browser, mock, options = {}) {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 800 }, userAgent: options.userAgent, timezoneId: 'UTC', locale: 'en-GB',
  });
  // The mock server's traffic, the event stream included, is left alone.
  const offsite = [];
  await context.route((url) => !url.href.startsWith(mock.url), (route) => {
    offsite.push(route.request().url());
    return route.abort('internetdisconnected');
  });
  const page = await context.newPage();
  const session = new PageSession(context, page);
  session.offsite = offsite;
  if (options.clock !== undefined) {
    const at = new Date(options.clock).getTime();
    await page.clock.install({ time: at - 60000 });
    await page.clock.pauseAt(at);
  }
  await page.goto(`${mock.url}/`);
  return session;
}

module.exports.startMockServer = startMockServer;
module.exports.openBrowserPage = openBrowserPage;
