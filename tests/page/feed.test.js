'use strict';
// Feed cards and the message overlay: escaping, level colours, keys, swipes,
// the position counter, read marks and the mobile notification dismissal.

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const {
  ANDROID_UA, cardIds, json, launchBrowser, message, openRunningPanel, readStored,
} = require('./helpers');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const cacheOf = (messages) => JSON.stringify({ messages, lastId: 0 });
const overlayShown = (s) => s.page.locator('#msg-overlay').isVisible();
const overlayTitle = (s) => s.text('#msg-overlay-title');

const HOSTILE = {
  id: 66,
  level: '<b>lvl</b>',
  title: '<img src=x onerror="window.__pwned = 1">',
  message: '<script>window.__pwned = 2</script> & <i>text</i>',
  source_ip: '<svg onload="window.__pwned = 3">',
  ip: '"><u>ip</u>',
  host: '<a href="javascript:window.__pwned=4">host</a>',
  created_at_ms: Date.UTC(2025, 0, 2, 3, 4, 5),
};

describe('escaping', () => {
  test('markup in every field shows literally in the card, the overlay and the alert view, and never runs', async () => {
    const s = await openRunningPanel(browser);
    try {
      await s.emitNew(HOSTILE);
      const card = s.page.locator('.msg-card');
      await card.waitFor();
      assert.equal(await card.locator('.msg-level').textContent(), '<B>LVL</B>');
      assert.equal(await card.locator('.msg-title').textContent(), HOSTILE.title);
      assert.equal(await card.locator('.msg-body').textContent(), HOSTILE.message);
      const source = await card.locator('.msg-source').textContent();
      for (const field of ['source_ip', 'ip', 'host']) assert.ok(source.includes(HOSTILE[field]), field);
      // The only elements inside a card are the page's own.
      const tags = await card.evaluate((c) => [...c.querySelectorAll('*')].map((e) => e.tagName.toLowerCase()));
      assert.deepEqual([...new Set(tags)].sort(), ['div', 'i', 'span']);
      assert.equal(await card.locator('i:not(.fa-solid)').count(), 0);

      await card.click();
      assert.equal(await s.text('#msg-overlay-level'), '<B>LVL</B>');
      assert.equal(await overlayTitle(s), HOSTILE.title);
      assert.equal(await s.text('#msg-overlay-message'), HOSTILE.message);
      assert.match(await s.text('#msg-overlay-meta'),
        /^\d.*  ·  <svg onload="window.__pwned = 3">  ·  IP: "><u>ip<\/u>  ·  Host: <a href="javascript:window.__pwned=4">host<\/a>  ·  1\/1$/);
      assert.equal(await s.page.locator('#msg-overlay-inner *').count(), 4);
      await s.page.keyboard.press('Escape');

      await s.page.click('#mode-toggle');
      await s.emitNew(Object.assign({}, HOSTILE, { id: 67 }));
      await s.page.locator('#alert-card').waitFor();
      assert.equal(await s.text('#alert-title'), HOSTILE.title);
      assert.equal(await s.text('#alert-message'), HOSTILE.message);
      assert.ok((await s.text('#alert-meta')).endsWith(`Host: ${HOSTILE.host}`));
      assert.equal(await s.page.locator('#alert-card *').count(), 4);

      assert.equal(await s.page.evaluate(() => window.__pwned), undefined);
      s.assertNoErrors();
    } finally {
      await s.close();
    }
  });
});

describe('cards', () => {
  const levels = [
    { name: 'missing level', level: undefined, label: 'INFO', color: 'rgb(44, 111, 179)', tint: 'rgba(44, 111, 179, 0.2)' },
    { name: 'unknown level', level: 'notice', label: 'NOTICE', color: 'rgb(44, 111, 179)', tint: 'rgba(44, 111, 179, 0.2)' },
    { name: 'prototype name', level: 'constructor', label: 'CONSTRUCTOR', color: 'rgb(44, 111, 179)', tint: 'rgba(44, 111, 179, 0.2)' },
    { name: 'critical', level: 'critical', label: 'CRITICAL', color: 'rgb(220, 38, 38)', tint: 'rgba(220, 38, 38, 0.2)' },
    { name: 'level added by settings', level: 'maint', label: 'MAINT', color: 'rgb(18, 52, 86)', tint: 'rgba(18, 52, 86, 0.2)' },
    { name: 'level recoloured by settings', level: 'success', label: 'SUCCESS', color: 'rgb(0, 255, 0)', tint: 'rgba(0, 255, 0, 0.2)' },
    // Not #RRGGBB: the tints are invalid and left out, the plain colour applies.
    { name: 'named colour from settings', level: 'odd', label: 'ODD', color: 'red', tint: '' },
  ];

  test('level badge, border and tint follow the level table and the panel settings', async () => {
    const settings = {
      levels: {
        maint: { color: '#123456' }, success: { color: '#00ff00' }, odd: { color: 'red' },
        info: { color: '' }, warning: 'yellow', error: { colour: '#000000' },
      },
    };
    const s = await openRunningPanel(browser, { answers: { 'GET /api/panels/settings': json(settings) } });
    try {
      for (const [i, c] of levels.entries()) {
        const record = message(i + 1);
        if (c.level === undefined) delete record.level;
        else record.level = c.level;
        await s.emitNew(record);
      }
      await s.waitFor((n) => document.querySelectorAll('.msg-card').length === n, levels.length);
      for (const [i, c] of levels.entries()) {
        const card = s.page.locator(`.msg-card[data-msg-id="${i + 1}"]`);
        const look = await card.evaluate((e) => ({
          label: e.querySelector('.msg-level').textContent,
          color: e.querySelector('.msg-level').style.color,
          tint: e.querySelector('.msg-level').style.backgroundColor,
          border: e.style.borderLeftColor,
          background: e.style.backgroundImage,
          origin: getComputedStyle(e).backgroundOrigin,
        }));
        assert.equal(look.label, c.label, c.name);
        assert.equal(look.color, c.color, c.name);
        assert.equal(look.border, c.color, c.name);
        assert.equal(look.tint, c.tint, c.name);
        assert.equal(look.background.startsWith('linear-gradient(135deg'), c.tint !== '', c.name);
        // Whatever the script's shorthand says: a gradient that fills the painted box
        // is drawn directly, one that leaves the border out is kept as a bitmap per card.
        assert.equal(look.origin, 'border-box', c.name);
      }
      // Untouched by settings that give no usable colour.
      await s.emitNew(message(20, { level: 'warning' }));
      await s.emitNew(message(21, { level: 'error' }));
      assert.equal(await s.page.$eval('[data-msg-id="20"] .msg-level', (e) => e.style.color), 'rgb(250, 204, 21)');
      assert.equal(await s.page.$eval('[data-msg-id="21"] .msg-level', (e) => e.style.color), 'rgb(251, 146, 60)');
    } finally {
      await s.close();
    }
  });

  test('new messages bring a scrolled feed back to the top, one burst as well as one message', async () => {
    const s = await openRunningPanel(browser);
    try {
      for (let id = 1; id <= 50; id++) await s.emitNew(message(id));
      await s.waitFor(() => document.querySelectorAll('.msg-card').length === 50);
      const scrolledDown = () => s.page.evaluate(() => {
        const feed = document.getElementById('feed-view');
        feed.scrollTop = 600;
        return feed.scrollTop;
      });
      const atTop = () => s.waitFor(() => document.getElementById('feed-view').scrollTop === 0);
      assert.ok(await scrolledDown() > 0);
      await s.emitNew(message(51));
      await atTop();
      assert.ok(await scrolledDown() > 0);
      await s.page.evaluate(() => {
        for (let id = 52; id < 60; id++) {
          window.__fake.emit('sse-event', { event: 'new', data: JSON.stringify({ id, title: 'T', message: 'B' }) });
        }
      });
      await atTop();
      assert.equal(await s.page.locator('.msg-card').first().getAttribute('data-msg-id'), '59');
    } finally {
      await s.close();
    }
  });

  // A full feed hands the card it drops to the next message; whatever the two
  // messages hold, the card must come out as one built for the new message.
  test('a card leaving a full feed comes back for the next message exactly as a new card', async () => {
    const at = Date.UTC(2025, 2, 1, 9, 0, 0);
    const full = { created_at_ms: at, source_ip: '10.0.0.1', ip: '10.0.0.2', host: 'db-1', level: 'error' };
    const dropped = [  // the oldest cached cards, dropped first
      message(1, full),
      message(2, { title: '', message: '', level: 'debug' }),
      message(3, { title: 'Only a title', created_at_ms: at }),
      message(4, HOSTILE),
      message(5, { host: [] }),  // a source part with no text
      message(6, full),
    ];
    const arriving = [
      message(101, { title: '', message: 'Only a body', level: 'warning' }),
      message(102, full),
      message(103, { host: 'web-2' }),
      message(104, Object.assign({}, HOSTILE, { id: 104, level: 'critical' })),
      message(105, { title: 'New title', ip: '10.9.9.9' }),
      message(106, { message: 'x'.repeat(300), level: 'success' }),
    ];
    const newest = Array.from({ length: 44 }, (_, i) => message(50 - i, { created_at_ms: at }));
    const stored = newest.concat(dropped.slice().reverse());
    const s = await openRunningPanel(browser, {
      clock: new Date(at + 3600000), storage: { kolvane_msg_cache: cacheOf(stored) },
    });
    try {
      const cardsNow = () => s.page.$$eval('#message-list .msg-card', (cards) => cards.slice(0, 6).map((c) => {
        const copy = c.cloneNode(true);
        copy.classList.remove('msg-enter');
        copy.removeAttribute('tabindex');  // which card holds the feed's one tab stop is the feed's state
        // Each card is labelled by a line of its own; the id that line got is the feed's state too.
        const line = copy.querySelector('.msg-spoken');
        if (copy.getAttribute('aria-labelledby') !== line.id) return 'not labelled by its own line: ' + copy.outerHTML;
        copy.removeAttribute('aria-labelledby');
        line.removeAttribute('id');
        return copy.outerHTML;
      }));
      await s.page.evaluate(() => {
        window.__cached = new Set(document.querySelectorAll('#message-list .msg-card'));
        // A moved card must not carry its old look into a transition: it
        // starts from the entry state, as a new card does.
        window.__opacityAtEntry = [];
        new MutationObserver((records) => records.forEach((r) => r.addedNodes.forEach((card) => {
          window.__opacityAtEntry.push(getComputedStyle(card).opacity);
        }))).observe(document.getElementById('message-list'), { childList: true });
      });
      for (const msg of arriving) {
        await s.emitNew(msg);
        await s.page.clock.runFor(ENTRY_MS);  // one at a time: each slides in
      }
      await s.waitFor(() => document.querySelector('#message-list .msg-card').getAttribute('data-msg-id') === '106');
      assert.deepEqual((await cardIds(s)).slice(0, 7), ['106', '105', '104', '103', '102', '101', '50']);
      assert.equal(await s.page.evaluate(() => [...document.querySelectorAll('#message-list .msg-card')]
        .slice(0, 6).filter((c) => window.__cached.has(c)).length), 6, 'the dropped cards were reused');
      assert.deepEqual(await s.page.evaluate(() => window.__opacityAtEntry), ['0', '0', '0', '0', '0', '0']);
      const recycled = await cardsNow();

      await s.page.click('#mode-toggle');
      await s.page.click('#mode-toggle');
      assert.equal(await s.page.evaluate(() => [...document.querySelectorAll('#message-list .msg-card')]
        .filter((c) => window.__cached.has(c)).length), 0, 'the feed was drawn anew');
      assert.deepEqual(recycled, await cardsNow());

      // The reused card opens its new message.
      await s.page.evaluate(() => [...window.__cached].find((c) => c.getAttribute('data-msg-id') === '105').click());
      assert.equal(await overlayTitle(s), 'New title');
      assert.equal(await s.page.evaluate(() => window.__pwned), undefined);
    } finally {
      await s.close();
    }
  });

  // What a card looks like the moment it is in the list, and whether its
  // look is set to glide; declared, not running, since a slide may be over
  // before a busy machine gets to look.
  const ENTRY_MS = 400;  // more than a card's entry takes
  const emitAndLook = (s, ids) => s.page.evaluate((list) => {
    list.forEach((id) => window.__fake.emit('sse-event', {
      event: 'new', data: JSON.stringify({ id, level: 'info', title: 'T' + id, message: 'B' }),
    }));
    const view = document.getElementById('feed-view').getBoundingClientRect();
    return [...document.querySelectorAll('#message-list .msg-card')]
      .filter((card) => card.getBoundingClientRect().top < view.bottom)
      .map((card) => {
        const style = getComputedStyle(card);
        return {
          id: card.getAttribute('data-msg-id'), opacity: style.opacity, transform: style.transform,
          transition: style.transitionDuration, moving: card.getAnimations().length,
        };
      });
  }, ids);
  const atRest = (id) => ({ id: String(id), opacity: '1', transform: 'none', transition: '0s', moving: 0 });
  const entering = (id) => ({
    id: String(id), opacity: '0', transform: 'matrix(1, 0, 0, 1, 0, -12)', transition: '0.3s, 0.3s', moving: 0,
  });

  test('cards faster than their entry stand still at once, readable; a lone card still slides in', async () => {
    const s = await openRunningPanel(browser, { clock: new Date(Date.UTC(2025, 2, 1, 9, 0, 0)) });
    try {
      assert.deepEqual(await emitAndLook(s, [1]), [entering(1)]);
      await s.page.clock.runFor(ENTRY_MS);
      // The first card of the burst starts its entry; the next one stops it
      // where it would end, and the lone card before, maybe still gliding, too.
      assert.deepEqual(await emitAndLook(s, [2, 3, 4, 5, 6]), [6, 5, 4, 3, 2, 1].map(atRest));
      await s.page.clock.runFor(100);
      assert.deepEqual(await emitAndLook(s, [7]), [7, 6, 5, 4, 3, 2, 1].map(atRest), 'the burst goes on');

      await s.page.clock.runFor(ENTRY_MS);
      const [lone, ...below] = await emitAndLook(s, [8]);
      assert.deepEqual(lone, entering(8));
      assert.ok(below.every((card) => card.transition === '0.3s, 0.3s'), 'after the burst, cards glide again');
      await s.page.clock.runFor(50);
      assert.equal(await s.page.locator('.msg-enter').count(), 0);
      // A burst into a full feed, its reused cards included, stands as still.
      const burst = Array.from({ length: 60 }, (_, i) => 100 + i);
      const seen = await emitAndLook(s, burst);
      assert.ok(seen.length >= 3, 'several cards in view');
      assert.deepEqual(seen, seen.map((card, i) => atRest(159 - i)));
    } finally {
      await s.close();
    }
  });

  test('a card without a time or optional fields has an empty time and no title or source line', async () => {
    const s = await openRunningPanel(browser);
    try {
      await s.emitNew({ id: 4, message: 'Only text', title: '' });
      await s.emitNew({ id: 5, message: 'Queued', queued_epoch: '1735787045', host: 'db-1' });
      const bare = s.page.locator('[data-msg-id="4"]');
      await bare.waitFor();
      assert.equal(await bare.locator('.msg-time').textContent(), '');
      assert.equal(await bare.locator('.msg-time').getAttribute('data-ts'), '0');
      assert.equal(await bare.locator('.msg-title').count(), 0);
      assert.equal(await bare.locator('.msg-source').count(), 0);
      const queued = s.page.locator('[data-msg-id="5"]');
      assert.equal(await queued.locator('.msg-time').getAttribute('data-ts'), '1735787045000');
      assert.deepEqual(await queued.locator('.msg-source i').evaluateAll((icons) => icons.map((i) => i.className)),
        ['fa-solid fa-clock', 'fa-solid fa-server']);
      assert.equal(await queued.locator('.msg-source-sep').count(), 1);
      assert.equal(await s.page.locator('#empty-state').isVisible(), false);
    } finally {
      await s.close();
    }
  });

  test('the body shows at most two lines on the card and all of it, with line breaks, in the overlay', async () => {
    const s = await openRunningPanel(browser);
    try {
      const text = Array.from({ length: 40 }, (_, i) => `line ${i}`).join('\n');
      await s.emitNew(message(1, { message: text }));
      await s.page.locator('.msg-card').waitFor();
      const body = await s.page.$eval('.msg-body', (e) => ({
        height: e.getBoundingClientRect().height, lineHeight: parseFloat(getComputedStyle(e).lineHeight),
      }));
      assert.ok(body.height <= 2 * body.lineHeight + 1, `card body ${body.height}px high`);
      await s.page.click('.msg-card');
      const full = await s.page.$eval('#msg-overlay-message', (e) => ({
        text: e.textContent, scrolls: e.scrollHeight > e.clientHeight,
        maxHeight: e.getBoundingClientRect().height <= window.innerHeight * 0.4 + 1,
      }));
      assert.deepEqual(full, { text, scrolls: true, maxHeight: true });
    } finally {
      await s.close();
    }
  });
});

describe('overlay', () => {
  const stored = [message(3, { title: 'Newest' }), message(2, { title: 'Middle' }), message(1, { title: 'Oldest' })];

  test('arrow keys step through the store and stop at both ends; the counter counts from 1', async () => {
    const s = await openRunningPanel(browser, { storage: { kolvane_msg_cache: cacheOf(stored) } });
    try {
      await s.page.click('[data-msg-id="3"]');
      assert.equal(await overlayShown(s), true);
      assert.match(await s.text('#msg-overlay-meta'), /^1\/3$/);
      await s.page.keyboard.press('ArrowLeft');
      assert.equal(await overlayTitle(s), 'Newest');
      await s.page.keyboard.press('ArrowRight');
      await s.page.keyboard.press('ArrowRight');
      assert.equal(await overlayTitle(s), 'Oldest');
      assert.equal(await s.text('#msg-overlay-meta'), '3/3');
      await s.page.keyboard.press('ArrowRight');
      assert.equal(await overlayTitle(s), 'Oldest');
      await s.page.keyboard.press('ArrowLeft');
      assert.equal(await overlayTitle(s), 'Middle');
      // Stepping draws, so every message passed is now read.
      assert.deepEqual(await s.page.$$eval('.msg-card.unread', (c) => c.length), 0);
      await s.page.keyboard.press('Escape');
      assert.equal(await overlayShown(s), false);
      // Keys do nothing while the overlay is closed.
      await s.page.keyboard.press('ArrowRight');
      assert.equal(await overlayShown(s), false);

      await s.page.click('[data-msg-id="1"]');
      await s.page.click('#msg-overlay-title');
      assert.equal(await overlayShown(s), false);
    } finally {
      await s.close();
    }
  });

  test('opening an unread card removes its dot and the mark survives a reload', async () => {
    const s = await openRunningPanel(browser, { storage: { kolvane_msg_cache: cacheOf(stored) } });
    try {
      const card = s.page.locator('[data-msg-id="2"]');
      const dot = () => card.evaluate((e) => getComputedStyle(e, '::after').content);
      assert.equal(await dot(), '""');
      await card.click();
      await s.page.keyboard.press('Escape');
      assert.equal(await card.getAttribute('class'), 'msg-card');
      assert.equal(await dot(), 'none');
      await s.page.mouse.move(1270, 790);  // off the card: hover shows full opacity
      await s.waitFor(() => getComputedStyle(document.querySelector('[data-msg-id="2"]')).opacity === '0.7');

      await s.page.reload();
      await s.waitForCall('start_sse');
      assert.deepEqual(await s.page.$$eval('.msg-card.unread', (c) => c.map((e) => e.dataset.msgId)), ['3', '1']);
      assert.equal(await readStored(s.page, 'kolvane_read_ids'), '[2]');
    } finally {
      await s.close();
    }
  });

  // Touches start at (400, 400) on the overlay showing the middle message.
  const swipes = [
    { dx: -51, dy: 0, expect: 'Oldest' },
    { dx: 51, dy: 0, expect: 'Newest' },
    { dx: -50, dy: 0, expect: 'Middle' },
    { dx: -60, dy: 40, expect: 'Middle' },
    { dx: -61, dy: 40, expect: 'Oldest' },
    { dx: 120, dy: -79, expect: 'Newest' },
    { dx: 0, dy: 200, expect: 'Middle' },
    { dx: 11, dy: 0, expect: 'Middle' },
    { dx: 0, dy: -11, expect: 'Middle' },
    { dx: 10, dy: -10, expect: 'closed' },
    { dx: 0, dy: 0, expect: 'closed' },
  ];

  test('swipes step past 50 px when mostly sideways; taps within 10 px close', async () => {
    const s = await openRunningPanel(browser, { storage: { kolvane_msg_cache: cacheOf(stored) }, hasTouch: true });
    try {
      for (const c of swipes) {
        await s.page.evaluate(() => document.getElementById('msg-overlay').classList.add('hidden'));
        await s.page.click('[data-msg-id="2"]');
        const result = await s.page.evaluate(([dx, dy]) => {
          const overlay = document.getElementById('msg-overlay');
          const touch = (x, y) => new Touch({ identifier: 1, target: overlay, clientX: x, clientY: y });
          overlay.dispatchEvent(new TouchEvent('touchstart', { touches: [touch(400, 400)], changedTouches: [touch(400, 400)], bubbles: true }));
          const end = new TouchEvent('touchend', { touches: [], changedTouches: [touch(400 + dx, 400 + dy)], bubbles: true, cancelable: true });
          overlay.dispatchEvent(end);
          if (overlay.classList.contains('hidden')) return { shown: 'closed', prevented: end.defaultPrevented };
          return { shown: document.getElementById('msg-overlay-title').textContent, prevented: end.defaultPrevented };
        }, [c.dx, c.dy]);
        assert.deepEqual(result, { shown: c.expect, prevented: true }, `dx ${c.dx}, dy ${c.dy}`);
      }
    } finally {
      await s.close();
    }
  });
});

describe('mobile notifications', () => {
  test('a message read in the mobile layout dismisses its notification; becoming visible dismisses every read one', async () => {
    const s = await openRunningPanel(browser, {
      userAgent: ANDROID_UA,
      storage: {
        kolvane_read_ids: '[7]',
        kolvane_msg_cache: cacheOf([message(12, { notif_id: -1000042 }), message(11)]),
      },
    });
    try {
      const removals = async () => (await s.calls())
        .filter((c) => c.cmd === 'plugin:notification|remove_active').map((c) => c.args);
      await s.page.click('[data-msg-id="12"]');
      await s.page.keyboard.press('ArrowRight');
      await s.page.keyboard.press('ArrowRight');  // past the end: nothing new is read
      assert.deepEqual(await removals(), [
        { notifications: [{ id: -1000042 }] },
        { notifications: [{ id: 11 }] },
      ]);
      await s.page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
      assert.deepEqual((await removals()).slice(2).map((a) => a.notifications[0].id), [7, 12, 11]);
      const register = (await s.calls()).find((c) => c.key === 'POST /api/panels/register');
      assert.equal(JSON.parse(register.args.body).info, 'Kolvane-Panel-Android-v1');
      // The service rejects the call on this desktop; the page says nothing.
      s.assertNoErrors();
    } finally {
      await s.close();
    }
  });

  test('the desktop layout never calls the notification service', async () => {
    const s = await openRunningPanel(browser, { storage: { kolvane_msg_cache: cacheOf([message(5)]) } });
    try {
      await s.page.click('[data-msg-id="5"]');
      await s.page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
      assert.ok(!(await s.keys()).some((k) => k.startsWith('plugin:')));
      assert.deepEqual(await cardIds(s), ['5']);
    } finally {
      await s.close();
    }
  });
});
