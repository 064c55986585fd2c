// ---- Levels: colours, priorities, tints ----------------------------------

const LEVEL_PRIORITY = table({ critical: 0, error: 1, warning: 2, info: 3, success: 4 });
const UNKNOWN_LEVEL_PRIORITY = 99;

// Level tables are keyed by names from the server, so they have no prototype
// that a name like "constructor" could hit.
function createLevels() {
  const LEVEL_COLORS = table({
    critical: '#DC2626', error: '#FB923C', warning: '#FACC15', info: '#2C6FB3', success: '#2D8A4D'
  });

  function getLevelColor(level) {
    return isPresent(level) && hasOwn(LEVEL_COLORS, level) ? LEVEL_COLORS[level] : LEVEL_COLORS.info;
  }

  // The panel settings may recolour levels and add new ones; priorities stay.
  function applyLevelSettings(levels) {
    if (!isObject(levels)) return;
    Object.keys(levels).forEach(function (name) {
      const style = levels[name];
      if (isObject(style) && nonEmptyString(style.color)) LEVEL_COLORS[name] = style.color;
    });
  }

  return { getLevelColor: getLevelColor, applyLevelSettings: applyLevelSettings };
}

function getLevelPriority(level) {
  return isPresent(level) && hasOwn(LEVEL_PRIORITY, level) ? LEVEL_PRIORITY[level] : UNKNOWN_LEVEL_PRIORITY;
}

function levelLabel(msg) {
  return isPresent(msg.level) ? String(msg.level).toUpperCase() : 'INFO';
}

// The red, green and blue of #RRGGBB (NaN for what is not).
function hexChannels(hex) {
  const text = String(hex);
  return [1, 3, 5].map(function (at) { return parseInt(text.slice(at, at + 2), 16); });
}

// The tint `hex` at `alpha` as it shows over the opaque `under`, as an opaque
// colour: a gradient from it paints the same over that background, and the
// engine fills it without blending, at a fraction of the cost per frame.
function tintOver(hex, alpha, under) {
  const below = hexChannels(under);
  const mixed = hexChannels(hex).map(function (over, index) {
    return Math.round(alpha * over + (1 - alpha) * below[index]);
  });
  return 'rgb(' + mixed.join(',') + ')';
}

function hexToRgba(hex, alpha) {
  return 'rgba(' + hexChannels(hex).join(',') + ',' + alpha + ')';
}
