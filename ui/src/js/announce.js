// ---- Announcer: what a screen reader speaks without the user asking --------

// A few a second are each spoken; beyond that, one summary per window.
const ANNOUNCE_BURST_LIMIT = 3;
const ANNOUNCE_BURST_WINDOW = 1000;

// deps: doc, polite and assertive (the two live regions in the markup), now().
function createAnnouncer(deps) {
  // Per group (a plural noun such as "new messages"): when the last ones were
  // spoken, and what waits to be summed up.
  const groups = Object.create(null);

  // The engine tells the screen reader about an element added to a live
  // region; a text changed in place reaches it as nothing. So each
  // announcement is a new element, and the one before it goes.
  function speak(region, text) {
    const line = deps.doc.createElement('div');
    line.textContent = text;
    region.textContent = '';
    region.appendChild(line);
  }

  function groupOf(name) {
    if (!groups[name]) groups[name] = { spoken: [], held: 0, newest: '', timer: null };
    return groups[name];
  }

  // options: assertive (interrupts), group (bursts of the same kind are summed up).
  function announce(text, options) {
    const opts = options || {};
    const region = opts.assertive ? deps.assertive : deps.polite;
    if (!opts.group) {
      speak(region, text);
      return;
    }
    const group = groupOf(opts.group);
    if (group.timer !== null) {
      hold(group, text);
      return;
    }
    const now = deps.now();
    group.spoken = group.spoken.filter(function (at) { return now - at < ANNOUNCE_BURST_WINDOW; });
    if (group.spoken.length < ANNOUNCE_BURST_LIMIT) {
      group.spoken.push(now);
      speak(region, text);
      return;
    }
    hold(group, text);
    // The only timer here, and only while a burst is held back.
    group.timer = setTimeout(function () { release(opts.group, region); }, ANNOUNCE_BURST_WINDOW);
  }

  function hold(group, text) {
    group.held += 1;
    group.newest = text;
  }

  // The burst is summed up once; the window starts again full, so a burst
  // that goes on is summed up once a window, not spoken item by item.
  function release(name, region) {
    const group = groups[name];
    const text = group.held === 1 ? group.newest : group.held + ' ' + name + ', newest: ' + group.newest;
    const now = deps.now();
    group.timer = null;
    group.held = 0;
    group.newest = '';
    group.spoken = [];
    for (let i = 0; i < ANNOUNCE_BURST_LIMIT; i += 1) group.spoken.push(now);
    speak(region, text);
  }

  return { announce: announce };
}

// "Critical: Payment service unreachable": the level in words, then the title,
// or the text when there is no title.
// A long text is cut: it is read out whole when the message is opened.
const SPOKEN_TEXT_MAX = 160;

function spokenMessage(msg) {
  const what = isPresent(msg.title) ? textOf(msg.title) : textOf(msg.message);
  return spokenLevel(msg) + ': ' + (what.length > SPOKEN_TEXT_MAX ? what.slice(0, SPOKEN_TEXT_MAX) + '\u2026' : what);
}

function spokenLevel(msg) {
  const level = isPresent(msg.level) ? String(msg.level) : 'info';
  return level.charAt(0).toUpperCase() + level.slice(1).toLowerCase();
}
