'use strict';
// The page while a run holds the engine: the shell answers the state poll at once but takes the
// other commands up only once the run has ended. Every action asked meanwhile says at once that
// it waits and what is in force or shown meanwhile; the run itself shows that it is alive.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launch(); });
after(async () => { await browser.close(); });

const IDLE = h.appState({ configured: true, state: 'idle', budget_cap_usdt: '2500' });
const RUNNING = h.appState({ configured: true, state: 'running', budget_cap_usdt: '2500' });
const IDLE_RESULT = { ok: { outcome: 'idle', artifact_hash: null, detail: null, alarm: null } };
const CAP_WAIT = '저장 대기 중 — 진행 중인 리밸런싱이 끝나면 저장합니다. 그때까지는 지금 한도(최대 2,500 USDT)가 적용됩니다.';
const hint = (ui) => ui.page.$eval('#budget-hint', (el) => ({ text: el.textContent, err: el.classList.contains('err') }));
const badge = (ui) => ui.page.$eval('#state-badge', (el) => [el.className, el.textContent]);
const progress = (ui) => ui.page.evaluate(() => {
  const el = document.getElementById('run-progress');
  return el && !el.hidden ? el.textContent : null;
});

// Starts a manual run that the shell holds, from the operations page.
async function startHeldRun(ui) {
  await ui.goto('ops');
  await ui.script('trigger_manual_run', { hold: true });
  await ui.click('#run-now');
  assert.equal(await ui.held('trigger_manual_run'), 1);
}

test('a run under way: the badge says running at once, and a spinner with the running time says it is alive', async () => {
  await h.withUi(browser, { base: 'configured', scripts: { get_app_state: [{ ok: IDLE }] } }, async (ui) => {
    await ui.goto('ops');
    assert.deepEqual(await badge(ui), ['badge ok', 'idle']);
    assert.equal(await progress(ui), null, 'no run, no progress line');
    await startHeldRun(ui);
    assert.deepEqual(await badge(ui), ['badge warn', 'running'], 'from the moment the run is asked for');
    assert.equal(await progress(ui), '실행 중 · 0초 경과 — 주문 사이의 대기와 체결 확인 때문에 1분 이상 걸릴 수 있습니다.');
    assert.equal(await ui.page.$eval('#run-progress .run-spinner', (el) => getComputedStyle(el).animationName), 'run-spin');
    // A poll answered before the shell took the run up does not say idle meanwhile.
    await ui.tick(3000);
    assert.deepEqual(await badge(ui), ['badge warn', 'running']);
    await ui.script('get_app_state', { ok: RUNNING });
    await ui.tick(31000);
    assert.match(await progress(ui), /^실행 중 · 34초 경과 — /);
    await ui.tick(60000);
    assert.match(await progress(ui), /^실행 중 · 1분 34초 경과 — /);
    // The answer ends the progress line; the next poll says what the engine does then.
    await ui.script('get_app_state', { ok: IDLE });
    await ui.release('trigger_manual_run', IDLE_RESULT);
    assert.equal(await progress(ui), null);
    assert.deepEqual(await badge(ui), ['badge ok', 'idle']);
  });
});

test('a cap saved during a run says at once that it waits and which cap is in force; only its own answer replaces that', async () => {
  await h.withUi(browser, { base: 'configured', scripts: { get_app_state: [{ ok: IDLE }] } }, async (ui) => {
    await ui.goto('ops');
    // An earlier save, answered before the run.
    await ui.page.fill('#budget-cap', '2500');
    await ui.script('set_budget_cap', { ok: '2500' });
    await ui.click('#save-budget');
    assert.match((await hint(ui)).text, /^저장됨 — 전략에 최대 2500 USDT까지만 배정합니다\./);
    await startHeldRun(ui);
    await ui.script('get_app_state', { ok: RUNNING });
    await ui.script('set_budget_cap', { hold: true });
    await ui.page.fill('#budget-cap', '3000');
    await ui.click('#save-budget');
    assert.deepEqual(await hint(ui), { text: CAP_WAIT, err: false }, 'the earlier save\'s answer is not this one\'s');
    for (let poll = 0; poll < 4; poll++) {
      await ui.tick(3000);
      assert.deepEqual(await hint(ui), { text: CAP_WAIT, err: false }, 'poll ' + poll);
      assert.equal(await ui.page.$eval('#budget-cap', (el) => el.value), '3000');
    }
    // A second save while the first waits: the first answer is not the second's.
    await ui.page.fill('#budget-cap', '4000');
    await ui.click('#save-budget');
    assert.deepEqual(await hint(ui), { text: CAP_WAIT, err: false });
    await ui.release('trigger_manual_run', IDLE_RESULT);
    await ui.release('set_budget_cap', { ok: '3000' });
    assert.deepEqual(await hint(ui), { text: CAP_WAIT, err: false }, 'the answer of the earlier of two saves');
    await ui.release('set_budget_cap', { ok: '4000' });
    assert.match((await hint(ui)).text, /^저장됨 — 전략에 최대 4000 USDT까지만 배정합니다\./);
  });
  // With no cap in force, and a save begun before the poll had seen the scheduler's run.
  const none = h.appState({ configured: true, state: 'idle', budget_cap_usdt: null });
  await h.withUi(browser, { base: 'configured', scripts: { get_app_state: [{ ok: none }], set_budget_cap: [{ hold: true }] } }, async (ui) => {
    await ui.goto('ops');
    await ui.page.fill('#budget-cap', '3000');
    await ui.click('#save-budget');
    assert.deepEqual(await hint(ui), { text: '저장하는 중…', err: false });
    await ui.script('get_app_state', { ok: h.appState({ configured: true, state: 'running', budget_cap_usdt: null }) });
    await ui.tick(3000);
    assert.deepEqual(await hint(ui), { text: '저장 대기 중 — 진행 중인 리밸런싱이 끝나면 저장합니다. 그때까지는 한도 없이 가용 USDT 전체가 적용됩니다.', err: false });
  });
});

test('a strategy choice and a holdings reload asked during a run say at once that they wait, and what is shown meanwhile', async () => {
  await h.withUi(browser, { base: 'configured', scripts: { get_app_state: [{ ok: IDLE }] } }, async (ui) => {
    await startHeldRun(ui);
    // The strategy choice.
    await ui.goto('strategy');
    await ui.page.locator('.strategy-card').nth(1).locator('button').click();
    await ui.settle();
    await ui.script('set_strategy', { hold: true });
    await ui.click('#apply-inspected');
    assert.equal(await ui.textContent('#strategy-feedback'),
      '저장 대기 중 — 진행 중인 리밸런싱이 끝나면 운용 전략을 바꿉니다. 지금 실행은 원래 전략으로 진행됩니다.');
    assert.equal(await ui.page.$eval('#apply-inspected', (el) => el.disabled), true);
    // The holdings reload: the holdings on screen are those of the last query, at its time.
    await ui.goto('assets');
    assert.equal(await ui.page.isVisible('#positions-wait'), false);
    await ui.script('get_portfolio', { hold: true });
    await ui.click('#refresh-positions');
    assert.equal(await ui.textContent('#positions-wait'),
      '새로고침 대기 중 — 진행 중인 리밸런싱이 끝나면 조회합니다. 지금 보이는 것은 2026. 7. 1. 12시 0분 0초 (UTC+09:00) 기준 보유내역입니다.');
    assert.equal(await ui.page.isVisible('#positions-wait'), true);
    assert.equal(await ui.textContent('#positions-updated'), '2026. 7. 1. 12시 0분 0초 (UTC+09:00)');
    // The run ends; the waiting commands answer one after the other.
    await ui.release('trigger_manual_run', IDLE_RESULT);
    await ui.release('set_strategy', { ok: h.CATALOG[1] });
    assert.equal(await ui.textContent('#strategy-feedback'), '운용 전략을 저장했습니다. 주문은 「구독 및 실행」 탭에서 별도로 확인하세요.');
    await ui.release('get_portfolio', { ok: h.PORTFOLIO }, 0);
    assert.equal(await ui.page.isVisible('#positions-wait'), false);
  });
  // Without a run, a reload says nothing of waiting.
  await h.withUi(browser, { base: 'configured', scripts: { get_app_state: [{ ok: IDLE }] } }, async (ui) => {
    await ui.goto('assets');
    await ui.script('get_portfolio', { hold: true });
    await ui.click('#refresh-positions');
    assert.equal(await ui.page.isVisible('#positions-wait'), false);
  });
});

test('the key check, the key discard and the sign-in asked during a run say at once that they wait', async () => {
  const rows = [
    ['connections', 'register_api_key', async (ui) => {
      await ui.page.fill('#okx-key', 'k');
      await ui.page.fill('#okx-secret', 's');
      await ui.page.fill('#okx-pass', 'p');
      await ui.click('#register-key');
    }, '#key-hint', '키 확인 대기 중 — 진행 중인 리밸런싱이 끝나면 OKX에서 키의 권한을 확인합니다.'],
    ['connections', 'discard_api_key', (ui) => ui.click('#discard-key'), '#key-hint',
      '폐기 대기 중 — 진행 중인 리밸런싱이 끝나면 이 기기에서 키를 지웁니다.'],
    ['ops', 'begin_oauth', (ui) => ui.click('#begin-oauth'), '#oauth-hint',
      '인증 대기 중 — 진행 중인 리밸런싱이 끝나면 브라우저가 열립니다. 그 브라우저에서 구독 인증을 완료하세요.'],
  ];
  for (const [page, cmd, act, where, text] of rows) {
    await h.withUi(browser, { base: 'configured', scripts: { get_app_state: [{ ok: RUNNING }] } }, async (ui) => {
      await ui.goto(page);
      await ui.script(cmd, { hold: true });
      await act(ui);
      assert.equal(await ui.held(cmd), 1, cmd);
      assert.equal(await ui.textContent(where), text, cmd);
      if (cmd === 'begin_oauth') assert.equal(await ui.textContent('#oauth-state-text'), '실행 끝나기를 기다리는 중…');
    });
  }
});

// Each state at the window's size and at the narrow one, for a person to look at: every word of
// the Korean lines on screen, nothing outside its card.
for (const [width, height] of [[980, 680], [720, 560]]) {
  test('screenshots of the page while a run holds the engine at ' + width + ' x ' + height, async () => {
    await h.withUi(browser, { base: 'configured', width, height, scripts: { get_app_state: [{ ok: IDLE }] } }, async (ui) => {
      const fits = async (id) => {
        const fit = await ui.page.$eval('#' + id, (el) => {
          const card = el.closest('.card').getBoundingClientRect();
          const r = el.getBoundingClientRect();
          return { inside: r.left >= card.left - 0.5 && r.right <= card.right + 0.5, clipped: el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1 };
        });
        assert.deepEqual(fit, { inside: true, clipped: false }, id + ' at ' + width);
      };
      const shoot = async (name, id) => {
        await ui.noSidewaysOverflow(name + ' ' + width);
        await fits(id);
        const card = ui.page.locator('#' + id).locator('xpath=ancestor::div[contains(@class,"card")][1]');
        await card.scrollIntoViewIfNeeded();
        await ui.shot('busy-' + width + '-' + name, false);
      };
      await startHeldRun(ui);
      await ui.script('get_app_state', { ok: RUNNING });
      await ui.tick(34000);
      await ui.page.locator('#run-progress').scrollIntoViewIfNeeded();
      await shoot('run-progress', 'run-progress');
      await ui.script('set_budget_cap', { hold: true });
      await ui.page.fill('#budget-cap', '3000');
      await ui.click('#save-budget');
      await ui.page.locator('#budget-hint').scrollIntoViewIfNeeded();
      await shoot('cap-wait', 'budget-hint');
      await ui.goto('strategy');
      await ui.page.locator('.strategy-card').nth(1).locator('button').click();
      await ui.settle();
      await ui.script('set_strategy', { hold: true });
      await ui.click('#apply-inspected');
      await ui.page.locator('#strategy-feedback').scrollIntoViewIfNeeded();
      await shoot('apply-wait', 'strategy-feedback');
      await ui.goto('assets');
      await ui.script('get_portfolio', { hold: true });
      await ui.click('#refresh-positions');
      await shoot('holdings-wait', 'positions-wait');
      await ui.page.screenshot({ path: path.join(h.SHOT_DIR, 'busy-' + width + '-holdings-wait-full.png'), fullPage: true });
    });
  });
}
