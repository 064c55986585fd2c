'use strict';
// Loads parts of the page's script as the page has them: concatenated into one
// strict function scope. Runs in this realm, so values compare with deepEqual.

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const JS_DIR = path.resolve(__dirname, '..', '..', '..', 'ui', 'src', 'js');

function loadParts(files, names) {
  const source = files.map((file) => fs.readFileSync(path.join(JS_DIR, file), 'utf8')).join('');
  const wrapped = `(function () {\n'use strict';\n${source}\nreturn { ${names.join(', ')} };\n})`;
  return vm.runInThisContext(wrapped, { filename: 'page-parts.js' })();
}

module.exports = { loadParts };
