'use strict';
// Level colours and tints, priorities, the alert queue's order and display times.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');
const { loadParts } = require('./load');

const { createLevels, getLevelPriority, hexToRgba, tintOver, levelLabel, insertAlertByPriority, alertDuration } = loadParts(
  ['util.js', 'levels.js', 'time.js', 'alert.js'],
  ['createLevels', 'getLevelPriority', 'hexToRgba', 'tintOver', 'levelLabel', 'insertAlertByPriority', 'alertDuration']);

describe('levels', () => {
  test('colours follow the table and the panel settings; unknown names take the info colour', () => {
    const levels = createLevels();
    assert.equal(levels.getLevelColor('critical'), '#DC2626');
    assert.equal(levels.getLevelColor(undefined), '#2C6FB3');
    assert.equal(levels.getLevelColor('constructor'), '#2C6FB3');
    levels.applyLevelSettings({ info: { color: '#112233' }, maint: { color: '#7c3aed' }, bad: { color: '' }, odd: 'x' });
    assert.equal(levels.getLevelColor('maint'), '#7c3aed');
    assert.equal(levels.getLevelColor('nope'), '#112233');
    assert.equal(levels.getLevelColor('bad'), '#112233');
    assert.equal(getLevelPriority('maint'), 99, 'settings never change priorities');
  });

  test('tints, labels and priorities', () => {
    assert.equal(hexToRgba('#2C6FB3', 0.08), 'rgba(44,111,179,0.08)');
    assert.equal(hexToRgba('#zzzzzz', 0.2), 'rgba(NaN,NaN,NaN,0.2)', 'not #RRGGBB: an invalid tint');
    // What the engine paints for rgba(220,38,38,0.08) over #050814, read back from the screen.
    assert.equal(tintOver('#DC2626', 0.08, '#050814'), 'rgb(22,10,21)');
    assert.equal(tintOver('#ffffff', 1, '#000000'), 'rgb(255,255,255)');
    assert.equal(tintOver('#zzzzzz', 0.08, '#050814'), 'rgb(NaN,NaN,NaN)', 'an invalid colour stays invalid');
    assert.deepEqual([undefined, 'warning', 'Custom'].map((level) => levelLabel({ level })), ['INFO', 'WARNING', 'CUSTOM']);
    assert.deepEqual(['critical', 'error', 'warning', 'info', 'success', 'maint', undefined].map(getLevelPriority),
      [0, 1, 2, 3, 4, 99, 99]);
  });
});

describe('alert queue', () => {
  test('more urgent first, equal levels in arrival order, unknown levels last', () => {
    const queue = [];
    const arrivals = [['info', 1], ['maint', 2], ['error', 3], ['warning', 4], ['error', 5], ['critical', 6], [undefined, 7]];
    for (const [level, id] of arrivals) insertAlertByPriority(queue, { id, level });
    assert.deepEqual(queue.map((m) => m.id), [6, 3, 5, 4, 1, 2, 7]);
  });

  test('display time: ttl_ms held within 3 s and 60 s, 10 s without one', () => {
    const ttls = [
      { ttl: undefined, ms: 10000 }, { ttl: 0, ms: 10000 }, { ttl: 1000, ms: 3000 }, { ttl: 3000, ms: 3000 },
      { ttl: 5000, ms: 5000 }, { ttl: 60000, ms: 60000 }, { ttl: 60001, ms: 60000 }, { ttl: -5, ms: 3000 },
      { ttl: '7000', ms: 7000 },
    ];
    assert.deepEqual(ttls.map((c) => alertDuration({ ttl_ms: c.ttl })), ttls.map((c) => c.ms));
  });
});
