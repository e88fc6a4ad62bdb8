'use strict';
// The run card says each thing once, in words a user knows: a sale the exchange cancelled is told
// with what it kept the run from doing and what to do next, an alarm that only repeats the detail
// adds no line, and while a run is under way the earlier result is not read as this one's.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launch(); });
after(async () => { await browser.close(); });

const CANCELLED = 'AAPL(주문이 취소됨) 주문이 끝까지 체결되지 않음 — 체결 대조 불일치(재시도 1회 종료): 미체결 심볼 TSLA';
const CANCELLED_SAID =
  'AAPL 주문이 거래소에서 취소되어 TSLA 주문까지 마치지 못했습니다 — OKX에서 체결 내역을 확인한 뒤 위 「미확인 실행 초기화 후 다시 시도」를 누르세요(이미 체결된 만큼은 다시 사지 않습니다).';
const mismatch = (detail, alarm = detail) => ({
  ok: { outcome: 'verify_mismatch', artifact_hash: null, detail, alarm: alarm === null ? null : { kind: 'verify_mismatch', message: alarm } },
});
const result = (ui) => ui.page.$eval('#run-result', (el) => ({ text: el.textContent, err: el.classList.contains('err') }));
const times = (text, word) => text.split(word).length - 1;

async function run(ui, answer) {
  await ui.goto('ops');
  await ui.script('trigger_manual_run', answer);
  await ui.click('#run-now');
}

test('a cancelled sale is said once, in words a user knows, with what to do next', async () => {
  const rows = [
    ['the engine names each symbol once', CANCELLED, CANCELLED_SAID],
    ['the sale cancelled and nothing else named', 'AAPL(주문이 취소됨) 주문이 끝까지 체결되지 않음 — 체결 대조 불일치(재시도 1회 종료)',
      'AAPL 주문이 거래소에서 취소되어 이번 리밸런싱을 마치지 못했습니다 — OKX에서 체결 내역을 확인한 뒤 위 「미확인 실행 초기화 후 다시 시도」를 누르세요(이미 체결된 만큼은 다시 사지 않습니다).'],
    ['a sale refused and a buy cancelled', 'AAPL(거래소 거부(51008): 잔고 부족), TSLA(주문이 취소됨) 주문이 끝까지 체결되지 않음 — 체결 대조 불일치(재시도 1회 종료): 미체결 심볼 NVDA',
      'TSLA 주문이 거래소에서 취소되어, AAPL 주문을 거래소가 받지 않아 NVDA 주문까지 마치지 못했습니다 — OKX에서 체결 내역을 확인한 뒤 위 「미확인 실행 초기화 후 다시 시도」를 누르세요(이미 체결된 만큼은 다시 사지 않습니다).'],
  ];
  for (const [name, detail, said] of rows) {
    await h.withUi(browser, { base: 'configured' }, async (ui) => {
      await run(ui, mismatch(detail));
      const r = await result(ui);
      assert.deepEqual(r, { text: said, err: true }, name);
      assert.equal(times(r.text, '경보'), 0, name + ': the alarm that repeats the detail adds no line');
      for (const symbol of ['AAPL', 'TSLA', 'NVDA']) assert.ok(times(r.text, symbol) <= 1, name + ': ' + symbol + ' named once');
      // The alarm is still reported, once.
      assert.deepEqual((await ui.reports()).filter((x) => x.source === 'alarm:verify_mismatch').length, 1, name);
    });
  }
});

test('once the box of the unconfirmed run is shown above, the line points to it instead of saying its advice again', async () => {
  const held = h.appState({ configured: true, state: 'idle', budget_cap_usdt: '500', recovery_pending: 1 });
  await h.withUi(browser, { base: 'configured' }, async (ui) => {
    await ui.script('get_app_state', { ok: held });
    await run(ui, mismatch(CANCELLED));
    assert.equal(await ui.page.isVisible('#pending-box'), true);
    assert.deepEqual(await result(ui), { text: 'AAPL 주문이 거래소에서 취소되어 TSLA 주문까지 마치지 못했습니다 — 위 안내대로 확인한 뒤 다시 시도하세요.', err: true });
  });
});

test('the control: an alarm that says something other than the detail keeps its line, and a mismatch without ended orders keeps its text', async () => {
  await h.withUi(browser, { base: 'configured' }, async (ui) => {
    await run(ui, mismatch('체결 대조 불일치(재시도 1회 종료): 미체결 심볼 AAPL, MSFT', '서명 키가 바뀜'));
    assert.deepEqual(await result(ui), {
      text: '체결 확인이 일치하지 않아 멈췄습니다.\n체결 대조 불일치(재시도 1회 종료): 미체결 심볼 AAPL, MSFT\n경보(verify_mismatch): 서명 키가 바뀜',
      err: true,
    });
  });
});

test('during a run the last-cycle line says it is the run before this one', async () => {
  const last = { at: '2026-07-01T02:00:00+00:00', trigger: 'manual', outcome: 'idle', detail: null };
  const idle = h.appState({ configured: true, state: 'idle', budget_cap_usdt: '500', last_cycle: last });
  await h.withUi(browser, { base: 'configured', scripts: { get_app_state: [{ ok: idle }] } }, async (ui) => {
    await ui.goto('ops');
    const before = await ui.textContent('#last-cycle');
    assert.match(before, /^마지막 확인: 2026\. 7\. 1\. 11시 0분 0초 .* · 수동 · 확인 완료 — /);
    await ui.script('trigger_manual_run', { hold: true });
    await ui.click('#run-now');
    assert.equal(await ui.textContent('#last-cycle'), before.replace(/^마지막 확인: /, '이번 실행 전 마지막 확인: '));
    await ui.release('trigger_manual_run', { ok: { outcome: 'idle', artifact_hash: null, detail: null, alarm: null } });
    assert.match(await ui.textContent('#last-cycle'), /^마지막 확인: /);
  });
});
