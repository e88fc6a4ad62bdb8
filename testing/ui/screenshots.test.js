'use strict';
// Screenshots of every page at the window's size (980 x 680) and at 720 px wide, full length,
// for a person to look at; saved under build/ui-screenshots. Each shot also checks that nothing
// sticks out sideways at that width.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
before(async () => {
  browser = await h.launch();
  console.log('screenshots: ' + h.SHOT_DIR);
});
after(async () => { await browser.close(); });

const lastCycle = { at: '2026-06-30T10:05:03+00:00', trigger: 'auto', outcome: 'executed', detail: '리밸런싱 주문이 체결 확인까지 완료되었습니다.' };

const worlds = {
  fresh: {},
  configured: {
    base: 'configured',
    scripts: {
      get_app_state: [{ ok: h.appState({ configured: true, state: 'idle', budget_cap_usdt: '500', auto_rebalance: true, last_cycle: lastCycle, recovery_pending: 1 }) }],
    },
  },
  failing: {
    base: 'configured',
    scripts: {
      get_app_state: [{ err: '코어 잠금 실패(상태 경합)' }],
      get_portfolio: [{ err: '코어 오류: 브로커: 거래소 응답 HTTP 503: Service Unavailable' }],
      get_strategies: [{ err: '셸 설정 저장/조회 오류: settings.json 파싱 실패' }],
      get_public_ip: [{ err: '공인 IP 확인 실패: 전송 실패: timeout' }],
    },
  },
};

for (const width of [980, 720]) {
  for (const [worldName, world] of Object.entries(worlds)) {
    test('screenshots ' + worldName + ' at ' + width, async () => {
      await h.withUi(browser, Object.assign({ width, height: 680 }, world), async (ui) => {
        const pages = ['home', 'strategy', 'assets', 'connections', 'ops'];
        for (const id of pages) {
          await ui.goto(id);
          const label = worldName + '-' + width + '-' + id;
          await ui.noSidewaysOverflow(label);
          await ui.shot(label);
        }
        if (worldName === 'configured') {
          await ui.goto('assets');
          await ui.click('#view-seg [data-view="treemap"]');
          await ui.noSidewaysOverflow('treemap ' + width);
          await ui.shot(worldName + '-' + width + '-assets-treemap');
          await ui.goto('strategy');
          await ui.click('#page-strategy details summary');
          await ui.shot(worldName + '-' + width + '-strategy-table');
          // The window's own view of the first screen, not the full length.
          await ui.goto('home');
          await ui.shot(worldName + '-' + width + '-home-window', false);
        }
      });
    });
  }
}

// States that only show after an action or with a particular account: the share the list does
// not cover, a run refused for the address with its way to the address box, a switch change the
// shell has not answered yet, a run that found the signal server down, a cap below the holdings,
// a curve request that failed.
for (const width of [980, 720]) {
  test('screenshots of action states at ' + width, async () => {
    const positions = [
      { symbol: 'AAPL', quantity: '2.000000', value: '400.00', kind: 'stock' },
      { symbol: 'TSLA', quantity: '1.0000', value: null, kind: 'stock' },
      { symbol: '현금(USDT)', quantity: '200.00', value: '200.00', kind: 'cash' },
    ];
    await h.withUi(browser, {
      base: 'configured', width, height: 680,
      scripts: {
        get_portfolio: [{ ok: { positions, total_equity: '1000.00', currency: 'USD' } }],
        trigger_manual_run: [
          { err: '코어 오류: 브로커: 거래소 API 오류 code=50110: Invalid IP 198.51.100.4' },
          { ok: { outcome: 'executed_short', artifact_hash: 'sha256:' + 'ab'.repeat(32), alarm: null,
            detail: '리밸런싱 주문은 체결 확인까지 마쳤지만 목표에 이르지 못한 종목이 있습니다: 현금 부족으로 NVDA 1로트를 매수하지 못함, 현금 부족으로 MSFT 35로트(0.35)를 매수하지 못함' } },
          { ok: { outcome: 'source_unavailable', artifact_hash: null, alarm: null, detail: '신호 소스: 서버 응답 오류: HTTP 503' } },
        ],
        set_auto_rebalance: [{ hold: true }],
        set_budget_cap: [{ ok: '1' }],
        get_backtest_curve: [{ err: '코어 오류: 서버 응답 오류: HTTP 503' }],
      },
    }, async (ui) => {
      await ui.goto('assets');
      await ui.noSidewaysOverflow('rest list ' + width);
      await ui.shot('states-' + width + '-assets-rest');
      await ui.click('#view-seg [data-view="treemap"]');
      await ui.noSidewaysOverflow('rest treemap ' + width);
      await ui.shot('states-' + width + '-assets-rest-treemap');
      await ui.goto('ops');
      await ui.click('#run-now');
      await ui.click('#auto-rebalance');
      await ui.noSidewaysOverflow('ops states ' + width);
      await ui.page.locator('#run-ip-jump').scrollIntoViewIfNeeded();
      await ui.shot('states-' + width + '-ops-run', false);
      await ui.click('#run-ip-jump-button');
      await ui.tick(20);
      await ui.shot('states-' + width + '-connections-ip', false);
      // A run confirmed short of its target: the result names what the cash could not buy.
      await ui.goto('ops');
      await ui.click('#run-now');
      assert.match(await ui.textContent('#run-result'), /현금 부족으로 NVDA 1로트를 매수하지 못함/);
      await ui.noSidewaysOverflow('ops short ' + width);
      await ui.page.locator('#run-result').scrollIntoViewIfNeeded();
      await ui.shot('states-' + width + '-ops-short', false);
      // The signal server down with the switch off (the shell refused the change), and a cap saved
      // below what the account holds in stocks.
      await ui.release('set_auto_rebalance', { ok: false });
      await ui.click('#run-now');
      await ui.script('get_app_state', { ok: h.appState({ configured: true, state: 'idle', budget_cap_usdt: '1' }) });
      await ui.page.fill('#budget-cap', '1');
      await ui.click('#save-budget');
      assert.match(await ui.textContent('#budget-hint'), /다음 리밸런싱은 이 한도로 목표를 계산해 넘는 만큼을 매도할 수 있습니다/);
      await ui.noSidewaysOverflow('ops source down ' + width);
      await ui.page.locator('#budget-cap').scrollIntoViewIfNeeded();
      await ui.shot('states-' + width + '-ops-source-down-cap', false);
      // The curve request answered 503.
      await ui.goto('strategy');
      await ui.noSidewaysOverflow('curve down ' + width);
      await ui.page.locator('#explore-grid').scrollIntoViewIfNeeded();
      await ui.shot('states-' + width + '-strategy-curve-down', false);
    });
  });
}

// A run whose buys wait for its own sale, still filling after the fill wait: home, the run card
// after the automatic pass that placed the sale, and after a manual check while it still fills,
// at the window's size and at 720 px wide.
for (const width of [980, 720]) {
  test('screenshots of a run waiting for its sale at ' + width, async () => {
    const waiting = (cycle) => h.appState({ configured: true, state: 'idle', recovery_pending: 1, awaiting_sale: h.AWAITING,
      auto_rebalance: true, budget_cap_usdt: '500', last_cycle: cycle });
    await h.withUi(browser, {
      base: 'configured', width, height: 680,
      scripts: {
        get_app_state: [{ ok: waiting({ at: '2026-07-01T02:55:00Z', trigger: 'auto', outcome: 'verify_mismatch', detail: h.AWAITING_DETAIL }) }],
        trigger_manual_run: [{ ok: { outcome: 'recovery_required', artifact_hash: null, detail: h.AWAITING_DETAIL, alarm: null, awaiting_sale: h.AWAITING } }],
      },
    }, async (ui) => {
      await ui.noSidewaysOverflow('waiting home ' + width);
      await ui.shot('waiting-' + width + '-home', false);
      await ui.goto('ops');
      await ui.page.locator('#awaiting-box').scrollIntoViewIfNeeded();
      await ui.noSidewaysOverflow('waiting run card ' + width);
      await ui.shot('waiting-' + width + '-ops-auto', false);
      await ui.script('get_app_state', { ok: waiting({ at: '2026-07-01T03:00:01Z', trigger: 'manual', outcome: 'recovery_required', detail: h.AWAITING_DETAIL }) });
      await ui.click('#run-now');
      await ui.page.locator('#run-result').scrollIntoViewIfNeeded();
      await ui.noSidewaysOverflow('waiting manual check ' + width);
      await ui.shot('waiting-' + width + '-ops-check', false);
      assert.deepEqual(await ui.reports(), []);
    });
  });
}

// The states after a fault, at the window's size and at the narrowest one: orders stopped by an
// unconfirmed run (home and the run card), the curve before sign-in and while a run holds it, an
// exchange outage of the holdings query, and the small texts (the save note, the holdings time,
// the empty key boxes, a key refused without a reason).
const RECOVERY_DETAIL = '이전 실행이 끝까지 확인되지 않아 새 주문을 멈춰 두었습니다. OKX에서 체결 내역을 확인한 뒤 「미확인 실행 초기화 후 다시 시도」를 누르세요(이미 산 만큼은 다시 사지 않고 부족분만 삽니다).';
for (const [width, height] of [[980, 680], [720, 560]]) {
  test('screenshots of the states after a fault at ' + width + ' x ' + height, async () => {
    const size = width + 'x' + height;
    const stopped = h.appState({ configured: true, state: 'idle', recovery_pending: 1,
      last_cycle: { at: '2026-07-01T02:55:00Z', trigger: 'auto', outcome: 'recovery_required', detail: RECOVERY_DETAIL } });
    await h.withUi(browser, {
      base: 'configured', width, height,
      scripts: {
        get_app_state: [{ ok: stopped }],
        trigger_manual_run: [{ ok: { outcome: 'recovery_required', artifact_hash: null, detail: RECOVERY_DETAIL, alarm: null } }],
      },
    }, async (ui) => {
      await ui.noSidewaysOverflow('stopped home ' + size);
      await ui.shot('fault-' + size + '-home-stopped', false);
      await ui.click('#home-recovery-action');
      await ui.tick(1000);
      await ui.script('get_app_state', { ok: Object.assign({}, stopped, { last_cycle: { at: '2026-07-01T03:00:01Z', trigger: 'manual', outcome: 'recovery_required', detail: RECOVERY_DETAIL } }) });
      await ui.click('#run-now');
      await ui.tick(3000);
      await ui.page.locator('#run-result').scrollIntoViewIfNeeded();
      await ui.noSidewaysOverflow('stopped run card ' + size);
      await ui.shot('fault-' + size + '-ops-stopped', false);
    });
    await h.withUi(browser, { width, height }, async (ui) => {
      await ui.goto('strategy');
      await ui.page.evaluate(() => document.getElementById('explore-grid').scrollIntoView({ block: 'start' }));
      await ui.noSidewaysOverflow('curve before sign-in ' + size);
      await ui.shot('fault-' + size + '-strategy-sign-in-first', false);
    });
    await h.withUi(browser, {
      base: 'configured', width, height,
      scripts: { get_app_state: [{ ok: h.appState({ configured: true, state: 'running' }) }], get_backtest_curve: [{ hold: true }] },
    }, async (ui) => {
      await ui.goto('strategy');
      await ui.page.evaluate(() => document.getElementById('explore-grid').scrollIntoView({ block: 'start' }));
      await ui.shot('fault-' + size + '-strategy-run-under-way', false);
    });
    await h.withUi(browser, {
      base: 'configured', width, height,
      scripts: {
        get_portfolio: [{ ok: h.PORTFOLIO }, { err: '코어 오류: 브로커 HTTP 오류 503 (거래소가 이유를 보내지 않음)' }],
        register_api_key: [{ err: '키 등록/폐기 오류: 거래소 응답 HTTP 400 (거래소가 이유를 보내지 않음)' }],
      },
    }, async (ui) => {
      await ui.page.clock.runFor(48000);
      await ui.goto('assets');
      await ui.click('#refresh-positions');
      await ui.noSidewaysOverflow('outage assets ' + size);
      await ui.shot('fault-' + size + '-assets-outage', false);
      await ui.goto('home');
      await ui.noSidewaysOverflow('outage home ' + size);
      await ui.shot('fault-' + size + '-home-outage');
      await ui.goto('strategy');
      await ui.page.locator('.strategy-card').nth(1).locator('button').click();
      await ui.settle();
      await ui.click('#apply-inspected');
      await ui.page.locator('#strategy-feedback').scrollIntoViewIfNeeded();
      await ui.shot('fault-' + size + '-strategy-saved', false);
      await ui.goto('connections');
      await ui.click('#discard-key');
      await ui.page.locator('#okx-key').scrollIntoViewIfNeeded();
      await ui.shot('fault-' + size + '-connections-discarded', false);
      await ui.page.fill('#okx-key', 'k');
      await ui.page.fill('#okx-secret', 's');
      await ui.page.fill('#okx-pass', 'p'.repeat(10000));
      await ui.click('#register-key');
      await ui.page.locator('#key-hint').scrollIntoViewIfNeeded();
      await ui.noSidewaysOverflow('key refused ' + size);
      await ui.shot('fault-' + size + '-connections-key-400', false);
    });
  });
}
