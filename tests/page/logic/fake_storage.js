'use strict';
// Local storage over a Map for the page's parts, and the texts it keeps in
// pieces read back whole, as a test wants to see them.

// `writes` lists the keys set, in order; `ops` every set and removal.
function fakeBacking(map, { refuseWrites = false } = {}) {
  const writes = [];
  const ops = [];
  const backing = {
    getItem: (key) => (map.has(key) ? map.get(key) : null),
    setItem: (key, value) => {
      if (refuseWrites) throw new Error('quota');
      writes.push(key);
      ops.push(['set', key, String(value)]);
      map.set(key, String(value));
    },
    removeItem: (key) => {
      ops.push(['remove', key]);
      map.delete(key);
    },
  };
  return { backing, writes, ops };
}

// The whole text kept under `name`, or undefined when there is none.
function storedText(map, name) {
  if (!map.has(`${name}_head`)) return undefined;
  const head = JSON.parse(map.get(`${name}_head`));
  let text = '';
  for (let i = 0; i < head.pieces; i += 1) text += map.get(`${name}_${head.slot}${i}`);
  return text;
}

module.exports = { fakeBacking, storedText };
