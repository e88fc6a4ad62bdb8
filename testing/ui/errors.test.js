'use strict';
// Failures as a user reads them: no markup and no JSON record on the page, and for the kinds a new
// user meets first (a key the exchange does not know or whose passphrase is wrong, a key with the
// wrong permissions, an exchange or signal-server outage) one sentence saying what it means and
// what to do, with the system's text after it. A key refused for what it is is no error report.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launch(); });
after(async () => { await browser.close(); });

const EXCHANGE_DOWN = 'OKX 거래소 쪽 점검 또는 일시 장애로 요청이 처리되지 않았습니다 — 키와 설정은 그대로 두고 잠시 후 다시 시도하세요.';
const SIGNAL_DOWN = '시그널 서버 쪽 점검 또는 일시 장애로 요청이 처리되지 않았습니다 — 구독과 설정은 그대로 두고 잠시 후 다시 시도하세요.';
const KEY_UNKNOWN = 'OKX가 이 API 키를 알지 못합니다 — 키를 잘못 붙여넣었거나 OKX에서 지운 키입니다. OKX에서 키를 확인해 API Key·Secret·Passphrase를 다시 입력하세요.';
const WRONG_PASSPHRASE = 'Passphrase가 이 키와 맞지 않습니다 — 키를 만들 때 정한 Passphrase를 다시 입력하세요.';
const WITHDRAW_KEY = '이 키는 출금 권한이 켜져 있어 등록하지 않았습니다 — OKX에서 출금 권한은 끄고 「거래」 권한을 켠 키를 새로 발급해 입력하세요.';
const NO_TRADE_KEY = '이 키에는 거래 권한이 없어 등록하지 않았습니다 — OKX에서 「거래」 권한을 켜고 출금 권한은 끈 키를 새로 발급해 입력하세요.';
const NO_CONNECTION = 'Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn\'t connect to server';
const EXCHANGE_UNREACHABLE = 'OKX 거래소에 연결하지 못했습니다 — 이 컴퓨터의 인터넷 연결을 확인한 뒤 다시 시도하세요.';
const HTML_503 = '<html>503 Service Unavailable</html>';
const ID = ' (오류 ID ' + h.TRACE_ID + ')';
const NO_MARKUP = /[<>{}]|"code"|"msg"/;

async function registerKey(ui) {
  await ui.goto('connections');
  await ui.page.fill('#okx-key', 'k');
  await ui.page.fill('#okx-secret', 's');
  await ui.page.fill('#okx-pass', 'p');
  await ui.click('#register-key');
  return ui.textContent('#key-hint');
}

async function runOnce(ui) {
  await ui.goto('ops');
  await ui.click('#run-now');
  return ui.page.$eval('#run-result', (el) => el.textContent);
}

async function sendFeedback(ui) {
  await ui.goto('ops');
  await ui.page.fill('#feedback-message', '주문이 안 나가요');
  await ui.click('#submit-feedback');
  return ui.textContent('#feedback-status');
}

async function reload(ui) {
  await ui.goto('assets');
  await ui.click('#refresh-positions');
  return ui.textContent('#total-delta');
}

// Each row: what fails, the shell's text, where the page shows it, what it must show there, and
// whether the failure is reported to the maker.
const rows = [
  ['an exchange 503 on a run', { trigger_manual_run: [{ err: '코어 오류: 브로커 HTTP 오류 503: ' + HTML_503 }] }, runOnce,
    EXCHANGE_DOWN + '\n오류: 코어 오류: 브로커 HTTP 오류 503: Service Unavailable' + ID, true],
  ['an exchange 503 on the holdings', { get_portfolio: [{ ok: h.PORTFOLIO }, { err: '코어 오류: 브로커 HTTP 오류 503: ' + HTML_503 }] }, reload,
    '보유내역 조회 실패 — 거래소 오류로 받지 못했습니다. 키는 그대로 두고 잠시 후 다시 조회하세요. 코어 오류: 브로커 HTTP 오류 503: Service Unavailable' + ID, true],
  ['an exchange page with a title, cut short', { trigger_manual_run: [{ err: '코어 오류: 브로커 HTTP 오류 502: <html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body><center><h1>502 Bad Gateway</h1></center><hr><cen' }] }, runOnce,
    EXCHANGE_DOWN + '\n오류: 코어 오류: 브로커 HTTP 오류 502: Bad Gateway' + ID, true],
  ['a mistyped key', { register_api_key: [{ err: '키 등록/폐기 오류: 거래소 응답 HTTP 401: {"code":"50111","data":[],"msg":"Invalid OK-ACCESS-KEY"}' }] }, registerKey,
    KEY_UNKNOWN + ' 오류 내용: 키 등록/폐기 오류: 거래소 응답 HTTP 401: Invalid OK-ACCESS-KEY (code=50111)', false],
  ['a mistyped key as the shell now words it', { register_api_key: [{ err: '키 등록/폐기 오류: 거래소 응답 HTTP 401: Invalid OK-ACCESS-KEY (code=50111)' }] }, registerKey,
    KEY_UNKNOWN + ' 오류 내용: 키 등록/폐기 오류: 거래소 응답 HTTP 401: Invalid OK-ACCESS-KEY (code=50111)', false],
  ['a wrong passphrase', { register_api_key: [{ err: '키 등록/폐기 오류: 거래소 응답 HTTP 401: {"code":"50105","data":[],"msg":"Invalid OK-ACCESS-PASSPHRASE"}' }] }, registerKey,
    WRONG_PASSPHRASE + ' 오류 내용: 키 등록/폐기 오류: 거래소 응답 HTTP 401: Invalid OK-ACCESS-PASSPHRASE (code=50105)', false],
  ['a key with the withdrawal permission', { register_api_key: [{ err: '키 등록/폐기 오류: 출금(withdrawal) 권한이 있는 키는 등록 불가 — 거부 (perm=read_only,withdraw,trade)' }] }, registerKey,
    WITHDRAW_KEY + ' 오류 내용: 키 등록/폐기 오류: 출금(withdrawal) 권한이 있는 키는 등록 불가 — 거부 (perm=read_only,withdraw,trade)', false],
  ['a read-only key', { register_api_key: [{ err: '키 등록/폐기 오류: trade 권한이 없는 읽기 전용 키는 등록 불가 — 거부 (perm=read_only)' }] }, registerKey,
    NO_TRADE_KEY + ' 오류 내용: 키 등록/폐기 오류: trade 권한이 없는 읽기 전용 키는 등록 불가 — 거부 (perm=read_only)', false],
  ['an exchange outage while registering', { register_api_key: [{ err: '키 등록/폐기 오류: 거래소 응답 HTTP 503: ' + HTML_503 }] }, registerKey,
    EXCHANGE_DOWN + ' 오류 내용: 키 등록/폐기 오류: 거래소 응답 HTTP 503: Service Unavailable' + ID, true],
  ['a signal-server 503 on a run', { trigger_manual_run: [{ ok: { outcome: 'source_unavailable', artifact_hash: null, detail: 'HTTP 503', alarm: null } }] }, runOnce,
    '시그널 서버에서 시그널을 받지 못했습니다 — 자동 리밸런싱이 꺼져 있어 앱이 다시 시도하지 않습니다. 잠시 후 다시 실행해 보세요.\n시그널 서버 쪽 점검 또는 일시 장애로 요청이 처리되지 않았습니다. 오류 내용: HTTP 503', false],
  // A server that could not be reached at all is a kind of its own, said before the system's text.
  ['feedback while the signal server cannot be reached', { submit_feedback: [{ err: '문의/버그 신고 전송 실패: 전송 실패: ' + NO_CONNECTION }] }, sendFeedback,
    '시그널 서버에 연결하지 못해 보내지 못했습니다 — 이 컴퓨터의 인터넷 연결을 확인한 뒤 다시 보내거나 support@morvik.app으로 문의해 주세요. 오류 내용: ' + NO_CONNECTION + ID, true],
  ['feedback refused by the signal server', { submit_feedback: [{ err: '문의/버그 신고 전송 실패: 서버 응답 HTTP 500' }] }, sendFeedback,
    '보내지 못했습니다 — 잠시 후 다시 보내거나 support@morvik.app으로 문의해 주세요. 오류 내용: 서버 응답 HTTP 500' + ID, true],
  ['a run while the exchange cannot be reached', { trigger_manual_run: [{ err: '코어 오류: 브로커 전송 오류: HTTP 전송 실패: ' + NO_CONNECTION }] }, runOnce,
    EXCHANGE_UNREACHABLE + '\n오류: 코어 오류: 브로커 전송 오류: HTTP 전송 실패: ' + NO_CONNECTION + ID, true],
  ['the holdings while the exchange cannot be reached', { get_portfolio: [{ ok: h.PORTFOLIO }, { err: '코어 오류: 브로커 전송 오류: HTTP 전송 실패: ' + NO_CONNECTION }] }, reload,
    '보유내역 조회 실패 — OKX 거래소에 연결하지 못했습니다. 이 컴퓨터의 인터넷 연결을 확인한 뒤 다시 조회하세요(키는 그대로 둡니다). 코어 오류: 브로커 전송 오류: HTTP 전송 실패: ' + NO_CONNECTION + ID, true],
  ['a key check while the exchange cannot be reached', { register_api_key: [{ err: '키 등록/폐기 오류: 거래소 요청 실패: Could not resolve host: www.okx.com' }] }, registerKey,
    EXCHANGE_UNREACHABLE + ' 오류 내용: 키 등록/폐기 오류: 거래소 요청 실패: Could not resolve host: www.okx.com' + ID, true],
  ['a run while the signal server cannot be reached', { trigger_manual_run: [{ ok: { outcome: 'source_unavailable', artifact_hash: null, detail: '요청 실패: ' + NO_CONNECTION, alarm: null } }] }, runOnce,
    '시그널 서버에서 시그널을 받지 못했습니다 — 자동 리밸런싱이 꺼져 있어 앱이 다시 시도하지 않습니다. 잠시 후 다시 실행해 보세요.\n시그널 서버에 연결하지 못했습니다. 오류 내용: 요청 실패: ' + NO_CONNECTION, false],
  ['a JSON record of the exchange in a run detail', { trigger_manual_run: [{ ok: { outcome: 'broker_unavailable', artifact_hash: null, detail: '브로커 HTTP 오류 500: {"code":"50001","msg":"Service temporarily unavailable"}', alarm: null } }] }, runOnce,
    '주문 전 점검에서 멈췄습니다(주문은 나가지 않았습니다).\n' + EXCHANGE_DOWN + ' 오류 내용: 브로커 HTTP 오류 500: Service temporarily unavailable (code=50001)', false],
  ['a failure of no known kind keeps its own words', { trigger_manual_run: [{ err: '코어 오류: 저장소: disk full' }] }, runOnce,
    '오류: 코어 오류: 저장소: disk full' + ID, true],
];

for (const [name, scripts, act, expected, reported] of rows) {
  test('error text: ' + name, async () => {
    await h.withUi(browser, { base: 'configured', scripts }, async (ui) => {
      const shown = await act(ui);
      assert.equal(shown, expected);
      assert.doesNotMatch(shown, NO_MARKUP);
      const reports = (await ui.reports()).filter((r) => r.source.startsWith('invoke:'));
      assert.equal(reports.length, reported ? 1 : 0, 'reports: ' + JSON.stringify(reports));
    });
  });
}

// The last-cycle line, the home page and the assets page show what the shell said in words too.
test('an HTML body in the last cycle and on the home page is shown in words', async () => {
  const cycle = { at: '2026-07-01T02:55:00Z', trigger: 'auto', outcome: 'broker_unavailable', detail: '브로커 HTTP 오류 503: ' + HTML_503 };
  await h.withUi(browser, {
    base: 'configured',
    scripts: { get_app_state: [{ ok: h.appState({ configured: true, state: 'idle', last_cycle: cycle }) }], get_portfolio: [{ err: '코어 오류: 브로커 HTTP 오류 503: ' + HTML_503 }] },
  }, async (ui) => {
    await ui.goto('ops');
    const line = await ui.textContent('#last-cycle');
    assert.doesNotMatch(line, NO_MARKUP);
    assert.match(line, /브로커 HTTP 오류 503: Service Unavailable$/);
    for (const page of ['home', 'assets', 'ops']) {
      await ui.goto(page);
      assert.doesNotMatch(await ui.page.$eval('.page.active', (el) => el.innerText), NO_MARKUP, page);
    }
  });
});

// Each fact once: a refusal of an earlier cap text goes once a run has answered, and a run that
// left a frozen holding alone says once that its fills were confirmed.
const onceRows = [
  ['an earlier refusal of a cap text goes after a run', async (ui) => {
    await ui.goto('ops');
    await ui.page.fill('#budget-cap', '25,00');
    await ui.script('set_budget_cap', { err: '셸 설정 저장/조회 오류: 운용 한도는 쉼표나 띄어쓰기를 세 자리마다 넣어 입력하세요 — 예: 2,500 또는 1,000,000' });
    await ui.click('#save-budget');
    assert.equal(await ui.page.$eval('#budget-hint', (el) => el.classList.contains('err')), true);
    await ui.script('trigger_manual_run', { ok: { outcome: 'idle', artifact_hash: null, detail: null, alarm: null } });
    await ui.click('#run-now');
    const after = await ui.page.$eval('#budget-hint', (el) => ({ text: el.textContent, err: el.classList.contains('err') }));
    assert.equal(after.err, false, 'still in the error colour after the run: ' + after.text);
    assert.doesNotMatch(after.text, /저장하지 않았습니다/);
  }],
  ['a run that left a frozen holding alone', async (ui) => {
    const detail = '리밸런싱 주문이 체결 확인까지 완료되었습니다. AAPL 2개는 사용자가 직접 낸 미체결 주문에 묶여 있어 팔지 않고 그대로 두었습니다.';
    await ui.script('trigger_manual_run', { ok: { outcome: 'executed', artifact_hash: 'sha256:' + 'ab'.repeat(32), detail, alarm: null } });
    await ui.script('get_app_state', { ok: h.appState({ configured: true, state: 'idle', last_cycle: { at: '2026-07-01T03:00:00Z', trigger: 'manual', outcome: 'executed', detail } }) });
    await ui.goto('ops');
    const result = await runOnce(ui);
    await ui.tick(3000);
    const card = await ui.page.$eval('.run-card', (el) => el.innerText);
    assert.equal((card.match(/체결까지 확인|체결 확인까지 완료/g) || []).length, 1, card);
    assert.match(result, /AAPL 2개는 사용자가 직접 낸 미체결 주문에 묶여 있어 팔지 않고 그대로 두었습니다\.$/);
    // The automatic run's line alone, without the result beside it, says it once as well.
    await ui.script('get_app_state', { ok: h.appState({ configured: true, state: 'idle', last_cycle: { at: '2026-07-01T03:05:00Z', trigger: 'auto', outcome: 'executed', detail } }) });
    await ui.tick(3000);
    const line = await ui.textContent('#last-cycle');
    assert.equal((line.match(/체결까지 확인|체결 확인까지 완료/g) || []).length, 1, line);
  }],
];

for (const [name, body] of onceRows) {
  test('once: ' + name, async () => {
    await h.withUi(browser, { base: 'configured' }, body);
  });
}

// The sentences where the user meets them, at the window's size and at the narrow one.
for (const [width, height] of [[980, 680], [720, 560]]) {
  test('screenshots of error texts at ' + width + ' x ' + height, async () => {
    await h.withUi(browser, {
      base: 'configured', width, height,
      scripts: {
        trigger_manual_run: [
          { err: '코어 오류: 브로커 HTTP 오류 503: ' + HTML_503 },
          { ok: { outcome: 'source_unavailable', artifact_hash: null, detail: 'HTTP 503', alarm: null } },
          { ok: { outcome: 'executed', artifact_hash: 'sha256:' + 'ab'.repeat(32), alarm: null, detail: '리밸런싱 주문이 체결 확인까지 완료되었습니다. AAPL 2개는 사용자가 직접 낸 미체결 주문에 묶여 있어 팔지 않고 그대로 두었습니다.' } },
        ],
        set_budget_cap: [{ err: '셸 설정 저장/조회 오류: 운용 한도는 쉼표나 띄어쓰기를 세 자리마다 넣어 입력하세요 — 예: 2,500 또는 1,000,000' }],
        register_api_key: [
          { err: '키 등록/폐기 오류: 거래소 응답 HTTP 401: {"code":"50111","data":[],"msg":"Invalid OK-ACCESS-KEY"}' },
          { err: '키 등록/폐기 오류: 출금(withdrawal) 권한이 있는 키는 등록 불가 — 거부 (perm=read_only,withdraw,trade)' },
        ],
        get_portfolio: [{ ok: h.PORTFOLIO }, { err: '코어 오류: 브로커 HTTP 오류 503: ' + HTML_503 }],
      },
    }, async (ui) => {
      const shot = async (name, id) => {
        await ui.noSidewaysOverflow(name + ' ' + width);
        const clipped = await ui.page.$eval('#' + id, (el) => el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1);
        assert.equal(clipped, false, id + ' clipped at ' + width);
        await ui.page.locator('#' + id).evaluate((el) => el.scrollIntoView({ block: 'center' }));
        await ui.page.screenshot({ path: path.join(h.SHOT_DIR, 'errors-' + width + '-' + name + '.png') });
      };
      await runOnce(ui);
      await shot('run-exchange-503', 'run-result');
      await runOnce(ui);
      await shot('run-signal-503', 'run-result');
      await registerKey(ui);
      await shot('key-unknown', 'key-hint');
      await registerKey(ui);
      await shot('key-withdraw', 'key-hint');
      await reload(ui);
      await shot('holdings-503', 'total-delta');
      // A refused cap text, then a run that left a frozen holding alone: after the run the hint
      // no longer shows the refusal, and the result says once that the fills were confirmed.
      await ui.goto('ops');
      await ui.page.fill('#budget-cap', '25,00');
      await ui.click('#save-budget');
      await runOnce(ui);
      await shot('run-frozen-once', 'run-result');
    });
  });
}
