// ---- Local storage (every access guarded: storage may be off, full or damaged) ----

// No stored value is longer than this. WebKitGTK keeps values of up to 1 KiB
// in memory and reads any larger one from its database on every write; that
// read leaves a statement open for good, so the database's log (the -wal file)
// is never folded back and grows with every write until the program quits.
// 512 UTF-16 units are 1 KiB also when the engine stores the text as UTF-16.
const STORAGE_PIECE_LENGTH = 512;
// A text kept in pieces has a small head naming its slot, piece count and length.
const STORAGE_HEAD_SUFFIX = '_head';
const STORAGE_SLOTS = ['a', 'b'];
const STORAGE_MAX_PIECES = 100000;

// `text` cut into pieces of at most STORAGE_PIECE_LENGTH, never inside a
// surrogate pair.
function splitPieces(text) {
  const pieces = [];
  let start = 0;
  while (start < text.length) {
    let end = Math.min(start + STORAGE_PIECE_LENGTH, text.length);
    const last = text.charCodeAt(end - 1);
    if (end < text.length && last >= 0xd800 && last <= 0xdbff) end -= 1;
    pieces.push(text.slice(start, end));
    start = end;
  }
  return pieces;
}

// `getBacking` returns the Storage object; reaching it may itself throw.
function createStorage(getBacking) {
  function get(key) {
    try {
      return getBacking().getItem(key);
    } catch (e) {
      return null;
    }
  }

  function set(key, makeValue) {
    try {
      getBacking().setItem(key, makeValue());
    } catch (e) {
      // Full or unavailable storage leaves the state in memory as it is.
    }
  }

  function remove(key) {
    try {
      getBacking().removeItem(key);
    } catch (e) {
      // Nothing to do: the key stays, and is tried again next time.
    }
  }

  function parseJson(text) {
    if (text === null) return undefined;
    try {
      return parseJsonExact(text);
    } catch (e) {
      return undefined;
    }
  }

  function readJson(key) {
    return parseJson(get(key));
  }

  function pieceKey(name, slot, index) {
    return name + '_' + slot + index;
  }

  function readHead(backing, name) {
    let head;
    try {
      head = JSON.parse(backing.getItem(name + STORAGE_HEAD_SUFFIX));
    } catch (e) {
      return null;
    }
    const valid = head !== null && typeof head === 'object' && STORAGE_SLOTS.includes(head.slot) &&
      Number.isInteger(head.pieces) && head.pieces >= 0 && head.pieces <= STORAGE_MAX_PIECES &&
      Number.isInteger(head.length) && head.length >= 0;
    return valid ? head : null;
  }

  // The pieces go into the slot the head does not name, and the head is
  // written last: a crash at any point leaves the old text or the new one,
  // never a mix. Then the slot's pieces beyond the new count go, from the top
  // down, so an interrupted clean-up is finished the next time.
  function setPieces(name, makeText) {
    try {
      const backing = getBacking();
      const text = makeText();
      const head = readHead(backing, name);
      const slot = head !== null && head.slot === STORAGE_SLOTS[0] ? STORAGE_SLOTS[1] : STORAGE_SLOTS[0];
      const pieces = splitPieces(text);
      pieces.forEach(function (piece, index) { backing.setItem(pieceKey(name, slot, index), piece); });
      backing.setItem(name + STORAGE_HEAD_SUFFIX,
        JSON.stringify({ slot: slot, pieces: pieces.length, length: text.length }));
      let end = pieces.length;
      while (backing.getItem(pieceKey(name, slot, end)) !== null) end += 1;
      for (let index = end - 1; index >= pieces.length; index -= 1) {
        backing.removeItem(pieceKey(name, slot, index));
      }
    } catch (e) {
      // As for set: the state in memory stays as it is.
    }
  }

  // The whole text, or null when there is none or it is not whole.
  function getPieces(name) {
    try {
      const backing = getBacking();
      const head = readHead(backing, name);
      if (head === null) return null;
      let text = '';
      for (let index = 0; index < head.pieces; index += 1) {
        const piece = backing.getItem(pieceKey(name, head.slot, index));
        if (piece === null) return null;
        text += piece;
      }
      return text.length === head.length ? text : null;
    } catch (e) {
      return null;
    }
  }

  function readJsonPieces(name) {
    return parseJson(getPieces(name));
  }

  // Earlier versions kept the text whole under `oldKey`: it moves into pieces
  // once, and the old value goes only after the new head is written. A head
  // already there means the move was done and only the removal was cut short.
  function carryOver(oldKey, name) {
    const old = get(oldKey);
    if (old === null) return;
    if (readHeadSafely(name) === null) setPieces(name, function () { return old; });
    if (readHeadSafely(name) !== null) remove(oldKey);
  }

  function readHeadSafely(name) {
    try {
      return readHead(getBacking(), name);
    } catch (e) {
      return null;
    }
  }

  return {
    get: get, set: set, readJson: readJson, setPieces: setPieces, getPieces: getPieces,
    readJsonPieces: readJsonPieces, carryOver: carryOver
  };
}
