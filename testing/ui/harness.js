'use strict';
// Loads the real page files from ui/ into Debian's Chromium (driven by playwright-core) with a
// fake desktop host, a faked page clock and the web-font service cut off. Each test gets a fresh
// browser context; the test fails on any page error or any error report the page sends about
// itself (ui:error, ui:unhandledrejection).

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const UI_DIR = path.resolve(__dirname, '../../ui');
const SHOT_DIR = path.resolve(__dirname, '../../build/ui-screenshots');
const ORIGIN = 'http://morvik.localhost';
const CHROMIUM = process.env.MORVIK_CHROMIUM || '/usr/bin/chromium';
const FAKE_HOST = fs.readFileSync(path.join(__dirname, 'fake_host.js'), 'utf8');
// A fixed start time for the page clock: 2026-07-01 12:00 in Seoul.
const START = new Date('2026-07-01T03:00:00Z');

const UNCONFIGURED = '설정이 완료되지 않음 — 서버 URL·구독 토큰·OKX API 키 등록을 모두 마쳐야 실행한다';
// The shell's answer for a curve before sign-in: no request was made.
const CURVE_UNCONFIGURED = '설정이 완료되지 않음 — 구독 인증 후 곡선을 볼 수 있습니다.';
const TRACE_ID = '0a1b2c3d';
// The confirmations of a manual run and of a retry, before the line that names the cap.
const RUN_CONFIRM = '연결된 실제 계좌에서 리밸런싱 주문이 실행될 수 있습니다. 수수료·슬리피지 및 투자 손실 위험을 확인했으며 진행하시겠습니까?';
const RETRY_CONFIRM = '이전 실행의 미확인 기록을 초기화하고 다시 시도합니다. OKX에서 이미 체결된 주문은 다시 사지 않고 부족분만 삽니다. OKX 체결 내역을 확인하셨습니까?';

const CATALOG = [
  { id: 'composite_equal_k10', label: '밸런스드', description: '가치·모멘텀·퀄리티 3팩터 균등가중 — 위험조정수익 기준 최종 채택안.', total_return_pct: '+735.11%', max_drawdown_pct: '7.41%', sharpe: '2.142', active: true },
  { id: 'value_tilt_k10', label: '밸류 중심', description: '가치 60% 비중 — 낙폭이 가장 얕고, 완만하게 우상향.', total_return_pct: '+780.34%', max_drawdown_pct: '5.77%', sharpe: '2.106', active: false },
  { id: 'momentum_only_k10', label: '모멘텀', description: '12-1 모멘텀 단일 팩터 — 총수익은 가장 높지만 낙폭도 가장 크다.', total_return_pct: '+970.22%', max_drawdown_pct: '14.51%', sharpe: '2.036', active: false },
];

// A run whose NVDA buy waits for its AAPL sale, still filling after the fill wait: the shell's
// record of it, its detail, and the state while it waits.
const AWAITING = { sales: ['AAPL'], buys: ['NVDA'] };
const AWAITING_DETAIL = 'AAPL 매도가 매수 시점까지 체결되지 않아 그 대금으로 살 NVDA 매수를 미뤘습니다 — 매도가 체결되면 다음 확인 때 그 대금으로 매수합니다.';
const AWAITING_OFF = 'AAPL 매도 주문이 아직 체결되지 않았습니다. 자동 리밸런싱이 꺼져 있어, OKX에서 체결을 확인한 뒤 「시그널 확인 및 리밸런싱」을 누르면 그 대금으로 NVDA 매수를 이어서 합니다 — 그때까지 새 주문은 나가지 않으며, 초기화할 필요는 없습니다.';
const AWAITING_ON = 'AAPL 매도 주문이 아직 체결되지 않았습니다. 체결되면 다음 자동 확인(5분마다) 때 그 대금으로 NVDA 매수를 이어서 합니다 — 그때까지 새 주문은 나가지 않으며, 초기화할 필요는 없습니다.';

function appState(over = {}) {
  return Object.assign({
    configured: false, state: 'unconfigured', recovery_pending: 0, alarm: null,
    auto_rebalance: false, budget_cap_usdt: null, last_cycle: null, awaiting_sale: null,
  }, over);
}

// What a fresh installation answers: nothing set up yet.
function freshScripts() {
  return {
    get_app_state: [{ ok: appState() }],
    get_portfolio: [{ err: UNCONFIGURED }],
    get_strategies: [{ ok: CATALOG }],
    get_backtest_curve: [{ err: CURVE_UNCONFIGURED }],
    get_public_ip: [{ ok: { ip: '203.0.113.7', is_ipv6: false } }],
    report_client_error: [{ ok: TRACE_ID }],
    trigger_manual_run: [{ err: UNCONFIGURED }],
    retry_pending_run: [{ err: UNCONFIGURED }],
    set_auto_rebalance: [{ ok: true }],
    set_autostart: [{ ok: true }],
    set_budget_cap: [{ ok: null }],
    set_strategy: [{ ok: CATALOG[0] }],
    begin_oauth: [{ ok: { server_url: 'https://signal.morvik.app', token_storage: 'keyring' } }],
    register_api_key: [{ ok: { account_id: '4821907733', masked_label: '4***3', perms: ['read_only', 'trade'] } }],
    discard_api_key: [{ ok: null }],
    open_okx_guide: [{ ok: null }],
    submit_feedback: [{ ok: '9f8e7d6c' }],
  };
}

const PORTFOLIO = {
  positions: [
    { symbol: 'AAPL', quantity: '12.500000', value: '2843.75', kind: 'stock' },
    { symbol: 'MSFT', quantity: '4.2000', value: '1921.50', kind: 'stock' },
    { symbol: 'NVDA', quantity: '9.00', value: '1150.20', kind: 'stock' },
    { symbol: 'TSLA', quantity: '1.1000', value: null, kind: 'stock' },
    { symbol: '현금(USDT+USDC)', quantity: '812.40', value: '812.40', kind: 'cash' },
  ],
  total_equity: '6727.85',
  currency: 'USD',
};

const CURVE = {
  strategy_id: 'composite_equal_k10',
  points: [
    ['2023-07-01', '1.00'], ['2023-10-01', '1.12'], ['2024-01-01', '1.31'], ['2024-04-01', '1.58'],
    ['2024-07-01', '1.92'], ['2024-10-01', '2.45'], ['2025-01-01', '3.10'], ['2025-04-01', '2.88'],
    ['2025-07-01', '3.96'], ['2025-10-01', '5.02'], ['2026-01-01', '6.40'], ['2026-04-01', '7.55'],
    ['2026-07-01', '8.35'],
  ].map(([as_of, equity]) => ({ as_of, equity })),
};

// A set-up application with an account, holdings and a curve.
function configuredScripts() {
  return Object.assign(freshScripts(), {
    get_app_state: [{ ok: appState({ configured: true, state: 'idle', budget_cap_usdt: '500' }) }],
    get_portfolio: [{ ok: PORTFOLIO }],
    get_backtest_curve: [{ ok: CURVE }],
  });
}

async function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// Opens the page. Options: scripts (command -> steps, merged over the fresh installation's),
// width/height, timezoneId (the computer's time zone, Seoul's unless given), reducedMotion,
// missing (ui file names answered 404), fonts ("abort" or "hang"), expectPageErrors (the test
// checks them itself).
async function openUi(browser, opts = {}) {
  const context = await browser.newContext({
    viewport: { width: opts.width || 980, height: opts.height || 680 },
    locale: 'ko-KR',
    timezoneId: opts.timezoneId || 'Asia/Seoul',
    reducedMotion: opts.reducedMotion ? 'reduce' : 'no-preference',
  });
  const scripts = Object.assign(opts.base === 'configured' ? configuredScripts() : freshScripts(), opts.scripts || {});
  const ui = {
    context,
    page: null,
    pageErrors: [],
    consoleErrors: [],
    dialogs: [],
    dialogAnswers: [],
    outside: [],
  };
  context.setDefaultTimeout(30000);
  const page = await context.newPage();
  ui.page = page;
  page.on('pageerror', (e) => ui.pageErrors.push(String(e && e.stack ? e.stack : e)));
  page.on('console', (m) => {
    if (m.type() === 'error') ui.consoleErrors.push(m.text());
  });
  page.on('dialog', async (d) => {
    ui.dialogs.push({ type: d.type(), message: d.message() });
    const answer = ui.dialogAnswers.length > 0 ? ui.dialogAnswers.shift() : true;
    if (answer) await d.accept();
    else await d.dismiss();
  });
  const missing = new Set(opts.missing || []);
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin === ORIGIN) {
      const name = url.pathname.replace(/^\//, '');
      if (missing.has(name) || !/^(index\.html|report\.js|explorer\.js|connections\.js)$/.test(name)) {
        return route.fulfill({ status: 404, body: 'not found' });
      }
      return route.fulfill({
        status: 200,
        contentType: name.endsWith('.html') ? 'text/html; charset=utf-8' : 'text/javascript; charset=utf-8',
        body: fs.readFileSync(path.join(UI_DIR, name)),
      });
    }
    ui.outside.push(url.href);
    if (opts.fonts === 'hang') return undefined; // never answered: the font service does not respond
    return route.abort('internetdisconnected');
  });
  // Installed a minute early and paused at the start time before the page exists: no timer runs
  // until a test moves the clock.
  await page.clock.install({ time: new Date(START.getTime() - 60000) });
  await page.clock.pauseAt(START);
  await page.addInitScript({
    content: 'window.__fakeHostConfig = ' + JSON.stringify({ scripts }) + ';\n' + FAKE_HOST,
  });
  // A generous bound: a page scripted with a very long reply (200,000 curve points) takes most
  // of a minute to load on a busy machine.
  await page.goto(ORIGIN + '/index.html', { waitUntil: opts.fonts === 'hang' ? 'domcontentloaded' : 'load', timeout: 120000 });
  await settle(ui);

  ui.calls = async (cmd) => {
    const all = await page.evaluate(() => window.__fakeHost.calls);
    return cmd ? all.filter((c) => c.cmd === cmd) : all;
  };
  ui.count = async (cmd) => (await ui.calls(cmd)).length;
  ui.clearCalls = () => page.evaluate(() => { window.__fakeHost.calls.length = 0; });
  ui.script = (cmd, ...steps) => page.evaluate(([c, s]) => window.__fakeHost.script(c, s), [cmd, steps]);
  ui.release = async (cmd, step, index) => {
    await page.evaluate(([c, s, i]) => window.__fakeHost.release(c, s, i === null ? undefined : i), [cmd, step, index === undefined ? null : index]);
    await settle(ui);
  };
  ui.held = (cmd) => page.evaluate((c) => window.__fakeHost.held(c), cmd);
  ui.settle = () => settle(ui);
  // Waits for a state the browser reaches on its own rendering schedule (a resize event, the
  // focus leaving an element that was hidden), which no fixed number of turns guarantees on a
  // busy machine: polls the page until fn(arg) is truthy, within a generous bound.
  ui.waitFor = async (fn, arg, label, bound = 20000) => {
    const end = Date.now() + bound;
    for (;;) {
      const value = await page.evaluate(fn, arg);
      if (value) return value;
      if (Date.now() > end) assert.fail(label + ': not reached within ' + bound + ' ms');
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
  };
  ui.text = (selector) => page.locator(selector).first().innerText();
  ui.textContent = (selector) => page.locator(selector).first().evaluate((el) => el.textContent);
  ui.click = async (selector) => {
    await page.locator(selector).first().click();
    await settle(ui);
  };
  ui.tick = async (ms) => {
    await page.clock.runFor(ms);
    await settle(ui);
  };
  ui.goto = async (pageId) => {
    await page.locator('.topnav [data-page="' + pageId + '"]').click();
    await settle(ui);
  };
  ui.reports = async () => (await ui.calls('report_client_error')).map((c) => c.args);
  ui.shot = async (name, fullPage = true) => {
    fs.mkdirSync(SHOT_DIR, { recursive: true });
    // A full-length shot of a scrolled page draws the sticky navigation mid-page; start at the top.
    if (fullPage) await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(SHOT_DIR, name + '.png'), fullPage });
  };
  // Nothing of the visible page sticks out of the window sideways (the list view's table
  // scrolls inside its own box and the navigation bar scrolls by design).
  ui.noSidewaysOverflow = async (label) => {
    const over = await page.evaluate(() => {
      const width = document.documentElement.clientWidth;
      const out = [];
      for (const el of document.querySelectorAll('.page.active *, header *')) {
        const r = el.getBoundingClientRect();
        if (r.width === 0 || el.closest('#view-list')) continue;
        if (r.right > width + 0.5 || r.left < -0.5) out.push((el.id || el.className || el.tagName) + ' ' + Math.round(r.left) + '..' + Math.round(r.right));
      }
      return { out: out.slice(0, 10), scroll: document.documentElement.scrollWidth - width };
    });
    assert.deepEqual(over.out, [], label + ': elements outside the window');
    assert.ok(over.scroll <= 0, label + ': the document scrolls sideways');
  };
  ui.close = async () => {
    await context.close();
  };
  ui.check = async () => {
    if (!opts.expectPageErrors) {
      assert.deepEqual(ui.pageErrors, [], 'page errors');
      const selfReports = (await ui.reports()).filter((r) => /^ui:/.test(r.source));
      assert.deepEqual(selfReports, [], 'the page reported errors of its own');
    }
    const unexpected = ui.outside.filter((u) => !/^https:\/\/fonts\.(googleapis|gstatic)\.com\//.test(u));
    assert.deepEqual(unexpected, [], 'requests beyond the page files and the web fonts');
  };
  return ui;
}

// Lets every pending promise chain of the page run to its end: a few macrotask turns through a
// message channel, which the faked clock does not touch. No real time passes.
async function settle(ui) {
  for (let i = 0; i < 3; i++) {
    await ui.page.evaluate(() => new Promise((resolve) => {
      let turns = 0;
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        turns += 1;
        if (turns < 10) channel.port2.postMessage(0);
        else resolve();
      };
      channel.port2.postMessage(0);
    }));
  }
}

// Runs body with a page and checks the page stayed clean; closes the context in every case.
async function withUi(browser, opts, body) {
  const ui = await openUi(browser, opts);
  try {
    await body(ui);
    await ui.check();
  } finally {
    await ui.close();
  }
}

module.exports = {
  CATALOG, CURVE, PORTFOLIO, START, TRACE_ID, UNCONFIGURED, CURVE_UNCONFIGURED, SHOT_DIR,
  RUN_CONFIRM, RETRY_CONFIRM, AWAITING, AWAITING_DETAIL, AWAITING_OFF, AWAITING_ON,
  appState, configuredScripts, freshScripts, launch, openUi, settle, withUi,
};
