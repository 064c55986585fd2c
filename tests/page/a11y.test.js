'use strict';
// The page for a screen reader and a keyboard: names, the announcements, the
// keys through the feed, the opened card and the setup screen, the two
// preferences (less motion, more contrast), and axe-core over every view.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { after, before, describe, test } = require('node:test');
const {
  json, launchBrowser, message, openRunningPanel, openShellPage, reject,
} = require('./helpers');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const NOW = Date.UTC(2026, 0, 1, 12, 0, 0);
const LEVELS = ['critical', 'error', 'warning', 'info', 'success', undefined];
const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// Everything the two live regions were given, in order: { region, text }.
function recordAnnouncements() {
  window.__spoken = [];
  document.addEventListener('DOMContentLoaded', () => {
    for (const id of ['announce-polite', 'announce-assertive']) {
      const region = document.getElementById(id);
      new MutationObserver((records) => records.forEach((r) => r.addedNodes.forEach((node) => {
        window.__spoken.push({ region: id.slice('announce-'.length), text: node.textContent });
      }))).observe(region, { childList: true });
    }
  });
}

const spoken = (s) => s.page.evaluate(() => window.__spoken);

// What the page handed the window to say, in order: { text, notified }.
const said = async (s) => (await s.calls()).filter((c) => c.cmd === 'announce').map((c) => c.args);
const saidTexts = async (s) => (await said(s)).map((a) => a.text);
// What was said after the panel started: its first words say where the operator is.
async function saidSinceStart(s) {
  const texts = await saidTexts(s);
  return texts.slice(texts.findIndex((t) => t.startsWith('Lobby, ')) + 1);
}

// A running panel on a paused clock, recording what is announced.
function openPanel(options = {}) {
  return openRunningPanel(browser, Object.assign({ clock: new Date(NOW), initScript: recordAnnouncements }, options));
}

function sample(id, level, extra = {}) {
  return message(id, Object.assign({ level, title: `${level || 'plain'} title ${id}`, created_at_ms: NOW - 120000 }, extra));
}

// One card per level, newest first, the two oldest read.
const CACHED = LEVELS.map((level, i) => sample(20 - i, level)).concat([sample(10, 'warning'), sample(9, 'critical')]);
const cachedPanel = (options = {}) => openPanel(Object.assign({
  storage: { kolvane_msg_cache: JSON.stringify({ messages: CACHED, lastId: 20 }), kolvane_read_ids: '[10, 9]' },
}, options));

const activeId = (s) => s.page.evaluate(() => document.activeElement.id || document.activeElement.getAttribute('data-msg-id') || document.activeElement.tagName);
const focusInside = (s, selector) => s.page.evaluate((sel) => document.querySelector(sel).contains(document.activeElement), selector);
// The opened card takes the focus once it has been drawn, two frames after the key: frames
// come with the paused clock's time.
async function overlayFocused(s) {
  await s.page.clock.runFor(50);
  await s.page.waitForFunction(() => document.activeElement.id === 'msg-overlay');
}

async function axeViolations(s, rules) {
  await s.page.evaluate(AXE_SOURCE);
  const result = await s.page.evaluate((r) => window.axe.run(document, { rules: r }), rules || {});
  return result.violations
    .filter((v) => v.id !== 'meta-viewport')  // the viewport is fixed by the page's design
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

describe('names', () => {
  test('icon and font buttons are named in words, their glyphs hidden; the mode switch follows the mode', async () => {
    const s = await openPanel();
    try {
      // The font buttons' names begin with what they show, as a voice command would say it.
      for (const name of ['Settings', 'A- Decrease font size', 'A+ Increase font size', 'Switch to alert mode']) {
        assert.equal(await s.page.getByRole('button', { name, exact: true }).count(), 1, name);
      }
      await s.page.click('#mode-toggle');
      assert.equal(await s.page.getByRole('button', { name: 'Switch to feed mode', exact: true }).count(), 1);
      await s.page.click('#mode-toggle');
      await s.emitNew(sample(5, 'info', { source_ip: '10.0.0.1', host: 'db' }));
      const shown = await s.page.$$eval('i.fa-solid', (icons) => icons.map((i) => i.getAttribute('aria-hidden')));
      assert.ok(shown.length >= 9);
      assert.deepEqual([...new Set(shown)], ['true']);
    } finally {
      await s.close();
    }
  });

  test('a card is named by level, title and age in words; the age follows the clock; a card filled in again is renamed', async () => {
    const s = await openPanel();
    try {
      await s.emitNew(sample(1, 'critical', { title: 'Payment service unreachable' }));
      await s.emitNew(sample(2, undefined, { title: '', message: 'No title here' }));
      const card = s.page.getByRole('article', { name: 'Critical: Payment service unreachable, 2 minutes ago', exact: true });
      assert.equal(await card.count(), 1);
      assert.equal(await s.page.getByRole('article', { name: 'Info: No title here, 2 minutes ago', exact: true }).count(), 1);
      assert.equal(await s.page.getByRole('feed').count(), 1);
      // The feed's 30 s refresh updates the age it shows and says.
      await s.page.clock.runFor(60000);
      assert.equal(await s.page.getByRole('article', { name: 'Critical: Payment service unreachable, 3 minutes ago', exact: true }).count(), 1);
      // Full feed: the oldest card comes back as the newest message.
      await s.page.evaluate((first) => {
        for (let id = 3; id <= 51; id += 1) {
          window.__fake.emit('sse-event', { event: 'new', data: JSON.stringify({ id, level: 'error', title: `T${id}`, message: 'm', created_at_ms: first }) });
        }
      }, NOW);
      const names = await s.page.$$eval('#message-list .msg-card', (cards) => cards.map((c) => document.getElementById(c.getAttribute('aria-labelledby')).textContent));
      assert.equal(names.length, 50);
      assert.equal(names[0], 'Error: T51, 1 minute ago');
      assert.ok(!names.some((n) => n.startsWith('Critical: Payment')), 'the card of message 1 now names message 51');
    } finally {
      await s.close();
    }
  });

  test('every setup field is labelled by its visible label; the error text describes the form', async () => {
    const s = await openShellPage(browser, { answers: { get_config: { resolve: { kolvane_url: '' } } } });
    try {
      await s.page.locator('#setup-screen').waitFor();
      const fields = { 'Kolvane URL': 'cfg-url', 'API Token': 'cfg-token', 'Panel ID': 'cfg-panel-id', 'Panel Name': 'cfg-panel-name', 'Default Mode': 'cfg-mode' };
      for (const [label, id] of Object.entries(fields)) {
        assert.equal(await s.page.getByLabel(label, { exact: true }).getAttribute('id'), id, label);
      }
      assert.equal(await s.page.getAttribute('#setup-form', 'aria-describedby'), 'setup-error');
      assert.equal(await s.page.getByRole('dialog', { name: 'Kolvane Panel Setup' }).count(), 1);
    } finally {
      await s.close();
    }
  });
});

describe('keyboard', () => {
  test('the feed is one tab stop; arrows, Page keys, Home and End move between cards', async () => {
    const s = await cachedPanel();
    try {
      await s.page.focus('#mode-toggle');
      await s.page.keyboard.press('Tab');
      assert.equal(await activeId(s), '20', 'Tab reaches the newest card');
      const steps = [['ArrowDown', '19'], ['ArrowDown', '18'], ['PageDown', '17'], ['ArrowUp', '18'], ['PageUp', '19'],
        ['End', '9'], ['ArrowDown', '9'], ['Home', '20'], ['ArrowUp', '20'], ['ArrowDown', '19']];
      for (const [key, id] of steps) {
        await s.page.keyboard.press(key);
        assert.equal(await activeId(s), id, key);
      }
      assert.equal(await s.page.$$eval('#message-list [tabindex="0"]', (c) => c.length), 1);
      // Back into the feed from the control before it: past the page's end
      // Firefox goes on to its own toolbar, and what comes back is its choice.
      await s.page.keyboard.press('Shift+Tab');
      assert.equal(await activeId(s), 'mode-toggle', 'Shift+Tab leaves the feed');
      await s.page.keyboard.press('Tab');
      assert.equal(await activeId(s), '19', 'and Tab comes back to the card last on');
      assert.equal(await s.page.evaluate(() => document.activeElement.matches(':focus-visible')), true);
      assert.equal(await s.page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), 'solid');
      await s.page.keyboard.press('Tab');
      assert.equal(await focusInside(s, '#message-list'), false, 'the next Tab leaves the feed');
    } finally {
      await s.close();
    }
  });

  test('the tab stop is the newest card until the user has been on one, then the one last on', async () => {
    const s = await openPanel();
    try {
      for (const id of [1, 2, 3]) await s.emitNew(sample(id, 'info'));
      await s.page.focus('#mode-toggle');
      await s.page.keyboard.press('Tab');
      assert.equal(await activeId(s), '3');
      await s.page.keyboard.press('ArrowDown');
      await s.page.keyboard.press('Shift+Tab');
      await s.emitNew(sample(4, 'info'));
      await s.page.keyboard.press('Tab');
      assert.equal(await activeId(s), '2');
    } finally {
      await s.close();
    }
  });

  test('Enter opens the card as a modal dialog; Tab stays inside, arrows step, Escape returns to the card at that place', async () => {
    const s = await cachedPanel();
    try {
      await s.page.focus('#message-list [data-msg-id="19"]');
      await s.page.keyboard.press('Enter');
      await overlayFocused(s);
      const dialog = s.page.getByRole('dialog', { name: 'ERROR error title 19' });
      assert.equal(await dialog.count(), 1);
      // The element that takes the focus is the dialog, the overlay that was shown: a screen
      // reader names it on opening.
      assert.equal(await s.page.getAttribute('#msg-overlay', 'aria-modal'), 'true');
      assert.equal(await s.page.evaluate(() => document.activeElement.getAttribute('role')), 'dialog');
      assert.equal(await s.page.getAttribute('#msg-overlay', 'aria-describedby'), 'msg-overlay-message');
      assert.equal(await focusInside(s, '#msg-overlay'), true);
      for (let i = 0; i < 3; i += 1) {
        await s.page.keyboard.press('Tab');
        assert.equal(await focusInside(s, '#msg-overlay'), true, 'Tab stays inside');
      }
      await s.page.keyboard.press('ArrowRight');
      await s.page.keyboard.press('ArrowRight');
      assert.equal(await s.text('#msg-overlay-title'), 'info title 17');
      await s.page.keyboard.press('Escape');
      assert.equal(await s.page.locator('#msg-overlay').isVisible(), false);
      assert.equal(await activeId(s), '17', 'focus on the card of the message last shown');
      await s.page.keyboard.press(' ');
      assert.equal(await s.text('#msg-overlay-title'), 'info title 17', 'Space opens too');
      await s.page.keyboard.press('Escape');
      // The mouse: no ring on the card it clicked, and the click-to-close gives the focus back.
      await s.page.click('#message-list [data-msg-id="18"]');
      await s.page.click('#msg-overlay');
      assert.equal(await activeId(s), '18');
      assert.equal(await s.page.evaluate(() => document.activeElement.matches(':focus-visible')), false);
    } finally {
      await s.close();
    }
  });

  test('the setup screen takes the focus, what it covers is inert, and "Connect" gives the focus back', async () => {
    const s = await cachedPanel();
    try {
      await s.page.focus('#settings-btn');
      await s.page.keyboard.press('Enter');
      await s.page.locator('#setup-screen').waitFor();
      assert.equal(await activeId(s), 'cfg-url');
      const covered = await s.page.$$eval('#status-bar, #feed-view, #alert-view, #bottom-bar', (els) => els.map((e) => e.inert));
      assert.deepEqual(covered, [true, true, true, true]);
      // Tab up to "Connect", the screen's last stop (past the page's end
      // Firefox goes on to its own toolbar).
      const reached = [];
      while (reached.length < 10 && !(await s.page.evaluate(() => document.activeElement.matches('.setup-submit')))) {
        await s.page.keyboard.press('Tab');
        reached.push(await s.page.evaluate(() => document.activeElement.closest('#setup-screen') !== null));
      }
      assert.deepEqual(reached.filter((inside) => !inside), [], 'Tab never reaches what the screen covers');
      assert.equal(await s.page.evaluate(() => document.activeElement.className), 'setup-submit', 'Tab reaches "Connect"');
      await s.page.keyboard.press('Enter');
      await s.waitFor(() => document.getElementById('setup-screen').classList.contains('hidden'));
      assert.equal(await activeId(s), 'settings-btn');
      assert.equal(await s.page.$eval('#status-bar', (e) => e.inert), false);
    } finally {
      await s.close();
    }
  });

  test('a failed save leaves the focus on "Connect" and says why, at once', async () => {
    const s = await openShellPage(browser, {
      initScript: recordAnnouncements,
      answers: { get_config: { resolve: { kolvane_url: '' } }, save_config: reject('disk full') },
    });
    try {
      await s.page.locator('#setup-screen').waitFor();
      assert.equal(await activeId(s), 'cfg-url', 'first launch: the first field has the focus');
      await s.page.fill('#cfg-url', 'https://kolvane.example.org');
      await s.page.fill('#cfg-token', '   ');
      await s.page.keyboard.press('Enter');
      await s.page.fill('#cfg-token', 'secret');
      await s.page.keyboard.press('Enter');
      await s.waitFor(() => document.getElementById('setup-error').textContent !== '' && !document.querySelector('.setup-submit').disabled);
      assert.equal(await s.text('#setup-error'), 'Failed to save config: disk full');
      assert.equal(await s.page.evaluate(() => document.activeElement.className), 'setup-submit');
      assert.deepEqual(await saidTexts(s), ['URL and API Token are required.', 'Failed to save config: disk full']);
      assert.deepEqual(await spoken(s), [], 'the live regions stay empty in the window');
    } finally {
      await s.close();
    }
  });
});

describe('announcements', () => {
  test('in the window a new message is said through the window; a burst is summed up, with no timer left once it is said', async () => {
    const s = await openPanel();
    try {
      await s.emitNew(sample(1, 'warning', { title: 'Disk almost full' }));
      assert.deepEqual(await saidSinceStart(s), ['Warning: Disk almost full']);
      await s.page.clock.runFor(2000);
      await s.page.evaluate(() => {
        for (let id = 2; id <= 13; id += 1) {
          window.__fake.emit('sse-event', { event: 'new', data: JSON.stringify({ id, level: id === 13 ? 'critical' : 'info', title: `T${id}`, message: 'm' }) });
        }
      });
      assert.deepEqual(await saidSinceStart(s), ['Warning: Disk almost full', 'Info: T2', 'Info: T3', 'Info: T4']);
      await s.page.clock.runFor(1000);
      assert.deepEqual((await saidSinceStart(s)).slice(4), ['9 new messages, newest: Critical: T13']);
      await s.page.clock.runFor(10000);
      assert.equal((await saidSinceStart(s)).length, 5, 'nothing more once the burst is said');
      await s.emitNew(sample(14, 'success', { title: 'Back up' }));
      assert.deepEqual((await saidSinceStart(s)).slice(5), ['Success: Back up']);
      // Each came on the stream, which raised its desktop notification.
      assert.deepEqual([...new Set((await said(s)).slice(1).map((a) => a.notified))], [true]);
      assert.deepEqual(await spoken(s), [], 'the live regions stay empty: nothing is heard twice');
    } finally {
      await s.close();
    }
  });

  // GNOME Shell keeps three notifications of a program: a fourth drops the
  // oldest, banner and all, and the screen reader never reads it.
  test('with a server that keeps only three, a larger burst is said once as a summary; fewer are left to the banners', async () => {
    const gnome = { notification_server: { resolve: { present: true, name: 'gnome-shell', keeps: 3 } } };
    const s = await openPanel({ answers: gnome });
    const burst = (messages) => s.page.evaluate((list) => {
      for (const m of list) window.__fake.emit('sse-event', { event: 'new', data: JSON.stringify(m) });
    }, messages);
    try {
      await s.emit('sse-event', { event: 'hello', data: '' });
      await s.waitForCall('notification_server');
      const start = (await said(s)).length;
      const since = async () => (await said(s)).slice(start);

      await s.emitNew(sample(1, 'warning', { title: 'Disk almost full' }));
      await s.page.clock.runFor(2000);
      assert.deepEqual(await since(), [{ text: 'Warning: Disk almost full', notified: true }], 'one: its banner is read');

      await burst(Array.from({ length: 10 }, (_, i) => message(10 + i, { title: `Burst ${i + 1}` })));
      await s.page.clock.runFor(2000);
      assert.deepEqual((await since()).slice(1), [{ text: '10 new messages, newest: Info: Burst 10', notified: false }]);

      await burst([message(30, { level: 'critical', title: 'Payment service unreachable' }),
        message(31, { title: 'Info one' }), message(32, { title: 'Info two' }), message(33, { title: 'Info three' })]);
      await s.page.clock.runFor(2000);
      assert.deepEqual((await since()).slice(2), [{
        text: '4 new messages, most severe: Critical: Payment service unreachable, newest: Info: Info three', notified: false
      }]);

      await s.page.click('#mode-toggle');
      const inAlertMode = (await said(s)).length;
      await burst([message(40, { level: 'critical', title: 'Disk full on db-01' }),
        message(41, { title: 'A' }), message(42, { title: 'B' }), message(43, { title: 'C' })]);
      await s.page.clock.runFor(2000);
      assert.deepEqual((await said(s)).slice(inAlertMode), [{ text: 'Critical: Disk full on db-01', notified: false }],
        'the critical alert on screen is said: its banner went with the burst');
      assert.deepEqual(await spoken(s), []);
    } finally {
      await s.close();
    }
  });

  test('messages fetched after a reconnect had no desktop notification, and are said as such', async () => {
    const s = await openPanel({ answers: { 'GET /api/panels/*/next': [json({ id: 5, level: 'error', title: 'Missed', message: 'm' }), json({ status: 'empty' })] } });
    try {
      await s.emit('sse-event', { event: 'hello', data: '' });
      await s.emit('sse-error', 'SSE HTTP 503 Service Unavailable');
      await s.emit('sse-event', { event: 'hello', data: '' });
      await s.waitFor(() => window.__fake.calls.some((c) => c.cmd === 'announce' && c.args.text === 'Error: Missed'));
      const missed = (await said(s)).find((a) => a.text === 'Error: Missed');
      assert.equal(missed.notified, false);
    } finally {
      await s.close();
    }
  });

  test('in alert mode each alert is said at once when it comes on screen; switching modes is said', async () => {
    const s = await openPanel();
    try {
      await s.page.click('#mode-toggle');
      await s.emitNew(sample(1, 'info', { title: 'Deploy done', ttl_ms: 5000 }));
      await s.emitNew(sample(2, 'critical', { title: 'Database down' }));
      assert.deepEqual(await saidSinceStart(s), ['Alert mode', 'Info: Deploy done']);
      await s.page.clock.runFor(5000);
      assert.deepEqual(await saidSinceStart(s), ['Alert mode', 'Info: Deploy done', 'Critical: Database down']);
      assert.equal((await said(s)).find((a) => a.text === 'Critical: Database down').notified, true);
      await s.page.click('#mode-toggle');
      assert.deepEqual((await saidSinceStart(s)).slice(3), ['Feed mode']);
    } finally {
      await s.close();
    }
  });

  test('connection changes are said once each, not once per attempt', async () => {
    const s = await openPanel();
    try {
      await s.emit('sse-event', { event: 'hello', data: '' });
      for (let i = 0; i < 3; i += 1) {
        await s.emit('sse-error', 'SSE HTTP 503 Service Unavailable');
        await s.emit('sse-disconnected', null);
      }
      await s.emit('sse-event', { event: 'hello', data: '' });
      await s.emit('sse-disconnected', null);
      await s.emit('sse-disconnected', null);
      assert.deepEqual(await saidSinceStart(s),
        ['Connected', 'Error: SSE HTTP 503 Service Unavailable', 'Connected', 'Reconnecting']);
    } finally {
      await s.close();
    }
  });

  test('stepping in the opened card says the message stepped to', async () => {
    const s = await cachedPanel();
    try {
      await s.page.click('#message-list [data-msg-id="20"]');
      await s.page.keyboard.press('ArrowRight');
      assert.deepEqual(await saidSinceStart(s), ['Error: error title 19']);
    } finally {
      await s.close();
    }
  });

  test('where the operator is: said at start in a focused window and when the window takes the focus again', async () => {
    const s = await cachedPanel();
    try {
      const whereabouts = 'Lobby, feed mode. Connecting. 6 unread messages.';
      assert.deepEqual(await saidTexts(s), [whereabouts]);
      const focusWindow = () => s.page.evaluate(() => window.dispatchEvent(new FocusEvent('focus')));
      await focusWindow();
      assert.equal((await saidTexts(s)).length, 1, 'one focus of the window is said once');
      await s.emit('sse-event', { event: 'hello', data: '' });
      await s.page.click('#message-list [data-msg-id="20"]');
      await s.page.keyboard.press('Escape');
      await s.page.click('#mode-toggle');
      await s.page.evaluate(() => window.dispatchEvent(new FocusEvent('blur')));
      await focusWindow();
      assert.equal((await saidTexts(s)).pop(), 'Lobby, alert mode. Connected. 5 unread messages.');
      // Behind the setup screen the panel does not run: nothing of it is said.
      await s.page.click('#settings-btn');
      await s.page.locator('#setup-screen').waitFor();
      const count = (await saidTexts(s)).length;
      await s.page.evaluate(() => window.dispatchEvent(new FocusEvent('blur')));
      await focusWindow();
      assert.equal((await saidTexts(s)).length, count);
    } finally {
      await s.close();
    }
  });
});

describe('less motion', () => {
  // What moves: the animations declared on what opens, the dot and icon over a
  // few beats, and a new card in its entry state. Declared, not running: a
  // fade may be over before a busy machine gets to look.
  async function motion(s) {
    await s.emit('sse-event', { event: 'hello', data: '' });
    const beats = [];
    for (let i = 0; i < 4; i += 1) {
      beats.push(await s.page.evaluate(() => getComputedStyle(document.getElementById('status-dot')).opacity
        + '/' + getComputedStyle(document.querySelector('#empty-state i')).opacity));
      await s.page.clock.runFor(500);
    }
    const entering = await s.page.evaluate(() => {
      window.__fake.emit('sse-event', { event: 'new', data: JSON.stringify({ id: 1, title: 'New', message: 'm' }) });
      const card = document.querySelector('.msg-card.msg-enter');
      return { opacity: getComputedStyle(card).opacity, transform: getComputedStyle(card).transform, transition: getComputedStyle(card).transitionDuration };
    });
    await s.page.click('.msg-card');
    const overlay = await s.page.evaluate(() => ['msg-overlay', 'msg-overlay-inner']
      .map((id) => getComputedStyle(document.getElementById(id)).animationName));
    await s.page.keyboard.press('Escape');
    await s.page.click('#mode-toggle');
    await s.emitNew({ id: 2, title: 'Alert', message: 'm' });
    const alert = await s.page.evaluate(() => ({
      animation: getComputedStyle(document.getElementById('alert-card')).animationName,
      bar: getComputedStyle(document.getElementById('alert-progress-bar')).transitionTimingFunction,
    }));
    return { beats: new Set(beats).size, entering, overlay, alert };
  }

  test('with reduced motion nothing pulses, slides or fades; the alert bar steps once a second', async () => {
    const s = await openPanel({ media: { reducedMotion: 'reduce' } });
    try {
      assert.deepEqual(await motion(s), {
        beats: 1,
        entering: { opacity: '1', transform: 'none', transition: '0s' },
        overlay: ['none', 'none'],
        alert: { animation: 'none', bar: 'steps(10)' },
      });
    } finally {
      await s.close();
    }
  });

  test('without it the page moves as designed', async () => {
    const s = await openPanel();
    try {
      const seen = await motion(s);
      assert.ok(seen.beats > 1);
      assert.deepEqual(seen.entering, { opacity: '0', transform: 'matrix(1, 0, 0, 1, 0, -12)', transition: '0.3s, 0.3s' });
      assert.deepEqual(seen.overlay, ['overlayFadeIn', 'alertFadeIn']);
      assert.deepEqual(seen.alert, { animation: 'alertFadeIn', bar: 'steps(40)' });
    } finally {
      await s.close();
    }
  });
});

describe('axe-core', () => {
  // axe waits on timers: these pages run on the real clock.
  // The default theme is the page's design, contrast included; more contrast is checked below.
  const DEFAULT_RULES = { 'color-contrast': { enabled: false } };

  // Fades and tint changes are judged at their end: on a busy machine axe
  // would otherwise catch them half-way, with half the contrast.
  function settled(s) {
    return s.page.evaluate(() => Promise.all(document.getAnimations()
      .filter((a) => {
        const timing = a.effect.getComputedTiming();
        return timing.iterations !== Infinity && timing.endTime <= 2000;
      })
      .map((a) => a.finished.catch(() => {}))));
  }

  async function scanEveryView(s, rules) {
    const found = {};
    const note = async (view) => {
      await settled(s);
      const violations = await axeViolations(s, rules);
      if (violations.length > 0) found[view] = violations;
    };
    await note('feed');
    for (const id of [20, 19, 18, 17, 16, 15, 9]) {
      await s.page.click(`#message-list [data-msg-id="${id}"]`);
      await note(`overlay ${id}`);
      await s.page.keyboard.press('Escape');
    }
    await s.page.click('#mode-toggle');
    await note('alert waiting');
    for (const [i, level] of LEVELS.entries()) {
      await s.page.click('#mode-toggle');
      await s.page.click('#mode-toggle');
      await s.emitNew(sample(30 + i, level, { source_ip: '10.0.0.1', host: 'db-1', ttl_ms: 60000 }));
      await note(`alert ${level}`);
    }
    await s.page.click('#settings-btn');
    await s.page.locator('#setup-screen').waitFor();
    await s.page.fill('#cfg-token', ' ');
    await s.page.click('.setup-submit');
    await note('setup with an error');
    return found;
  }

  test('no violations in the feed, the opened card, the alert view at every level and the setup screen', async () => {
    const s = await cachedPanel({ clock: undefined });
    try {
      assert.deepEqual(await scanEveryView(s, DEFAULT_RULES), {});
    } finally {
      await s.close();
    }
  });

  test('with more contrast, no contrast failure anywhere, read or unread', async () => {
    const s = await cachedPanel({ clock: undefined, media: { contrast: 'more' } });
    try {
      assert.deepEqual(await scanEveryView(s), {});
    } finally {
      await s.close();
    }
  });
});

describe('a 600 × 400 window', () => {
  test('the focus ring of a card and the opened card fit, nothing scrolls sideways', async () => {
    const s = await cachedPanel({ viewport: { width: 600, height: 400 } });
    try {
      await s.page.focus('#mode-toggle');
      await s.page.keyboard.press('Tab');
      await s.page.keyboard.press('End');
      const fit = await s.page.evaluate(() => {
        const view = document.getElementById('feed-view');
        const card = document.activeElement.getBoundingClientRect();
        const box = view.getBoundingClientRect();
        const ring = 4;  // outline 2 px, offset 2 px
        return {
          inside: card.left - ring >= box.left && card.left + card.width + ring <= box.left + view.clientWidth
            && card.top - ring >= box.top && card.bottom + ring <= box.bottom,
          sideways: document.documentElement.scrollWidth > 600 || view.scrollWidth > view.clientWidth,
        };
      });
      assert.deepEqual(fit, { inside: true, sideways: false });
      await s.page.keyboard.press('Enter');
      await overlayFocused(s);
      const inner = await s.page.$eval('#msg-overlay-inner', (e) => {
        const r = e.getBoundingClientRect();
        return r.left >= 4 && r.right <= 596 && r.top >= 0 && document.activeElement === e.parentElement;
      });
      assert.equal(inner, true);
    } finally {
      await s.close();
    }
  });
});
