'use strict';
// The page under the desktop window's content policy: one hashed inline script,
// nothing the policy refuses, nothing left in the global scope, and a working
// page when the icon font cannot be fetched.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const {
  ANDROID_UA, ORIGIN, PAGE_FILE, ROOT, WAIT_MS, inlineScript, launchBrowser, message, openRunningPanel, openShellPage,
} = require('./helpers');

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser.close(); });

const HTML = fs.readFileSync(PAGE_FILE, 'utf8');

// Every icon class the page's markup and script name.
const UI_SRC = path.join(ROOT, 'ui', 'src');
const ICONS = [...new Set([path.join(UI_SRC, 'index.html'), ...fs.readdirSync(path.join(UI_SRC, 'js'))
  .map((f) => path.join(UI_SRC, 'js', f))]
  .flatMap((file) => fs.readFileSync(file, 'utf8').match(/fa-[a-z0-9-]+/g) || []))]
  .filter((name) => name !== 'fa-solid').sort();

// Records every violation the policy reports, before the page's script runs.
function watchViolations() {
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__violations.push(`${e.violatedDirective} ${e.blockedURI} ${e.sample}`);
  });
}

describe('markup', () => {
  test('one inline script, last in the body; no handlers, style attributes or script URLs in the markup', async () => {
    const s = await openShellPage(browser);
    try {
      // The markup as stored, parsed without running anything.
      const facts = await s.page.evaluate((html) => {
        const doc = new DOMParser().parseFromString(html, 'text/html');
        const all = [...doc.querySelectorAll('*')];
        return {
          scripts: doc.scripts.length,
          last: doc.body.lastElementChild.tagName,
          src: doc.scripts[0].hasAttribute('src'),
          handlers: all.flatMap((e) => [...e.attributes].filter((a) => a.name.startsWith('on')).map((a) => a.name)),
          styled: all.filter((e) => e.hasAttribute('style')).map((e) => e.outerHTML),
          scriptUrls: all.filter((e) => /javascript:/i.test(e.getAttribute('href') || '')).length,
          styles: doc.querySelectorAll('style').length,
          nonce: doc.querySelector('style').getAttribute('nonce'),
          links: [...doc.querySelectorAll('link')].map((l) => l.rel),
          // The page's own icon travels inside it; nothing else is named by address.
          urls: all.flatMap((e) => ['href', 'src'].map((a) => e.getAttribute(a)).filter(Boolean))
            .filter((url) => !url.trim().startsWith('data:image/png;base64,')),
        };
      }, HTML);
      assert.deepEqual(facts, {
        scripts: 1, last: 'SCRIPT', src: false, handlers: [], styled: [], scriptUrls: 0, styles: 1, nonce: '__SHELL_STYLE_NONCE__',
        links: ['icon'], urls: [],
      });
      // Everything the style sheet loads is inside it.
      assert.deepEqual(HTML.match(/url\((?!\s*data:)[^)]*\)/g), null);
      assert.ok(!/\beval\(|new Function|__SHELL_STYLE_NONCE__/.test(inlineScript(HTML)));
    } finally {
      await s.close();
    }
  });
});

describe('content policy', () => {
  test('a walk through every view raises no policy violation and no console error', async () => {
    for (const userAgent of [undefined, ANDROID_UA]) {
      const s = await openRunningPanel(browser, { userAgent, initScript: watchViolations, hasTouch: true });
      try {
        await s.emit('sse-event', { event: 'hello', data: 'hi' });
        for (const level of ['critical', 'error', 'warning', 'info', 'success', undefined]) {
          await s.emitNew(message(Math.floor(Math.random() * 1e6) + 1, { level, created_at_ms: Date.now(), ip: '10.1.1.1' }));
        }
        await s.page.locator('.msg-card').first().click();
        await s.page.keyboard.press('ArrowRight');
        await s.page.keyboard.press('Escape');
        await s.page.click(userAgent ? '#fab-mode' : '#mode-toggle');
        await s.emitNew(message(99, { level: 'critical', title: 'Alert' }));
        await s.page.locator('#alert-card').waitFor();
        await s.page.click(userAgent ? '#fab-mode' : '#mode-toggle');
        if (!userAgent) await s.page.click('#font-up');
        await s.page.click(userAgent ? '#bar-settings-btn' : '#settings-btn');
        await s.page.locator('#setup-screen').waitFor();
        await s.page.click('.setup-submit');
        await s.waitForCall('start_sse', 2);
        assert.deepEqual(await s.page.evaluate(() => window.__violations), [], userAgent || 'desktop');
        s.assertNoErrors();
      } finally {
        await s.close();
      }
    }
  });

  test('origins the page does not use are refused: a font and style host, IPC and asset endpoints', async () => {
    const s = await openRunningPanel(browser, { initScript: watchViolations });
    try {
      const attempts = {
        style: 'https://cdnjs.cloudflare.com/ajax/libs/font-awesome/6.5.1/css/all.min.css',
        font: 'https://cdnjs.cloudflare.com/ajax/libs/font-awesome/6.5.1/webfonts/fa-solid-900.woff2',
        ipc: 'http://ipc.localhost/get_config',
        ipcScheme: 'ipc://localhost/get_config',
        asset: 'http://asset.localhost/icon.png',
        assetScheme: 'asset://localhost/icon.png',
      };
      await s.page.evaluate((urls) => {
        const link = document.createElement('link');
        link.rel = 'stylesheet';
        link.href = urls.style;
        document.head.appendChild(link);
        new FontFace('probe', `url(${urls.font})`).load().catch(() => {});
        fetch(urls.ipc).catch(() => {});
        // Firefox's fetch turns an unknown scheme away before the policy is asked,
        // and Chromium reports a refused frame without its address: both ways.
        fetch(urls.ipcScheme).catch(() => {});
        const frame = document.createElement('iframe');
        frame.src = urls.ipcScheme;
        frame.hidden = true;
        document.body.appendChild(frame);
        for (const src of [urls.asset, urls.assetScheme]) {
          const img = new Image();
          img.src = src;
        }
      }, attempts);
      // Each engine reports a refusal with the refused address, or its origin.
      const refused = (url) => s.page.evaluate((u) => window.__violations.some((v) => {
        const blocked = v.split(' ')[1];
        return blocked && blocked !== 'inline' && u.startsWith(blocked);
      }), url);
      const deadline = Date.now() + WAIT_MS;
      const pending = async () => {
        const left = [];
        for (const [name, url] of Object.entries(attempts)) if (!await refused(url)) left.push(name);
        return left;
      };
      let left = await pending();
      while (left.length > 0 && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 50));
        left = await pending();
      }
      assert.deepEqual(left, [], `not refused by the policy: ${await s.page.evaluate(() => window.__violations.join(' | '))}`);
      assert.deepEqual(s.offsite, [], 'requests beyond the page\'s origin');
    } finally {
      await s.close();
    }
  });

  test('the harness policy is live: a script changed after hashing is refused', async () => {
    const tampered = HTML.replace("'use strict';", "'use strict'; ");
    // Each engine words its report in its own way, but both name the refused
    // inline script's hash and the directive it breaks.
    const script = inlineScript(HTML).replace("'use strict';", "'use strict'; ");
    const hash = `sha256-${crypto.createHash('sha256').update(script).digest('base64')}`;
    const reported = () => s.errors.some((e) => /inline script/.test(e) && /script-src/.test(e) && e.includes(hash));
    const s = await openShellPage(browser, { html: tampered });
    try {
      // The report reaches us when it reaches us; no fixed wait.
      const deadline = Date.now() + WAIT_MS;
      while (!reported() && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      assert.ok(reported(), `no policy report naming ${hash}: ${s.errors.join(' | ')}`);
      await s.page.waitForLoadState('load');
      assert.deepEqual(await s.page.evaluate(() => window.__fake.calls), []);
    } finally {
      await s.close();
    }
  });

  test('the script leaves nothing in the global scope', async () => {
    const s = await openRunningPanel(browser);
    try {
      const pageKeys = await s.page.evaluate(() => Object.keys(window));
      await s.page.goto(`${ORIGIN}/seed`);
      const blankKeys = await s.page.evaluate(() => Object.keys(window));
      // Firefox's driver adds its own helper (__pw_bidiInsertText) to the page.
      const driver = (k) => k.startsWith('__pw');
      assert.deepEqual(pageKeys.filter((k) => !blankKeys.includes(k) && !driver(k)), []);
    } finally {
      await s.close();
    }
  });

  test('with the network blocked every icon draws from the page itself and no request leaves its origin', async () => {
    for (const userAgent of [undefined, ANDROID_UA]) {
      const s = await openRunningPanel(browser, { userAgent });
      try {
        await s.emitNew(message(1, { created_at_ms: Date.now(), source_ip: '10.0.0.1', ip: '10.0.0.2', host: 'db' }));
        await s.page.locator('.msg-card').waitFor();
        await s.page.click('.msg-card');
        assert.equal(await s.text('#msg-overlay-title'), 'Title 1');
        await s.page.keyboard.press('Escape');
        const glyphs = await s.page.evaluate(async (icons) => {
          await document.fonts.ready;
          // The same glyph in the icon font and in a fallback font: without the
          // icon font both would be the same box.
          const width = (icon, fallback) => {
            const i = document.createElement('i');
            i.className = `fa-solid ${icon}`;
            i.style.fontSize = '40px';
            if (fallback) i.style.fontFamily = 'serif';
            document.body.appendChild(i);
            const box = i.getBoundingClientRect().width;
            i.remove();
            return box;
          };
          return icons.map((icon) => ({ icon, width: width(icon, false), tofu: width(icon, true) }));
        }, ICONS);
        for (const g of glyphs) {
          assert.ok(g.width > 20 && Math.abs(g.width - g.tofu) > 1, `${g.icon}: ${g.width}px, tofu ${g.tofu}px`);
        }
        // The icons on screen are drawn too (the status bar's, or the bottom bar's).
        const shown = await s.page.$$eval('i.fa-solid', (icons) => icons
          .filter((i) => i.getClientRects().length > 0)
          .map((i) => ({ cls: i.className, width: i.getBoundingClientRect().width })));
        assert.ok(shown.length >= 2);
        for (const i of shown) assert.ok(i.width > 5, `${i.cls}: ${i.width}px`);
        assert.deepEqual(s.offsite, [], 'requests beyond the page\'s origin');
        s.assertNoErrors();
      } finally {
        await s.close();
      }
    }
  });
});
