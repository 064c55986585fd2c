'use strict';
// Dates, the clock and relative ages, read from what the page shows with a
// fixed clock and chosen panel settings.

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const { hold, json, launchBrowser, openRunningPanel, openShellPage, readStored } = require('./helpers');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const { plain, BEFORE_MIDNIGHT, MIDNIGHT, CLOCK_SHOWN_AT, zoneRows } = require('./cases/time_cases');

const CLOCK_AT = CLOCK_SHOWN_AT - 1000;  // the clock shows one tick later

function openWithSettings(settings, options = {}) {
  return openRunningPanel(browser, Object.assign({
    clock: new Date(CLOCK_AT),
    answers: { 'GET /api/panels/settings': json(settings) },
  }, options));
}

async function shownDates(s) {
  await s.emitNew({ id: 1, message: 'a', created_at_ms: BEFORE_MIDNIGHT });
  await s.emitNew({ id: 2, message: 'b', created_at_ms: String(MIDNIGHT) });
  await s.page.clock.runFor(1000);
  const source = (id) => s.page.$eval(`[data-msg-id="${id}"] .msg-source`, (e) => e.textContent);
  return {
    beforeMidnight: plain(await source(1)),
    midnight: plain(await source(2)),
    clock: plain(await s.text('#clock')),
  };
}

describe('dates and clock', () => {
  const rows = [
    ...zoneRows,
    { format: 'auto', timezone: 'UTC', dates: ['31/12/2025, 23:59:07', '01/01/2026, 00:00:00'], clock: '00:00:05' },
    { format: 'auto', timezone: 'UTC', locale: 'en-US', dates: ['12/31/25, 11:59:07 PM', '1/1/26, 12:00:00 AM'], clock: '12:00:05 AM' },
    { format: 'weird', timezone: '   ', dates: ['31/12/2025, 23:59:07', '01/01/2026, 00:00:00'], clock: '00:00:05' },
    { format: '', timezone: '', dates: ['31/12/2025, 23:59:07', '01/01/2026, 00:00:00'], clock: '00:00:05' },
    // A zone the formatter rejects: the machine's own zone (Tokyo here) and default text.
    { format: 'iso', timezone: 'Mars/Olympus', machineZone: 'Asia/Tokyo', dates: ['01/01/2026, 08:59:07', '01/01/2026, 09:00:00'], clock: '09:00:05' },
  ];
  for (const r of rows) {
    test(`format ${JSON.stringify(r.format)}, zone ${JSON.stringify(r.timezone)}${r.locale ? `, locale ${r.locale}` : ''}`, async () => {
      const s = await openWithSettings({ format: r.format, timezone: r.timezone },
        { locale: r.locale, timezoneId: r.machineZone });
      try {
        assert.deepEqual(await shownDates(s), { beforeMidnight: r.dates[0], midnight: r.dates[1], clock: r.clock });
        s.assertNoErrors();
      } finally {
        await s.close();
      }
    });
  }

  test('cached cards and an overlay opened before the settings arrive follow them once they do', async () => {
    const cache = JSON.stringify({ messages: [
      { id: 9, message: 'cached', created_at_ms: BEFORE_MIDNIGHT, host: 'web-03' },
      { id: 8, message: 'older', created_at_ms: MIDNIGHT },
    ], lastId: 9 });
    const s = await openShellPage(browser, {
      clock: new Date(CLOCK_AT),
      storage: { kolvane_msg_cache: cache },
      answers: { 'GET /api/panels/settings': hold() },
    });
    try {
      const source = (id) => s.page.$eval(`[data-msg-id="${id}"] .msg-source`, (e) => e.textContent);
      await s.waitFor(() => document.querySelectorAll('.msg-card').length === 2);
      assert.equal(plain(await source(9)), '31/12/2025, 23:59:07·web-03');
      await s.page.click('[data-msg-id="8"]');
      assert.equal(await s.text('#msg-overlay-meta'), '01/01/2026, 00:00:00  ·  2/2');

      await s.release('GET /api/panels/settings', json({ format: 'europe', timezone: 'Europe/Berlin' }));
      await s.waitForCall('start_sse');
      assert.equal(plain(await source(9)), '01/01/2026 00:59:07·web-03');
      assert.equal(plain(await source(8)), '01/01/2026 01:00:00');
      assert.equal(await s.text('#msg-overlay-meta'), '01/01/2026 01:00:00  ·  2/2');
      // Nothing stored changes: the cache still holds the server's times.
      const stored = JSON.parse(await readStored(s.page, 'kolvane_msg_cache'));
      assert.deepEqual(stored.messages.map((m) => m.created_at_ms), [BEFORE_MIDNIGHT, MIDNIGHT]);
      s.assertNoErrors();
    } finally {
      await s.close();
    }
  });
});

// The age table itself is checked without a browser (logic/time.test.js).
describe('relative age', () => {
  const NOW = Date.UTC(2025, 5, 1, 12, 0, 0);

  test('ages are refreshed every 30 s; a card without a time stays empty', async () => {
    const s = await openRunningPanel(browser, { clock: new Date(NOW) });
    try {
      await s.emitNew({ id: 1, message: 'timed', created_at_ms: NOW - 50000 });
      await s.emitNew({ id: 2, message: 'untimed' });
      const times = () => s.page.$$eval('.msg-time', (e) => e.map((x) => x.textContent));
      assert.deepEqual(await times(), ['', '50s ago']);
      await s.page.clock.runFor(29999);
      assert.deepEqual(await times(), ['', '50s ago']);
      await s.page.clock.runFor(1);
      assert.deepEqual(await times(), ['', '1m ago']);
      await s.page.clock.runFor(3600000);
      assert.deepEqual(await times(), ['', '1h ago']);
    } finally {
      await s.close();
    }
  });
});
