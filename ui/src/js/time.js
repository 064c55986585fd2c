// ---- Time: dates, relative ages and the clock, in the server's zone and format ----

// `now` gives the current time in milliseconds.
function createTime(now) {
  const settings = { timezone: 'UTC', format: 'auto' };
  const formatterCache = new Map();

  function applyTimeSettings(answer) {
    if (nonEmptyString(answer.timezone)) settings.timezone = answer.timezone;
    if (nonEmptyString(answer.format)) settings.format = answer.format;
  }

  function timeZoneName() {
    const zone = typeof settings.timezone === 'string' ? settings.timezone.trim() : '';
    return zone || 'UTC';
  }

  function formatName() {
    const format = typeof settings.format === 'string' ? settings.format.trim() : '';
    return format || 'auto';
  }

  // Building a formatter is costly and 50 cards need one each; zone names the
  // formatter rejects still throw, every time, and land in the callers' fallbacks.
  function formatter(locale, options) {
    const key = (locale || '') + '|' + JSON.stringify(options);
    let cached = formatterCache.get(key);
    if (!cached) {
      cached = new Intl.DateTimeFormat(locale, options);
      formatterCache.set(key, cached);
    }
    return cached;
  }

  function dateParts(date, zone) {
    const parts = {};
    formatter('en-GB', {
      timeZone: zone, year: 'numeric', month: '2-digit', day: '2-digit',
      hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23'
    }).formatToParts(date).forEach(function (part) { parts[part.type] = part.value; });
    if (parts.hour === '24') parts.hour = '00';
    return parts;
  }

  function formatWhen(epochSeconds) {
    const seconds = numericValue(epochSeconds);
    if (seconds === 0) return '';
    const date = new Date(seconds * 1000);
    if (isNaN(date.getTime())) return '';
    const zone = timeZoneName();
    const format = formatName();
    try {
      if (format === 'europe' || format === 'iso') {
        const p = dateParts(date, zone);
        const time = p.hour + ':' + p.minute + ':' + p.second;
        if (format === 'europe') return p.day + '/' + p.month + '/' + p.year + ' ' + time;
        return p.year + '-' + p.month + '-' + p.day + ' ' + time;
      }
      const locale = format === 'us' ? 'en-US' : undefined;
      return formatter(locale, { dateStyle: 'short', timeStyle: 'medium', timeZone: zone }).format(date);
    } catch (e) {
      return date.toLocaleString();
    }
  }

  function formatWhenMs(ms) {
    const value = numericValue(ms);
    if (value === 0) return '';
    return formatWhen(Math.floor(value / 1000));
  }

  // The age in its largest whole unit: [count, unit index], or null without a time.
  function age(tsMs) {
    const ts = numericValue(tsMs);
    if (ts === 0) return null;
    const seconds = Math.floor(Math.max(0, now() - ts) / 1000);
    if (seconds < 60) return [seconds, 0];
    const minutes = Math.floor(seconds / 60);
    if (minutes < 60) return [minutes, 1];
    const hours = Math.floor(minutes / 60);
    if (hours < 24) return [hours, 2];
    return [Math.floor(hours / 24), 3];
  }

  function timeAgo(tsMs) {
    const value = age(tsMs);
    return value === null ? '' : value[0] + AGE_UNITS[value[1]] + ' ago';
  }

  // As a screen reader should say it: "2 minutes ago", not "2m ago".
  function ageInWords(tsMs) {
    const value = age(tsMs);
    if (value === null) return '';
    const unit = AGE_WORDS[value[1]];
    return value[0] + ' ' + (value[0] === 1 ? unit : unit + 's') + ' ago';
  }

  function formatClock() {
    const date = new Date(now());
    const format = formatName();
    const options = { hour: '2-digit', minute: '2-digit', second: '2-digit', timeZone: timeZoneName() };
    try {
      if (format === 'europe' || format === 'iso') {
        return formatter('en-GB', Object.assign({ hourCycle: 'h23' }, options)).format(date);
      }
      if (format === 'us') return formatter('en-US', Object.assign({ hour12: true }, options)).format(date);
      return formatter(undefined, options).format(date);
    } catch (e) {
      return date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
    }
  }

  return {
    applyTimeSettings: applyTimeSettings, formatWhen: formatWhen, formatWhenMs: formatWhenMs,
    timeAgo: timeAgo, ageInWords: ageInWords, formatClock: formatClock, now: now
  };
}

const AGE_UNITS = ['s', 'm', 'h', 'd'];
const AGE_WORDS = ['second', 'minute', 'hour', 'day'];

// Beyond this a Date is invalid: such a time ("1e+300") counts as none.
const MAX_TIME_MS = 8.64e15;

// Whole milliseconds, so the card's data-ts reads back as the same integer.
function timeMs(value) {
  const ms = Math.trunc(value);
  return Math.abs(ms) <= MAX_TIME_MS ? ms : 0;
}

function getMsgTimestamp(msg) {
  const created = timeMs(numericValue(msg.created_at_ms));
  if (created !== 0) return created;
  return timeMs(numericValue(msg.queued_epoch) * 1000);
}

const DETAIL_SEPARATOR = '  \u00b7  ';

// Time, source address, IP and host of a message, as plain text.
function detailLine(msg, time) {
  const parts = [];
  const when = time.formatWhenMs(getMsgTimestamp(msg));
  if (when) parts.push(when);
  if (isPresent(msg.source_ip)) parts.push(String(msg.source_ip));
  if (isPresent(msg.ip)) parts.push('IP: ' + msg.ip);
  if (isPresent(msg.host)) parts.push('Host: ' + msg.host);
  return parts.join(DETAIL_SEPARATOR);
}

