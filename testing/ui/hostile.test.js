'use strict';
// Outside texts holding mark-up never become mark-up, and odd replies (missing keys, nulls, huge
// or negative numbers, empty lists, thousands of entries, rejections with any value) are shown
// without breaking the layout or throwing.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launch(); });
after(async () => { await browser.close(); });

const EVIL = '<img src=x onerror="window.__pwned=(window.__pwned||0)+1">"\'</script><b class="evil">b</b>&amp;';
// What the page shows of a system text holding mark-up: its words, never the mark-up.
const EVIL_WORDS = '"\'b&';
const PAGES = ['home', 'strategy', 'assets', 'connections', 'ops'];

async function assertInert(ui, label) {
  const found = await ui.page.evaluate(() => ({
    pwned: window.__pwned || 0,
    imgs: document.querySelectorAll('img').length,
    handlers: document.querySelectorAll('[onerror]').length,
    evil: document.querySelectorAll('.evil').length,
    scripts: document.querySelectorAll('script').length,
  }));
  assert.deepEqual(found, { pwned: 0, imgs: 0, handlers: 0, evil: 0, scripts: 4 }, label);
}

async function visitAll(ui, label) {
  for (const id of PAGES) {
    await ui.goto(id);
    await ui.noSidewaysOverflow(label + ' ' + id);
  }
}

const evilState = h.appState({
  configured: true, state: EVIL, recovery_pending: 3, budget_cap_usdt: EVIL,
  alarm: { kind: EVIL, message: EVIL },
  last_cycle: { at: EVIL, trigger: EVIL, outcome: EVIL, detail: EVIL },
});
const evilCatalog = h.CATALOG.map((s, i) => ({ id: i === 0 ? s.id : EVIL + i, label: EVIL, description: EVIL, total_return_pct: EVIL, max_drawdown_pct: EVIL, sharpe: EVIL, active: i === 0 }));

test('mark-up in every reply stays text', async () => {
  await h.withUi(browser, {
    scripts: {
      get_app_state: [{ ok: evilState }],
      get_portfolio: [{ ok: { positions: [{ symbol: EVIL, quantity: EVIL, value: '5', kind: EVIL }, { symbol: EVIL + '2', quantity: '1', value: EVIL, kind: 'cash' }], total_equity: EVIL, currency: EVIL } }],
      get_strategies: [{ ok: evilCatalog }],
      get_backtest_curve: [{ ok: { strategy_id: EVIL, points: [{ as_of: '2024-01-01', equity: '1' }, { as_of: EVIL, equity: '2' }, { as_of: '2025-01-01', equity: '2' }] } }],
      get_public_ip: [{ ok: { ip: EVIL, is_ipv6: EVIL } }],
      trigger_manual_run: [{ ok: { outcome: EVIL, artifact_hash: EVIL, detail: EVIL, alarm: { kind: EVIL, message: EVIL + '!' } } }],
      set_budget_cap: [{ ok: EVIL }],
      register_api_key: [{ ok: { account_id: EVIL, masked_label: EVIL, perms: [EVIL] } }],
      submit_feedback: [{ ok: EVIL }],
    },
  }, async (ui) => {
    assert.equal(await ui.textContent('#state-badge'), EVIL);
    assert.equal(await ui.page.$eval('#alarm .badge', (el) => el.title), EVIL);
    assert.equal(await ui.page.$eval('#budget-cap', (el) => el.value), EVIL);
    assert.ok((await ui.textContent('#last-cycle')).endsWith(' — ' + EVIL_WORDS));
    assert.equal(await ui.page.$eval('#my-ip', (el) => el.value), EVIL);
    await ui.click('#view-seg [data-view="treemap"]').catch(() => {});
    await ui.goto('assets');
    await ui.click('#view-seg [data-view="treemap"]');
    assert.equal(await ui.textContent('#treemap .t-sym'), EVIL);
    await ui.click('#view-seg [data-view="list"]');
    assert.equal(await ui.textContent('#asset-rows td.sym'), EVIL);
    await ui.goto('strategy');
    assert.equal(await ui.textContent('.strategy-card .s-desc'), EVIL);
    assert.equal(await ui.page.$eval('#performance-chart svg', (el) => el.getAttribute('aria-label')), EVIL + ' 과거 백테스트 수익률. 상세 값은 아래 표 참조.');
    await ui.page.locator('.strategy-card').nth(1).locator('button').click();
    await ui.settle();
    assert.equal(await ui.textContent('#strategy-detail-help'), '선택한 전략: ' + EVIL + ' · 아래 성과 차트와 종목 구성을 확인하세요.');
    await ui.goto('ops');
    await ui.click('#run-now');
    assert.ok((await ui.textContent('#run-result')).includes('경보(' + EVIL + '): ' + EVIL + '!'));
    await ui.page.fill('#budget-cap', '1');
    await ui.click('#save-budget');
    assert.equal(await ui.textContent('#budget-hint'), '저장됨 — 전략에 최대 ' + EVIL + ' USDT까지만 배정합니다.');
    await ui.page.fill('#feedback-message', EVIL);
    await ui.click('#submit-feedback');
    await ui.goto('connections');
    await ui.page.fill('#okx-key', EVIL);
    await ui.page.fill('#okx-secret', EVIL);
    await ui.page.fill('#okx-pass', EVIL);
    await ui.click('#register-key');
    assert.equal(await ui.textContent('#key-hint'), '등록됨 — 계좌 ' + EVIL);
    await assertInert(ui, 'replies');
    await visitAll(ui, 'replies');
  });
});

test('mark-up in every failure text and in the error ID stays text', async () => {
  const fail = [{ err: EVIL }];
  await h.withUi(browser, {
    expectPageErrors: false,
    scripts: {
      report_client_error: [{ ok: EVIL }],
      get_app_state: fail, get_portfolio: fail, get_strategies: [{ ok: h.CATALOG }], get_backtest_curve: fail,
      get_public_ip: fail, trigger_manual_run: fail, retry_pending_run: fail, set_auto_rebalance: fail,
      set_autostart: fail, set_budget_cap: fail, set_strategy: fail, begin_oauth: fail, register_api_key: fail,
      discard_api_key: fail, open_okx_guide: fail, submit_feedback: fail,
    },
  }, async (ui) => {
    const withId = EVIL_WORDS + ' (오류 ID ' + EVIL_WORDS + ')';
    assert.equal(await ui.textContent('#core-mode'), withId);
    await ui.goto('ops');
    await ui.click('#run-now');
    assert.equal(await ui.textContent('#run-result'), '오류: ' + withId);
    await ui.click('#auto-rebalance');
    await ui.click('#autostart');
    assert.deepEqual(ui.dialogs.filter((d) => d.type === 'alert').map((d) => d.message),
      ['자동 리밸런싱 설정 실패: ' + withId, '자동실행 설정 실패: ' + withId]);
    await ui.click('#save-budget');
    await ui.click('#begin-oauth');
    assert.equal(await ui.textContent('#oauth-hint'), '인증 실패: ' + withId);
    await ui.page.fill('#feedback-message', 'x');
    await ui.click('#submit-feedback');
    await ui.goto('connections');
    await ui.click('#open-okx-guide');
    await ui.click('#discard-key');
    await ui.page.fill('#okx-key', 'a');
    await ui.page.fill('#okx-secret', 'b');
    await ui.page.fill('#okx-pass', 'c');
    await ui.click('#register-key');
    assert.equal(await ui.textContent('#key-hint'), '거부됨: ' + withId);
    await ui.goto('strategy');
    assert.equal(await ui.text('#performance-chart .empty'), '곡선 요청 실패: ' + withId + '\n다른 전략의 곡선으로 대체하지 않습니다.');
    await ui.page.locator('.strategy-card').nth(1).locator('button').click();
    await ui.click('#apply-inspected');
    assert.equal(await ui.textContent('#strategy-feedback'), '저장 실패: ' + withId);
    await ui.script('get_strategies', { err: EVIL });
    await ui.click('#apply-inspected');
    assert.equal(await ui.textContent('#strategy-grid .load-failed span'), '전략을 불러오지 못했습니다: ' + withId);
    await assertInert(ui, 'failures');
    await visitAll(ui, 'failures');
  });
});

test('replies with missing keys, nulls and wrong types', async () => {
  const odd = [null, {}, [], 'text', 0, true];
  for (const value of odd) {
    await h.withUi(browser, {
      scripts: {
        get_app_state: [{ ok: value }],
        get_portfolio: [{ ok: value }],
        get_strategies: [{ ok: value }],
        get_backtest_curve: [{ ok: value }],
        get_public_ip: [{ ok: value }],
        trigger_manual_run: [{ ok: value }],
        register_api_key: [{ ok: value }],
        set_budget_cap: [{ ok: value }],
        submit_feedback: [{ ok: value }],
        set_auto_rebalance: [{ ok: value }],
      },
    }, async (ui) => {
      const label = JSON.stringify(value);
      assert.equal(await ui.textContent('#heartbeat-label'), '앱 응답 정상 · 서버 연결과 별개', label);
      await ui.goto('ops');
      assert.equal(await ui.textContent('#state-badge'), '—', label);
      assert.equal(await ui.textContent('#recovery'), '—', label);
      assert.equal(await ui.textContent('#core-mode'), 'unconfigured', label);
      await ui.click('#run-now');
      assert.equal(await ui.textContent('#run-result'), '—', label);
      await ui.click('#auto-rebalance');
      await ui.click('#save-budget');
      await ui.page.fill('#feedback-message', 'x');
      await ui.click('#submit-feedback');
      await ui.goto('connections');
      assert.equal(await ui.page.$eval('#my-ip', (el) => el.value), '확인 실패 — 「다시 확인」을 눌러 주세요', label);
      await visitAll(ui, label);
    });
  }
  // Every key present but null.
  const nulls = { configured: null, state: null, recovery_pending: null, alarm: null, auto_rebalance: null, budget_cap_usdt: null, last_cycle: { at: null, trigger: null, outcome: null, detail: null } };
  await h.withUi(browser, {
    base: 'configured',
    scripts: {
      get_app_state: [{ ok: nulls }],
      get_portfolio: [{ ok: { positions: [{ symbol: null, quantity: null, value: null, kind: null }, null], total_equity: null, currency: null } }],
      get_strategies: [{ ok: [{ id: null, label: null, description: null, total_return_pct: null, max_drawdown_pct: null, sharpe: null, active: null }, null] }],
      get_backtest_curve: [{ ok: { strategy_id: null, points: [null, { as_of: null, equity: null }] } }],
      trigger_manual_run: [{ ok: { outcome: null, artifact_hash: null, detail: null, alarm: { kind: null, message: null } } }],
    },
  }, async (ui) => {
    assert.equal(await ui.textContent('#last-cycle'), '마지막 확인: — · 수동 · —');
    await ui.goto('assets');
    assert.deepEqual(await ui.page.$$eval('#asset-rows tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent))),
      [['—', '—', '미제공', '미제공', '미제공', 'OKX · 현재 연결 계좌'], ['—', '—', '미제공', '미제공', '미제공', 'OKX · 현재 연결 계좌']]);
    assert.equal(await ui.textContent('#total-value'), '—');
    await ui.goto('strategy');
    assert.deepEqual(await ui.page.$$eval('.strategy-card .s-label', (els) => els.map((e) => e.textContent)), ['—', '—']);
    await ui.goto('ops');
    await ui.click('#run-now');
    assert.equal(await ui.textContent('#run-result'), '—\n경보(—): —');
    await visitAll(ui, 'nulls');
  });
});

test('huge, negative and long values', async () => {
  const long = '9'.repeat(400);
  const word = 'A'.repeat(3000);
  await h.withUi(browser, {
    base: 'configured',
    scripts: {
      get_app_state: [{ ok: h.appState({ configured: true, state: word, recovery_pending: 1e300, budget_cap_usdt: long, last_cycle: { at: '2026-01-01T00:00:00+00:00', trigger: 'auto', outcome: word, detail: word } }) }],
      get_portfolio: [{ ok: { positions: [
        { symbol: word, quantity: long + '.' + long, value: '1e400', kind: 'stock' },
        { symbol: 'NEG', quantity: '-3', value: '-50', kind: 'stock' },
        { symbol: 'BIG', quantity: '1', value: '1e300', kind: 'stock' },
        { symbol: 'SMALL', quantity: '1', value: '1e-300', kind: 'stock' },
      ], total_equity: '-' + long + '.' + long, currency: word } }],
      get_strategies: [{ ok: h.CATALOG.map((s) => Object.assign({}, s, { label: word, description: word + ' ' + word, total_return_pct: long })) }],
      get_backtest_curve: [{ ok: { strategy_id: 'composite_equal_k10', points: [{ as_of: '2024-01-01', equity: '1e-300' }, { as_of: '2025-01-01', equity: '1e300' }] } }],
      trigger_manual_run: [{ err: word }],
    },
  }, async (ui) => {
    await ui.goto('ops');
    assert.equal(await ui.textContent('#recovery'), '1' + '0'.repeat(300));
    await ui.click('#run-now');
    await ui.goto('assets');
    const rows = await ui.page.$$eval('#asset-rows tr', (trs) => trs.map((tr) => [...tr.cells].slice(1, 4).map((c) => c.textContent)));
    assert.deepEqual(rows[0], [long + '.' + long, '미제공', '미제공'], 'a value beyond the number range is not given');
    assert.equal(rows[1][1], word + ' -50');
    await ui.click('#view-seg [data-view="treemap"]');
    const tiles = await ui.page.$$eval('#treemap .tile', (els) => els.map((e) => e.querySelector('.t-sym').textContent));
    assert.deepEqual(tiles, ['BIG'], 'a share lost to rounding gets no tile');
    assert.equal(await ui.textContent('.treemap-note'), '2개 자산은 거래소가 평가액을 주지 않아 비중에서 제외했습니다.');
    await ui.goto('strategy');
    assert.equal(await ui.textContent('#chart-return'), '시계열 준비 중', 'a ratio beyond the number range is not drawn');
    await visitAll(ui, 'huge');
    for (const width of [720, 980]) {
      await ui.page.setViewportSize({ width, height: 680 });
      await visitAll(ui, 'huge at ' + width);
    }
    await ui.goto('ops');
    await ui.shot('bad-input-ops-980');
  });
});

test('rejections with any value read alike through errText', async () => {
  const values = [[null, 'null'], [42, '42'], [{ message: '객체 메시지' }, '객체 메시지'], [{}, '[object Object]'],
    ['', 'Error'], [['a', 'b'], 'a,b'], [{ message: '' }, '[object Object]'], ['x'.repeat(100000), 'x'.repeat(100000)]];
  for (const [value, text] of values) {
    await h.withUi(browser, { scripts: { get_app_state: [{ err: value }], report_client_error: [{ ok: null }] } }, async (ui) => {
      assert.equal(await ui.textContent('#core-mode'), text, JSON.stringify(value).slice(0, 40));
      assert.equal(await ui.textContent('#heartbeat-label'), '앱 응답 없음');
      const reports = await ui.reports();
      const sent = text === 'Error' ? 0 : text.length; // an empty text is reported empty, shown as the error's name
      assert.deepEqual(reports.map((r) => [r.source, r.message.length]), [['invoke:get_app_state', sent]]);
      await ui.goto('ops');
      await ui.noSidewaysOverflow('rejection ' + text.slice(0, 10));
    });
  }
});

test('bidirectional controls in outside texts never reorder the page\'s own text', async () => {
  const RLO = '\u202e';
  const controls = ['\u202a', '\u202b', '\u202c', '\u202d', '\u202e', '\u2066', '\u2067', '\u2068', '\u2069'].join('');
  const runError = '코어 오류: 브로커: ' + RLO + 'timeout' + controls;
  await h.withUi(browser, {
    base: 'configured',
    scripts: {
      get_app_state: [{ ok: h.appState({ configured: true, state: RLO + 'idle', budget_cap_usdt: RLO + '500', alarm: { kind: RLO + 'verify_mismatch', message: RLO + '체결 불일치' },
        last_cycle: { at: '2026-06-30T10:05:03Z', trigger: 'auto', outcome: RLO + 'odd', detail: RLO + '상세' } }) }],
      get_portfolio: [{ ok: { positions: [{ symbol: RLO + 'LPAA', quantity: RLO + '1', value: '100', kind: 'stock' }], total_equity: '100', currency: RLO + 'USD' } }],
      get_strategies: [{ ok: h.CATALOG.map((s, i) => Object.assign({}, s, { label: RLO + s.label, description: controls + s.description })) }],
      get_public_ip: [{ ok: { ip: RLO + '203.0.113.7', is_ipv6: false } }],
      trigger_manual_run: [{ err: runError }],
      register_api_key: [{ err: '키 등록/폐기 오류: ' + RLO + 'bad key' }],
    },
  }, async (ui) => {
    await ui.goto('ops');
    await ui.click('#run-now');
    assert.equal(await ui.textContent('#run-result'), '오류: 코어 오류: 브로커: timeout (오류 ID 0a1b2c3d)');
    // What the shell is told keeps the text as it came.
    assert.deepEqual((await ui.reports()).filter((r) => r.source === 'invoke:trigger_manual_run'), [{ source: 'invoke:trigger_manual_run', message: runError }]);
    await ui.goto('connections');
    for (const [id, v] of [['okx-key', 'k'], ['okx-secret', 's'], ['okx-pass', 'p']]) await ui.page.fill('#' + id, v);
    await ui.click('#register-key');
    assert.equal(await ui.textContent('#key-hint'), '거부됨: 키 등록/폐기 오류: bad key (오류 ID 0a1b2c3d)');
    await ui.goto('assets');
    assert.equal(await ui.textContent('#asset-rows .sym'), 'LPAA');
    await ui.click('#view-seg [data-view="treemap"]');
    assert.equal(await ui.textContent('#treemap .t-sym'), 'LPAA');
    // Nowhere on the page, in text or in the attributes and values shown, is a control left.
    const left = await ui.page.evaluate(() => {
      const re = /[\u202A-\u202E\u2066-\u2069]/;
      const out = [];
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      while (walker.nextNode()) if (re.test(walker.currentNode.data)) out.push('text: ' + walker.currentNode.parentElement.id + ' ' + walker.currentNode.data);
      for (const el of document.body.querySelectorAll('*')) {
        for (const a of ['title', 'aria-label', 'value']) if (el.hasAttribute(a) && re.test(el.getAttribute(a))) out.push(a + ': ' + el.id);
        if ('value' in el && typeof el.value === 'string' && re.test(el.value)) out.push('value: ' + el.id);
      }
      return out;
    });
    assert.deepEqual(left, []);
    assert.equal(await ui.page.$eval('#my-ip', (el) => el.value), '203.0.113.7');
    assert.equal(await ui.page.$eval('#budget-cap', (el) => el.value), '500');
    assert.equal(await ui.textContent('#total-value'), 'USD 100');
  });
});
