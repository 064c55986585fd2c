'use strict';
// The alert queue against the real store: a burst leaves only records that are
// still stored (the 50 newest) waiting, in priority order.

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { loadParts } = require('./load');

const { createStorage, createStore, getLevelPriority, queueAlertRecord } = loadParts(
  ['util.js', 'storage.js', 'store.js', 'levels.js', 'alert.js'],
  ['createStorage', 'createStore', 'getLevelPriority', 'queueAlertRecord']);

const LEVELS = ['info', 'critical', 'success', 'warning', undefined, 'error', 'maint'];

function burst(count) {
  let queue = [];
  const store = createStore({
    storage: createStorage(() => { throw new Error('no storage'); }), startTime: 1750000000000,
    fetchAfter: () => Promise.resolve({ status: 'empty' }), onRead: () => {},
    show: (msg) => { queue = queueAlertRecord(queue, msg, store.messages()); },
  });
  for (let id = 1; id <= count; id += 1) {
    store.processMessage({ id, level: LEVELS[id % LEVELS.length], message: `m${id}` });
  }
  return { queue, stored: store.messages() };
}

test('a burst of 6000 leaves at most the 50 stored records queued, most urgent first, equal ones in arrival order', () => {
  const { queue, stored } = burst(6000);
  assert.equal(queue.length, 50);
  assert.ok(queue.every((msg) => stored.includes(msg)), 'every queued record is stored');
  assert.ok(queue.every((msg) => msg.id > 5950), 'the newest');
  for (let i = 1; i < queue.length; i += 1) {
    const [a, b] = [queue[i - 1], queue[i]];
    const order = getLevelPriority(a.level) - getLevelPriority(b.level) || a.id - b.id;
    assert.ok(order < 0, `${a.level} ${a.id} before ${b.level} ${b.id}`);
  }
});

test('a record that leaves the store leaves the queue', () => {
  const few = burst(3);
  assert.deepEqual(few.queue.map((m) => m.id), [1, 3, 2]);  // critical, warning, success
  const full = burst(51);
  assert.ok(!full.queue.some((m) => m.id === 1), 'the oldest left the store and the queue');
  assert.equal(full.queue.length, 50);
});
