'use strict';
// The home page: the onboarding cases and the dashboard drawn from the shared home state, the
// flows that move between them, and where the actions lead.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launch(); });
after(async () => { await browser.close(); });

// The exchange refusing the key itself: the one failure of the holdings query that needs the user.
const KEY_REFUSED = '코어 오류: 브로커 HTTP 오류 401: {"msg":"Invalid OK-ACCESS-KEY","code":"50111"}';
const STEP3 = (label) => '현재 운용: ' + label + ' · 전략 탐색에서 성과와 구성을 확인할 수 있습니다.';

function snapshot(ui) {
  return ui.page.evaluate(() => {
    const t = (id) => document.getElementById(id).textContent;
    const step = (row, copy, badge) => [document.getElementById(row).className, t(copy), document.getElementById(badge).className, t(badge)];
    const primary = document.getElementById('home-primary-action');
    const secondary = document.getElementById('home-secondary-action');
    return {
      ready: document.getElementById('home-onboarding').hidden && !document.getElementById('home-dashboard').hidden,
      heading: t('home-heading'),
      badge: [document.getElementById('home-state-badge').className, t('home-state-badge')],
      kicker: t('home-focus-kicker'),
      title: t('home-focus-title'),
      primary: [primary.textContent, primary.disabled],
      secondary: secondary.hidden ? null : secondary.textContent,
      step1: step('home-step-subscription', 'home-step-subscription-status', 'home-step-subscription-badge'),
      step2: step('home-step-account', 'home-step-account-status', 'home-step-account-badge'),
      step3: step('home-step-strategy', 'home-step-strategy-status', 'home-step-strategy-badge'),
      next: [window.morvikHomeState.nextPage, window.morvikHomeState.nextFocus, window.morvikHomeState.secondaryMode],
      dashboard: [t('home-dashboard-subscription'), t('home-dashboard-account'), t('home-dashboard-account-detail'), t('home-dashboard-strategy')],
    };
  });
}

const setHome = (ui, state) => ui.page.evaluate((s) => {
  Object.assign(window.morvikHomeState, s);
  window.morvikRenderHome();
}, state);

test('before any reply: the checking case', async () => {
  await h.withUi(browser, {
    scripts: { get_app_state: [{ hold: true }], get_portfolio: [{ hold: true }], get_strategies: [{ hold: true }] },
  }, async (ui) => {
    const s = await snapshot(ui);
    assert.equal(s.ready, false);
    assert.equal(s.heading, '시작하려면 세 단계면 돼요.');
    assert.deepEqual(s.badge, ['badge idle', '계좌 연결 필요']);
    assert.equal(s.kicker, 'CHECKING · 02 / 03');
    assert.equal(s.title, '계좌 연결 상태를 확인하고 있어요.');
    assert.deepEqual(s.primary, ['상태 확인 중…', true]);
    assert.equal(s.secondary, null);
    assert.deepEqual(s.step1, ['home-step is-current', '브라우저에서 인증합니다.', 'badge warn', '확인 중'], 'nothing known of the subscription yet');
    assert.deepEqual(s.step2, ['home-step is-current', '계좌 연결 상태를 확인하고 있습니다.', 'badge warn', '확인 중']);
    assert.deepEqual(s.step3, ['home-step is-upcoming', STEP3('전략 목록을 불러오는 중…'), 'badge idle', '둘러보기']);
    assert.deepEqual(s.next, ['ops', 'begin-oauth', undefined]);
  });
});

test('every onboarding case and the dashboard, from the state flags', async () => {
  const cases = [
    ['no subscription shown → sign in', { subscribed: false, subscriptionChecked: true, configured: false, accountConnected: false, accountQueryFailed: true, accountLoading: false, positionsCount: 0 },
      { kicker: 'NEXT STEP · 01 / 03', title: '먼저 구독을 인증하세요.', primary: ['구독 인증하러 가기', false], secondary: '전략 먼저 둘러보기', next: ['ops', 'begin-oauth', 'strategy'],
        step1: ['home-step is-current', '브라우저에서 인증합니다.', 'badge warn', '현재 단계'],
        step2: ['home-step is-upcoming', '현재 OKX 1계좌 연결을 지원합니다.', 'badge idle', '다음 단계'] }],
    ['subscribed, unconfigured, query failed → connect', { subscribed: true, configured: false, accountConnected: false, accountQueryFailed: true, accountLoading: false, positionsCount: 0 },
      { kicker: 'NEXT STEP · 02 / 03', primary: ['OKX 계좌 연결하기', false], secondary: '전략 먼저 둘러보기', next: ['connections', 'connection-title', 'strategy'],
        step1: ['home-step is-done', '브라우저에서 인증합니다.', 'badge ok', '완료'],
        step2: ['home-step is-current', '현재 OKX 1계좌 연결을 지원합니다.', 'badge warn', '현재 단계'] }],
    ['configured, query failed', { configured: true, accountConnected: false, accountQueryFailed: true, accountLoading: false },
      { kicker: 'ACCOUNT · CHECK REQUIRED', title: 'OKX 계좌 조회를 확인하세요.', primary: ['보유내역 다시 조회', false], secondary: '계좌 연결 확인', next: ['assets', 'refresh-positions', 'connections'],
        step2: ['home-step is-current', '보유내역 조회에 실패했습니다. 다시 확인하세요.', 'badge warn', '확인 필요'] }],
    ['connected before the first poll → explore', { configured: false, accountConnected: true, accountQueryFailed: false, positionsCount: 3 },
      { kicker: 'NEXT STEP · 03 / 03', title: '운용 전략을 확인하세요.', primary: ['전략 살펴보기', false], secondary: '실행 설정 확인', next: ['strategy', 'strategy-comparison-title', 'ops'],
        step2: ['home-step is-done', '보유내역 3개를 조회했습니다.', 'badge ok', '완료'], step3cls: 'home-step is-current' }],
    ['a second query while connected is not the checking case', { configured: false, accountConnected: true, accountLoading: true, positionsCount: 0 },
      { kicker: 'NEXT STEP · 03 / 03', step2: ['home-step is-done', '연결 확인 · 보유 자산이 없습니다.', 'badge ok', '완료'] }],
    ['checking keeps the previous targets', { configured: true, accountConnected: false, accountQueryFailed: false, accountLoading: true },
      { kicker: 'CHECKING · 02 / 03', primary: ['상태 확인 중…', true], secondary: null, next: ['strategy', 'strategy-comparison-title', 'ops'] }],
  ];
  await h.withUi(browser, {}, async (ui) => {
    for (const [name, state, want] of cases) {
      await setHome(ui, state);
      const s = await snapshot(ui);
      assert.equal(s.ready, false, name);
      for (const key of ['kicker', 'title', 'primary', 'secondary', 'next', 'step1', 'step2']) {
        if (key in want) assert.deepEqual(s[key], want[key], name + ': ' + key);
      }
      if (want.step3cls) assert.equal(s.step3[0], want.step3cls, name);
    }
    // Ready: the dashboard replaces the onboarding; the count includes a lone cash row.
    for (const [count, detail, step2] of [[1, '보유내역 1개 조회 완료', '보유내역 1개를 조회했습니다.'], [0, '조회 성공 · 보유 자산 없음', '연결 확인 · 보유 자산이 없습니다.']]) {
      await setHome(ui, { configured: true, accountConnected: true, accountLoading: false, positionsCount: count, strategyLabel: '모멘텀' });
      const s = await snapshot(ui);
      assert.equal(s.ready, true);
      assert.equal(s.heading, '설정이 준비됐어요.');
      assert.deepEqual(s.badge, ['badge ok', '설정 완료']);
      assert.deepEqual(s.dashboard, ['인증 완료', 'OKX 연결됨', detail, '모멘텀']);
      assert.equal(s.step2[1], step2);
      assert.deepEqual(s.step3, ['home-step is-current', STEP3('모멘텀'), 'badge warn', '둘러보기']);
    }
  });
});

test('fresh installation: the sign-in case, and where its two actions lead', async () => {
  await h.withUi(browser, {}, async (ui) => {
    let s = await snapshot(ui);
    assert.equal(s.kicker, 'NEXT STEP · 01 / 03');
    assert.deepEqual(s.step1, ['home-step is-current', '브라우저에서 인증합니다.', 'badge warn', '현재 단계']);
    assert.deepEqual(s.step3, ['home-step is-upcoming', STEP3('밸런스드'), 'badge idle', '둘러보기']);
    await ui.click('#home-primary-action');
    await ui.tick(20);
    assert.equal(await ui.page.$eval('.page.active', (el) => el.id), 'page-ops');
    assert.equal(await ui.page.evaluate(() => document.activeElement.id), 'begin-oauth', 'the sign-in button');
    await ui.goto('home');
    await ui.click('#home-secondary-action');
    await ui.tick(20);
    assert.equal(await ui.page.$eval('.page.active', (el) => el.id), 'page-strategy');
    assert.equal(await ui.page.evaluate(() => document.activeElement.id), 'strategy-comparison-title');
    s = await snapshot(ui);
    assert.equal(s.ready, false);
  });
});

test('a key registered without signing in leaves step 01 open; signing in here completes it', async () => {
  await h.withUi(browser, {}, async (ui) => {
    // The key is taken, but without a subscription the shell stays unconfigured.
    await ui.goto('connections');
    await ui.page.fill('#okx-key', 'k');
    await ui.page.fill('#okx-secret', 's');
    await ui.page.fill('#okx-pass', 'p');
    await ui.click('#register-key');
    for (let poll = 0; poll < 3; poll++) {
      await ui.tick(3000);
      const s = await snapshot(ui);
      assert.equal(s.kicker, 'NEXT STEP · 01 / 03', 'poll ' + poll);
      assert.equal(s.title, '먼저 구독을 인증하세요.');
      assert.deepEqual(s.step1.slice(2), ['badge warn', '현재 단계']);
      assert.notEqual(s.title, '이제 OKX 계좌를 연결하세요.');
    }
    // The sign-in succeeds on this page; the shell is then configured and reads the holdings.
    await ui.script('get_app_state', { ok: h.appState({ configured: true, state: 'idle' }) });
    await ui.script('get_portfolio', { ok: h.PORTFOLIO });
    await ui.script('begin_oauth', { hold: true });
    await ui.goto('home');
    await ui.click('#home-primary-action');
    await ui.tick(20);
    await ui.click('#begin-oauth');
    assert.deepEqual((await snapshot(ui)).step1.slice(2), ['badge warn', '현재 단계'], 'not before the sign-in answers');
    await ui.release('begin_oauth', { ok: { server_url: 'https://signal.morvik.app', token_storage: 'keyring' } });
    const s = await snapshot(ui);
    assert.deepEqual(s.step1, ['home-step is-done', '브라우저에서 인증합니다.', 'badge ok', '완료']);
    assert.equal(s.ready, true);
  });
});

test('each answer that shows a subscription completes step 01 on its own', async () => {
  const worlds = [
    ['a curve answered (token, no key)', { get_backtest_curve: [{ ok: h.CURVE }] }, 'NEXT STEP · 02 / 03'],
    ['a null curve answered', { get_backtest_curve: [{ ok: null }] }, 'NEXT STEP · 02 / 03'],
    ['configured, the key refused', { get_app_state: [{ ok: h.appState({ configured: true, state: 'idle' }) }], get_portfolio: [{ err: KEY_REFUSED }] }, 'ACCOUNT · CHECK REQUIRED'],
    ['a curve failing for another reason shows nothing', { get_backtest_curve: [{ err: 'signal: HTTP 503' }] }, 'NEXT STEP · 01 / 03'],
  ];
  for (const [name, scripts, kicker] of worlds) {
    await h.withUi(browser, { scripts }, async (ui) => {
      const s = await snapshot(ui);
      assert.equal(s.kicker, kicker, name);
      assert.equal(s.step1[0], kicker === 'NEXT STEP · 01 / 03' ? 'home-step is-current' : 'home-step is-done', name);
      if (kicker === 'NEXT STEP · 02 / 03') {
        await ui.click('#home-primary-action');
        await ui.tick(20);
        assert.equal(await ui.page.$eval('.page.active', (el) => el.id), 'page-connections', name);
        assert.equal(await ui.page.evaluate(() => document.activeElement.id), 'connection-title', name);
      }
    });
  }
});

test('configured with the key refused: the primary action opens the refresh button without querying', async () => {
  await h.withUi(browser, {
    scripts: {
      get_app_state: [{ ok: h.appState({ configured: true, state: 'idle' }) }],
      get_portfolio: [{ err: KEY_REFUSED }],
    },
  }, async (ui) => {
    assert.equal((await snapshot(ui)).kicker, 'ACCOUNT · CHECK REQUIRED');
    await ui.clearCalls();
    await ui.click('#home-primary-action');
    await ui.tick(20);
    assert.equal(await ui.page.$eval('.page.active', (el) => el.id), 'page-assets');
    assert.equal(await ui.page.evaluate(() => document.activeElement.id), 'refresh-positions');
    assert.equal(await ui.count('get_portfolio'), 0);
  });
});

test('from the first answers to the dashboard, and back to connect after the key is discarded', async () => {
  await h.withUi(browser, {
    base: 'configured',
    scripts: { get_app_state: [{ hold: true }] },
  }, async (ui) => {
    assert.equal((await snapshot(ui)).kicker, 'NEXT STEP · 03 / 03', 'portfolio first: the explore case');
    await ui.release('get_app_state', { ok: h.appState({ configured: true, state: 'idle' }) });
    const s = await snapshot(ui);
    assert.equal(s.ready, true);
    assert.deepEqual(s.dashboard, ['인증 완료', 'OKX 연결됨', '보유내역 5개 조회 완료', '밸런스드']);
    // The dashboard's buttons.
    for (const [label, pageId, focus] of [['통합 자산 보기', 'page-assets', null], ['전략 탐색', 'page-strategy', 'strategy-comparison-title'], ['실행 및 설정 확인', 'page-ops', 'run-now']]) {
      await ui.goto('home');
      await ui.page.locator('#home-dashboard').getByRole('button', { name: label, exact: true }).click();
      await ui.tick(20);
      assert.equal(await ui.page.$eval('.page.active', (el) => el.id), pageId);
      if (focus) assert.equal(await ui.page.evaluate(() => document.activeElement.id), focus);
      else assert.equal(await ui.page.evaluate(() => window.scrollY), 0);
    }
    // Discarding the key: the next answers say unconfigured and the query fails.
    await ui.script('get_portfolio', { err: h.UNCONFIGURED });
    await ui.script('get_app_state', { ok: h.appState() });
    await ui.goto('connections');
    await ui.click('#discard-key');
    const after = await snapshot(ui);
    assert.equal(after.ready, false);
    assert.equal(after.kicker, 'NEXT STEP · 02 / 03');
  });
});

test('the strategy label follows the catalog: the active one, none active, not loaded', async () => {
  const none = h.CATALOG.map((s) => Object.assign({}, s, { active: false }));
  const second = h.CATALOG.map((s, i) => Object.assign({}, s, { active: i === 1 }));
  for (const [steps, label] of [[[{ ok: second }], '밸류 중심'], [[{ ok: none }], '전략을 선택하지 않았습니다'],
    [[{ ok: [] }], '전략을 불러오지 못했습니다'], [[{ err: '셸 초기화 실패: no dir' }], '전략을 불러오지 못했습니다']]) {
    await h.withUi(browser, { scripts: { get_strategies: steps } }, async (ui) => {
      const s = await snapshot(ui);
      assert.equal(s.step3[1], STEP3(label));
      assert.equal(await ui.page.evaluate(() => window.morvikHomeState.strategyLabel), label);
    });
  }
});

test('an unconfirmed run left by a restart: home names the stopped orders and leads to the reset', async () => {
  const pending = h.appState({ configured: true, state: 'idle', recovery_pending: 1 });
  await h.withUi(browser, { base: 'configured', scripts: { get_app_state: [{ ok: pending }] } }, async (ui) => {
    const notice = () => ui.page.evaluate(() => {
      const box = document.getElementById('home-recovery');
      return box && !box.hidden && box.getBoundingClientRect().height > 0 ? box.innerText : null;
    });
    let s = await snapshot(ui);
    assert.equal(s.ready, true, 'the set-up itself is complete');
    assert.notEqual(s.heading, '설정이 준비됐어요.');
    assert.deepEqual(s.badge, ['badge warn', '주문 멈춤']);
    const text = await notice();
    assert.ok(text, 'the stopped orders are named on home');
    assert.match(text, /새 주문이 모두 멈춰 있습니다/);
    assert.match(text, /「구독 및 실행」/);
    assert.equal((text.match(/멈춰/g) || []).length, 1, 'one sentence: ' + text);
    await ui.click('#home-recovery-action');
    await ui.tick(20);
    assert.equal(await ui.page.$eval('.page.active', (el) => el.id), 'page-ops');
    assert.equal(await ui.page.evaluate(() => document.activeElement.id), 'retry-pending', 'the reset button');
    assert.equal(await ui.page.$eval('#pending-box', (el) => el.hidden), false);
    // While a run holds the engine the count reads 0: what home said stays until a poll can count.
    await ui.script('get_app_state', { ok: h.appState({ configured: true, state: 'running' }) });
    await ui.tick(3000);
    await ui.goto('home');
    assert.ok(await notice(), 'a run under way is no reset');
    // Reset done: the notice goes and home is ready again.
    await ui.script('get_app_state', { ok: h.appState({ configured: true, state: 'idle' }) });
    await ui.tick(3000);
    assert.equal(await notice(), null);
    s = await snapshot(ui);
    assert.equal(s.heading, '설정이 준비됐어요.');
    assert.deepEqual(s.badge, ['badge ok', '설정 완료']);
  });
});

test('a run waiting for its own sale to fill: home names the sale and the buys and leads to no reset', async () => {
  const waiting = h.appState({ configured: true, state: 'idle', recovery_pending: 1, awaiting_sale: h.AWAITING });
  await h.withUi(browser, { base: 'configured', scripts: { get_app_state: [{ ok: waiting }] } }, async (ui) => {
    const shownBox = (id) => ui.page.evaluate((i) => {
      const box = document.getElementById(i);
      return box && !box.hidden && box.getBoundingClientRect().height > 0 ? box.innerText : null;
    }, id);
    let s = await snapshot(ui);
    assert.equal(s.ready, true);
    assert.equal(s.heading, '매도 체결을 기다리고 있어요.');
    assert.deepEqual(s.badge, ['badge warn', '체결 대기']);
    assert.equal(await shownBox('home-awaiting'), h.AWAITING_OFF);
    assert.equal(await shownBox('home-recovery'), null, 'no stopped orders, no way to the reset');
    assert.equal(await ui.page.locator('#page-home button:visible', { hasText: '미확인' }).count(), 0);
    // With automatic rebalancing on, the passes go on by themselves.
    await ui.script('get_app_state', { ok: Object.assign({}, waiting, { auto_rebalance: true }) });
    await ui.tick(3000);
    assert.equal(await shownBox('home-awaiting'), h.AWAITING_ON);
    // A run under way cannot tell: home keeps what it knew.
    await ui.script('get_app_state', { ok: h.appState({ configured: true, state: 'running', auto_rebalance: true }) });
    await ui.tick(3000);
    assert.equal(await shownBox('home-awaiting'), h.AWAITING_ON);
    // The program can no longer go on by itself (the sale cancelled, a restart): now home leads to
    // the reset.
    await ui.script('get_app_state', { ok: h.appState({ configured: true, state: 'idle', recovery_pending: 1 }) });
    await ui.tick(3000);
    assert.equal(await shownBox('home-awaiting'), null);
    assert.match(await shownBox('home-recovery'), /초기화해야 다시 주문합니다/);
    s = await snapshot(ui);
    assert.deepEqual(s.badge, ['badge warn', '주문 멈춤']);
    assert.deepEqual(await ui.reports(), [], 'nothing reported');
  });
});

test('a passing exchange failure keeps the account: home shows the outage where it shows the account', async () => {
  const OUTAGE = '보유내역 조회 실패 — 거래소 오류로 받지 못했습니다. 키는 그대로 두고 잠시 후 다시 조회하세요.';
  const IP = '보유내역 조회 실패 — OKX가 이 컴퓨터의 IP를 허용하지 않았습니다. 「계좌 연결」의 공인 IP를 키의 IP 화이트리스트에 추가하세요.';
  const cases = [
    // The page shows the shell's text in words: no colon left dangling, no JSON record.
    ['HTTP 503 without a body', '코어 오류: 브로커 HTTP 오류 503: ', OUTAGE, '코어 오류: 브로커 HTTP 오류 503'],
    ['the exchange busy', '코어 오류: 브로커 API 오류 code=50001: Service temporarily unavailable', OUTAGE],
    ['the connection reset', '코어 오류: 브로커 전송 오류: HTTP 전송 실패: Connection reset by peer', OUTAGE],
    ['an address off the allow-list', '코어 오류: 브로커 HTTP 오류 401: {"msg":"Your IP 203.0.113.9 is not included in your API key\'s IP whitelist.","code":"50110"}', IP,
      '코어 오류: 브로커 HTTP 오류 401: Your IP 203.0.113.9 is not included in your API key\'s IP whitelist. (code=50110)'],
    ['the key refused', '코어 오류: 브로커 HTTP 오류 401: {"msg":"Invalid OK-ACCESS-KEY","code":"50111"}', null],
    ['the secret refused', '코어 오류: 브로커 API 오류 code=50113: Invalid Sign', null],
    ['the passphrase refused', '코어 오류: 브로커 HTTP 오류 401: {"code":"50105","msg":"Your OK-ACCESS-PASSPHRASE is incorrect."}', null],
  ];
  for (const [name, err, shown, words] of cases) {
    await h.withUi(browser, { base: 'configured', scripts: { get_portfolio: [{ ok: h.PORTFOLIO }, { err }] } }, async (ui) => {
      assert.equal((await snapshot(ui)).ready, true, name + ': first query');
      await ui.goto('assets');
      await ui.click('#refresh-positions');
      await ui.goto('home');
      const s = await snapshot(ui);
      if (shown === null) {
        // The exchange refused the key itself: the set-up needs the user.
        assert.equal(s.ready, false, name);
        assert.equal(s.kicker, 'ACCOUNT · CHECK REQUIRED', name);
        assert.deepEqual(s.step2.slice(2), ['badge warn', '확인 필요'], name);
        return;
      }
      assert.equal(s.ready, true, name + ': not sent back to the set-up');
      assert.equal(s.heading, '설정이 준비됐어요.', name);
      assert.deepEqual(s.dashboard.slice(0, 3), ['인증 완료', 'OKX 연결됨', shown], name);
      assert.notEqual(s.step2[3], '확인 필요', name);
      assert.equal(await ui.textContent('#total-delta'), shown + ' ' + (words || err) + ' (오류 ID ' + h.TRACE_ID + ')', name + ': the assets page says the same');
      // The next query that succeeds clears it.
      await ui.script('get_portfolio', { ok: h.PORTFOLIO });
      await ui.goto('assets');
      await ui.click('#refresh-positions');
      assert.deepEqual((await snapshot(ui)).dashboard.slice(1, 3), ['OKX 연결됨', '보유내역 5개 조회 완료'], name);
    });
  }
  // Before the first poll and with the first query failing this way, step 02 says what is true.
  await h.withUi(browser, { base: 'configured', scripts: { get_app_state: [{ hold: true }], get_portfolio: [{ err: '코어 오류: 브로커 HTTP 오류 503: ' }] } }, async (ui) => {
    const s = await snapshot(ui);
    assert.equal(s.kicker, 'NEXT STEP · 03 / 03');
    assert.deepEqual(s.step2, ['home-step is-done', '연결됨 · 이번 보유내역 조회는 실패했습니다.', 'badge ok', '완료']);
  });
});
