// Lint of the page's scripts in ui/: the inline scripts of index.html and the three script files,
// with the rules that catch faults (undefined names, unused variables, unreachable code and the
// like) and none about style. `npm run lint` in this folder runs it from the repository root, so
// that ui/ lies inside eslint's base path.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const js = require('@eslint/js');
const html = require('eslint-plugin-html');
const globals = require('globals');

// Top-level names of the main script of index.html that the files loaded after it use. Each must
// still be declared there, so that a rename in the main script fails the lint instead of leaving
// the other files on a name that no longer exists.
const mainScriptNames = ['asText', 'errText', 'brokers', 'unreachableSentence'];
const page = fs.readFileSync(path.join(__dirname, '..', '..', 'ui', 'index.html'), 'utf8');
for (const name of mainScriptNames) {
  if (!new RegExp(`^(?:async\\s+)?(?:function|const|let|var)\\s+${name}\\b`, 'm').test(page)) {
    throw new Error(`ui/index.html no longer declares ${name} at the top of its main script`);
  }
}

module.exports = [
  {
    files: ['ui/**/*.js', 'ui/**/*.html'],
    plugins: { html },
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'script',
      globals: { ...globals.browser },
    },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      ...js.configs.recommended.rules,
      // Style, not faults.
      'no-extra-boolean-cast': 'off',
      'no-regex-spaces': 'off',
      'no-useless-escape': 'off',
      // A caught error that is not looked at is a choice, not a slip.
      'no-unused-vars': ['error', { caughtErrors: 'none' }],
    },
  },
  {
    // Loaded after the main script, in the same global scope.
    files: ['ui/explorer.js', 'ui/connections.js'],
    languageOptions: {
      globals: Object.fromEntries(mainScriptNames.map((name) => [name, 'readonly'])),
    },
  },
];
