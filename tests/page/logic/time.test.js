'use strict';
// Time formatting without a browser: dates in the server's zone and format,
// relative ages, and which time stamp of a record counts.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');
const { loadParts } = require('./load');

const { createTime, getMsgTimestamp, detailLine } =
  loadParts(['util.js', 'time.js'], ['createTime', 'getMsgTimestamp', 'detailLine']);

const { plain, BEFORE_MIDNIGHT, MIDNIGHT, CLOCK_SHOWN_AT: CLOCK_AT, zoneRows } =
  require('../cases/time_cases');

describe('dates and clock', () => {
  // Rows whose output does not depend on the machine's locale.
  const rows = [
    ...zoneRows,
    { format: 'iso', timezone: '   ', dates: ['2025-12-31 23:59:07', '2026-01-01 00:00:00'], clock: '00:00:05' },
  ];
  for (const r of rows) {
    test(`format ${JSON.stringify(r.format)}, zone ${JSON.stringify(r.timezone)}`, () => {
      const time = createTime(() => CLOCK_AT);
      time.applyTimeSettings({ format: r.format, timezone: r.timezone });
      assert.deepEqual({
        beforeMidnight: plain(time.formatWhenMs(BEFORE_MIDNIGHT)),
        midnight: plain(time.formatWhenMs(String(MIDNIGHT))),
        clock: plain(time.formatClock()),
      }, { beforeMidnight: r.dates[0], midnight: r.dates[1], clock: r.clock });
    });
  }

  test('blank settings keep UTC and "auto"; a missing or zero time gives empty text', () => {
    const time = createTime(() => CLOCK_AT);
    time.applyTimeSettings({ format: 'iso', timezone: 'UTC' });
    time.applyTimeSettings({ format: '', timezone: '' });
    assert.equal(time.formatWhenMs(BEFORE_MIDNIGHT), '2025-12-31 23:59:07');
    for (const value of [undefined, null, 0, '', 'soon']) assert.equal(time.formatWhenMs(value), '');
    assert.equal(time.formatWhen(0), '');
  });

  test('a zone the formatter rejects falls back instead of failing', () => {
    const time = createTime(() => CLOCK_AT);
    time.applyTimeSettings({ format: 'iso', timezone: 'Mars/Olympus' });
    assert.equal(time.formatWhenMs(MIDNIGHT), new Date(MIDNIGHT).toLocaleString());
    assert.match(time.formatClock(), /\d\d.\d\d.\d\d/);
  });

  test('the detail line joins time, source, IP and host, each only when present', () => {
    const time = createTime(() => CLOCK_AT);
    time.applyTimeSettings({ format: 'iso' });
    assert.equal(detailLine({ created_at_ms: MIDNIGHT, source_ip: '10.0.0.1', ip: '192.0.2.7', host: 'web' }, time),
      '2026-01-01 00:00:00  \u00b7  10.0.0.1  \u00b7  IP: 192.0.2.7  \u00b7  Host: web');
    assert.equal(detailLine({ ip: '192.0.2.7' }, time), 'IP: 192.0.2.7');
    assert.equal(detailLine({}, time), '');
  });
});

describe('relative age', () => {
  const NOW = Date.UTC(2025, 5, 1, 12, 0, 0);
  const ages = [
    { record: { created_at_ms: NOW - 59000 }, shown: '59s ago', spoken: '59 seconds ago' },
    { record: { created_at_ms: NOW - 60000 }, shown: '1m ago', spoken: '1 minute ago' },
    { record: { created_at_ms: NOW - 59 * 60000 - 59000 }, shown: '59m ago', spoken: '59 minutes ago' },
    { record: { created_at_ms: NOW - 60 * 60000 }, shown: '1h ago', spoken: '1 hour ago' },
    { record: { created_at_ms: NOW - 24 * 3600000 + 1000 }, shown: '23h ago', spoken: '23 hours ago' },
    { record: { created_at_ms: NOW - 24 * 3600000 }, shown: '1d ago', spoken: '1 day ago' },
    { record: { created_at_ms: NOW - 400 * 24 * 3600000 }, shown: '400d ago', spoken: '400 days ago' },
    { record: { created_at_ms: NOW + 300000 }, shown: '0s ago', spoken: '0 seconds ago' },
    { record: { created_at_ms: String(NOW - 120000) }, shown: '2m ago', spoken: '2 minutes ago' },
    { record: { created_at_ms: 0, queued_epoch: (NOW - 7200000) / 1000 }, shown: '2h ago', spoken: '2 hours ago' },
    { record: { created_at_ms: 'soon', queued_epoch: String((NOW - 180000) / 1000) }, shown: '3m ago', spoken: '3 minutes ago' },
    { record: {}, shown: '', spoken: '' },
  ];

  test('ages at the bounds of each unit, and which time stamp counts', () => {
    const time = createTime(() => NOW);
    assert.deepEqual(ages.map((a) => time.timeAgo(getMsgTimestamp(a.record))), ages.map((a) => a.shown));
  });

  test('the same ages in words, as a card\'s name reads them', () => {
    const time = createTime(() => NOW);
    assert.deepEqual(ages.map((a) => time.ageInWords(getMsgTimestamp(a.record))), ages.map((a) => a.spoken));
  });
});

describe('time stamps out of range', () => {
  const NOW = Date.UTC(2025, 5, 1, 12, 0, 0);
  // The card keeps the time in data-ts and the 30 s refresh reads it back with
  // parseInt: "1e+300" once read back as 1 and made the age jump to 20000 days.
  const stamps = [
    { name: 'created_at_ms "1e+300"', record: { created_at_ms: '1e+300' }, ms: 0 },
    { name: 'created_at_ms 1e300 falls back to queued_epoch', record: { created_at_ms: 1e300, queued_epoch: (NOW - 60000) / 1000 }, ms: NOW - 60000 },
    { name: 'queued_epoch "1e+300"', record: { queued_epoch: '1e+300' }, ms: 0 },
    { name: 'beyond the last valid date', record: { created_at_ms: 8.64e15 + 1 }, ms: 0 },
    { name: 'exponent text in range', record: { created_at_ms: '1.7487792e12' }, ms: 1748779200000 },
    { name: 'a fraction of a millisecond', record: { created_at_ms: NOW - 5000.7 }, ms: NOW - 5001 },
  ];
  for (const c of stamps) {
    test(c.name, () => {
      const time = createTime(() => NOW);
      const ts = getMsgTimestamp(c.record);
      assert.equal(ts, c.ms);
      const dataTs = String(ts);
      assert.equal(parseInt(dataTs, 10), ts, 'data-ts reads back unchanged');
      assert.equal(time.timeAgo(parseInt(dataTs, 10)), time.timeAgo(ts));
    });
  }
});
