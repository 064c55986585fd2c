'use strict';
// Texts kept in pieces: every stored value within what the engine keeps in
// memory, a crash at any write leaving the old text or the new one whole, and
// the one-time move of a value stored whole by earlier versions.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');
const { loadParts } = require('./load');
const { fakeBacking } = require('./fake_storage');

const { createStorage } = loadParts(['util.js', 'storage.js'], ['createStorage']);

function storageOver(map) {
  const fake = fakeBacking(map);
  return Object.assign(fake, { map, storage: createStorage(() => fake.backing) });
}

// The state after only the first `count` operations of `ops` reached the disk.
function replay(before, ops, count) {
  const map = new Map(before);
  for (const [kind, key, value] of ops.slice(0, count)) {
    if (kind === 'set') map.set(key, value);
    else map.delete(key);
  }
  return map;
}

// A cache-like text of `length` characters with characters beyond Latin-1 and
// pairs of surrogates spread over it, some right at a piece's edge.
function textOf(length, seed) {
  let text = '';
  while (text.length < length) text += `{"id":${seed + text.length},"message":"Ünïcödé ✓ 😀 €"},`;
  text = text.slice(0, length);
  return text.length > 600 ? text.slice(0, 511) + '😀' + text.slice(513) : text;
}

describe('pieces', () => {
  test('texts of any length read back whole; no value is over 512 characters or splits a pair', () => {
    for (const length of [0, 1, 511, 512, 513, 1024, 28000]) {
      const map = new Map();
      const { storage } = storageOver(map);
      const text = textOf(length, length);
      storage.setPieces('k', () => text);
      assert.equal(storage.getPieces('k'), text, `length ${length}`);
      for (const [key, value] of map) {
        assert.ok(value.length <= 512, `${key}: ${value.length}`);
        assert.ok(!/^[\uDC00-\uDFFF]/.test(value) && !/[\uD800-\uDBFF]$/.test(value), `${key} splits a pair`);
      }
    }
  });

  test('a crash after any write leaves the old text or the new one, and the next write mends the rest', () => {
    for (const [oldLength, newLength] of [[3000, 5000], [5000, 1200], [1200, 0]]) {
      const map = new Map();
      const { storage } = storageOver(map);
      storage.setPieces('k', () => textOf(oldLength, 1));
      storage.setPieces('k', () => textOf(oldLength + 7, 2));
      const oldText = textOf(oldLength + 7, 2);
      const before = new Map(map);
      const newText = textOf(newLength, 3);
      const writing = storageOver(new Map(before));
      writing.storage.setPieces('k', () => newText);
      for (let count = 0; count <= writing.ops.length; count += 1) {
        const after = storageOver(replay(before, writing.ops, count));
        const read = after.storage.getPieces('k');
        assert.ok(read === oldText || read === newText, `${oldLength}->${newLength}, crash after ${count} writes`);
        if (count === writing.ops.length) assert.equal(read, newText);
        const next = textOf(2000, 4);
        after.storage.setPieces('k', () => next);
        assert.equal(after.storage.getPieces('k'), next);
        // At most the pieces of two texts: nothing left behind grows.
        assert.ok(after.map.size <= 1 + Math.ceil(next.length / 512) + Math.ceil(Math.max(newLength, oldLength + 7) / 512));
      }
    }
  });

  test('a damaged or missing head or piece reads as nothing', () => {
    const damage = [
      (map) => map.delete('k_head'),
      (map) => map.set('k_head', '{"slot":"c","pieces":1,"length":3}'),
      (map) => map.set('k_head', 'not json'),
      (map) => map.delete(`k_${JSON.parse(map.get('k_head')).slot}1`),
      (map) => map.set(`k_${JSON.parse(map.get('k_head')).slot}0`, 'short'),
    ];
    for (const spoil of damage) {
      const map = new Map();
      const { storage } = storageOver(map);
      storage.setPieces('k', () => textOf(1500, 1));
      spoil(map);
      assert.equal(storage.getPieces('k'), null, spoil.toString());
      assert.equal(storage.readJsonPieces('k'), undefined);
    }
  });
});

describe('carrying over a value stored whole', () => {
  const OLD = JSON.stringify({ messages: [{ id: 2, message: 'two' }, { id: 1, message: 'one' }], lastId: 2 }).repeat(40);

  test('it moves into pieces once and the old value goes; a crash at any point loses nothing and keeps one copy', () => {
    const before = new Map([['kolvane_msg_cache', OLD]]);
    const moving = storageOver(new Map(before));
    moving.storage.carryOver('kolvane_msg_cache', 'kolvane_msg_cache');
    assert.equal(moving.storage.getPieces('kolvane_msg_cache'), OLD);
    assert.equal(moving.map.has('kolvane_msg_cache'), false);
    for (let count = 0; count <= moving.ops.length; count += 1) {
      const restarted = storageOver(replay(before, moving.ops, count));
      restarted.storage.carryOver('kolvane_msg_cache', 'kolvane_msg_cache');
      assert.equal(restarted.storage.getPieces('kolvane_msg_cache'), OLD, `crash after ${count} writes`);
      assert.equal(restarted.map.has('kolvane_msg_cache'), false);
    }
  });

  test('once pieces are there, a value left in the old place is removed, never read over them', () => {
    const map = new Map();
    const { storage } = storageOver(map);
    storage.setPieces('kolvane_read_ids', () => '[5,6]');
    map.set('kolvane_read_ids', '[1,2,3]');
    storage.carryOver('kolvane_read_ids', 'kolvane_read_ids');
    assert.equal(storage.getPieces('kolvane_read_ids'), '[5,6]');
    assert.equal(map.has('kolvane_read_ids'), false);
  });

  test('storage that refuses writes keeps the old value where it is', () => {
    const map = new Map([['kolvane_msg_cache', OLD]]);
    const fake = fakeBacking(map, { refuseWrites: true });
    const storage = createStorage(() => fake.backing);
    storage.carryOver('kolvane_msg_cache', 'kolvane_msg_cache');
    assert.equal(map.get('kolvane_msg_cache'), OLD);
  });
});
