'use strict';
// Benchmark (not a test): how long the page takes to draw 50 cached cards at
// start, in headless chromium. Prints figures; run with `node bench_restore.js [runs]`.
//
// The page is served with its feed redraw wrapped in performance.now() calls
// and a forced layout after it: the first figure is the script building the
// cards, the second adds the style and layout pass (the page's first).

const fs = require('node:fs');
const crypto = require('node:crypto');
const { MANIFEST, PAGE_FILE, launchBrowser, openRunningPanel } = require('./helpers');

const RUNS = Number(process.argv[2] || 20);

function instrumented() {
  const html = fs.readFileSync(PAGE_FILE, 'utf8');
  const marker = '  function renderAllFeedMessages() {';
  if (!html.includes(marker)) throw new Error('renderAllFeedMessages not found in the page');
  return html.replace(marker, `  function renderAllFeedMessages() {
    const benchStart = performance.now();
    renderAllFeedMessagesUntimed();
    const built = performance.now();
    void document.body.offsetHeight;
    console.log('[bench] ' + deps.store.messages().length + ' ' + (built - benchStart) + ' ' + (performance.now() - benchStart));
  }
  function renderAllFeedMessagesUntimed() {`);
}

// The changed script needs its own hash in the policy; it starts where the build's did.
function policyFor(html) {
  const bytes = Buffer.from(html, 'utf8');
  const script = bytes.subarray(MANIFEST.script.begin, bytes.lastIndexOf('</script>')).toString('utf8');
  const hash = "'sha256-" + crypto.createHash('sha256').update(script, 'utf8').digest('base64') + "'";
  return MANIFEST.served_policy.replace(MANIFEST.script_hash, hash);
}

function cachedMessages() {
  const now = Date.now();
  const levels = ['critical', 'error', 'warning', 'info', 'success'];
  return Array.from({ length: 50 }, (_, i) => ({
    id: 5000 - i,
    level: levels[i % levels.length],
    title: `Service check ${i} changed state`,
    message: `Host web-${i} reported a change after ${i * 7} seconds. `.repeat(3),
    created_at_ms: now - i * 97000,
    source_ip: `10.0.${i}.1`,
    ip: `192.0.2.${i}`,
    host: `web-${i}.example.org`,
  }));
}

function summary(values) {
  const sorted = values.slice().sort((a, b) => a - b);
  const ms = (v) => `${v.toFixed(1)} ms`;
  return `${ms(sorted[Math.floor(sorted.length / 2)])}, ${ms(sorted[0])}, ${ms(sorted[sorted.length - 1])}`;
}

async function main() {
  const browser = await launchBrowser();
  const html = instrumented();
  const storage = { kolvane_msg_cache: JSON.stringify({ messages: cachedMessages(), lastId: 5000 }) };
  const built = [];
  const laidOut = [];
  try {
    for (let run = 0; run < RUNS; run += 1) {
      const s = await openRunningPanel(browser, { html, policy: policyFor(html), storage });
      const line = s.logLines('[bench]')[0];
      const [, count, buildMs, layoutMs] = line.split(' ');
      if (count !== '50') throw new Error(`drew ${count} cards`);
      built.push(Number(buildMs));
      laidOut.push(Number(layoutMs));
      await s.close();
    }
  } finally {
    await browser.close();
  }
  console.log(`50 cached cards drawn at start, ${RUNS} page loads (median, min, max):`);
  console.log(`  building the cards:        ${summary(built)}`);
  console.log(`  with style and layout:     ${summary(laidOut)}`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
