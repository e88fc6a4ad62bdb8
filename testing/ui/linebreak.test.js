'use strict';
// Korean lines break between words on every page, at every width: no line of any visible text
// ends between two Hangul syllables of one word. Long tokens without spaces (hashes, addresses)
// still wrap inside their box.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launch(); });
after(async () => { await browser.close(); });

// Every place in the visible page where a line ends between two Hangul syllables of one text
// node, with the few characters around it.
const BROKEN_WORDS = fs.readFileSync(path.join(__dirname, 'broken_words.js'), 'utf8');
function brokenWords(page) {
  return page.evaluate(BROKEN_WORDS);
}

const PAGES = ['home', 'strategy', 'assets', 'connections', 'ops'];
const WIDTHS = [[980, 680], [850, 680], [720, 560], [390, 700]];

for (const base of ['fresh', 'configured']) {
  test('Korean lines break between words on every page at every width (' + base + ')', async () => {
    for (const [width, height] of WIDTHS) {
      await h.withUi(browser, { base, width, height }, async (ui) => {
        for (const pageId of PAGES) {
          await ui.goto(pageId);
          assert.deepEqual(await brokenWords(ui.page), [], base + ' ' + pageId + ' at ' + width);
        }
      });
    }
  });
}

test('the control: a long token with no space still wraps inside its card', async () => {
  const token = 'sha256:' + 'ab'.repeat(64) + '/' + 'x'.repeat(120);
  const answer = { ok: { outcome: 'executed', artifact_hash: token, detail: '리밸런싱 주문이 체결 확인까지 완료되었습니다.', alarm: null } };
  for (const [width, height] of [[980, 680], [390, 700]]) {
    await h.withUi(browser, { base: 'configured', width, height, scripts: { trigger_manual_run: [answer] } }, async (ui) => {
      await ui.goto('ops');
      await ui.click('#run-now');
      assert.match(await ui.textContent('#run-result'), /아티팩트: sha256:/);
      await ui.noSidewaysOverflow('run result at ' + width);
      const fit = await ui.page.$eval('#run-result', (el) => {
        const card = el.closest('.card').getBoundingClientRect();
        const r = el.getBoundingClientRect();
        return r.right <= card.right + 0.5 && el.scrollWidth <= el.clientWidth + 1;
      });
      assert.equal(fit, true, 'inside its card at ' + width);
      assert.deepEqual(await brokenWords(ui.page), [], 'ops at ' + width);
    });
  }
});
