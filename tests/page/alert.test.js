'use strict';
// Alert mode: display times, queue order, the progress bar and the mode switch.

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const { ANDROID_UA, cardIds, json, launchBrowser, message, openRunningPanel, readStored } = require('./helpers');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const START = new Date('2025-03-01T10:00:00Z');

function openAlertPanel(options = {}) {
  return openRunningPanel(browser, Object.assign({
    clock: START,
    answers: {
      get_config: { resolve: { kolvane_url: 'https://k.example', api_token: 't', panel_id: 'panel-1', panel_name: 'Wall', default_mode: 'alert' } },
      'GET /api/panels/settings': json({ levels: { maint: { color: '#7c3aed' } } }),
    },
  }, options));
}

const tint = (s) => s.page.$eval('#alert-view', (e) => e.style.background);
const alertState = (s) => s.page.evaluate(() => ({
  waiting: !document.getElementById('alert-waiting').classList.contains('hidden'),
  cardShown: document.getElementById('alert-card').style.display !== 'none',
  title: document.getElementById('alert-title').textContent,
  bar: document.getElementById('alert-progress-bar').style.width,
}));

describe('display time', () => {
  const ttls = [
    { ttl: undefined, ms: 10000 },
    { ttl: 0, ms: 10000 },
    { ttl: 1000, ms: 3000 },
    { ttl: 3000, ms: 3000 },
    { ttl: 5000, ms: 5000 },
    { ttl: 60000, ms: 60000 },
    { ttl: 60001, ms: 60000 },
    { ttl: -5, ms: 3000 },
  ];

  test('ttl_ms held within 3 s and 60 s sets both the bar transition and the time on screen', async () => {
    const s = await openAlertPanel();
    try {
      assert.deepEqual(await alertState(s), { waiting: true, cardShown: false, title: '', bar: '0px' });
      for (const [i, c] of ttls.entries()) {
        const record = message(i + 1, { level: 'warning', ttl_ms: c.ttl });
        await s.emitNew(record);
        await s.waitFor((t) => document.getElementById('alert-title').textContent === t, record.title);
        const bar = await s.page.$eval('#alert-progress-bar', (e) => ({
          transition: e.style.transition, width: e.style.width, color: e.style.backgroundColor,
        }));
        assert.deepEqual(bar, { transition: `width ${c.ms}ms steps(${c.ms / 250})`, width: '0%', color: 'rgb(250, 204, 21)' }, `ttl ${c.ttl}`);
        await s.page.clock.runFor(c.ms - 1);
        assert.equal((await alertState(s)).waiting, false, `ttl ${c.ttl} ended early`);
        await s.page.clock.runFor(1);
        assert.deepEqual(await alertState(s), { waiting: true, cardShown: false, title: record.title, bar: '0px' }, `ttl ${c.ttl}`);
        assert.equal(await tint(s), '', 'the waiting state drops the last alert\'s tint');
      }
    } finally {
      await s.close();
    }
  });

  // Four even steps a second: a steady pace that does not repaint the window every frame.
  test('the bar runs one stepped width transition from full width to nothing over the display time', async () => {
    // The page's timer is held, so the alert cannot end while the bar is read.
    const s = await openAlertPanel();
    try {
      await s.emitNew(message(1, { ttl_ms: 60000, level: 'critical' }));
      await s.page.locator('#alert-card').waitFor();
      const running = await s.page.$eval('#alert-progress-bar', (bar) => bar.getAnimations().map((a) => {
        const timing = a.effect.getComputedTiming();
        const frames = a.effect.getKeyframes();
        return {
          property: a.transitionProperty, duration: timing.duration, easing: timing.easing,
          from: frames[0].width, to: frames[frames.length - 1].width,
        };
      }));
      assert.equal(running.length, 1);
      assert.deepEqual(running[0], { property: 'width', duration: 60000, easing: 'steps(240)', from: '100%', to: '0%' });
    } finally {
      await s.close();
    }
  });
});

describe('queue', () => {
  test('arrivals wait by severity, equal levels in arrival order, unknown levels last; nothing interrupts the alert on screen', async () => {
    const s = await openAlertPanel();
    try {
      await s.emitNew(message(1, { level: 'info', title: 'shown first', ttl_ms: 5000 }));
      await s.waitFor(() => document.getElementById('alert-title').textContent === 'shown first');
      const arrivals = [
        { level: 'success', title: 'success' },
        { level: 'maint', title: 'maint (settings only)' },
        { level: 'error', title: 'error A' },
        { level: 'info', title: 'info B' },
        { level: 'error', title: 'error B' },
        { level: undefined, title: 'no level' },
        { level: 'critical', title: 'critical' },
        { level: 'warning', title: 'warning' },
      ];
      for (const [i, a] of arrivals.entries()) {
        await s.emitNew(message(i + 2, { level: a.level, title: a.title, ttl_ms: 3000 }));
      }
      assert.equal((await alertState(s)).title, 'shown first');
      await s.page.clock.runFor(4999);
      assert.equal((await alertState(s)).title, 'shown first');
      const order = [];
      await s.page.clock.runFor(1);
      for (let i = 0; i < arrivals.length; i += 1) {
        order.push((await alertState(s)).title);
        await s.page.clock.runFor(3000);
      }
      assert.deepEqual(order, [
        'critical', 'error A', 'error B', 'warning', 'info B', 'success', 'maint (settings only)', 'no level',
      ]);
      assert.equal((await alertState(s)).waiting, true);
      // Alert mode marks nothing read.
      assert.equal(await readStored(s.page, 'kolvane_read_ids'), null);
    } finally {
      await s.close();
    }
  });

  test('leaving and re-entering alert mode drops the queue; the records stay in the feed', async () => {
    const s = await openAlertPanel();
    try {
      await s.emitNew(message(1, { level: 'error', ttl_ms: 8000 }));
      await s.emitNew(message(2, { level: 'critical' }));
      await s.emitNew(message(3, { level: 'info' }));
      await s.waitFor(() => document.getElementById('alert-title').textContent === 'Title 1');
      assert.equal(await s.page.getAttribute('#mode-toggle', 'title'), 'Switch to feed mode');
      assert.equal(await s.page.getAttribute('#mode-toggle i', 'class'), 'fa-solid fa-list');

      await s.page.click('#mode-toggle');
      assert.equal(await s.page.locator('#feed-view').isVisible(), true);
      assert.equal(await s.page.locator('#alert-view').isVisible(), false);
      assert.equal(await s.page.getAttribute('#mode-toggle', 'title'), 'Switch to alert mode');
      assert.equal(await s.page.getAttribute('#mode-toggle i', 'class'), 'fa-solid fa-expand');
      assert.deepEqual(await cardIds(s), ['3', '2', '1']);

      await s.page.click('#mode-toggle');
      assert.deepEqual(await alertState(s), { waiting: true, cardShown: false, title: 'Title 1', bar: '0px' });
      assert.equal(await tint(s), '');
      await s.page.clock.runFor(70000);
      assert.equal((await alertState(s)).waiting, true);

      // A new arrival starts afresh.
      await s.emitNew(message(4, { level: 'success' }));
      assert.equal((await alertState(s)).title, 'Title 4');
      assert.match(await s.page.$eval('#alert-view', (e) => e.style.background), /^linear-gradient\(135deg, rgba\(45,\s?138,\s?77,\s?0\.25\) 0%, var\(--bg-main\) 100%\)$/);
      assert.equal(await s.page.$eval('#alert-level', (e) => e.style.backgroundColor), 'rgb(45, 138, 77)');
    } finally {
      await s.close();
    }
  });

  test('the mobile pill names the mode, the round button switches, and the bar runs along the bottom bar', async () => {
    const s = await openAlertPanel({ userAgent: ANDROID_UA });
    try {
      const pill = () => s.page.$eval('#header-mode-pill', (e) => ({
        text: e.textContent, icon: e.querySelector('i').className, color: getComputedStyle(e).color,
      }));
      assert.deepEqual(await pill(), { text: 'Alert', icon: 'fa-solid fa-expand', color: 'rgb(239, 68, 68)' });
      assert.equal(await s.page.getAttribute('#fab-mode i', 'class'), 'fa-solid fa-list');
      assert.equal(await s.page.$eval('#alert-progress-bar', (e) => getComputedStyle(e).bottom), '56px');
      await s.page.click('#fab-mode');
      assert.deepEqual(await pill(), { text: 'Feed', icon: 'fa-solid fa-list-ul', color: 'rgb(59, 130, 246)' });
      assert.equal(await s.page.getAttribute('#fab-mode i', 'class'), 'fa-solid fa-expand');
      assert.equal(await s.page.locator('#feed-view').isVisible(), true);
    } finally {
      await s.close();
    }
  });
});
