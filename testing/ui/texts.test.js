'use strict';
// Small texts that must be true for the state they are shown in: each case sets up one state and
// checks what the page says there. A table, one row per text.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launch(); });
after(async () => { await browser.close(); });

const HASH = 'sha256:' + 'ab'.repeat(32);
const RECOVERY_DETAIL = '이전 실행이 끝까지 확인되지 않아 새 주문을 멈춰 두었습니다. OKX에서 체결 내역을 확인한 뒤 「미확인 실행 초기화 후 다시 시도」를 누르세요(이미 산 만큼은 다시 사지 않고 부족분만 삽니다).';
const EXECUTED_DETAIL = '리밸런싱 주문이 체결 확인까지 완료되었습니다.';
const count = (text, re) => (text.match(re) || []).length;
const runCard = (ui) => ui.page.$eval('.run-card', (el) => el.innerText);
const TAB_LABELS = ['시작', '전략 탐색', '통합 자산', '계좌 연결', '구독 및 실행'];

const cases = [
  ['the strategy note names a tab that exists, and goes with its strategy', { base: 'configured' }, async (ui) => {
    await ui.goto('strategy');
    await ui.page.locator('.strategy-card').nth(1).locator('button').click();
    await ui.settle();
    await ui.click('#apply-inspected');
    const note = await ui.textContent('#strategy-feedback');
    assert.ok(note !== '', 'the save is told');
    for (const [, tab] of note.matchAll(/「([^」]+)」 탭/g)) assert.ok(TAB_LABELS.includes(tab), 'no tab 「' + tab + '」: ' + note);
    assert.doesNotMatch(note, /연결 및 실행/);
    await ui.page.locator('.strategy-card').nth(2).locator('button').click();
    await ui.settle();
    assert.equal(await ui.textContent('#strategy-feedback'), '', 'another strategy inspected: the note is gone');
  }],
  ['the apply button reads in Korean for every label', { base: 'configured' }, async (ui) => {
    await ui.goto('strategy');
    const texts = [];
    for (const index of [1, 2]) {
      await ui.page.locator('.strategy-card').nth(index).locator('button').click();
      await ui.settle();
      texts.push(await ui.textContent('#apply-inspected'));
    }
    assert.deepEqual(texts, ['밸류 중심을 운용 전략으로 선택', '모멘텀을 운용 전략으로 선택']);
    const vowel = h.CATALOG.map((s, i) => Object.assign({}, s, { active: false, label: i === 1 ? '밸런스드' : s.label }));
    await ui.script('get_strategies', { ok: vowel });
    await ui.script('set_strategy', { err: 'x' });
    await ui.click('#apply-inspected');
    await ui.page.locator('.strategy-card').nth(1).locator('button').click();
    await ui.settle();
    assert.equal(await ui.textContent('#apply-inspected'), '밸런스드를 운용 전략으로 선택');
  }],
  ['a restart with an unconfirmed run: the run card says it once', {
    base: 'configured',
    scripts: {
      get_app_state: [{ ok: h.appState({ configured: true, state: 'idle', recovery_pending: 1, last_cycle: { at: '2026-07-01T02:55:00Z', trigger: 'auto', outcome: 'recovery_required', detail: RECOVERY_DETAIL } }) }],
      trigger_manual_run: [{ ok: { outcome: 'recovery_required', artifact_hash: null, detail: RECOVERY_DETAIL, alarm: null } }],
    },
  }, async (ui) => {
    await ui.goto('ops');
    assert.equal(count(await runCard(ui), /끝까지 확인되지 않아/g), 1, 'after the restart');
    await ui.script('get_app_state', { ok: h.appState({ configured: true, state: 'idle', recovery_pending: 1, last_cycle: { at: '2026-07-01T03:00:00Z', trigger: 'manual', outcome: 'recovery_required', detail: RECOVERY_DETAIL } }) });
    await ui.click('#run-now');
    await ui.tick(3000);
    const card = await runCard(ui);
    assert.equal(count(card, /끝까지 확인되지 않아/g), 1, 'after a manual run too: ' + card);
    assert.equal(count(card, /멈춰 두었습니다/g), 1, card);
    assert.match(await ui.textContent('#run-result'), /주문하지 않았습니다/, 'the run says what it did');
  }],
  ['a good run: executed and confirmed, once', {
    base: 'configured',
    scripts: {
      get_app_state: [{ ok: h.appState({ configured: true, state: 'idle' }) }],
      trigger_manual_run: [{ ok: { outcome: 'executed', artifact_hash: HASH, detail: EXECUTED_DETAIL, alarm: null } }],
    },
  }, async (ui) => {
    await ui.goto('ops');
    await ui.script('get_app_state', { ok: h.appState({ configured: true, state: 'idle', last_cycle: { at: '2026-07-01T03:00:00Z', trigger: 'manual', outcome: 'executed', detail: EXECUTED_DETAIL } }) });
    await ui.click('#run-now');
    await ui.tick(3000);
    const card = await runCard(ui);
    assert.equal(count(card, /체결까지 확인|체결 확인까지 완료/g), 1, card);
    assert.match(await ui.textContent('#last-cycle'), /^마지막 확인: 2026\. 7\. 1\. 12시 0분 0초 \(UTC\+09:00\) · 수동/);
    assert.match(await ui.textContent('#run-result'), /아티팩트: sha256:/);
  }],
  ['the holdings time keeps each number with its unit, at 980 px and the narrower widths of three columns', { base: 'configured' }, async (ui) => {
    await ui.goto('assets');
    await ui.page.clock.runFor(48000);
    await ui.click('#refresh-positions');
    assert.equal(await ui.textContent('#positions-updated'), '2026. 7. 1. 12시 0분 48초 (UTC+09:00)');
    // Where the line breaks depends on the font's widths: every width of the three-column
    // summary is tried, so that no font puts the break inside a number and its unit.
    for (let width = 980; width > 720; width -= 4) {
      await ui.page.setViewportSize({ width, height: 680 });
      const split = await ui.page.evaluate(() => {
        const node = document.getElementById('positions-updated').firstChild;
        const out = [];
        for (const m of node.textContent.matchAll(/\d+[시분초.]/g)) {
          const range = document.createRange();
          range.setStart(node, m.index);
          range.setEnd(node, m.index + m[0].length);
          if (range.getClientRects().length > 1) out.push(m[0]);
        }
        return out;
      });
      assert.deepEqual(split, [], 'split across lines at ' + width + ' px');
    }
  }],
  ['empty key boxes after a discard do not look like a kept key', { base: 'configured' }, async (ui) => {
    await ui.goto('connections');
    await ui.click('#discard-key');
    const boxes = await ui.page.$$eval('#okx-key, #okx-secret, #okx-pass', (els) => els.map((e) => [e.value, e.placeholder]));
    for (const [value, placeholder] of boxes) {
      assert.equal(value, '');
      assert.doesNotMatch(placeholder, /^[•*·●\s]*$/, 'a placeholder of dots reads like a kept key');
    }
    assert.deepEqual(boxes.map((b) => b[1]), ['API Key 입력', 'Secret 입력', 'Passphrase 입력']);
  }],
];

for (const [name, opts, body] of cases) {
  test(name, async () => {
    await h.withUi(browser, Object.assign({ width: 980, height: 680 }, opts), body);
  });
}
