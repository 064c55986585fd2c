'use strict';
// The page at its edges: short and narrow windows, big font scales, long texts,
// bursts of messages and ids beyond 2^53.

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const { launchBrowser, message, onlyIn, openRunningPanel, readStored } = require('./helpers');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const START = new Date('2025-03-01T10:00:00Z');
const LONG_URL = `https://${'a'.repeat(240)}.example.org/status`;
const TITLES = {
  short: 'Disk almost full',
  twoLines: 'Primary database unreachable from every web node in the east wing since the last deployment',
  url: LONG_URL,
};
const lines = (count) => Array.from({ length: count }, (_, i) => `Line ${i + 1} of the message text`).join('\n');
const LONG_ERROR = 'error sending request for url (https://kolvane.example.com/api/panels/panel-1/events)';

function configured(mode, name = 'Lobby') {
  return { kolvane_url: 'https://k.example', api_token: 't', panel_id: 'panel-1', panel_name: name, default_mode: mode };
}

// Runs CSS entry animations to their end, so boxes are measured at rest.
function finishAnimations(s) {
  return s.page.evaluate(() => document.getAnimations().forEach((a) => {
    if (a.effect.getComputedTiming().iterations !== Infinity) a.finish();
  }));
}

// Scrolls `view` (when it scrolls at all) so each part's top meets the top of
// what is visible of the view below the status bar, and reports what shows.
function reachParts(s, view, parts) {
  return s.page.evaluate(([viewId, partIds]) => {
    const element = document.getElementById(viewId);
    const bar = document.getElementById('status-bar').getBoundingClientRect();
    const box = element.getBoundingClientRect();
    const top = Math.max(box.top, bar.bottom);
    const bottom = Math.min(box.bottom, window.innerHeight);
    const seen = partIds.map((id) => {
      const part = document.getElementById(id);
      element.scrollTop = 0;
      element.scrollTop += part.getBoundingClientRect().top - top;
      const r = part.getBoundingClientRect();
      const topShows = r.top >= top - 1 && r.top < bottom;
      // A part taller than the view shows its top and is read by scrolling on.
      const fits = r.bottom <= bottom + 1 || r.height > bottom - top;
      const inside = r.left >= -1 && r.right <= window.innerWidth + 1;
      return { id, ok: topShows && fits && inside, top: Math.round(r.top), bottom: Math.round(r.bottom) };
    });
    element.scrollTop = 0;
    return { seen, viewTop: box.top, barBottom: bar.bottom, sideways: element.scrollWidth > element.clientWidth };
  }, [view, parts]);
}

describe('alert view and overlay in small windows', () => {
  const VIEWPORTS = [
    { width: 600, height: 400 }, { width: 1280, height: 400 }, { width: 800, height: 600 }, { width: 1280, height: 800 },
  ];
  const CASES = [
    { title: 'short', lines: 1 },
    { title: 'twoLines', lines: 3 },
    { title: 'url', lines: 3 },
    { title: 'twoLines', lines: 30 },
  ];
  const OVERLAY_PARTS = ['msg-overlay-level', 'msg-overlay-title', 'msg-overlay-message', 'msg-overlay-meta', 'msg-overlay-hint'];
  const ALERT_PARTS = ['alert-level', 'alert-title', 'alert-message', 'alert-meta'];

  for (const scale of ['1', '1.5', '2']) {
    test(`badge, title, message and details are visible or reachable by scrolling, font scale ${scale}`, async () => {
      const s = await openRunningPanel(browser, {
        clock: START, storage: { kolvane_font_scale: scale }, answers: { get_config: { resolve: configured('feed') } },
      });
      try {
        const record = (c, id) => message(id, {
          level: 'critical', title: TITLES[c.title], message: lines(c.lines),
          created_at_ms: START.getTime(), source_ip: '10.20.0.14', ip: '192.0.2.31', host: 'db-main-01', ttl_ms: 60000,
        });
        for (const [i, c] of CASES.entries()) await s.emitNew(record(c, i + 1));
        const failures = [];
        const check = (where, viewport, c, report) => {
          const name = `${where} ${viewport.width}x${viewport.height} title ${c.title}, ${c.lines} lines`;
          for (const part of report.seen) if (!part.ok) failures.push(`${name}: ${part.id} at ${part.top}..${part.bottom}`);
          if (report.viewTop < report.barBottom - 1) failures.push(`${name}: starts at ${report.viewTop}, under the bar (${report.barBottom})`);
          if (report.sideways) failures.push(`${name}: scrolls sideways`);
        };

        for (const viewport of VIEWPORTS) {
          await s.page.setViewportSize(viewport);
          for (const [i, c] of CASES.entries()) {
            await s.page.$eval(`[data-msg-id="${i + 1}"]`, (card) => card.click());
            await finishAnimations(s);
            const report = await reachParts(s, 'msg-overlay', OVERLAY_PARTS);
            check('overlay', viewport, c, report);
            // The hint sits below the details, never over the message.
            const [meta, hint] = report.seen.slice(3);
            if (hint.top < meta.bottom) failures.push(`overlay ${viewport.width}x${viewport.height}: hint over the text`);
            await s.page.keyboard.press('Escape');
          }
        }

        await s.page.$eval('#mode-toggle', (button) => button.click());
        for (const viewport of VIEWPORTS) {
          await s.page.setViewportSize(viewport);
          for (const [i, c] of CASES.entries()) {
            // Out of alert mode and back: the queue is empty, so the next record shows at once.
            await s.page.$eval('#mode-toggle', (button) => { button.click(); button.click(); });
            await s.emitNew(record(c, 100 + i));
            await s.waitFor((t) => document.getElementById('alert-title').textContent === t, TITLES[c.title]);
            await finishAnimations(s);
            check('alert', viewport, c, await reachParts(s, 'alert-view', ALERT_PARTS));
          }
        }
        assert.deepEqual(failures, []);
      } finally {
        await s.close();
      }
    });
  }

  test('long unbroken words wrap in cards, the overlay and alerts; nothing scrolls sideways at 600 px', async () => {
    const s = await openRunningPanel(browser, { viewport: { width: 600, height: 700 }, clock: START });
    try {
      await s.emitNew(message(1, { title: LONG_URL, host: `${'h'.repeat(120)}.example.org` }));
      await s.page.locator('.msg-card').waitFor();
      const feed = await s.page.evaluate(() => {
        const view = document.getElementById('feed-view');
        const card = document.querySelector('.msg-card').getBoundingClientRect();
        const title = document.querySelector('.msg-title').getBoundingClientRect();
        return { sideways: view.scrollWidth - view.clientWidth, titleInside: title.right <= card.right };
      });
      assert.deepEqual(feed, { sideways: 0, titleInside: true });
      for (const [open, ids] of [
        ['[data-msg-id="1"]', ['msg-overlay', 'msg-overlay-title']],
        ['#mode-toggle', ['alert-view', 'alert-title']],
      ]) {
        await s.page.$eval(open, (element) => element.click());
        if (ids[0] === 'alert-view') {
          await s.page.keyboard.press('Escape');
          await s.emitNew(message(2, { title: LONG_URL }));
        }
        await finishAnimations(s);
        const box = await s.page.evaluate(([view, title]) => ({
          sideways: document.getElementById(view).scrollWidth - document.getElementById(view).clientWidth,
          inside: document.getElementById(title).getBoundingClientRect().right <= window.innerWidth,
        }), ids);
        assert.deepEqual(box, { sideways: 0, inside: true }, ids[0]);
      }
    } finally {
      await s.close();
    }
  });
});

describe('status bar', () => {
  const BUTTONS = ['settings-btn', 'font-down', 'font-up', 'mode-toggle'];

  for (const scale of ['0.6', '1', '1.5', '2']) {
    test(`at 600 px and font scale ${scale} a long error and name are cut; every button stays in the window and works`, async () => {
      const s = await openRunningPanel(browser, {
        viewport: { width: 600, height: 400 },
        storage: { kolvane_font_scale: scale },
        answers: { get_config: { resolve: configured('feed', 'Operations wall of the second floor, east wing') } },
      });
      try {
        await s.emit('sse-error', LONG_ERROR);
        const bar = await s.page.evaluate((ids) => {
          const inWindow = ids.map((id) => {
            const r = document.getElementById(id).getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return { id, inside: r.left >= 0 && r.right <= window.innerWidth, hit: !!hit && hit.closest('button') === document.getElementById(id) };
          });
          const text = document.getElementById('status-text');
          const header = document.getElementById('status-bar');
          // Cut with an ellipsis: the text as a whole, or a piece of it (the address in its middle).
          const cut = [text, ...text.querySelectorAll('*')].some((e) =>
            e.scrollWidth > e.clientWidth && getComputedStyle(e).textOverflow === 'ellipsis');
          return {
            inWindow,
            overflow: header.scrollWidth > header.clientWidth,
            tooltip: text.title,
            cut,
          };
        }, BUTTONS);
        assert.deepEqual(bar, {
          inWindow: BUTTONS.map((id) => ({ id, inside: true, hit: true })),
          overflow: false, tooltip: `Error: ${LONG_ERROR}`, cut: true,
        });

        // The overlay and the alert view start where the (scaled) bar ends.
        await s.emitNew(message(1));
        await s.page.$eval('[data-msg-id="1"]', (card) => card.click());
        const edges = () => s.page.evaluate(() => ['msg-overlay', 'alert-view']
          .map((id) => document.getElementById(id))
          .filter((e) => e.getClientRects().length > 0)
          .map((e) => Math.round(e.getBoundingClientRect().top - document.getElementById('status-bar').getBoundingClientRect().bottom)));
        assert.deepEqual(await edges(), [0]);
        await s.page.keyboard.press('Escape');

        // A real click at the toggle's place switches the mode.
        const toggle = await s.page.$eval('#mode-toggle', (e) => e.getBoundingClientRect().toJSON());
        await s.page.mouse.click(toggle.x + toggle.width / 2, toggle.y + toggle.height / 2);
        assert.equal(await s.page.locator('#alert-view').isVisible(), true);
        assert.deepEqual(await edges(), [0]);
        s.assertNoErrors(/SSE error/);
      } finally {
        await s.close();
      }
    });
  }

  test('in a wide window a long error gives way before a short name and the clock do', async () => {
    const s = await openRunningPanel(browser, {
      viewport: { width: 1280, height: 800 },
      answers: { get_config: { resolve: configured('feed', 'Lobby') } },
    });
    try {
      await s.emit('sse-error', `${LONG_ERROR}: the server's certificate for kolvane.example.com is not trusted: ` +
        "its issuer is not in the system's trust store");
      // The error takes the room left beside them, and the whole cause fits in it.
      const cut = await s.page.evaluate(() => Object.fromEntries(['panel-name', 'clock'].map((id) => {
        const e = document.getElementById(id);
        return [id, e.scrollWidth > e.clientWidth];
      }).concat([['cause', (() => {
        const e = document.querySelector('#status-text .status-cause');
        return e.scrollWidth > e.clientWidth;
      })()]])));
      assert.deepEqual(cut, { 'panel-name': false, clock: false, cause: false });
      s.assertNoErrors(/SSE error/);
    } finally {
      await s.close();
    }
  });

  test('the tooltip follows the status text', async () => {
    const s = await openRunningPanel(browser);
    try {
      assert.equal(await s.page.getAttribute('#status-text', 'title'), 'Connecting...');
      await s.emit('sse-event', { event: 'hello', data: '' });
      assert.equal(await s.page.getAttribute('#status-text', 'title'), 'Connected');
    } finally {
      await s.close();
    }
  });
});

describe('alert queue after a burst', () => {
  const openAlertPanel = () => openRunningPanel(browser, { clock: START, answers: { get_config: { resolve: configured('alert') } } });
  const burst = (s, from) => s.page.evaluate((first) => {
    const levels = ['info', 'critical', 'warning', 'success', 'error'];
    for (let id = first; id < first + 6000; id += 1) {
      window.__fake.emit('sse-event', { event: 'new', data: JSON.stringify({
        id, level: levels[id % levels.length], title: `Burst ${id}`, message: `Message ${id} of a burst`, ttl_ms: 3000,
      }) });
    }
  }, from);

  test('two bursts of 6000 arrivals leave only stored messages to show', async () => {
    const s = await openAlertPanel();
    try {
      await burst(s, 1);
      await burst(s, 6001);
      // The first message of the first burst is on screen; then only what the store holds.
      const shown = [];
      for (let i = 0; i < 60; i += 1) {
        const state = await s.page.evaluate(() => ({
          waiting: !document.getElementById('alert-waiting').classList.contains('hidden'),
          title: document.getElementById('alert-title').textContent,
        }));
        if (state.waiting) break;
        shown.push(Number(state.title.replace('Burst ', '')));
        await s.page.clock.runFor(3000);
      }
      assert.equal(shown[0], 1);
      assert.equal(shown.length, 51);
      assert.ok(shown.slice(1).every((id) => id > 11950), `shown after the burst: ${shown.slice(1, 6)}...`);
    } finally {
      await s.close();
    }
  });

  test('the heap stays flat over a second burst of 6000',
    onlyIn('chromium', 'the heap is read through the DevTools protocol, which Firefox\'s driver does not speak'), async () => {
      const s = await openAlertPanel();
      try {
        const cdp = await s.context.newCDPSession(s.page);
        const heap = async () => {
          await cdp.send('HeapProfiler.collectGarbage');
          return (await cdp.send('Runtime.getHeapUsage')).usedSize;
        };
        await burst(s, 1);
        const afterFirst = await heap();
        await burst(s, 6001);
        const growth = (await heap()) - afterFirst;
        console.log(`[figure] heap growth over a second burst of 6000: ${Math.round(growth / 1024)} KiB`);
        assert.ok(growth < 512 * 1024, `the heap grew by ${growth} bytes over a second burst`);
      } finally {
        await s.close();
      }
    });
});

describe('ids beyond 2^53', () => {
  const next = (since) => `GET /api/panels/panel-1/next?since=${since}`;

  test('the highest id, catch-up, a notice and the cache are exact; a malformed id is not the highest', async () => {
    const s = await openRunningPanel(browser, {
      answers: {
        'GET /api/panels/max-id': { resolve: '{"maxId": 9007199254740992}' },
        'GET /api/panels/panel-1/next': [
          { resolve: '{"id": 9007199254740993, "level": "info", "title": "Waiting", "message": "caught up"}' },
          { resolve: '{"status": "empty"}' },
          { resolve: '{"id": 9223372036854775807, "level": "error", "title": "Largest", "message": "x"}' },
          { resolve: '{"status": "empty"}' },
        ],
      },
    });
    try {
      await s.emit('sse-error', 'lost');
      await s.emit('sse-event', { event: 'hello', data: '' });
      await s.waitForCall(next('9007199254740993'));
      await s.page.locator('[data-msg-id="9007199254740993"]').waitFor();

      // A notice of the largest id asks for the message after id - 1.
      await s.emit('sse-event', { event: 'new', data: '{"id": 9223372036854775807}' });
      await s.page.locator('[data-msg-id="9223372036854775807"]').waitFor();
      // Malformed ids are shown but never become the highest id.
      for (const id of ['1e21', '"abc"', '-5', '99999999999999999999']) {
        await s.emit('sse-event', { event: 'new', data: `{"id": ${id}, "message": "odd id"}` });
      }
      await s.emit('sse-error', 'lost');
      await s.emit('sse-event', { event: 'hello', data: '' });
      await s.waitForCall(next('9223372036854775807'));
      const nexts = (await s.keys()).filter((k) => k.includes('/next?'));
      assert.deepEqual(nexts, [
        next('9007199254740992'), next('9007199254740993'), next('9223372036854775806'), next('9223372036854775807'),
      ]);
      const cache = await readStored(s.page, 'kolvane_msg_cache');
      assert.match(cache, /"lastId":"9223372036854775807"/);
      assert.match(cache, /"id":"9007199254740993"/);
      s.assertNoErrors(/SSE error/);
    } finally {
      await s.close();
    }
  });

  test('a time stamp of "1e+300" gives no time, and the age refresh leaves it so', async () => {
    const s = await openRunningPanel(browser, { clock: START });
    try {
      await s.emitNew(message(1, { created_at_ms: '1e+300' }));
      const time = s.page.locator('[data-msg-id="1"] .msg-time');
      await time.waitFor({ state: 'attached' });
      assert.equal(await time.getAttribute('data-ts'), '0');
      await s.page.clock.runFor(31000);
      assert.equal(await time.textContent(), '');
    } finally {
      await s.close();
    }
  });
});
