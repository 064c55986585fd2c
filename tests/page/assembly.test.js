'use strict';
// The page as the build assembled it: exactly its parts in the template's
// places, and the policy it is served with admits exactly its inline script.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { describe, test } = require('node:test');
const { MANIFEST, PAGE_FILE, ROOT, inlineScript } = require('./helpers');

const SOURCE_DIR = path.join(ROOT, 'ui', 'src');
const PAGE = fs.readFileSync(PAGE_FILE, 'utf8');
const BYTES = fs.readFileSync(PAGE_FILE);  // the manifest's offsets count bytes

function directive(policy, name) {
  const found = policy.split('; ').find((item) => item.split(' ')[0] === name);
  return found === undefined ? undefined : found.split(' ').slice(1);
}

// In a part, a line "@data-url MIME FILE" carries the file (relative to the
// template) as a data: URL.
function withDataUrls(text) {
  return text.replace(/^ *@data-url (\S+) (.+?) *$/gm, (line, mime, file) =>
    `data:${mime};base64,${fs.readFileSync(path.join(SOURCE_DIR, file)).toString('base64')}`);
}

describe('assembly', () => {
  test('the page is the template with every include line replaced by its part, as the parts are now', () => {
    const template = fs.readFileSync(path.join(SOURCE_DIR, 'index.html'), 'utf8');
    const includes = template.split('\n').filter((line) => /^\s*@include /.test(line)).map((line) => line.trim().slice(9));
    assert.deepEqual(MANIFEST.parts.map((p) => p.path), includes);
    let rest = '';
    let at = 0;
    for (const part of MANIFEST.parts) {
      const text = withDataUrls(fs.readFileSync(path.join(SOURCE_DIR, part.path), 'utf8'));
      assert.equal(BYTES.toString('utf8', part.begin, part.begin + part.size), text, `${part.path} changed since the build`);
      rest += BYTES.toString('utf8', at, part.begin);
      at = part.begin + part.size;
    }
    rest += BYTES.toString('utf8', at);
    assert.equal(rest, template.split('\n').filter((line) => !/^\s*@include /.test(line)).join('\n'));
  });

  test('the page carries its icon, which the policy admits, so no server is asked for /favicon.ico', () => {
    const links = [...PAGE.matchAll(/<link\b[^>]*>/g)].map((match) => match[0]);
    const icons = links.filter((link) => /\brel="icon"/.test(link));
    assert.equal(icons.length, 1, links.join('\n'));
    const href = /\bhref="([^"]*)"/.exec(icons[0])[1].replace(/[\t\n\r]/g, '');
    const png = fs.readFileSync(path.join(ROOT, 'icons', 'hicolor', '32', 'kolvane-panel.png'));
    assert.equal(href, `data:image/png;base64,${png.toString('base64')}`);
    assert.ok(directive(MANIFEST.served_policy, 'img-src').includes('data:'));
  });

  test('one style element with the nonce placeholder and one inline script, whose hash the served policy holds', () => {
    assert.equal(PAGE.split('<style').length, 2);
    assert.equal(PAGE.split('<script').length, 2);
    assert.ok(PAGE.includes(`<style nonce="${MANIFEST.style_nonce_placeholder}">`));
    assert.equal(BYTES.toString('utf8', MANIFEST.script.begin - 8, MANIFEST.script.begin), '<script>');
    assert.equal(BYTES.toString('utf8', MANIFEST.script.end, MANIFEST.script.end + 9), '</script>');
    const hash = "'sha256-" + crypto.createHash('sha256').update(inlineScript(PAGE), 'utf8').digest('base64') + "'";
    assert.equal(MANIFEST.script_hash, hash);
    assert.deepEqual(directive(MANIFEST.served_policy, 'script-src'), ["'self'", hash]);
    assert.deepEqual(directive(MANIFEST.served_policy, 'style-src'),
      directive(MANIFEST.configured_policy, 'style-src').concat(`'nonce-${MANIFEST.style_nonce_placeholder}'`));
    assert.deepEqual(directive(MANIFEST.served_policy, 'default-src'), directive(MANIFEST.configured_policy, 'default-src'));
  });
});
