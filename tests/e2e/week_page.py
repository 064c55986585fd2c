"""What the week's soak asks of the page through WebDriver: a tally of the
"new" events that reach it (kept in a few numbers, so it does not itself
grow), the feed's ids, the cache, the clock, the cards' ages, and relay
calls made through the page's own bridge."""

import datetime
import re
import zoneinfo

# Ids above 2^53 lose digits in JSON.parse: the tally reads them from the text.
INSTALL_TALLY = """
if (!window.__week) {
  window.__week = {news: 0, summaries: 0, last: '0', disorder: 0};
  window.__weekRelay = {};
  window.__SHELL__.event.listen('sse-event', function (e) {
    const p = e.payload;
    if (!p || p.event !== 'new') return;
    const w = window.__week;
    w.news += 1;
    const m = /"id":(-?\\d+)/.exec(p.data);
    if (!m || m[1] === '0') { w.summaries += 1; return; }
    if (BigInt(m[1]) <= BigInt(w.last)) w.disorder += 1;
    w.last = m[1];
  });
}
return true;
"""
TALLY = "return window.__week || null"
FEED_IDS = ("return Array.from(document.querySelectorAll('#message-list .msg-card'))"
            ".map(c => c.getAttribute('data-msg-id'))")
UNREAD_IDS = ("return Array.from(document.querySelectorAll('#message-list .msg-card.unread'))"
              ".map(c => c.getAttribute('data-msg-id'))")
# The page keeps these in pieces under a small head.
STORED = """
const head = JSON.parse(localStorage.getItem('%s_head'));
if (!head) return null;
let text = '';
for (let i = 0; i < head.pieces; i += 1) text += localStorage.getItem('%s_' + head.slot + i);
return text;
"""
CACHE = STORED % ("kolvane_msg_cache", "kolvane_msg_cache")
READ_IDS = STORED % ("kolvane_read_ids", "kolvane_read_ids")
# The longest value the page keeps, in characters.
LONGEST_VALUE = ("return Math.max(0, ...Object.keys(localStorage)"
                 ".map(k => localStorage.getItem(k).length))")
STATUS = "return document.getElementById('status-text').textContent"
CLOCK = "return document.getElementById('clock').textContent"
NEWEST_CARD = """
const card = document.querySelector('#message-list .msg-card');
if (!card) return null;
const time = card.querySelector('.msg-time');
const when = card.querySelector('.msg-source');
return {id: card.getAttribute('data-msg-id'), age: time.textContent,
        ts: time.getAttribute('data-ts'), source: when ? when.textContent : ''};
"""
RELAY = """
const key = arguments[0];
window.__weekRelay[key] = null;
window.__SHELL__.core.invoke('api_request', {method: 'GET', path: arguments[1]}).then(
  function (text) { window.__weekRelay[key] = {ok: true, text: String(text).slice(0, 200)}; },
  function (error) { window.__weekRelay[key] = {ok: false, text: String(error)}; });
return true;
"""
RELAY_RESULT = """
const r = window.__weekRelay[arguments[0]];
if (r) delete window.__weekRelay[arguments[0]];
return r || null;
"""

# The cache keeps ids above 2^53 as strings.
FIRST_ID = re.compile(r'"id":"?(-?\d+)')
AGE_UNITS = (("d", 86400), ("h", 3600), ("m", 60), ("s", 1))


def cache_ids(text):
    """The ids of the cached messages, exactly, newest first."""
    if not text:
        return []
    start = text.find('"messages":')
    return FIRST_ID.findall(text[start:]) if start >= 0 else []


def expected_age(now_ms, ts_ms):
    seconds = max(0, now_ms - ts_ms) // 1000
    for unit, size in AGE_UNITS:
        if seconds >= size or unit == "s":
            return seconds // size, unit
    return 0, "s"


def age_is_right(text, now_ms, ts_ms, slack_ms):
    """A card's age as the page wrote it, against the clock it runs on: the page
    refreshes ages every 30 s, so the text may be as old as `slack_ms`."""
    match = re.fullmatch(r"(\d+)([smhd]) ago", text or "")
    if not match:
        return False
    shown = (int(match.group(1)), match.group(2))
    return shown in {expected_age(now_ms - back, ts_ms) for back in range(0, slack_ms + 1, 1000)}


def clock_text(now_ms, zone, fmt):
    """The page's clock for a time zone and format name, as it writes it."""
    when = datetime.datetime.fromtimestamp(now_ms / 1000, zoneinfo.ZoneInfo(zone))
    if fmt == "us":
        return when.strftime("%I:%M:%S %p")
    return when.strftime("%H:%M:%S")


def clock_is_right(text, now_ms, zone, fmt, slack_s=3):
    candidates = {clock_text(now_ms - back * 1000, zone, fmt) for back in range(-1, slack_s + 1)}
    return (text or "").strip() in candidates
