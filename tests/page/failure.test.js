'use strict';
// Why the panel cannot connect, without hovering: the cause in the status bar
// and in the empty views; and the setup screen's word on unreadable settings.

const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const { launchBrowser, openRunningPanel, openShellPage, saveScreenshot } = require('./helpers');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const URL = 'http://no-such-host.invalid/api/panels/panel-1/events';
const FAILURES = [
  { name: 'an unknown host', cause: 'the host name no-such-host.invalid was not found' },
  {
    name: 'an untrusted certificate',
    cause: "the server's certificate for no-such-host.invalid is not trusted: its issuer is not in the system's trust store",
  },
];

function configured(mode, name) {
  return { kolvane_url: 'https://k.example', api_token: 't', panel_id: 'panel-1', panel_name: name, default_mode: mode };
}

// What of the cause, the kind and the address the status bar shows.
function barShows(s) {
  return s.page.evaluate(() => {
    const bar = document.getElementById('status-bar').getBoundingClientRect();
    const shown = (element) => {
      if (!element) return { width: 0, whole: false };
      const r = element.getBoundingClientRect();
      const inBar = r.left >= bar.left && r.right <= bar.right && r.top >= bar.top && r.bottom <= bar.bottom;
      return { width: inBar ? r.width : 0, whole: inBar && element.scrollWidth <= element.clientWidth };
    };
    const text = document.getElementById('status-text');
    return {
      text: text.textContent,
      tooltip: text.title,
      cause: shown(text.querySelector('.status-cause')),
      kind: shown(text.querySelector('.status-kind')),
      urlHead: shown(text.querySelector('.status-url-head')),
      urlTail: shown(text.querySelector('.status-url-tail')),
      buttonsInside: ['settings-btn', 'font-down', 'font-up', 'mode-toggle'].every((id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return r.left >= 0 && r.right <= window.innerWidth;
      }),
    };
  });
}

function emptyFeedSays(s, selector = '#empty-state') {
  return s.page.evaluate((sel) => {
    const element = document.querySelector(sel);
    return element.getClientRects().length > 0 ? element.innerText.split('\n').filter(Boolean) : null;
  }, selector);
}

describe('a failing stream shows its cause at a glance', () => {
  for (const failure of FAILURES) {
    test(`at 1280 px the whole cause of ${failure.name} shows, the kind and the address beside it`, async () => {
      const s = await openRunningPanel(browser, { answers: { get_config: { resolve: configured('feed', 'Lobby') } } });
      try {
        const text = `error sending request for url (${URL}): ${failure.cause}`;
        await s.emit('sse-error', text);
        const bar = await barShows(s);
        // The text itself is unchanged: only how it is laid out differs.
        assert.equal(bar.text, `Error: ${text}`);
        assert.equal(bar.tooltip, `Error: ${text}`);
        assert.equal(bar.cause.whole, true, 'the cause is not cut');
        assert.ok(bar.kind.width > 0 && bar.urlHead.width > 0 && bar.urlTail.whole, JSON.stringify(bar));
        assert.equal(bar.buttonsInside, true);
        s.assertNoErrors(/SSE error/);
      } finally {
        await s.close();
      }
    });
  }

  // At font scale 2 the four buttons fill a 600 px bar: the edge tests check that they stay usable.
  for (const scale of ['1', '1.5']) {
    test(`at 600 x 400 and font scale ${scale} the cause keeps a share of the bar beside a long name`, async () => {
      const s = await openRunningPanel(browser, {
        viewport: { width: 600, height: 400 },
        storage: { kolvane_font_scale: scale },
        answers: { get_config: { resolve: configured('feed', 'Operations wall of the second floor, east wing') } },
      });
      try {
        await s.emit('sse-error', `error sending request for url (${URL}): ${FAILURES[0].cause}`);
        const bar = await barShows(s);
        // At least the first words of the cause: as much as the buttons leave.
        assert.ok(bar.cause.width >= (scale === '1' ? 200 : 120), JSON.stringify(bar));
        assert.equal(bar.buttonsInside, true);
        if (scale === '1') await saveScreenshot(s, 'failure-600');
      } finally {
        await s.close();
      }
    });
  }

  test('the empty feed and the empty alert view say that the panel is not connected, and why', async () => {
    const s = await openRunningPanel(browser, { answers: { get_config: { resolve: configured('feed', 'Lobby') } } });
    try {
      assert.deepEqual(await emptyFeedSays(s), ['Waiting for notifications...']);
      await s.emit('sse-error', `error sending request for url (${URL}): ${FAILURES[0].cause}`);
      await s.emit('sse-disconnected', null);
      const failing = ['Not connected to the server', FAILURES[0].cause, 'The panel keeps trying.'];
      assert.deepEqual(await emptyFeedSays(s), failing);
      await saveScreenshot(s, 'failure-1280');
      // A failure without an address is shown whole.
      await s.emit('sse-error', 'SSE HTTP 401 Unauthorized');
      assert.deepEqual(await emptyFeedSays(s), ['Not connected to the server', 'SSE HTTP 401 Unauthorized', 'The panel keeps trying.']);
      await s.page.click('#mode-toggle');
      assert.deepEqual(await emptyFeedSays(s, '#alert-waiting'),
        ['Not connected to the server', 'SSE HTTP 401 Unauthorized', 'The panel keeps trying.']);
      await s.page.click('#mode-toggle');

      await s.emit('sse-event', { event: 'hello', data: '' });
      assert.deepEqual(await emptyFeedSays(s), ['Waiting for notifications...']);
      assert.equal(await s.text('#status-text'), 'Connected');
      s.assertNoErrors(/SSE error/);
    } finally {
      await s.close();
    }
  });
});

describe('settings that could not be read', () => {
  const UNREADABLE = {
    path: '/home/user/.config/com.kolvane.panel/config.json',
    reason: 'parse error',
    kept_as: '/home/user/.config/com.kolvane.panel/config.json.damaged',
  };
  const note = (s) => s.page.evaluate(() => {
    const element = document.getElementById('setup-note');
    return element.getClientRects().length > 0 ? element.textContent : null;
  });

  test('the setup screen says so, names the file and where its copy goes; a good file shows no note', async () => {
    const damaged = { kolvane_url: '', api_token: '', panel_id: 'panel-1', panel_name: 'Panel', default_mode: 'feed', unreadable_config: UNREADABLE };
    const s = await openShellPage(browser, { answers: { get_config: { resolve: damaged } } });
    try {
      await s.waitFor(() => !document.getElementById('setup-screen').classList.contains('hidden'));
      assert.equal(await note(s),
        `The saved settings in ${UNREADABLE.path} could not be read, so the form shows the defaults. ` +
        `The file is kept: Connect first saves a copy of it as ${UNREADABLE.kept_as}.`);
      await saveScreenshot(s, 'setup-unreadable');
      // After a save the backend answers without the member, and the note is gone.
      await s.page.fill('#cfg-url', 'https://k.example');
      await s.page.fill('#cfg-token', 't');
      await s.answer({ get_config: { resolve: configured('feed', 'Panel') } });
      await s.page.click('.setup-submit');
      await s.waitForCall('start_sse');
      await s.page.click('#settings-btn');
      await s.waitFor(() => !document.getElementById('setup-screen').classList.contains('hidden'));
      assert.equal(await note(s), null);
      s.assertNoErrors();
    } finally {
      await s.close();
    }
  });
});
