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

function forceLayout(element) {
  return element.offsetWidth;
}

function setIcon(container, icon) {
  const element = container.querySelector('i');
  if (element) element.className = 'fa-solid ' + icon;
}

