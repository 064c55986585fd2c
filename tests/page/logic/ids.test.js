'use strict';
// Message ids up to 2^63 - 1 without a browser: exact parsing, the highest id,
// `since`, a notice's id - 1, the cache and the read marks.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');
const { loadParts } = require('./load');
const { fakeBacking, storedText } = require('./fake_storage');

const { parseJsonExact, exactId, createStorage, createStore } = loadParts(
  ['util.js', 'storage.js', 'store.js'], ['parseJsonExact', 'exactId', 'createStorage', 'createStore']);

const MAX = '9223372036854775807';  // 2^63 - 1
const ABOVE_2_53 = '9007199254740993';  // 2^53 + 1: JSON.parse makes it ...992

describe('parsing', () => {
  const texts = [
    { name: 'an id above 2^53 stays exact', text: `{"id": ${ABOVE_2_53}, "message": "x"}`, value: { id: ABOVE_2_53, message: 'x' } },
    { name: 'the largest id', text: `{"maxId":${MAX}}`, value: { maxId: MAX } },
    { name: 'ids that fit stay numbers', text: '{"id": 42, "lastId": -7}', value: { id: 42, lastId: -7 } },
    { name: 'nested records and the cache\'s lastId', text: `{"messages":[{"id":${ABOVE_2_53}}],"lastId":${MAX}}`, value: { messages: [{ id: ABOVE_2_53 }], lastId: MAX } },
    { name: 'other members keep JSON.parse\'s numbers', text: `{"ttl_ms": ${ABOVE_2_53}}`, value: { ttl_ms: 9007199254740992 } },
    { name: 'text that looks like an id member is left alone', text: `{"message": "\\"id\\": ${ABOVE_2_53}", "id": 1}`, value: { message: `"id": ${ABOVE_2_53}`, id: 1 } },
    { name: 'an escaped member name still counts', text: `{"\\u0069d": ${ABOVE_2_53}}`, value: { id: ABOVE_2_53 } },
    { name: 'exponents and fractions are not ids', text: '{"id": 1e21, "maxId": 12345678901234567890.5}', value: { id: 1e21, maxId: 12345678901234567000 } },
    { name: 'a string id is kept as text', text: '{"id": "77"}', value: { id: '77' } },
  ];
  for (const c of texts) {
    test(c.name, () => assert.deepEqual(parseJsonExact(c.text), c.value));
  }

  test('text that is not JSON fails as JSON.parse fails', () => {
    for (const text of ['{"id": 1', '{"id": "abc}', '', 'undefined']) {
      assert.throws(() => parseJsonExact(text), SyntaxError, text);
    }
  });

  test('ids are canonical decimal text, or empty when malformed', () => {
    const ids = [
      [42, '42'], ['0042', '42'], [-5, '-5'], ['-0', '0'], [MAX, MAX], ['-9223372036854775808', '-9223372036854775808'],
      ['9223372036854775808', ''], [1e21, ''], [2 ** 60, ''], [1.5, ''], ['abc', ''], ['', ''], [' 7', ''],
      [null, ''], [undefined, ''], [true, ''], [NaN, ''],
    ];
    assert.deepEqual(ids.map(([value]) => exactId(value)), ids.map(([, id]) => id));
  });
});

function fakeStorage(items = {}) {
  const map = new Map(Object.entries(items));
  const { backing } = fakeBacking(map);
  return { map, storage: createStorage(() => backing) };
}

function openStore(items, answers = []) {
  const { map, storage } = fakeStorage(items);
  const asked = [];
  const shown = [];
  const store = createStore({
    storage, startTime: 1750000000000,
    fetchAfter: (id) => { asked.push(id); return Promise.resolve(answers.length ? answers.shift() : { status: 'empty' }); },
    show: (msg) => shown.push(msg), onRead: () => {},
  });
  store.loadReadIds();
  store.loadMessages();
  return { store, map, asked, shown };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

describe('store', () => {
  test('the highest id, a notice\'s id - 1 and the cache stay exact above 2^53', async () => {
    const next = parseJsonExact(`{"id": ${ABOVE_2_53}, "level": "info", "message": "waiting"}`);
    const s = openStore({}, [next]);
    s.store.raiseLastId(parseJsonExact('{"maxId": 9007199254740992}').maxId);
    assert.equal(s.store.lastId(), '9007199254740992');
    s.store.handleNewMessage(parseJsonExact(`{"id": ${ABOVE_2_53}}`));
    await settle();
    assert.deepEqual(s.asked, ['9007199254740992']);
    assert.equal(s.store.lastId(), ABOVE_2_53, 'the next catch-up asks after the new message, not before it');

    const reopened = openStore(Object.fromEntries(s.map));
    assert.equal(reopened.store.lastId(), ABOVE_2_53);
    assert.deepEqual(reopened.store.messages().map((m) => m.id), [ABOVE_2_53]);
  });

  test('malformed ids never become the highest id', () => {
    const s = openStore();
    s.store.raiseLastId(10);
    for (const id of [1e21, '1e21', 'abc', -50, '-9223372036854775808', '9223372036854775808', 2 ** 60, 11.5, '']) {
      s.store.raiseLastId(id);
      s.store.processMessage({ id, message: 'x' });
    }
    assert.equal(s.store.lastId(), '10');
    s.store.raiseLastId(MAX);
    assert.equal(s.store.lastId(), MAX);
  });

  test('caches and read marks written before load as they were; big ids survive a restart', () => {
    const old = openStore({
      kolvane_msg_cache: JSON.stringify({ messages: [{ id: 12, message: 'old' }], lastId: 12 }),
      kolvane_read_ids: '[3, 12, -1750000000001]',
    });
    assert.equal(old.store.lastId(), '12');
    assert.equal(old.store.isUnread({ id: 12 }), false);
    assert.equal(old.store.isUnread({ id: -1750000000001 }), false);
    assert.equal(old.store.isUnread({ id: '3' }), false, 'one mark for 3 and "3"');

    old.store.markAsRead({ id: ABOVE_2_53 });
    old.store.markAsRead({ id: 13 });
    // Ids that fit are written as numbers, as before; bigger ones as exact text.
    assert.equal(storedText(old.map, 'kolvane_read_ids'), `[3,12,-1750000000001,"${ABOVE_2_53}",13]`);
    const reopened = openStore({ kolvane_read_ids: storedText(old.map, 'kolvane_read_ids') });
    assert.equal(reopened.store.isUnread({ id: ABOVE_2_53 }), false);
    assert.equal(reopened.store.isUnread({ id: '9007199254740992' }), true, 'its neighbour is not read');
    assert.deepEqual(reopened.store.readIds(), [3, 12, -1750000000001, ABOVE_2_53, 13]);
  });
});
