'use strict';
// The message store without a browser: notices, synthetic ids, the 50-record
// limit, the cache, read marks and the font scale, over a fake local storage.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');
const { loadParts } = require('./load');
const { fakeBacking, storedText } = require('./fake_storage');

const { createStorage, createStore, createFontScale } =
  loadParts(['util.js', 'storage.js', 'store.js'], ['createStorage', 'createStore', 'createFontScale']);

const START = 1750000000000;

function fakeStorage(items = {}, { refuseWrites = false, unreachable = false } = {}) {
  const map = new Map(Object.entries(items));
  const { backing, writes } = fakeBacking(map, { refuseWrites });
  return { map, writes, storage: createStorage(() => { if (unreachable) throw new Error('denied'); return backing; }) };
}

function openStore({ items, answers = [], options } = {}) {
  const { map, writes, storage } = fakeStorage(items, options);
  const shown = [];
  const asked = [];
  const read = [];
  const store = createStore({
    storage, startTime: START,
    fetchAfter: (id) => { asked.push(id); return answers.length ? answers.shift() : Promise.resolve({ status: 'empty' }); },
    show: (msg) => shown.push(msg),
    onRead: (msg) => read.push(msg.id),
  });
  store.loadReadIds();
  store.loadMessages();
  const cache = () => JSON.parse(storedText(map, 'kolvane_msg_cache'));
  return { store, map, writes, shown, asked, read, cache };
}

const message = (id, extra = {}) => Object.assign({ id, level: 'info', title: `Title ${id}`, message: `Body ${id}` }, extra);
const settle = () => new Promise((resolve) => setImmediate(resolve));

describe('incoming records', () => {
  test('a notice is completed by the next message after id - 1; "empty" and failures store nothing', async () => {
    const s = openStore({ answers: [Promise.resolve(message(20)), Promise.resolve({ status: 'empty' }), Promise.reject('timed out')] });
    s.store.handleNewMessage({ id: 20, level: 'error' });
    s.store.handleNewMessage({ id: 30, message: '' });
    s.store.handleNewMessage({ id: '5' });
    await settle();
    assert.deepEqual(s.asked, ['19', '29', '4']);
    assert.deepEqual(s.shown.map((m) => m.id), [20]);
    assert.equal(s.store.lastId(), '20');
  });

  test('records without an id get falling negative ids below the start time and never raise lastId', async () => {
    const s = openStore();
    s.store.raiseLastId(7);
    const original = { id: 0, message: 'Summary' };
    s.store.handleNewMessage(original);
    s.store.handleNewMessage({ message: 'Another' });
    s.store.handleNewMessage({ id: 0 });
    await settle();
    assert.deepEqual(s.shown.map((m) => m.id), [-START - 1, -START - 2]);
    assert.equal(original.id, 0, 'the received record is not changed');
    assert.deepEqual(s.asked, [String(-START - 4)]);
    assert.equal(s.cache().lastId, 7);
    assert.ok(s.store.isUnread(s.shown[0]));
  });

  test('the 51st record drops the oldest from store and cache; duplicates are kept', async () => {
    const stored = [];
    for (let id = 50; id >= 1; id -= 1) stored.push(message(id));
    const s = openStore({ items: { kolvane_msg_cache: JSON.stringify({ messages: stored, lastId: 50 }) } });
    s.store.processMessage(message(51));
    s.store.processMessage(message(51));
    await settle();
    const ids = s.cache().messages.map((m) => m.id);
    assert.equal(ids.length, 50);
    assert.deepEqual(ids.slice(0, 3), [51, 51, 50]);
    assert.equal(ids[49], 3);
    assert.equal(s.cache().lastId, 51);
  });

  test('a record the window replays after the page restarted is stored once; a plain repeat twice', async () => {
    const s = openStore({ items: { kolvane_msg_cache: JSON.stringify({ messages: [message(7)], lastId: 7 }) } });
    s.store.handleNewMessage(message(7), true);
    s.store.handleNewMessage(message(8), true);
    s.store.handleNewMessage(message(8), true);
    s.store.handleNewMessage({ id: 0, message: 'summary' }, true);
    s.store.handleNewMessage(message(7));
    await settle();
    assert.deepEqual(s.shown.map((m) => m.id), [8, -START - 1, 7]);
    assert.deepEqual(s.cache().messages.map((m) => m.id), [7, -START - 1, 8, 7]);
  });

  test('messages handled in one task are cached in one write, each task in its own', async () => {
    const s = openStore();
    for (let id = 1; id <= 500; id += 1) s.store.handleNewMessage(message(id));
    assert.deepEqual(s.writes, [], 'written once the task is done, not per message');
    await settle();
    assert.ok(s.writes.length > 1 && s.writes.every((key) => key.startsWith('kolvane_msg_cache_')));
    assert.equal(s.writes.filter((key) => key === 'kolvane_msg_cache_head').length, 1);
    const firstWrite = s.writes.length;
    assert.deepEqual(s.cache().messages.map((m) => m.id), Array.from({ length: 50 }, (_, i) => 500 - i));
    assert.equal(s.cache().lastId, 500);
    s.store.handleNewMessage(message(501));
    await settle();
    assert.equal(s.writes.filter((key) => key === 'kolvane_msg_cache_head').length, 2);
    assert.ok(s.writes.length < 2 * firstWrite + 2);
    assert.equal(s.cache().messages[0].id, 501);
  });
});

describe('cache at start', () => {
  const caches = [
    { name: 'an empty list restores nothing, not even lastId', value: JSON.stringify({ messages: [], lastId: 99 }), count: 0, lastId: 0 },
    { name: 'text that is not JSON', value: '{"messages": [', count: 0, lastId: 0 },
    { name: 'a list that is not an array', value: JSON.stringify({ messages: 'x', lastId: 5 }), count: 0, lastId: 0 },
    { name: 'a damaged list keeps its records', value: JSON.stringify({ messages: [message(8), null, 4], lastId: 8 }), count: 1, lastId: 8 },
    { name: 'a good cache restores records and lastId', value: JSON.stringify({ messages: [message(12), message(11)], lastId: 12 }), count: 2, lastId: 12 },
  ];
  for (const c of caches) {
    test(c.name, () => {
      const s = openStore({ items: { kolvane_msg_cache: c.value } });
      assert.equal(s.store.messages().length, c.count);
      assert.equal(s.store.lastId(), String(c.lastId));
    });
  }

  test('storage that refuses writes or cannot be reached leaves the store working', () => {
    for (const options of [{ refuseWrites: true }, { unreachable: true }]) {
      const s = openStore({ options });
      s.store.processMessage(message(1));
      s.store.markAsRead(message(1));
      assert.equal(s.store.messages().length, 1);
      assert.equal(s.store.isUnread(message(1)), false);
    }
  });
});

describe('read marks', () => {
  test('at most the 200 most recently marked ids are kept; a mark is made once', () => {
    const s = openStore({ items: { kolvane_read_ids: JSON.stringify(Array.from({ length: 200 }, (_, i) => i + 1)) } });
    assert.equal(s.store.isUnread(message(150)), false);
    s.store.markAsRead(message(500));
    s.store.markAsRead(message(500));
    s.store.markAsRead({ id: 0 });
    const ids = JSON.parse(storedText(s.map, 'kolvane_read_ids'));
    assert.equal(ids.length, 200);
    assert.equal(ids[0], 2);
    assert.equal(ids[199], 500);
    assert.deepEqual(s.read, [500]);
    assert.equal(s.store.isUnread({ title: 'no id' }), false);
  });
});

describe('font scale', () => {
  const stored = [
    { value: null, scale: '1' }, { value: '1.5', scale: '1.5' }, { value: '0.6', scale: '0.6' }, { value: '2', scale: '2' },
    { value: '1.25em', scale: '1.25' }, { value: 'big', scale: '1' }, { value: '0.59', scale: '1' },
    { value: '2.01', scale: '1' }, { value: 'Infinity', scale: '1' },
  ];
  test('a stored scale outside 0.6 to 2.0 or not a number gives 1, and is written back', () => {
    for (const c of stored) {
      const { map, storage } = fakeStorage(c.value === null ? {} : { kolvane_font_scale: c.value });
      const zooms = [];
      createFontScale(storage, (zoom) => zooms.push(zoom)).loadFontScale();
      assert.deepEqual([zooms, map.get('kolvane_font_scale')], [[c.scale], c.scale], `stored ${c.value}`);
    }
  });

  test('steps of 0.1 in hundredths stop at 0.6 and 2.0', () => {
    const { storage } = fakeStorage({ kolvane_font_scale: '0.7' });
    const zooms = [];
    const scale = createFontScale(storage, (zoom) => zooms.push(zoom));
    scale.loadFontScale();
    scale.adjustFontSize(-0.1);
    scale.adjustFontSize(-0.1);
    for (let i = 0; i < 7; i += 1) scale.adjustFontSize(0.1);
    assert.deepEqual(zooms.slice(0, 3), ['0.7', '0.6', '0.6']);
    assert.equal(zooms[zooms.length - 1], '1.3');
    for (let i = 0; i < 9; i += 1) scale.adjustFontSize(0.1);
    assert.equal(zooms[zooms.length - 1], '2');
  });
});
