'use strict';
// Screenshots of every view, for a person to look at (tests/page/screenshots/,
// not committed). Each also checks the layout facts that a picture makes plain.

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const {
  ANDROID_UA, ENGINE, json, launchBrowser, openRunningPanel, openShellPage, saveScreenshot,
} = require('./helpers');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const NOW = Date.UTC(2025, 5, 12, 14, 32, 10);
const SETTINGS = json({ timezone: 'Europe/Berlin', format: 'europe' });

const SAMPLES = [
  { id: 1046, level: 'critical', title: 'Database primary unreachable', message: 'db-main-01 stopped answering health checks 3 times in a row. Failover to db-main-02 has not started.', created_at_ms: NOW - 40000, source_ip: '10.20.0.14', host: 'db-main-01' },
  { id: 1045, level: 'error', title: 'Backup job failed', message: 'Nightly backup of /srv/share ended with exit code 23 (partial transfer).', created_at_ms: NOW - 17 * 60000, host: 'nas-2' },
  { id: 1044, level: 'warning', title: 'Disk almost full', message: '/var on web-03 is 91% full (18.2 of 20 GB). Log rotation last ran 6 days ago.', created_at_ms: NOW - 2 * 3600000, ip: '192.0.2.31', host: 'web-03' },
  { id: 1043, level: 'info', title: 'Deployment finished', message: 'Version 4.12.1 is live on all 6 web nodes.', created_at_ms: NOW - 5 * 3600000 },
  { id: 1042, level: 'success', title: 'Certificate renewed', message: 'panel.example.org is valid until 10 Sep 2025.', created_at_ms: NOW - 26 * 3600000, source_ip: '203.0.113.7' },
  { id: 1041, title: 'Message without a level', message: 'Shown as INFO in the info colour.', created_at_ms: NOW - 3 * 86400000 },
];

// One clock tick, so the clock follows the settings; then real time for the fade-ins.
async function settle(s) {
  if (s.clocked) await s.page.clock.runFor(1000);
  await s.page.waitForTimeout(600);
}

// Stops the alert bar part-way so the picture shows it.
async function freezeBar(s, atMs) {
  await s.waitFor(() => document.getElementById('alert-progress-bar').getAnimations().length === 1);
  await s.page.$eval('#alert-progress-bar', (bar, at) => {
    const [transition] = bar.getAnimations();
    transition.pause();
    transition.currentTime = at;
  }, atMs);
}

async function openScreen(options = {}) {
  const session = await openRunningPanel(browser, Object.assign({
    clock: new Date(NOW),
    storage: { kolvane_read_ids: '[1043, 1042, 1041]' },
    answers: {
      'GET /api/panels/settings': SETTINGS,
      get_config: { resolve: { kolvane_url: 'https://kolvane.example.org', api_token: 't', panel_id: 'ops-wall', panel_name: 'Operations wall', default_mode: 'feed' } },
    },
  }, options));
  session.clocked = true;
  await session.emit('sse-event', { event: 'hello', data: '' });
  // Arriving live (after the settings), the cards use the server's zone and format.
  for (const sample of SAMPLES.slice().reverse()) await session.emitNew(sample);
  return session;
}

describe('screenshots', () => {
  test('setup screen', async () => {
    const s = await openShellPage(browser, {
      answers: { get_config: { resolve: { kolvane_url: '', api_token: '', panel_id: 'panel-1', panel_name: 'Panel', default_mode: 'feed' } } },
    });
    try {
      await s.page.locator('#setup-screen').waitFor();
      await s.page.fill('#cfg-url', 'https://kolvane.example.org');
      await s.page.fill('#cfg-token', 'secret-token');
      await s.page.fill('#cfg-token', '   ');
      await s.page.click('.setup-submit');
      await saveScreenshot(s, 'setup');
      const card = await s.page.$eval('.setup-card', (e) => e.getBoundingClientRect().toJSON());
      assert.equal(Math.round(card.width), 420);
      assert.ok(Math.abs(card.x + card.width / 2 - 640) < 2, 'card centred');
      // The icon font is in the page: the icon has a glyph.
      assert.notEqual(await s.page.$eval('.setup-card h2 i', (e) => getComputedStyle(e, '::before').content), 'none');
    } finally {
      await s.close();
    }
  });

  test('feed with every level', async () => {
    const s = await openScreen();
    try {
      await settle(s);
      await saveScreenshot(s, 'feed');
      const bar = await s.page.$eval('#status-bar', (e) => e.getBoundingClientRect().height);
      assert.equal(bar, 60);
    } finally {
      await s.close();
    }
  });

  test('feed at 600 px and below with a long panel name', async () => {
    const s = await openScreen({
      viewport: { width: 560, height: 760 },
      answers: {
        'GET /api/panels/settings': SETTINGS,
        get_config: { resolve: { kolvane_url: 'https://k', api_token: 't', panel_id: 'p', panel_name: 'Operations wall of the second floor, east wing', default_mode: 'feed' } },
      },
    });
    try {
      await settle(s);
      await saveScreenshot(s, 'feed-narrow');
      const name = await s.page.$eval('#panel-name', (e) => ({ cut: e.scrollWidth > e.clientWidth, height: e.clientHeight }));
      assert.equal(name.cut, true);
      assert.ok(name.height < 30, 'the name never wraps');
      assert.equal(await s.page.$eval('#feed-view', (e) => getComputedStyle(e).paddingLeft), '8px');
    } finally {
      await s.close();
    }
  });

  // Each engine draws the thin dark bar by its own means: chromium by the
  // ::-webkit-scrollbar rules (6 px; headless, the driver hides its bars), Firefox
  // by scrollbar-width and scrollbar-color, which chromium must not see (they
  // would override the rules).
  test('feed at 600 × 400 scrolls with a thin dark bar', async () => {
    const s = await openScreen({ viewport: { width: 600, height: 400 } });
    try {
      await settle(s);
      await saveScreenshot(s, 'feed-small');
      const bar = await s.page.$eval('#feed-view', (e) => {
        const style = getComputedStyle(e);
        return {
          scrolls: e.scrollHeight > e.clientHeight,
          gutter: e.offsetWidth - e.clientWidth,
          standard: `${style.scrollbarWidth} / ${style.scrollbarColor}`,
        };
      });
      const expected = {
        chromium: { scrolls: true, thin: true, standard: 'auto / auto' },
        firefox: { scrolls: true, thin: true, standard: 'thin / rgba(148, 163, 184, 0.2) rgba(0, 0, 0, 0)' },
      };
      // Firefox's own bar is 12 px.
      const thin = ENGINE === 'chromium' ? bar.gutter === 0 : bar.gutter > 0 && bar.gutter <= 8;
      assert.deepEqual({ scrolls: bar.scrolls, thin, standard: bar.standard }, expected[ENGINE], `a ${bar.gutter} px bar`);
    } finally {
      await s.close();
    }
  });

  test('overlay', async () => {
    const s = await openScreen();
    try {
      await s.page.click('[data-msg-id="1044"]');
      await settle(s);
      await saveScreenshot(s, 'overlay');
      assert.match(await s.text('#msg-overlay-meta'), /3\/6$/);
    } finally {
      await s.close();
    }
  });

  test('keyboard focus on a card, then in the card it opens', async () => {
    const s = await openScreen();
    try {
      await s.page.focus('#mode-toggle');
      await s.page.keyboard.press('Tab');
      await s.page.keyboard.press('ArrowDown');
      await settle(s);
      await saveScreenshot(s, 'focus-card');
      assert.equal(await s.page.evaluate(() => document.activeElement.getAttribute('data-msg-id')), '1045');
      assert.equal(await s.page.evaluate(() => getComputedStyle(document.activeElement).outlineColor), 'rgb(59, 130, 246)');
      await s.page.keyboard.press('Enter');
      await settle(s);
      await saveScreenshot(s, 'focus-overlay');
      assert.equal(await s.page.evaluate(() => document.activeElement.id), 'msg-overlay');
      assert.match(await s.text('#msg-overlay-meta'), /2\/6$/);
    } finally {
      await s.close();
    }
  });

  test('alert mode with its bar', async () => {
    const s = await openScreen();
    try {
      await s.page.click('#mode-toggle');
      await s.emitNew(Object.assign({}, SAMPLES[0], { id: 1047, created_at_ms: NOW - 2000, ttl_ms: 60000 }));
      await freezeBar(s, 21000);
      await settle(s);
      await saveScreenshot(s, 'alert');
      const width = await s.page.$eval('#alert-progress-bar', (e) => e.getBoundingClientRect().width);
      assert.ok(width > 700 && width < 900, `bar ${width}px`);
    } finally {
      await s.close();
    }
  });

  test('mobile layout', async () => {
    for (const mode of ['feed', 'alert']) {
      const s = await openScreen({ userAgent: ANDROID_UA, viewport: { width: 412, height: 800 }, hasTouch: true });
      try {
          if (mode === 'alert') {
          await s.page.click('#fab-mode');
          await s.emitNew(Object.assign({}, SAMPLES[2], { id: 1047, ttl_ms: 20000 }));
          await freezeBar(s, 8000);
        }
        await settle(s);
        await saveScreenshot(s, `mobile-${mode}`);
        const shown = await s.page.evaluate(() => ['bottom-bar', 'header-mode-pill', 'clock', 'mode-toggle', 'settings-btn', 'connection-status']
          .map((id) => getComputedStyle(document.getElementById(id)).display !== 'none'));
        assert.deepEqual(shown, [true, true, false, false, false, false]);
        assert.equal(await s.text('#bar-status-label'), 'Connected');
        assert.equal(await s.text('#bar-clock'), '16:32:11');
        assert.equal(await s.page.getAttribute('#bar-status-dot', 'class'), 'dot connected');
        // The round button sits on the halo, both centred on the bar.
        const [fab, bar] = await s.page.evaluate(() => ['fab-mode', 'bottom-bar']
          .map((id) => document.getElementById(id).getBoundingClientRect().toJSON()));
        assert.equal(Math.round(fab.x + fab.width / 2), 206);
        assert.equal(Math.round(bar.y - fab.y), 19);
      } finally {
        await s.close();
      }
    }
  });
});
