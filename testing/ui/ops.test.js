'use strict';
// The operations page: the state poll's rendering, run and retry with their confirmations and
// results, the two switches and the budget cap, and which commands each action calls again.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launch(); });
after(async () => { await browser.close(); });

const { RUN_CONFIRM, RETRY_CONFIRM } = h;
// Both confirmations end with the cap the run goes by; here none is in force.
const NO_CAP = '\n\n운용 한도 없음 — 가용 USDT 전체';
const AUTO_CONFIRM = '자동 리밸런싱을 켭니다.\n\n앱이 실행 중인 동안 5분마다 시그널을 확인하고, 새 분기 시그널이 도래하면 사용자 확인 없이 연결된 실제 OKX 계좌에서 주문합니다(수수료·슬리피지·투자 손실 위험). 창을 닫아도 앱은 메뉴바/트레이에서 계속 실행됩니다.\n\n켜시겠습니까?';
const AUTO_ON = '켜져 있습니다. 앱이 실행 중인 동안 5분마다 시그널을 확인하고 새 분기 시그널이 도래하면 자동으로 주문합니다. 창을 닫아도 앱은 메뉴바/트레이에서 계속 실행됩니다(끝내려면 트레이 메뉴의 「종료」).';
const AUTO_OFF = '꺼져 있습니다. 켜면 앱이 실행 중인 동안 5분마다 시그널을 확인하고, 새 분기 시그널이 도래하면 사용자 확인 없이 연결된 실제 계좌에 주문합니다. 켠 뒤에는 창을 닫아도 앱이 메뉴바/트레이에서 계속 실행됩니다(끝내려면 트레이 메뉴의 「종료」).';
// On the operations page the hint names the tab that holds the address box.
const IP_HINT = ' — OKX가 이 IP를 허용하지 않습니다. 「계좌 연결」 탭의 공인 IP를 OKX API 키의 IP 화이트리스트에 추가한 뒤 다시 시도하세요.';
const HASH = 'sha256:' + 'ab'.repeat(32);
// A server that answered with an error was reached: the texts say the signal did not come.
const SOURCE_DOWN_ON = '시그널 서버에서 시그널을 받지 못했습니다 — 잠시 후 다시 시도합니다.';
// The run's result says first what a 503 of the signal server means, then the shell's words.
// Beside an outcome that already says when it is tried again, the failure's sentence says only
// what happened: the advice is given once.
const SIGNAL_DOWN = '시그널 서버 쪽 점검 또는 일시 장애로 요청이 처리되지 않았습니다. 오류 내용: ';
const SOURCE_DOWN_OFF = '시그널 서버에서 시그널을 받지 못했습니다 — 자동 리밸런싱이 꺼져 있어 앱이 다시 시도하지 않습니다. 잠시 후 다시 실행해 보세요.';
const BUDGET_HINT = '이 금액까지만 전략에 배정합니다(계좌에 더 있어도). 목표 비중도 이 금액 기준으로 계산해, 목표보다 많이 보유한 종목은 다음 리밸런싱 때 넘는 만큼 매도합니다. 처음에는 작은 금액으로 시작해 보세요.';
// The save's answer when the holdings of the last query are worth more than the new cap.
// It promises no sale: one below the exchange's smallest order (a cap below one order of a target)
// is not made.
const capSells = (held) => ' 지금 보유 종목의 평가액(' + held + ')이 이 한도보다 많습니다. 다음 리밸런싱은 이 한도로 목표를 계산해 넘는 만큼을 매도할 수 있습니다(거래소의 최소 주문 수량에 못 미치는 차이는 팔지 않습니다).';
const RECOVERY_DETAIL = '이전 실행이 끝까지 확인되지 않아 새 주문을 멈춰 두었습니다. OKX에서 체결 내역을 확인한 뒤 「미확인 실행 초기화 후 다시 시도」를 누르세요(이미 산 만큼은 다시 사지 않고 부족분만 삽니다).';

const badgeOf = (ui, id) => ui.page.$eval('#' + id, (el) => ({ cls: el.className, text: el.textContent, dot: el.firstElementChild && el.firstElementChild.className }));
const boxChecked = (ui, id) => ui.page.$eval('#' + id, (el) => el.checked);

test('the poll shows each state with its badge kind, and the rest of AppState', async () => {
  const table = [
    ['idle', 'ok'], ['done', 'ok'], ['poll', 'warn'], ['execute', 'warn'], ['verify', 'warn'],
    ['running', 'warn'], ['Verify', 'warn'], ['unconfigured', 'idle'], ['something_new', 'idle'],
  ];
  await h.withUi(browser, {}, async (ui) => {
    await ui.goto('ops');
    for (const [state, kind] of table) {
      await ui.script('get_app_state', { ok: h.appState({ configured: state !== 'unconfigured', state }) });
      await ui.tick(3000);
      assert.deepEqual(await badgeOf(ui, 'state-badge'), { cls: 'badge ' + kind, text: state, dot: 'dot' }, state);
      assert.equal(await ui.textContent('#core-mode'), state === 'unconfigured' ? 'unconfigured' : 'ready');
    }
    await ui.script('get_app_state', { ok: h.appState({
      configured: true, state: 'idle', recovery_pending: 2, auto_rebalance: true, budget_cap_usdt: '250.5',
      alarm: { kind: 'verify_mismatch', message: '체결 불일치: AAPL' },
    }) });
    await ui.clearCalls();
    await ui.tick(3000);
    assert.equal(await ui.textContent('#recovery'), '2');
    assert.equal(await ui.page.isVisible('#pending-box'), true);
    assert.equal(await boxChecked(ui, 'auto-rebalance'), true);
    assert.equal(await ui.textContent('#auto-hint'), AUTO_ON);
    assert.equal(await ui.page.$eval('#budget-cap', (el) => el.value), '250.5');
    const alarm = await ui.page.$eval('#alarm .badge', (el) => ({ cls: el.className, text: el.textContent, title: el.title }));
    assert.deepEqual(alarm, { cls: 'badge err', text: 'verify_mismatch', title: '체결 불일치: AAPL' });
    assert.deepEqual(await ui.reports(), [{ source: 'alarm:verify_mismatch', message: '체결 불일치: AAPL' }]);

    // "running": the badge warns, recovery reads 0 and the retry box hides.
    await ui.script('get_app_state', { ok: h.appState({ configured: true, state: 'running' }) });
    await ui.tick(3000);
    assert.equal(await ui.textContent('#recovery'), '0');
    assert.equal(await ui.page.isVisible('#pending-box'), false);
    assert.equal(await ui.textContent('#auto-hint'), AUTO_OFF);
    assert.equal(await ui.page.$eval('#budget-cap', (el) => el.value), '');
    assert.deepEqual(await ui.page.$eval('#alarm .badge', (el) => [el.className, el.textContent]), ['badge idle', '없음']);
    assert.equal(await ui.page.evaluate(() => window.morvikHomeState.configured), true);
  });
});

test('a failed poll keeps the last answer on screen and shows the error', async () => {
  const good = h.appState({ configured: true, state: 'verify', recovery_pending: 1, budget_cap_usdt: '10' });
  for (const firstFails of [true, false]) {
    await h.withUi(browser, {
      scripts: { get_app_state: firstFails ? [{ err: '코어 잠금 실패(상태 경합)' }] : [{ ok: good }, { err: '코어 잠금 실패(상태 경합)' }] },
    }, async (ui) => {
    await ui.goto('ops');
      if (!firstFails) await ui.tick(3000);
      const badge = await badgeOf(ui, 'state-badge');
      assert.equal(badge.text, '오류');
      assert.equal(badge.dot, 'dot');
      assert.equal(badge.cls, firstFails ? 'badge idle' : 'badge warn');
      assert.equal(await ui.textContent('#core-mode'), '코어 잠금 실패(상태 경합) (오류 ID 0a1b2c3d)');
      assert.equal(await ui.textContent('#recovery'), firstFails ? '—' : '1');
      assert.equal(await ui.page.isVisible('#pending-box'), !firstFails);
      assert.equal(await ui.textContent('#heartbeat-label'), '앱 응답 없음');
      assert.equal(await ui.page.evaluate(() => window.morvikHomeState.configured), false);
    });
  }
});

test('the last-cycle line', async () => {
  const cases = [
    [null, ''],
    [{ at: '2026-12-14T10:05:03+00:00', trigger: 'auto', outcome: 'idle', detail: null },
      '마지막 확인: 2026. 12. 14. 19시 5분 3초 (UTC+09:00) · 자동 · 확인 완료 — 지금 실행할 새 시그널이 없습니다(다음 분기 경계 전이거나 아직 발행 전입니다).'],
    [{ at: '2026-12-14T10:05:03.250+00:00', trigger: 'manual', outcome: 'error', detail: '코어 오류: 저장소: disk full' },
      '마지막 확인: 2026. 12. 14. 19시 5분 3초 (UTC+09:00) · 수동 · 오류가 발생했습니다. — 코어 오류: 저장소: disk full'],
    [{ at: '2026-01-02T00:00:00+00:00', trigger: 'cron', outcome: 'brand_new_code', detail: '' },
      '마지막 확인: 2026. 1. 2. 9시 0분 0초 (UTC+09:00) · 수동 · brand_new_code'],
  ];
  await h.withUi(browser, {}, async (ui) => {
    await ui.goto('ops');
    for (const [cycle, text] of cases) {
      await ui.script('get_app_state', { ok: h.appState({ last_cycle: cycle }) });
      await ui.tick(3000);
      assert.equal(await ui.textContent('#last-cycle'), text);
    }
  });
});

test('every time of the page on one clock, labelled the same, whatever zone the computer is in', async () => {
  // The run's last cycle and the holdings query seven seconds later (the page's start time).
  const cycle = { at: '2026-07-01T02:59:53Z', trigger: 'manual', outcome: 'executed', detail: null };
  for (const zone of ['America/Los_Angeles', 'UTC', 'Europe/Berlin', 'Asia/Seoul']) {
    await h.withUi(browser, {
      base: 'configured', timezoneId: zone,
      scripts: { get_app_state: [{ ok: h.appState({ configured: true, state: 'idle', last_cycle: cycle }) }] },
    }, async (ui) => {
      await ui.goto('ops');
      assert.equal(await ui.textContent('#last-cycle'),
        '마지막 확인: 2026. 7. 1. 11시 59분 53초 (UTC+09:00) · 수동 · 리밸런싱을 실행하고 체결까지 확인했습니다.', zone);
      assert.equal(await ui.textContent('#positions-updated'), '2026. 7. 1. 12시 0분 0초 (UTC+09:00)', zone);
    });
  }
});

test('a run that could not reach the signal server promises a retry only while automatic rebalancing is on', async () => {
  const detail = '신호 소스: 서버 응답 오류: HTTP 503';
  const answer = { outcome: 'source_unavailable', artifact_hash: null, detail, alarm: null };
  const cycle = { at: '2026-07-01T02:59:53Z', trigger: 'manual', outcome: 'source_unavailable', detail };
  const state = (auto) => h.appState({ configured: true, state: 'idle', auto_rebalance: auto, last_cycle: cycle });
  const line = (text) => '마지막 확인: 2026. 7. 1. 11시 59분 53초 (UTC+09:00) · 수동 · ' + text + ' — ' + detail;
  for (const auto of [false, true]) {
    await h.withUi(browser, {
      base: 'configured',
      scripts: { get_app_state: [{ ok: state(auto) }], trigger_manual_run: [{ ok: answer }], set_auto_rebalance: [{ ok: !auto }] },
    }, async (ui) => {
      await ui.goto('ops');
      const now = auto ? SOURCE_DOWN_ON : SOURCE_DOWN_OFF;
      assert.equal(await ui.textContent('#last-cycle'), line(now), 'switch ' + auto);
      await ui.click('#run-now');
      assert.equal(await ui.textContent('#run-result'), now + '\n' + SIGNAL_DOWN + detail, 'switch ' + auto);
      // The line is this run's: the result below says the rest.
      assert.equal(await ui.textContent('#last-cycle'), '마지막 확인: 2026. 7. 1. 11시 59분 53초 (UTC+09:00) · 수동', 'switch ' + auto);
      // The switch turned the other way: the result on screen and the line follow it.
      await ui.script('get_app_state', { ok: state(!auto) });
      await ui.click('#auto-rebalance');
      const then = auto ? SOURCE_DOWN_OFF : SOURCE_DOWN_ON;
      assert.equal(await ui.textContent('#run-result'), then + '\n' + SIGNAL_DOWN + detail, 'switched to ' + !auto);
    });
  }
});

test('run results for every outcome code', async () => {
  const texts = {
    idle: ['확인 완료 — 지금 실행할 새 시그널이 없습니다(다음 분기 경계 전이거나 아직 발행 전입니다).', false],
    executed: ['리밸런싱을 실행하고 체결까지 확인했습니다.', false],
    executed_short: ['리밸런싱 주문의 체결은 확인했지만, 현금이나 운용 한도가 모자라 목표만큼 사지 못한 종목이 있습니다.', true],
    already_executed: ['이번 시그널은 이미 실행했습니다.', false],
    reauth_required: ['로그인 세션이 끝났습니다 — 「브라우저로 구독 인증」을 다시 눌러 주세요.', true],
    artifact_invalid: ['시그널 검증에 실패해 주문하지 않았습니다.', true],
    verify_mismatch: ['체결 확인이 일치하지 않아 멈췄습니다.', true],
    // Automatic rebalancing is off here: nothing will try again on its own.
    source_unavailable: [SOURCE_DOWN_OFF, false],
    broker_unavailable: ['주문 전 점검에서 멈췄습니다(주문은 나가지 않았습니다).', true],
    orders_not_submitted: ['주문이 모두 거부되어 접수되지 않았습니다 — 다음 확인 때 다시 시도합니다.', true],
    recovery_required: ['이전 실행이 끝까지 확인되지 않아 새 주문을 멈춰 두었습니다.', true],
    unheard_of: ['unheard_of', false],
  };
  await h.withUi(browser, { base: 'configured' }, async (ui) => {
    await ui.goto('ops');
    for (const [code, [text, err]] of Object.entries(texts)) {
      await ui.script('trigger_manual_run', { ok: { outcome: code, artifact_hash: null, detail: null, alarm: null } });
      await ui.click('#run-now');
      assert.equal(await ui.textContent('#run-result'), text, code);
      assert.equal(await ui.page.$eval('#run-result', (el) => el.classList.contains('err')), err, code);
    }
    // Executed: the outcome and the artifact, no error class (the shell's detail only says the
    // outcome again); another detail is a line of its own; a broker refusal's detail gets no page
    // hint.
    await ui.script('trigger_manual_run', { ok: { outcome: 'executed', artifact_hash: HASH, detail: '리밸런싱 주문이 체결 확인까지 완료되었습니다.', alarm: null } });
    await ui.click('#run-now');
    assert.equal(await ui.textContent('#run-result'), '리밸런싱을 실행하고 체결까지 확인했습니다.\n아티팩트: ' + HASH);
    assert.equal(await ui.page.$eval('#run-result', (el) => el.className), '');
    await ui.script('trigger_manual_run', { ok: { outcome: 'executed', artifact_hash: HASH, detail: '주문 3건 체결', alarm: null } });
    await ui.click('#run-now');
    assert.equal(await ui.text('#run-result'), '리밸런싱을 실행하고 체결까지 확인했습니다.\n아티팩트: ' + HASH + '\n주문 3건 체결', 'line breaks are kept on screen');
    await ui.script('trigger_manual_run', { ok: { outcome: 'broker_unavailable', artifact_hash: null, detail: '브로커: 거래소 API 오류 code=50110: IP', alarm: null } });
    await ui.click('#run-now');
    assert.equal(await ui.textContent('#run-result'), '주문 전 점검에서 멈췄습니다(주문은 나가지 않았습니다).\n브로커: 거래소 API 오류 code=50110: IP');
    // The recovery outcome's long detail begins with the outcome's text: it stands alone.
    await ui.script('trigger_manual_run', { ok: { outcome: 'recovery_required', artifact_hash: null, detail: RECOVERY_DETAIL, alarm: null } });
    await ui.click('#run-now');
    assert.equal(await ui.textContent('#run-result'), RECOVERY_DETAIL);
    // An alarm: its line with the allow-list hint, reported, error class even on a quiet outcome.
    await ui.clearCalls();
    await ui.script('trigger_manual_run', { ok: { outcome: 'idle', artifact_hash: null, detail: null, alarm: { kind: 'orders_rejected', message: 'code=50110 IP 불일치' } } });
    await ui.click('#run-now');
    assert.equal(await ui.textContent('#run-result'), texts.idle[0] + '\n경보(orders_rejected): code=50110 IP 불일치' + IP_HINT);
    assert.equal(await ui.page.$eval('#run-result', (el) => el.className), 'err');
    assert.deepEqual(await ui.reports(), [{ source: 'alarm:orders_rejected', message: 'code=50110 IP 불일치' }]);
  });
});

test('a sale slower than the fill wait: the run card names the sale and its buys, offers no reset and reports nothing', async () => {
  const WAITING_RUN = 'AAPL 매도 주문을 냈고, 그 대금으로 살 NVDA 매수는 매도가 체결될 때까지 미뤘습니다.';
  const waiting = (over = {}) => h.appState(Object.assign({ configured: true, state: 'idle', recovery_pending: 1, awaiting_sale: h.AWAITING }, over));
  await h.withUi(browser, {
    base: 'configured',
    scripts: {
      trigger_manual_run: [{ ok: { outcome: 'verify_mismatch', artifact_hash: null, detail: h.AWAITING_DETAIL, alarm: null, awaiting_sale: h.AWAITING } }],
    },
  }, async (ui) => {
    await ui.goto('ops');
    await ui.script('get_app_state', { ok: waiting({ last_cycle: { at: '2026-07-01T03:00:00+00:00', trigger: 'manual', outcome: 'verify_mismatch', detail: h.AWAITING_DETAIL } }) });
    await ui.click('#run-now');
    const card = () => ui.page.evaluate(() => ({
      result: document.getElementById('run-result').textContent,
      err: document.getElementById('run-result').classList.contains('err'),
      reset: !document.getElementById('pending-box').hidden,
      waiting: (() => {
        const box = document.getElementById('awaiting-box');
        return box && !box.hidden ? box.textContent.trim() : null;
      })(),
      recovery: document.getElementById('recovery').textContent,
      alarm: document.querySelector('#alarm .badge').textContent,
      line: document.getElementById('last-cycle').textContent,
    }));
    let c = await card();
    assert.equal(c.result, WAITING_RUN);
    assert.equal(c.err, false);
    assert.equal(c.reset, false, 'no reset while the sale is open');
    assert.equal(c.waiting, h.AWAITING_OFF);
    assert.equal(c.recovery, '1 · 매도 체결 대기');
    assert.equal(c.alarm, '없음');
    assert.equal(await ui.page.isVisible('#retry-pending'), false);

    // An automatic pass that found the sale still open, with the switch on.
    await ui.script('get_app_state', { ok: waiting({ auto_rebalance: true, last_cycle: { at: '2026-07-01T03:05:00+00:00', trigger: 'auto', outcome: 'recovery_required', detail: h.AWAITING_DETAIL } }) });
    await ui.tick(3000);
    c = await card();
    assert.equal(c.waiting, h.AWAITING_ON);
    assert.match(c.line, / · 자동 · 이번 확인에서는 주문하지 않았습니다\(AAPL 매도 체결 대기\)\.$/);
    assert.equal(c.reset, false);
    assert.deepEqual(await ui.reports(), [], 'a slow fill sends no error report');

    // The program can no longer go on by itself: the reset is offered, the run's own line stays
    // what that run did.
    await ui.script('get_app_state', { ok: h.appState({ configured: true, state: 'idle', recovery_pending: 1, auto_rebalance: true }) });
    await ui.tick(3000);
    c = await card();
    assert.equal(c.reset, true);
    assert.equal(c.waiting, null);
    assert.equal(c.recovery, '1');
    assert.equal(c.result, WAITING_RUN);
    assert.deepEqual(await ui.reports(), []);
  });
});

test('run failures: the unconfigured text unchanged and unreported, others with an ID and the hint', async () => {
  await h.withUi(browser, {}, async (ui) => {
    await ui.goto('ops');
    const cases = [
      [h.UNCONFIGURED, '오류: ' + h.UNCONFIGURED, []],
      ['코어 오류: 저장소: disk I/O error', '오류: 코어 오류: 저장소: disk I/O error (오류 ID 0a1b2c3d)',
        [{ source: 'invoke:trigger_manual_run', message: '코어 오류: 저장소: disk I/O error' }]],
      ['코어 오류: 브로커: 거래소 API 오류 code=50110: ip', '오류: 코어 오류: 브로커: 거래소 API 오류 code=50110: ip (오류 ID 0a1b2c3d)' + IP_HINT,
        [{ source: 'invoke:trigger_manual_run', message: '코어 오류: 브로커: 거래소 API 오류 code=50110: ip' }]],
    ];
    for (const [rejection, shown, reports] of cases) {
      await ui.script('trigger_manual_run', { err: rejection });
      await ui.clearCalls();
      await ui.click('#run-now');
      assert.equal(await ui.textContent('#run-result'), shown);
      assert.equal(await ui.page.$eval('#run-result', (el) => el.className), 'err');
      assert.deepEqual(await ui.reports(), reports);
    }
  });
});

test('run and retry: confirmation, busy state, and the queries made again afterwards', async () => {
  await h.withUi(browser, {
    base: 'configured',
    scripts: { get_app_state: [{ ok: h.appState({ configured: true, state: 'idle', recovery_pending: 1 }) }] },
  }, async (ui) => {
    await ui.goto('ops');
    // Cancel: nothing is sent, nothing polled.
    await ui.clearCalls();
    ui.dialogAnswers.push(false);
    await ui.click('#run-now');
    assert.deepEqual(ui.dialogs.map((d) => [d.type, d.message]), [['confirm', RUN_CONFIRM + NO_CAP]]);
    assert.deepEqual(await ui.calls(), []);
    assert.equal(await ui.textContent('#run-result'), '');

    for (const [button, cmd, confirmText, busyText] of [
      ['#run-now', 'trigger_manual_run', RUN_CONFIRM + NO_CAP, '검증·실행 중… 앱을 종료하지 마세요.'],
      ['#retry-pending', 'retry_pending_run', RETRY_CONFIRM + NO_CAP, '미확인 실행을 초기화하고 다시 시도하는 중… 앱을 종료하지 마세요.'],
    ]) {
      ui.dialogs.length = 0;
      await ui.script(cmd, { hold: true });
      await ui.clearCalls();
      await ui.click(button);
      assert.deepEqual(ui.dialogs.map((d) => d.message), [confirmText]);
      assert.equal(await ui.textContent('#run-result'), busyText);
      assert.deepEqual(await ui.page.$$eval('#run-now, #retry-pending', (els) => els.map((e) => e.disabled)), [true, true]);
      // A second start while one waits does nothing: no dialog, no call.
      await ui.page.evaluate(() => runCycleCommand('trigger_manual_run', 'again?', 'busy'));
      await ui.page.evaluate(() => runCycleCommand('retry_pending_run', 'again?', 'busy'));
      assert.equal(ui.dialogs.length, 1);
      assert.deepEqual((await ui.calls()).map((c) => c.cmd), [cmd]);
      await ui.release(cmd, { ok: { outcome: 'idle', artifact_hash: null, detail: null, alarm: null } });
      assert.deepEqual(await ui.page.$$eval('#run-now, #retry-pending', (els) => els.map((e) => e.disabled)), [false, false]);
      assert.deepEqual((await ui.calls()).map((c) => c.cmd), [cmd, 'get_app_state', 'get_portfolio']);
    }
    // A failed run polls and reloads as well.
    await ui.script('trigger_manual_run', { err: 'x' });
    await ui.clearCalls();
    await ui.click('#run-now');
    assert.deepEqual((await ui.calls()).map((c) => c.cmd).filter((c) => c !== 'report_client_error'),
      ['trigger_manual_run', 'get_app_state', 'get_portfolio']);
  });
});

// A reset refused while an order of the run may still fill is the program keeping its rule: the
// result is its one sentence, not an error, and nothing is reported.
test('a refused reset shows its sentence alone, neither as an error nor reported', async () => {
  const sentence = '거래소에 아직 끝나지 않은 주문이 있어 미확인 실행을 초기화하지 않음(AAPL) — 주문이 체결될 때까지 기다리거나 OKX에서 그 주문을 취소한 뒤 다시 시도하세요';
  await h.withUi(browser, {
    base: 'configured',
    scripts: { get_app_state: [{ ok: h.appState({ configured: true, state: 'idle', recovery_pending: 1 }) }] },
  }, async (ui) => {
    await ui.goto('ops');
    await ui.script('retry_pending_run', {
      ok: { outcome: 'reset_refused', artifact_hash: null, detail: sentence, alarm: null, awaiting_sale: { sales: ['AAPL'], buys: ['NVDA'] } },
    });
    await ui.clearCalls();
    ui.dialogAnswers.push(true);
    await ui.click('#retry-pending');
    assert.equal(await ui.textContent('#run-result'), sentence);
    assert.equal(await ui.page.$eval('#run-result', (el) => el.classList.contains('err')), false);
    assert.deepEqual(await ui.reports(), []);
  });
});

test('automatic rebalancing switch: confirmation, answers and failures', async () => {
  await h.withUi(browser, {}, async (ui) => {
    await ui.goto('ops');
    const calls = async () => (await ui.calls()).map((c) => c.cmd + (c.args && 'enabled' in c.args ? ':' + c.args.enabled : ''))
      .filter((c) => c !== 'report_client_error');
    // Cancel leaves it unticked: no command, no poll.
    await ui.clearCalls();
    ui.dialogAnswers.push(false);
    await ui.click('#auto-rebalance');
    assert.deepEqual(ui.dialogs.map((d) => [d.type, d.message]), [['confirm', AUTO_CONFIRM]]);
    assert.equal(await boxChecked(ui, 'auto-rebalance'), false);
    assert.deepEqual(await calls(), []);
    // Confirmed: the box takes the answer (the shell may say false). The poll that follows is
    // held, so that what the box shows is the answer's, not the poll's.
    await ui.script('get_app_state', { hold: true });
    for (const answer of [true, false]) {
      await ui.page.$eval('#auto-rebalance', (el) => { el.checked = false; });
      await ui.script('set_auto_rebalance', { ok: answer });
      await ui.clearCalls();
      await ui.click('#auto-rebalance');
      assert.equal(await boxChecked(ui, 'auto-rebalance'), answer);
      assert.deepEqual(await calls(), ['set_auto_rebalance:true', 'get_app_state']);
    }
    // Switching off asks nothing.
    await ui.page.$eval('#auto-rebalance', (el) => { el.checked = true; });
    ui.dialogs.length = 0;
    await ui.script('set_auto_rebalance', { ok: false });
    await ui.clearCalls();
    await ui.click('#auto-rebalance');
    assert.equal(ui.dialogs.length, 0);
    assert.deepEqual(await calls(), ['set_auto_rebalance:false', 'get_app_state']);
    // A failure puts the box back to the opposite of what was asked and says so in an alert.
    for (const enable of [true, false]) {
      await ui.page.$eval('#auto-rebalance', (el, on) => { el.checked = !on; }, enable);
      await ui.script('set_auto_rebalance', { err: '셸 설정 저장/조회 오류: 쓰기 실패' });
      ui.dialogs.length = 0;
      await ui.click('#auto-rebalance');
      assert.equal(await boxChecked(ui, 'auto-rebalance'), !enable);
      const alert = ui.dialogs.find((d) => d.type === 'alert');
      assert.equal(alert.message, '자동 리밸런싱 설정 실패: 셸 설정 저장/조회 오류: 쓰기 실패 (오류 ID 0a1b2c3d)');
    }
  });
});

test('start with the system: the box shows the answer, a failure unticks it with an alert, no poll', async () => {
  await h.withUi(browser, {}, async (ui) => {
    await ui.goto('ops');
    assert.equal(await boxChecked(ui, 'autostart'), false, 'unticked at load, nobody asked');
    assert.equal(await ui.count('set_autostart'), 0);
    for (const [start, step, expected] of [
      [false, { ok: true }, true], [true, { ok: false }, false], [false, { ok: false }, false],
      [false, { err: '자동실행 설정 실패: 레지스트리 거부' }, false], [true, { err: '자동실행 설정 실패: 레지스트리 거부' }, false],
    ]) {
      await ui.page.$eval('#autostart', (el, v) => { el.checked = v; }, start);
      await ui.script('set_autostart', step);
      await ui.clearCalls();
      ui.dialogs.length = 0;
      await ui.click('#autostart');
      assert.equal(await boxChecked(ui, 'autostart'), expected);
      const cmds = (await ui.calls()).filter((c) => c.cmd !== 'report_client_error');
      assert.deepEqual(cmds, [{ cmd: 'set_autostart', args: { enabled: !start } }]);
      if (step.err) {
        assert.deepEqual(ui.dialogs, [{ type: 'alert', message: '자동실행 설정 실패: 자동실행 설정 실패: 레지스트리 거부 (오류 ID 0a1b2c3d)' }]);
      } else {
        assert.deepEqual(ui.dialogs, []);
      }
    }
  });
});

test('budget cap: typing holds off the poll, saving sends the trimmed text or null', async () => {
  await h.withUi(browser, {
    scripts: { get_app_state: [{ ok: h.appState({ budget_cap_usdt: '300' }) }] },
  }, async (ui) => {
    await ui.goto('ops');
    assert.equal(await ui.page.$eval('#budget-cap', (el) => el.value), '300');
    await ui.page.fill('#budget-cap', ' 100.50 ');
    await ui.tick(3000);
    assert.equal(await ui.page.$eval('#budget-cap', (el) => el.value), ' 100.50 ', 'the poll leaves a box being edited alone');

    // A refused save: the shell's sentence, and the box shows the cap in force again (cap.test.js
    // has the refusals one by one).
    await ui.script('set_budget_cap', { err: '셸 설정 저장/조회 오류: 운용 한도는 0보다 커야 합니다 — 한도를 없애려면 비워 두세요 (예: 2,500)' });
    await ui.clearCalls();
    await ui.click('#save-budget');
    assert.equal(await ui.textContent('#budget-hint'), '저장하지 않았습니다: 운용 한도는 0보다 커야 합니다 — 한도를 없애려면 비워 두세요 (예: 2,500)');
    assert.deepEqual((await ui.calls('set_budget_cap')).map((c) => c.args), [{ usdt: '100.50' }]);
    assert.equal(await ui.count('get_app_state'), 1, 'a save polls after a failure too');
    assert.equal(await ui.page.$eval('#budget-cap', (el) => el.value), '300');

    // A successful save: the hint, and the poll writes the shell's form back into the box.
    await ui.page.fill('#budget-cap', ' 100.50 ');
    await ui.script('set_budget_cap', { ok: '100.5' });
    await ui.script('get_app_state', { ok: h.appState({ budget_cap_usdt: '100.5' }) });
    await ui.click('#save-budget');
    assert.equal(await ui.textContent('#budget-hint'), '저장됨 — 전략에 최대 100.5 USDT까지만 배정합니다.');
    assert.equal(await ui.page.$eval('#budget-cap', (el) => el.value), '100.5');

    // Spaces only: null goes out and the cap is released.
    await ui.page.fill('#budget-cap', '   ');
    await ui.script('set_budget_cap', { ok: null });
    await ui.script('get_app_state', { ok: h.appState({ budget_cap_usdt: null }) });
    await ui.clearCalls();
    await ui.click('#save-budget');
    assert.deepEqual((await ui.calls('set_budget_cap')).map((c) => c.args), [{ usdt: null }]);
    assert.equal(await ui.textContent('#budget-hint'), '한도를 해제했습니다 — 계좌의 가용 USDT 전체를 운용합니다.');
    assert.equal(await ui.page.$eval('#budget-cap', (el) => el.value), '');
    await ui.script('get_app_state', { ok: h.appState({ budget_cap_usdt: '42' }) });
    await ui.tick(3000);
    assert.equal(await ui.page.$eval('#budget-cap', (el) => el.value), '42', 'after a save the poll writes the box again');
  });
});

test('a cap below what the account holds in stocks: the hint and the save\'s answer say the excess is sold at the next run', async () => {
  // The holdings of the configured account: AAPL 2,843.75, MSFT 1,921.50, NVDA 1,150.20, TSLA
  // unpriced, and 812.40 of cash: 5,915.45 in stocks.
  const cases = [
    ['1', capSells('USD 5,915.45')],
    ['5915.44', capSells('USD 5,915.45')],
    ['5915.45', ''],
    ['6727.85', ''],
  ];
  await h.withUi(browser, { base: 'configured' }, async (ui) => {
    await ui.goto('ops');
    assert.equal(await ui.textContent('#budget-hint'), BUDGET_HINT);
    for (const [cap, note] of cases) {
      await ui.script('set_budget_cap', { ok: cap });
      await ui.page.fill('#budget-cap', cap);
      await ui.click('#save-budget');
      assert.equal(await ui.textContent('#budget-hint'), '저장됨 — 전략에 최대 ' + cap + ' USDT까지만 배정합니다.' + note, cap);
    }
  });
  // Without a successful query of the holdings the page does not know them and claims nothing.
  await h.withUi(browser, { scripts: { set_budget_cap: [{ ok: '1' }] } }, async (ui) => {
    await ui.goto('ops');
    await ui.page.fill('#budget-cap', '1');
    await ui.click('#save-budget');
    assert.equal(await ui.textContent('#budget-hint'), '저장됨 — 전략에 최대 1 USDT까지만 배정합니다.');
  });
});

test('a run refused with 50110: one click from the hint to the address box', async () => {
  const refusals = [
    ['a failed run', { err: '코어 오류: 브로커: 거래소 API 오류 code=50110: Invalid IP 198.51.100.4' }],
    ['an alarm of the answer', { ok: { outcome: 'idle', artifact_hash: null, detail: null, alarm: { kind: 'orders_rejected', message: 'code=50110 IP 불일치' } } }],
    ['the run engine\'s detail', { ok: { outcome: 'broker_unavailable', artifact_hash: null, detail: '브로커: 거래소 API 오류 code=50110: IP — OKX가 이 컴퓨터의 IP를 허용하지 않습니다. 「OKX 계좌 인증」 카드의 공인 IP를 OKX API 키의 IP 화이트리스트에 추가하세요.', alarm: null } }],
  ];
  for (const [name, answer] of refusals) {
    await h.withUi(browser, { base: 'configured', scripts: { trigger_manual_run: [answer] } }, async (ui) => {
      await ui.goto('ops');
      assert.equal(await ui.page.isVisible('#run-ip-jump-button'), false, name + ': no way shown before a refusal');
      await ui.click('#run-now');
      assert.match(await ui.textContent('#run-result'), /50110/, name);
      if (name !== 'the run engine\'s detail') assert.ok((await ui.textContent('#run-result')).endsWith(IP_HINT), name);
      assert.equal(await ui.page.isVisible('#run-ip-jump-button'), true, name);
      await ui.shot('ops-50110-980', false);
      await ui.click('#run-ip-jump-button');
      await ui.tick(20);
      assert.equal(await ui.page.$eval('.page.active', (el) => el.id), 'page-connections', name);
      assert.equal(await ui.page.evaluate(() => document.activeElement.id), 'my-ip', name);
      assert.equal(await ui.page.$eval('#my-ip', (el) => el.value), '203.0.113.7', name);
      const box = await ui.page.$eval('#my-ip', (el) => { const r = el.getBoundingClientRect(); return [r.top, r.bottom]; });
      assert.ok(box[0] >= 0 && box[1] <= 680, name + ': the box is in view ' + box);
      // A later result without the code takes the way away again.
      await ui.script('trigger_manual_run', { ok: { outcome: 'idle', artifact_hash: null, detail: null, alarm: null } });
      await ui.goto('ops');
      await ui.click('#run-now');
      assert.equal(await ui.page.isVisible('#run-ip-jump-button'), false, name);
    });
  }
  // The start guide names the tab that has the address, and leads there in one click.
  await h.withUi(browser, {}, async (ui) => {
    await ui.goto('ops');
    const guide = await ui.textContent('.guide');
    assert.match(guide, /「계좌 연결」 탭에 표시되는 「공인 IP」/);
    assert.match(guide, /「계좌 연결」 탭의 「OKX 계좌 인증」 카드에서 「가이드 열기」/);
    assert.doesNotMatch(guide, /이 화면의 「공인 IP」|아래 「OKX 계좌 인증」/);
    await ui.click('.guide-jump button');
    await ui.tick(20);
    assert.equal(await ui.page.$eval('.page.active', (el) => el.id), 'page-connections');
    assert.equal(await ui.page.evaluate(() => document.activeElement.id), 'my-ip');
  });
});

test('a switch or budget command held for several polls: the poll leaves its box alone', async () => {
  const onState = h.appState({ configured: true, state: 'running', auto_rebalance: true, budget_cap_usdt: '500' });
  const offState = h.appState({ configured: true, state: 'idle', auto_rebalance: false, budget_cap_usdt: '500' });
  await h.withUi(browser, { base: 'configured', scripts: { get_app_state: [{ ok: onState }], set_auto_rebalance: [{ hold: true }] } }, async (ui) => {
    await ui.goto('ops');
    const auto = () => ui.page.evaluate(() => [document.getElementById('auto-rebalance').checked, document.getElementById('auto-hint').textContent]);
    assert.deepEqual(await auto(), [true, AUTO_ON]);
    // Switching off asks nothing; the command waits behind a run while the polls are answered.
    await ui.click('#auto-rebalance');
    assert.deepEqual((await ui.calls('set_auto_rebalance')).map((c) => c.args), [{ enabled: false }]);
    for (let poll = 0; poll < 3; poll++) {
      await ui.tick(3000);
      const [checked, hint] = await auto();
      assert.equal(checked, false, 'poll ' + poll + ': the box keeps the user\'s choice');
      assert.doesNotMatch(hint, /^켜져 있습니다/, 'poll ' + poll + ': the hint does not say it is on');
    }
    assert.equal(await ui.count('get_app_state') >= 4, true);
    assert.equal(await ui.count('set_auto_rebalance'), 1, 'no second command');
    // A poll asked before the command answers, and answered after it, is as old as the others.
    await ui.script('get_app_state', { hold: true });
    await ui.tick(3000);
    await ui.release('set_auto_rebalance', { ok: false });
    assert.deepEqual(await auto(), [false, AUTO_OFF]);
    await ui.release('get_app_state', { ok: onState }, 0);
    assert.deepEqual(await auto(), [false, AUTO_OFF], 'a poll from before the answer');
    await ui.release('get_app_state', { ok: offState }, 0);
    assert.deepEqual(await auto(), [false, AUTO_OFF]);
    // Afterwards the poll writes the box again.
    await ui.script('get_app_state', { ok: onState });
    await ui.tick(3000);
    assert.deepEqual(await auto(), [true, AUTO_ON]);
  });
  await h.withUi(browser, { base: 'configured', scripts: { get_app_state: [{ ok: onState }], set_budget_cap: [{ hold: true }] } }, async (ui) => {
    await ui.goto('ops');
    const box = () => ui.page.$eval('#budget-cap', (el) => el.value);
    await ui.page.fill('#budget-cap', '100');
    await ui.click('#save-budget');
    for (let poll = 0; poll < 3; poll++) {
      await ui.tick(3000);
      assert.equal(await box(), '100', 'poll ' + poll);
    }
    // The user types a new value while the save waits; its answer does not hand the box back.
    await ui.page.fill('#budget-cap', '250');
    await ui.release('set_budget_cap', { ok: '100' });
    assert.equal(await ui.textContent('#budget-hint'), '저장됨 — 전략에 최대 100 USDT까지만 배정합니다.' + capSells('USD 5,915.45'));
    for (let poll = 0; poll < 3; poll++) {
      await ui.tick(3000);
      assert.equal(await box(), '250', 'after the answer, poll ' + poll);
    }
    // Saving that value, with nothing typed meanwhile, gives the box back to the poll.
    await ui.script('set_budget_cap', { ok: '250' });
    await ui.click('#save-budget');
    await ui.script('get_app_state', { ok: h.appState({ configured: true, state: 'idle', budget_cap_usdt: '250.5' }) });
    await ui.tick(3000);
    assert.equal(await box(), '250.5');
  });
});
