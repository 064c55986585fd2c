'use strict';
// The page at rest: the status dot and the empty-state icon pulse in steps with
// one half-second beat, the clock turns with it, and nothing runs a continuous
// animation that would repaint the window every frame.

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const { launchBrowser, openRunningPanel } = require('./helpers');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

// A whole even second, so beat 0 is on screen.
const NOW = Date.UTC(2026, 0, 1, 12, 0, 0);

// Opacity of the dot and the empty-state icon, the clock, and every running animation.
function snapshot(s) {
  return s.page.evaluate(() => ({
    dot: getComputedStyle(document.getElementById('status-dot')).opacity,
    icon: getComputedStyle(document.querySelector('#empty-state i')).opacity,
    clock: document.getElementById('clock').textContent,
    running: document.getAnimations().length,
  }));
}

async function beats(s, count) {
  const seen = [];
  for (let i = 0; i < count; i += 1) {
    seen.push(await snapshot(s));
    await s.page.clock.runFor(500);
  }
  return seen;
}

describe('beat', () => {
  test('connected: the dot dims every other second, the icon breathes over 3 s, the clock turns each second', async () => {
    const s = await openRunningPanel(browser, { clock: new Date(NOW) });
    try {
      await s.emit('sse-event', { event: 'hello', data: '' });
      await s.page.clock.runFor(0);
      const seen = await beats(s, 12);
      assert.deepEqual(seen.map((b) => b.dot), ['1', '1', '0.5', '0.5', '1', '1', '0.5', '0.5', '1', '1', '0.5', '0.5']);
      assert.deepEqual(seen.map((b) => b.icon), ['0.2', '0.2', '0.4', '0.4', '0.3', '0.3', '0.2', '0.2', '0.4', '0.4', '0.3', '0.3']);
      assert.deepEqual(seen.map((b) => b.clock.slice(-2)), ['00', '00', '01', '01', '02', '02', '03', '03', '04', '04', '05', '05']);
      assert.ok(seen.every((b) => b.running === 0), 'no continuous animation at rest');
    } finally {
      await s.close();
    }
  });

  test('reconnecting: the dot dims every other beat', async () => {
    const s = await openRunningPanel(browser, { clock: new Date(NOW) });
    try {
      await s.emit('sse-error', 'connection refused');
      await s.page.clock.runFor(0);
      const seen = await beats(s, 4);
      assert.deepEqual(seen.map((b) => b.dot), ['1', '0.5', '1', '0.5']);
    } finally {
      await s.close();
    }
  });
});
