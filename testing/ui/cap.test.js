'use strict';
// The operations page's budget cap as people type amounts: what the save sends, what the box and
// its hint show once the shell has answered, that a refusal of what was typed is no error report,
// and that a run's confirmation names the cap it runs under.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launch(); });
after(async () => { await browser.close(); });

const SETTINGS_ERROR = '셸 설정 저장/조회 오류: ';
const NOT_A_NUMBER = '운용 한도는 숫자(USDT)로 입력하세요 — 예: 2500 또는 2,500';
const NOT_ABOVE_ZERO = '운용 한도는 0보다 커야 합니다 — 한도를 없애려면 비워 두세요 (예: 2,500)';
const MISGROUPED = '운용 한도는 쉼표나 띄어쓰기를 세 자리마다 넣어 입력하세요 — 예: 2,500 또는 1,000,000';
const GROUPED_FRACTION = '운용 한도는 소수점이 있으면 쉼표나 띄어쓰기 없이 입력하세요 — 예: 1000.5 또는 2,500';
const TOO_MANY_DIGITS = '운용 한도는 너무 큰 수이거나 소수 자리가 너무 많습니다 — 예: 2,500 또는 1000.5';
const { RUN_CONFIRM, RETRY_CONFIRM } = h;
const NO_CAP_LINE = '운용 한도 없음 — 가용 USDT 전체';

// Each typed text, what the shell answers to it (its rule decides), and the cap in force then.
const ACCEPTED = [
  ['2,500', '2500'],
  ['２５００', '2500'],
  ['２,５００', '2500'],
  ['2 500', '2500'],
  ['2\u2009500', '2500'],
  ['2\u202F500', '2500'],
  ['2500 USDT', '2500'],
  ['１０００.５', '1000.5'],
  [' 12 345 678 ', '12345678'],
];
const REFUSED = [
  ['2,50,0', MISGROUPED],
  ['25,00', MISGROUPED],
  ['1'.repeat(42), TOO_MANY_DIGITS],
  ['１,０００.５', GROUPED_FRACTION],
  ['1e3', NOT_A_NUMBER],
  ['2500 USD', NOT_A_NUMBER],
  ['-5', NOT_ABOVE_ZERO],
  ['0', NOT_ABOVE_ZERO],
];

const boxValue = (ui) => ui.page.$eval('#budget-cap', (el) => el.value);
const hint = (ui) => ui.page.$eval('#budget-hint', (el) => ({ text: el.textContent, err: el.classList.contains('err') }));
const configured = (cap) => h.appState({ configured: true, state: 'idle', budget_cap_usdt: cap });

test('an amount typed with digit groups, full-width digits or the unit is sent as typed and shown as the shell saved it', async () => {
  await h.withUi(browser, { base: 'configured', scripts: { get_app_state: [{ ok: configured(null) }] } }, async (ui) => {
    await ui.goto('ops');
    for (const [typed, saved] of ACCEPTED) {
      await ui.page.fill('#budget-cap', typed);
      await ui.script('set_budget_cap', { ok: saved });
      await ui.script('get_app_state', { ok: configured(saved) });
      await ui.clearCalls();
      await ui.click('#save-budget');
      assert.deepEqual((await ui.calls('set_budget_cap')).map((c) => c.args), [{ usdt: typed.trim() }], typed);
      assert.equal(await boxValue(ui), saved, typed);
      const shown = await hint(ui);
      assert.ok(shown.text.startsWith('저장됨 — 전략에 최대 ' + saved + ' USDT까지만 배정합니다.'), typed + ': ' + shown.text);
      assert.equal(shown.err, false, typed);
      assert.deepEqual(await ui.reports(), [], typed);
    }
  });
});

test('a refused cap: the hint says what to type, the box shows the cap in force, nothing is reported', async () => {
  for (const inForce of ['500', null]) {
    await h.withUi(browser, { base: 'configured', scripts: { get_app_state: [{ ok: configured(inForce) }] } }, async (ui) => {
      await ui.goto('ops');
      for (const [typed, refusal] of REFUSED) {
        const label = typed + ' with ' + inForce;
        await ui.page.fill('#budget-cap', typed);
        await ui.script('set_budget_cap', { err: SETTINGS_ERROR + refusal });
        await ui.clearCalls();
        await ui.click('#save-budget');
        assert.deepEqual((await ui.calls('set_budget_cap')).map((c) => c.args), [{ usdt: typed }], label);
        assert.deepEqual(await hint(ui), { text: '저장하지 않았습니다: ' + refusal, err: true }, label);
        assert.equal(await boxValue(ui), inForce === null ? '' : inForce, label);
        assert.deepEqual(await ui.reports(), [], label + ': a refusal of what was typed is no error report');
        // Later polls, and a visit to another page, keep showing the cap in force.
        await ui.tick(3000);
        await ui.goto('home');
        await ui.goto('ops');
        assert.equal(await boxValue(ui), inForce === null ? '' : inForce, label);
      }
      // The run that follows says which cap it runs under.
      ui.dialogs.length = 0;
      ui.dialogAnswers.push(false);
      await ui.click('#run-now');
      assert.deepEqual(ui.dialogs.map((d) => d.message),
        [RUN_CONFIRM + '\n\n' + (inForce === null ? NO_CAP_LINE : '운용 한도 500 USDT')]);
    });
  }
});

test('a save that fails for another cause is still reported and keeps what was typed', async () => {
  await h.withUi(browser, { base: 'configured' }, async (ui) => {
    await ui.goto('ops');
    await ui.page.fill('#budget-cap', '2,500');
    await ui.script('set_budget_cap', { err: SETTINGS_ERROR + 'settings.json 쓰기 실패: 디스크 공간 부족' });
    await ui.click('#save-budget');
    assert.deepEqual(await hint(ui), { text: '저장 실패: ' + SETTINGS_ERROR + 'settings.json 쓰기 실패: 디스크 공간 부족 (오류 ID ' + h.TRACE_ID + ')', err: true });
    assert.deepEqual((await ui.reports()).map((r) => r.source), ['invoke:set_budget_cap']);
    assert.equal(await boxValue(ui), '2,500');
    await ui.tick(3000);
    assert.equal(await boxValue(ui), '2,500', 'the poll leaves an unsaved text alone');
    // A save that then goes through takes the error colour away.
    await ui.script('set_budget_cap', { ok: '2500' });
    await ui.click('#save-budget');
    assert.equal((await hint(ui)).err, false);
  });
});

test('the confirmations of a run and of a retry name the cap in force, in digit groups', async () => {
  const cases = [
    ['2500', '운용 한도 2,500 USDT'],
    ['1000000.25', '운용 한도 1,000,000.25 USDT'],
    ['0.5', '운용 한도 0.5 USDT'],
    [null, NO_CAP_LINE],
  ];
  for (const [cap, line] of cases) {
    const state = h.appState({ configured: true, state: 'idle', recovery_pending: 1, budget_cap_usdt: cap });
    await h.withUi(browser, { base: 'configured', scripts: { get_app_state: [{ ok: state }] } }, async (ui) => {
      await ui.goto('ops');
      // Typed but not saved: the run still goes by the cap in force.
      await ui.page.fill('#budget-cap', '9,999');
      ui.dialogAnswers.push(false, false);
      await ui.click('#run-now');
      await ui.click('#retry-pending');
      assert.deepEqual(ui.dialogs.map((d) => d.message), [RUN_CONFIRM + '\n\n' + line, RETRY_CONFIRM + '\n\n' + line], String(cap));
      assert.deepEqual((await ui.calls()).filter((c) => c.cmd === 'trigger_manual_run' || c.cmd === 'retry_pending_run'), []);
    });
  }
});

// The refusal beside the box at the window's size and at the narrow one: every word of the
// Korean sentence on screen, nothing outside the card.
for (const [width, height] of [[980, 680], [720, 560]]) {
  test('screenshot of a refused cap at ' + width + ' x ' + height, async () => {
    await h.withUi(browser, { base: 'configured', width, height }, async (ui) => {
      await ui.goto('ops');
      await ui.page.fill('#budget-cap', '25,00');
      await ui.script('set_budget_cap', { err: SETTINGS_ERROR + MISGROUPED });
      await ui.click('#save-budget');
      await ui.noSidewaysOverflow('cap refusal ' + width);
      const fit = await ui.page.$eval('#budget-hint', (el) => {
        const card = el.closest('.card').getBoundingClientRect();
        const r = el.getBoundingClientRect();
        return { inside: r.left >= card.left && r.right <= card.right, clipped: el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight };
      });
      assert.deepEqual(fit, { inside: true, clipped: false });
      const field = ui.page.locator('#budget-cap').locator('xpath=ancestor::div[contains(@class,"field")]');
      await field.scrollIntoViewIfNeeded();
      await field.screenshot({ path: path.join(h.SHOT_DIR, 'ops-cap-refusal-' + width + '.png') });
    });
  });
}
