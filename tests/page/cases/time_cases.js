'use strict';
// Dates and clock readings both time test files expect, with and without a
// browser: the rows whose output does not depend on the machine's locale.

// The engine separates AM/PM with a narrow no-break space; compare with plain ones.
const plain = (text) => text.replace(/\s/g, ' ');

const BEFORE_MIDNIGHT = Date.UTC(2025, 11, 31, 23, 59, 7);
const MIDNIGHT = Date.UTC(2026, 0, 1, 0, 0, 0);
// What each row's clock shows.
const CLOCK_SHOWN_AT = Date.UTC(2026, 0, 1, 0, 0, 5);

const zoneRows = [
  { format: 'europe', timezone: 'UTC', dates: ['31/12/2025 23:59:07', '01/01/2026 00:00:00'], clock: '00:00:05' },
  { format: ' iso ', timezone: 'UTC', dates: ['2025-12-31 23:59:07', '2026-01-01 00:00:00'], clock: '00:00:05' },
  { format: 'iso', timezone: 'Europe/Berlin', dates: ['2026-01-01 00:59:07', '2026-01-01 01:00:00'], clock: '01:00:05' },
  { format: 'europe', timezone: ' Asia/Kolkata ', dates: ['01/01/2026 05:29:07', '01/01/2026 05:30:00'], clock: '05:30:05' },
  { format: 'us', timezone: 'America/New_York', dates: ['12/31/25, 6:59:07 PM', '12/31/25, 7:00:00 PM'], clock: '07:00:05 PM' },
];

module.exports = { plain, BEFORE_MIDNIGHT, MIDNIGHT, CLOCK_SHOWN_AT, zoneRows };
