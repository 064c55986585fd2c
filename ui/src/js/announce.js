// ---- Announcer: what a screen reader speaks without the user asking --------

// A few a second are each spoken; beyond that, one summary per window.
const ANNOUNCE_BURST_LIMIT = 3;
const ANNOUNCE_BURST_WINDOW = 1000;

// deps: doc, polite and assertive (the two live regions in the markup), now(),
// and in the window tell(text, notified), which hands the text to the window,
// and server(): the desktop's notification server as last heard ({ present,
// keeps }: keeps 0 when it keeps every notification), or null.
function createAnnouncer(deps) {
  // Per group (a plural noun such as "new messages"): when the last ones were
  // spoken, and what waits to be summed up.
  const groups = Object.create(null);
  // When messages whose desktop notifications were raised arrived, for a
  // server that keeps only a few (see heldForServer).
  let arrivals = [];

  // In the window no screen reader speaks a live region of this engine, so
  // the window says the text itself, and the regions stay empty: nothing is
  // heard twice. In a browser, the engine tells the screen reader about an
  // element added to a live region, and a text changed in place reaches it as
  // nothing; so each announcement is a new element, and the one before it goes.
  function speak(region, text, notified) {
    if (deps.tell) {
      deps.tell(text, notified);
      return;
    }
    const line = deps.doc.createElement('div');
    line.textContent = text;
    region.textContent = '';
    region.appendChild(line);
  }

  function groupOf(name) {
    if (!groups[name]) groups[name] = { spoken: [], held: 0, newest: '', notified: true, timer: null };
    return groups[name];
  }

  // options: assertive (interrupts), group (bursts of the same kind are summed
  // up), notified (the text tells of a message whose desktop notification was
  // raised: where the desktop shows it, the screen reader reads that instead).
  function announce(text, options) {
    const opts = options || {};
    const region = opts.assertive ? deps.assertive : deps.polite;
    const notified = opts.notified === true;
    if (notified && serverKeeps() > 0) {
      heldForServer(region, text, opts);
      return;
    }
    if (!opts.group) {
      speak(region, text, notified);
      return;
    }
    const group = groupOf(opts.group);
    if (group.timer !== null) {
      hold(group, text, notified);
      return;
    }
    const now = deps.now();
    group.spoken = group.spoken.filter(function (at) { return now - at < ANNOUNCE_BURST_WINDOW; });
    if (group.spoken.length < ANNOUNCE_BURST_LIMIT) {
      group.spoken.push(now);
      speak(region, text, notified);
      return;
    }
    hold(group, text, notified);
    // The only timer here, and only while a burst is held back.
    group.timer = setTimeout(function () { release(opts.group, region); }, ANNOUNCE_BURST_WINDOW);
  }

  // A summary counts as notified only when everything it sums up was.
  function hold(group, text, notified) {
    group.held += 1;
    group.newest = text;
    group.notified = group.notified && notified;
  }

  // The burst is summed up once; the window starts again full, so a burst
  // that goes on is summed up once a window, not spoken item by item.
  function release(name, region) {
    const group = groups[name];
    const text = group.held === 1 ? group.newest : group.held + ' ' + name + ', newest: ' + group.newest;
    const notified = group.notified;
    const now = deps.now();
    group.timer = null;
    group.held = 0;
    group.newest = '';
    group.notified = true;
    group.spoken = [];
    for (let i = 0; i < ANNOUNCE_BURST_LIMIT; i += 1) group.spoken.push(now);
    speak(region, text, notified);
  }

  // ---- A notification server that keeps only a few (GNOME Shell: three) ----
  // Each new notification beyond those drops the oldest, banner and all, so
  // the screen reader reads only the last few of a burst. A message is left
  // to its banner only when no more than the server keeps came with it; a
  // larger burst is said here, once, as a summary that names the count, the
  // most severe message and the newest.

  function serverKeeps() {
    const server = deps.server ? deps.server() : null;
    return isObject(server) && server.present === true && server.keeps > 0 ? server.keeps : 0;
  }

  // A message whose notification was raised has arrived (in either mode).
  function arrived() {
    const now = deps.now();
    arrivals = arrivals.filter(function (at) { return now - at < 2 * ANNOUNCE_BURST_WINDOW; });
    arrivals.push(now);
  }

  function arrivalsAround(at) {
    return arrivals.filter(function (t) { return Math.abs(t - at) <= ANNOUNCE_BURST_WINDOW; }).length;
  }

  function heldForServer(region, text, opts) {
    if (!opts.group) {
      // An alert as it comes on screen: its banner may be dropped by the burst around it.
      const at = deps.now();
      setTimeout(function () {
        speak(region, text, arrivalsAround(at) <= serverKeeps());
      }, ANNOUNCE_BURST_WINDOW);
      return;
    }
    const group = groupOf('server ' + opts.group);
    if (!group.items) group.items = [];
    group.items.push({ text: text, priority: opts.priority === undefined ? UNKNOWN_LEVEL_PRIORITY : opts.priority });
    if (group.timer !== null) return;
    const at = deps.now();
    group.timer = setTimeout(function () {
      group.timer = null;
      const items = group.items;
      group.items = [];
      const count = Math.max(items.length, arrivalsAround(at));
      if (count <= serverKeeps()) {
        items.forEach(function (item) { speak(region, item.text, true); });
        return;
      }
      speak(region, summaryOf(count, opts.group, items), false);
    }, ANNOUNCE_BURST_WINDOW);
  }

  function summaryOf(count, name, items) {
    const newest = items[items.length - 1];
    let worst = newest;
    items.forEach(function (item) { if (item.priority < worst.priority) worst = item; });
    const severe = worst === newest ? '' : ', most severe: ' + worst.text;
    return count + ' ' + name + severe + ', newest: ' + newest.text;
  }

  return { announce: announce, arrived: arrived };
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

// The shown alert as its card names it: the spoken line, then the text when
// the title stood in front of it.
function spokenAlert(msg) {
  const text = isPresent(msg.title) ? textOf(msg.message) : '';
  return spokenMessage(msg) + (text ? '. ' + text : '');
}

// "Operations, feed mode. Connected. 2 unread messages.": where the operator
// is, said when the window takes the focus. facts: name, mode, status, unread.
function spokenWhereabouts(facts) {
  const mode = facts.mode === 'feed' ? 'feed mode' : 'alert mode';
  const place = facts.name ? facts.name + ', ' + mode : mode.charAt(0).toUpperCase() + mode.slice(1);
  const unread = facts.unread === 0 ? 'No unread messages'
    : facts.unread === 1 ? '1 unread message' : facts.unread + ' unread messages';
  return place + '. ' + facts.status.replace(/\.+$/, '') + '. ' + unread + '.';
}
