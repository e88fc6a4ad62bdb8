'use strict';
// What holds the engine, as the page names it: a holdings query that waits on a slow exchange is
// a query, not a rebalancing run. Actions asked behind it say that they wait for the earlier query;
// only a run is told as a run.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launch(); });
after(async () => { await browser.close(); });

const state = (s) => h.appState({ configured: true, state: s, budget_cap_usdt: '2500' });
const IN_FORCE = ' 그때까지는 지금 한도(최대 2,500 USDT)가 적용됩니다.';
const hint = (ui) => ui.page.$eval('#budget-hint', (el) => el.textContent);
const badge = (ui) => ui.page.$eval('#state-badge', (el) => [el.className, el.textContent]);

// Each holder: how the test makes it hold the engine, the state the shell then answers, and what
// the page says of a cap save, a strategy choice and another strategy's curve asked behind it.
const HOLDERS = [
  {
    name: 'a holdings query waiting on the exchange',
    state: 'querying',
    start: async (ui) => {
      await ui.goto('assets');
      await ui.script('get_portfolio', { hold: true });
      await ui.click('#refresh-positions');
    },
    cap: '저장 대기 중 — 앞선 조회가 끝나면 저장합니다.' + IN_FORCE,
    apply: '저장 대기 중 — 앞선 조회가 끝나면 운용 전략을 바꿉니다.',
    curve: '곡선은 앞선 조회가 끝나면 표시됩니다.',
  },
  {
    name: 'another command (a key check)',
    state: 'busy',
    start: async () => {},
    cap: '저장 대기 중 — 앞선 작업이 끝나면 저장합니다.' + IN_FORCE,
    apply: '저장 대기 중 — 앞선 작업이 끝나면 운용 전략을 바꿉니다.',
    curve: '곡선은 앞선 작업이 끝나면 표시됩니다.',
  },
  // The control: a run is told as a run.
  {
    name: 'a rebalancing run',
    state: 'running',
    start: async () => {},
    cap: '저장 대기 중 — 진행 중인 리밸런싱이 끝나면 저장합니다.' + IN_FORCE,
    apply: '저장 대기 중 — 진행 중인 리밸런싱이 끝나면 운용 전략을 바꿉니다. 지금 실행은 원래 전략으로 진행됩니다.',
    curve: '리밸런싱 실행이 진행 중입니다 — 곡선은 실행이 끝나면 표시됩니다.',
  },
];

test('what holds the engine is named: a query or a command is no rebalancing run', async () => {
  for (const c of HOLDERS) {
    await h.withUi(browser, { base: 'configured', scripts: { get_app_state: [{ ok: state('idle') }] } }, async (ui) => {
      await c.start(ui);
      await ui.script('get_app_state', { ok: state(c.state) });
      await ui.tick(3000);
      await ui.goto('ops');
      assert.deepEqual(await badge(ui), ['badge warn', c.state], c.name);
      await ui.script('set_budget_cap', { hold: true });
      await ui.page.fill('#budget-cap', '3000');
      await ui.click('#save-budget');
      assert.equal(await hint(ui), c.cap, c.name);
      assert.equal(await ui.textContent('#run-result'), '', c.name + ': no run result is claimed');
      await ui.goto('strategy');
      await ui.script('get_backtest_curve', { hold: true });
      await ui.page.locator('.strategy-card').nth(1).locator('button').click();
      await ui.settle();
      assert.equal(await ui.textContent('#chart-caption'), c.curve, c.name);
      await ui.script('set_strategy', { hold: true });
      await ui.click('#apply-inspected');
      assert.equal(await ui.textContent('#strategy-feedback'), c.apply, c.name);
      // The holder lets go: the waiting save answers with its own text.
      await ui.script('get_app_state', { ok: state('idle') });
      await ui.tick(3000);
      await ui.release('set_budget_cap', { ok: '3000' });
      assert.match(await hint(ui), /^저장됨 — 전략에 최대 3000 USDT까지만 배정합니다\./, c.name);
    });
  }
});

test('a save asked while this page\'s own holdings query is under way waits for that query, before any poll has seen it', async () => {
  await h.withUi(browser, { base: 'configured', scripts: { get_app_state: [{ ok: state('idle') }] } }, async (ui) => {
    await ui.goto('assets');
    await ui.script('get_portfolio', { hold: true });
    await ui.click('#refresh-positions');
    assert.equal(await ui.page.isVisible('#positions-wait'), false, 'the query waits for nothing');
    await ui.goto('ops');
    assert.deepEqual(await badge(ui), ['badge ok', 'idle']);
    await ui.script('set_budget_cap', { hold: true });
    await ui.page.fill('#budget-cap', '3000');
    await ui.click('#save-budget');
    assert.equal(await hint(ui), '저장 대기 중 — 앞선 조회가 끝나면 저장합니다.' + IN_FORCE);
    // The query answers: the save is under way with nothing ahead of it.
    await ui.release('get_portfolio', { ok: h.PORTFOLIO });
    assert.equal(await hint(ui), '저장하는 중…');
  });
  // The control: with nothing under way the save just saves.
  await h.withUi(browser, { base: 'configured', scripts: { get_app_state: [{ ok: state('idle') }], set_budget_cap: [{ hold: true }] } }, async (ui) => {
    await ui.goto('ops');
    await ui.page.fill('#budget-cap', '3000');
    await ui.click('#save-budget');
    assert.equal(await hint(ui), '저장하는 중…');
  });
});
