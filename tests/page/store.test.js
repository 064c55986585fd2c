'use strict';
// Message store and local persistence: notices, synthetic ids, the 50-record
// limit, the cache, read marks and the font scale.

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const {
  cardIds, json, launchBrowser, message, openRunningPanel, readStored, reject,
} = require('./helpers');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const readStorage = (s, key) => readStored(s.page, key);
const readCache = async (s) => JSON.parse(await readStorage(s, 'kolvane_msg_cache'));
const nextCalls = async (s) => (await s.keys()).filter((k) => k.includes('/next?'));

function cacheOf(messages, lastId) {
  return JSON.stringify({ messages, lastId });
}

describe('incoming records', () => {
  const notices = [
    {
      name: 'a notice is completed by the next message after id - 1',
      notice: { id: 20, level: 'error' },
      answer: json(message(20, { title: 'Full record' })),
      since: '19', cards: ['20'], lastId: 20,
    },
    {
      name: 'an empty text counts as no text; an "empty" answer stores nothing',
      notice: { id: 20, message: '' },
      answer: json({ status: 'empty' }),
      since: '19', cards: [], lastId: 0,
    },
    {
      name: 'a failed follow-up is logged and the record is lost',
      notice: { id: 5 },
      answer: reject('operation timed out'),
      since: '4', cards: [], lastId: 0, log: '[Panel] Poll failed: operation timed out',
    },
  ];
  for (const c of notices) {
    test(c.name, async () => {
      const s = await openRunningPanel(browser, { answers: { 'GET /api/panels/panel-1/next': c.answer } });
      try {
        await s.emitNew(c.notice);
        await s.waitForCall(`GET /api/panels/panel-1/next?since=${c.since}`);
        await s.waitFor((n) => document.querySelectorAll('.msg-card').length === n, c.cards.length);
        await s.page.waitForTimeout(150);
        assert.deepEqual(await nextCalls(s), [`GET /api/panels/panel-1/next?since=${c.since}`]);
        assert.deepEqual(await cardIds(s), c.cards);
        if (c.cards.length) {
          assert.equal(await s.text('.msg-title'), 'Full record');
          assert.equal((await readCache(s)).lastId, c.lastId);
        } else {
          assert.equal(await readStorage(s, 'kolvane_msg_cache'), null);
        }
        if (c.log) assert.deepEqual(s.logLines('[Panel] Poll failed'), [c.log]);
        s.assertNoErrors(/Poll failed/);
      } finally {
        await s.close();
      }
    });
  }

  test('records without an id get falling negative ids below the start time, stay unread until opened, never raise lastId', async () => {
    const s = await openRunningPanel(browser, { answers: { 'GET /api/panels/max-id': json({ maxId: 7 }) } });
    try {
      const startedAt = await s.page.evaluate(() => performance.timeOrigin);
      await s.emitNew({ id: 0, level: 'warning', message: 'Disk 91% full on 3 hosts' });
      await s.emitNew({ level: 'info', message: 'Summary without id' });
      await s.waitFor(() => document.querySelectorAll('.msg-card').length === 2);
      const [second, first] = (await cardIds(s)).map(Number);
      assert.ok(first < -startedAt && first > -startedAt - 60000, `synthetic id ${first} is not just below -${startedAt}`);
      assert.equal(second, first - 1);
      const cache = await readCache(s);
      assert.equal(cache.lastId, 7);
      assert.deepEqual(cache.messages.map((m) => m.id), [second, first]);

      const card = s.page.locator(`.msg-card[data-msg-id="${first}"]`);
      assert.match(await card.getAttribute('class'), /\bunread\b/);
      await card.click();
      await s.page.keyboard.press('Escape');
      assert.doesNotMatch(await card.getAttribute('class'), /\bunread\b/);
      assert.deepEqual(JSON.parse(await readStorage(s, 'kolvane_read_ids')), [first]);

      // A summary notice without text asks for the message after its synthetic id - 1.
      await s.emitNew({ id: 0 });
      await s.waitFor(() => window.__fake.keys().some((k) => k.includes('/next?since=-')));
      const since = Number((await nextCalls(s))[0].split('since=')[1]);
      assert.equal(since, second - 2);
    } finally {
      await s.close();
    }
  });

  test('the same record delivered twice is stored and shown twice', async () => {
    const s = await openRunningPanel(browser);
    try {
      await s.emitNew(message(3));
      await s.emitNew(message(3));
      await s.waitFor(() => document.querySelectorAll('.msg-card').length === 2);
      assert.deepEqual((await readCache(s)).messages.map((m) => m.id), [3, 3]);
    } finally {
      await s.close();
    }
  });

  test('the 51st record drops the oldest from store, cache and feed', async () => {
    const stored = [];
    for (let id = 50; id >= 1; id -= 1) stored.push(message(id, { extra: { keep: id } }));
    const s = await openRunningPanel(browser, { storage: { kolvane_msg_cache: cacheOf(stored, 50) } });
    try {
      assert.equal((await cardIds(s)).length, 50);
      await s.emitNew(message(51));
      await s.waitFor(() => document.querySelector('.msg-card').dataset.msgId === '51');
      const ids = await cardIds(s);
      assert.equal(ids.length, 50);
      assert.equal(ids[0], '51');
      assert.equal(ids[49], '2');
      const cache = await readCache(s);
      assert.equal(cache.messages.length, 50);
      assert.equal(cache.lastId, 51);
      assert.deepEqual(cache.messages[1].extra, { keep: 50 }, 'records are kept whole');
      assert.ok(!cache.messages.some((m) => m.id === 1));
    } finally {
      await s.close();
    }
  });
});

describe('cache at start', () => {
  const caches = [
    { name: 'an empty list restores nothing, not even lastId', value: cacheOf([], 99), cards: 0, since: 0 },
    { name: 'text that is not JSON', value: '{"messages": [', cards: 0, since: 0 },
    { name: 'a list that is not an array', value: JSON.stringify({ messages: 'x', lastId: 5 }), cards: 0, since: 0 },
    { name: 'a damaged list keeps its records', value: cacheOf([message(8), null, 4], 8), cards: 1, since: 8 },
    { name: 'a good cache restores records and lastId', value: cacheOf([message(12), message(11)], 12), cards: 2, since: 12 },
  ];
  for (const c of caches) {
    test(c.name, async () => {
      const s = await openRunningPanel(browser, { storage: { kolvane_msg_cache: c.value } });
      try {
        assert.equal(await s.page.locator('.msg-card').count(), c.cards);
        assert.equal(await s.page.locator('#empty-state').isVisible(), c.cards === 0);
        await s.emit('sse-error', '');
        await s.emit('sse-event', { event: 'hello', data: '' });
        await s.waitForCall(`GET /api/panels/panel-1/next?since=${c.since}`);
        s.assertNoErrors(/SSE error/);
      } finally {
        await s.close();
      }
    });
  }

  test('a cache and read marks stored whole by an earlier version are carried over once, in small pieces', async () => {
    const stored = [];
    for (let id = 50; id >= 1; id -= 1) stored.push(message(id, { message: `Ünïcödé ✓ 😀 ${'x'.repeat(400)} ${id}` }));
    const marked = Array.from({ length: 200 }, (_, i) => -1750000000000 - i).concat([49]);
    const s = await openRunningPanel(browser, {
      storage: { kolvane_msg_cache: cacheOf(stored, 50), kolvane_read_ids: JSON.stringify(marked.slice(-200)) },
    });
    try {
      const values = () => s.page.evaluate(() => Object.keys(localStorage).map((k) => [k, localStorage.getItem(k).length]));
      assert.deepEqual(await cardIds(s), stored.map((m) => String(m.id)));
      assert.equal(await s.page.locator('.msg-card.unread').count(), 49, 'the read mark came along');
      assert.deepEqual(JSON.parse(await readStorage(s, 'kolvane_msg_cache')), { messages: stored, lastId: 50 });
      const keys = await values();
      assert.ok(!keys.some(([k]) => k === 'kolvane_msg_cache' || k === 'kolvane_read_ids'), 'the old values are gone');
      assert.deepEqual(keys.filter(([, length]) => length > 512), []);

      await s.emitNew(message(51));
      await s.waitFor(() => document.querySelector('.msg-card').dataset.msgId === '51');
      await s.page.reload();
      await s.waitForCall('start_sse');
      const ids = await cardIds(s);
      assert.deepEqual(ids, ['51'].concat(stored.slice(0, 49).map((m) => String(m.id))), 'nothing lost or shown twice');
      assert.deepEqual((await values()).filter(([, length]) => length > 512), []);
    } finally {
      await s.close();
    }
  });

  test('storage that refuses every write leaves the panel working and silent', async () => {
    const s = await openRunningPanel(browser, {
      storage: { kolvane_font_scale: '1.2' },
      initScript: () => {
        Storage.prototype.setItem = function () {
          throw new DOMException('quota', 'QuotaExceededError');
        };
      },
    });
    try {
      await s.emitNew(message(1));
      await s.page.click('.msg-card');
      await s.page.click('#font-up');
      assert.equal(await s.text('#msg-overlay-title'), 'Title 1');
      assert.equal(await s.page.$eval('#feed-view', (e) => e.style.zoom), '1.3');
      s.assertNoErrors();
    } finally {
      await s.close();
    }
  });

  test('storage that cannot be reached at all leaves the defaults', async () => {
    const s = await openRunningPanel(browser, {
      initScript: () => {
        Object.defineProperty(window, 'localStorage', { get() { throw new DOMException('denied', 'SecurityError'); } });
      },
    });
    try {
      assert.ok(await s.page.evaluate(() => { try { return !localStorage; } catch (e) { return true; } }));
      await s.emitNew(message(1));
      await s.waitFor(() => document.querySelectorAll('.msg-card.unread').length === 1);
      assert.equal(await s.page.$eval('#status-bar', (e) => e.style.zoom), '1');
      s.assertNoErrors();
    } finally {
      await s.close();
    }
  });
});

describe('read marks', () => {
  test('at most the 200 most recently marked ids are kept', async () => {
    const marked = Array.from({ length: 200 }, (_, i) => i + 1);
    const s = await openRunningPanel(browser, {
      storage: {
        kolvane_read_ids: JSON.stringify(marked),
        kolvane_msg_cache: cacheOf([message(500), message(150)], 500),
      },
    });
    try {
      assert.deepEqual(await s.page.$$eval('.msg-card', (c) => c.map((e) => e.classList.contains('unread'))), [true, false]);
      await s.page.click('.msg-card[data-msg-id="500"]');
      const ids = JSON.parse(await readStorage(s, 'kolvane_read_ids'));
      assert.equal(ids.length, 200);
      assert.equal(ids[0], 2);
      assert.equal(ids[199], 500);
    } finally {
      await s.close();
    }
  });
});

describe('font scale', () => {
  const stored = [
    { value: null, scale: '1', written: '1' },
    { value: '1.5', scale: '1.5', written: '1.5' },
    { value: '0.6', scale: '0.6', written: '0.6' },
    { value: '2', scale: '2', written: '2' },
    { value: '1.25em', scale: '1.25', written: '1.25' },
    { value: 'big', scale: '1', written: '1' },
    { value: '0.59', scale: '1', written: '1' },
    { value: '2.01', scale: '1', written: '1' },
    { value: 'Infinity', scale: '1', written: '1' },
  ];
  for (const c of stored) {
    test(`stored ${JSON.stringify(c.value)} gives ${c.scale}`, async () => {
      const storage = c.value === null ? undefined : { kolvane_font_scale: c.value };
      const s = await openRunningPanel(browser, { storage });
      try {
        assert.equal(await s.page.$eval('#status-bar', (e) => e.style.zoom), c.scale);
        assert.equal(await s.page.$eval('#feed-view', (e) => e.style.zoom), c.scale);
        assert.equal(await s.page.$eval('#alert-view', (e) => e.style.zoom), '');
        assert.equal(await s.page.evaluate(() => localStorage.getItem('kolvane_font_scale')), c.written);
      } finally {
        await s.close();
      }
    });
  }

  test('A- and A+ move by 0.1 in hundredths and stop at 0.6 and 2.0', async () => {
    const s = await openRunningPanel(browser, { storage: { kolvane_font_scale: '0.7' } });
    try {
      const zoom = () => s.page.$eval('#feed-view', (e) => e.style.zoom);
      await s.page.click('#font-down');
      assert.equal(await zoom(), '0.6');
      await s.page.click('#font-down');
      assert.equal(await zoom(), '0.6');
      for (let i = 0; i < 7; i += 1) await s.page.click('#font-up');
      assert.equal(await zoom(), '1.3');
      assert.equal(await s.page.evaluate(() => localStorage.getItem('kolvane_font_scale')), '1.3');
      for (let i = 0; i < 8; i += 1) await s.page.click('#font-up');
      assert.equal(await zoom(), '2');
      await s.page.click('#font-up');
      assert.equal(await zoom(), '2');
    } finally {
      await s.close();
    }
  });
});
