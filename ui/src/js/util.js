// ---- Small helpers (pure; shared by every part) ----------------------------

function table(entries) {
  return Object.assign(Object.create(null), entries);
}

function hasOwn(object, key) {
  return Object.prototype.hasOwnProperty.call(object, key);
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function isPresent(value) {
  return value !== undefined && value !== null && value !== '';
}

function textOf(value) {
  return isPresent(value) ? String(value) : '';
}

function nonEmptyString(value) {
  return typeof value === 'string' && value !== '';
}

function clamp(value, low, high) {
  return Math.min(high, Math.max(low, value));
}

function noop() {}

// A number, or text holding one; anything else counts as 0.
function numericValue(value) {
  if (typeof value === 'number') return isFinite(value) ? value : 0;
  if (typeof value === 'string' && value.trim() !== '') {
    const number = Number(value);
    return isFinite(number) ? number : 0;
  }
  return 0;
}

function isEmptyAnswer(answer) {
  return isObject(answer) && answer.status === 'empty';
}

// An invalid CSS value is ignored by the style object, which would leave the
// previous message's value in place; clearing first avoids that.
function setBackground(element, value) {
  element.style.background = '';
  element.style.background = value;
}

// Leaves an unchanged text alone, so nothing is laid out or painted again.
function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

// Focus for an element still in the page and shown; false when it is neither.
function focusIfShown(element) {
  if (!element || !element.isConnected || element.getClientRects().length === 0) return false;
  element.focus();
  return true;
}

function forceLayout(element) {
  return element.offsetWidth;
}

function setIcon(container, icon) {
  const element = container.querySelector('i');
  if (element) element.className = 'fa-solid ' + icon;
}


// ---- Message ids: exact up to 2^63 - 1 ------------------------------------
//
// JSON.parse rounds integers beyond 2^53, and the server's ids run to 2^63 - 1.
// Such ids are kept as decimal text; ids that fit stay numbers, so records
// (and what the page stores) look as they always did.

const EXACT_ID_KEYS = table({ id: true, maxId: true, lastId: true });
const JSON_STRING = /"(?:[^"\\]|\\.)*"/y;
const JSON_SPACE = /[ \t\n\r]*/y;
const JSON_INTEGER = /-?(?:0|[1-9][0-9]*)(?![0-9.eE])/y;
const ID_MAX = 9223372036854775807n;
const ID_MIN = -9223372036854775808n;

function skipJsonSpace(text, at) {
  JSON_SPACE.lastIndex = at;
  JSON_SPACE.exec(text);
  return JSON_SPACE.lastIndex;
}

// The member name a string token opens, when a ':' follows it; otherwise null.
function memberNameAt(text, at, end) {
  if (text[skipJsonSpace(text, end)] !== ':') return null;
  try {
    return JSON.parse(text.slice(at, end));
  } catch (e) {
    return null;
  }
}

// Like JSON.parse, but an integer too large for a double under an id member
// ("id", "maxId", "lastId") arrives as its exact decimal text.
function parseJsonExact(input) {
  const text = String(input);
  let rewritten = '';
  let copied = 0;
  let at = text.indexOf('"');
  while (at !== -1) {
    JSON_STRING.lastIndex = at;
    if (!JSON_STRING.exec(text)) break;  // unterminated: JSON.parse reports it
    const end = JSON_STRING.lastIndex;
    const name = memberNameAt(text, at, end);
    let next = end;
    if (name !== null && hasOwn(EXACT_ID_KEYS, name)) {
      const valueAt = skipJsonSpace(text, text.indexOf(':', end) + 1);
      JSON_INTEGER.lastIndex = valueAt;
      const literal = JSON_INTEGER.exec(text);
      if (literal && !Number.isSafeInteger(Number(literal[0]))) {
        rewritten += text.slice(copied, valueAt) + '"' + literal[0] + '"';
        copied = next = JSON_INTEGER.lastIndex;
      }
    }
    at = text.indexOf('"', next);
  }
  return JSON.parse(rewritten + text.slice(copied));
}

// The canonical decimal text of a 64-bit integer id (a safe integer number, or
// decimal text), or '' for anything else: 1e21, 1.5, "abc", out of range.
function exactId(value) {
  let text;
  if (typeof value === 'number') {
    if (!Number.isSafeInteger(value)) return '';
    text = String(value);
  } else if (typeof value === 'string' && /^-?[0-9]{1,19}$/.test(value)) {
    text = value;
  } else {
    return '';
  }
  const id = BigInt(text);
  return id > ID_MAX || id < ID_MIN ? '' : id.toString();
}

// The form an exact id is kept in: a number while a double holds it exactly.
function storedId(id) {
  const number = Number(id);
  return Number.isSafeInteger(number) ? number : id;
}

function idAbove(a, b) {
  return BigInt(a) > BigInt(b);
}

function idMinusOne(id) {
  return (BigInt(id) - 1n).toString();
}
