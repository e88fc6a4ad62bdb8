'use strict';
// The assets page: the portfolio query and what it leaves on screen, the list, the number
// formats, the broker tabs, and the squarified treemap checked as numbers.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launch(); });
after(async () => { await browser.close(); });

const stock = (symbol, value) => ({ symbol, quantity: '1', value: value === null ? null : String(value), kind: 'stock' });
const cash = (value) => ({ symbol: '현금(USDT)', quantity: String(value), value: String(value), kind: 'cash' });
const portfolio = (positions, total = '100', currency = 'USD') => ({ ok: { positions, total_equity: total, currency } });

// Tiles as drawn: position and size from their inline style, in drawing order.
function readTiles(ui) {
  return ui.page.$$eval('#treemap .tile', (els) => els.map((el) => ({
    sym: el.querySelector('.t-sym').textContent,
    val: el.querySelector('.t-val').textContent,
    wt: el.querySelector('.t-wt').textContent,
    x: parseFloat(el.style.left), y: parseFloat(el.style.top),
    w: parseFloat(el.style.width), h: parseFloat(el.style.height),
    sm: el.classList.contains('sm'), bg: el.style.backgroundColor, title: el.title,
  })));
}

async function showTreemap(ui, width) {
  await ui.goto('assets');
  if (width) await ui.page.addStyleTag({ content: '#treemap { width: ' + width + 'px !important; }' });
  await ui.click('#view-seg [data-view="treemap"]');
}

const near = (a, b, label) => assert.ok(Math.abs(a - b) < 0.01, label + ': ' + a + ' vs ' + b);

// The geometry every layout must keep: inside the box, no two tiles overlapping, each area in
// proportion to its value, the box filled.
function checkGeometry(rects, values, W, H, label) {
  const sum = values.reduce((a, b) => a + b, 0);
  const eps = 1e-6 * (W + H); // rounding of floating-point sums, far below a pixel
  let area = 0;
  rects.forEach((r, i) => {
    assert.ok(r.x >= -eps && r.y >= -eps && r.x + r.w <= W + eps && r.y + r.h <= H + eps, label + ': tile ' + i + ' outside the box ' + JSON.stringify([r, W, H]));
    assert.ok(Math.abs((r.w * r.h) / (W * H) - values[i] / sum) < 1e-6, label + ': tile ' + i + ' area not in proportion');
    area += r.w * r.h;
    for (let j = 0; j < i; j++) {
      const o = rects[j];
      const ix = Math.min(r.x + r.w, o.x + o.w) - Math.max(r.x, o.x);
      const iy = Math.min(r.y + r.h, o.y + o.h) - Math.max(r.y, o.y);
      assert.ok(ix <= eps || iy <= eps, label + ': tiles ' + j + ' and ' + i + ' overlap');
    }
  });
  assert.ok(Math.abs(area - W * H) < 1e-6 * W * H, label + ': the box is not filled');
}

test('treemap of 60, 30 and 10 in a 600 px box', async () => {
  await h.withUi(browser, { base: 'configured', scripts: { get_portfolio: [portfolio([stock('A', 60), stock('B', 30), stock('C', 10)])] } }, async (ui) => {
    await showTreemap(ui, 600);
    const tiles = await readTiles(ui);
    const expected = [
      ['A', 0, 0, 360, 300, '60.0%', 'rgba(77, 142, 255, 0.58)'],
      ['B', 360, 0, 240, 225, '30.0%', 'rgba(77, 142, 255, 0.44)'],
      ['C', 360, 225, 240, 75, '10.0%', 'rgba(77, 142, 255, 0.347)'],
    ];
    assert.equal(tiles.length, 3);
    expected.forEach(([sym, x, y, w, hgt, wt, bg], i) => {
      const t = tiles[i];
      assert.equal(t.sym, sym);
      near(t.x, x, sym + ' x'); near(t.y, y, sym + ' y'); near(t.w, w, sym + ' w'); near(t.h, hgt, sym + ' h');
      assert.equal(t.wt, wt);
      // The style keeps the colour's alpha in steps of 1/255.
      const alpha = Number(/([\d.]+)\)$/.exec(t.bg)[1]);
      assert.ok(Math.abs(alpha - Number(/([\d.]+)\)$/.exec(bg)[1])) <= 1 / 255, sym + ' colour ' + t.bg);
      assert.ok(t.bg.startsWith('rgba(77, 142, 255, '));
      assert.equal(t.sm, false);
    });
    assert.equal(tiles[0].val, 'USD 60');
    assert.equal(tiles[0].title, 'A · 평가액 USD 60.00 · 비중 60.0%');
    assert.equal(await ui.textContent('#treemap-lede'), '비중의 분모는 계좌 전체 평가액입니다.');
    assert.deepEqual(await ui.page.evaluate(() => [tileColor(60, 'stock'), tileColor(10, 'stock'), tileColor(0, 'stock'),
      tileColor(95, 'stock'), tileColor(-5, 'stock'), tileColor(40, 'cash'), tileColor(40, 'other')]),
    ['rgba(77,142,255,0.580)', 'rgba(77,142,255,0.347)', 'rgba(77,142,255,0.300)', 'rgba(77,142,255,0.580)',
      'rgba(77,142,255,0.300)', 'rgba(122,138,168,.34)', 'rgba(138,148,168,.30)']);
  });
});

test('treemap of 40, 25 (cash), 20, 9 and 6 in an 800 px box', async () => {
  const positions = [stock('S9', 9), cash(25), stock('S40', 40), stock('S6', 6), stock('S20', 20)];
  await h.withUi(browser, { base: 'configured', scripts: { get_portfolio: [portfolio(positions)] } }, async (ui) => {
    await showTreemap(ui, 800);
    const tiles = await readTiles(ui);
    const expected = [['S40', 0, 0, 320, 300], ['현금(USDT)', 320, 0, 200, 300], ['S20', 520, 0, 280, 171.43],
      ['S9', 520, 171.43, 168, 128.57], ['S6', 688, 171.43, 112, 128.57]];
    assert.deepEqual(tiles.map((t) => t.sym), expected.map((e) => e[0]));
    expected.forEach(([sym, x, y, w, hgt], i) => {
      near(tiles[i].x, x, sym + ' x'); near(tiles[i].y, y, sym + ' y');
      assert.ok(Math.abs(tiles[i].w - w) < 0.01 && Math.abs(tiles[i].h - hgt) < 0.01, sym + ' size');
    });
    assert.equal(tiles[1].bg, 'rgba(122, 138, 168, 0.34)');
    assert.equal(await ui.textContent('#treemap-lede'), '비중의 분모는 계좌 전체 평가액입니다 — 대기 현금 25.0%도 타일로 포함됩니다.');
    checkGeometry(tiles, [40, 25, 20, 9, 6], 800, 300, 'five holdings');
  });
});

test('tiny holdings: two or more below 2 % merge into one tile, one stays alone, 2 % is not tiny', async () => {
  const cases = [
    [[50, 45, 1.5, 1.5, 1, 1], ['S50', 'S45', '기타 4종목']],
    [[60, 39, 1], ['S60', 'S39', 'S1']],
    [[49, 47, 2, 2], ['S49', 'S47', 'S2', 'S2']],
  ];
  for (const [values, names] of cases) {
    const positions = values.map((v) => stock('S' + v, v));
    await h.withUi(browser, { base: 'configured', scripts: { get_portfolio: [portfolio(positions)] } }, async (ui) => {
      await showTreemap(ui, 700);
      const tiles = await readTiles(ui);
      assert.deepEqual(tiles.map((t) => t.sym), names);
      const other = tiles.find((t) => t.sym.startsWith('기타'));
      if (other) {
        assert.equal(other.title, '기타 4종목 · 평가액 USD 5.00 · 비중 5.0%\nS1.5, S1.5, S1, S1');
        assert.equal(other.bg, 'rgba(138, 148, 168, 0.3)');
      }
      const grouped = names.map((n) => (n.startsWith('기타') ? 5 : Number(n.slice(1))));
      checkGeometry(tiles, grouped, 700, 300, values.join(','));
    });
  }
});

test('squarify keeps every layout inside the box, without overlap, areas in proportion', async () => {
  await h.withUi(browser, {}, async (ui) => {
    const layouts = await ui.page.evaluate(() => {
      let seed = 7;
      const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
      const out = [];
      for (let n = 0; n < 300; n++) {
        const count = 1 + Math.floor(rnd() * 40);
        const values = Array.from({ length: count }, () => (rnd() < 0.2 ? rnd() * 1e-3 : rnd() * 1e4) + 1e-9)
          .sort((a, b) => b - a);
        const W = 1 + Math.floor(rnd() * 1200);
        const H = 1 + Math.floor(rnd() * 600);
        out.push({ values, W, H, rects: squarify(values.map((value) => ({ value })), 0, 0, W, H) });
      }
      return out;
    });
    layouts.forEach((l, i) => checkGeometry(l.rects, l.values, l.W, l.H, 'layout ' + i));
    // Nothing to lay out: no tiles, no division by zero.
    assert.deepEqual(await ui.page.evaluate(() => [squarify([{ value: 0 }], 0, 0, 100, 100).length,
      squarify([{ value: 5 }], 0, 0, 0, 300).length, squarify([], 0, 0, 100, 100).length]), [0, 0, 0]);
  });
});

test('the list: values as the exchange gave them, missing ones as 미제공', async () => {
  await h.withUi(browser, { base: 'configured' }, async (ui) => {
    await ui.goto('assets');
    const rows = await ui.page.$$eval('#asset-rows tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.deepEqual(rows, [
      ['AAPL', '12.500000', 'USD 2,844', '42.3%', '미제공', 'OKX · 현재 연결 계좌'],
      ['MSFT', '4.2000', 'USD 1,922', '28.6%', '미제공', 'OKX · 현재 연결 계좌'],
      ['NVDA', '9.00', 'USD 1,150', '17.1%', '미제공', 'OKX · 현재 연결 계좌'],
      ['TSLA', '1.1000', '미제공', '미제공', '미제공', 'OKX · 현재 연결 계좌'],
      ['현금(USDT+USDC)', '812.40', 'USD 812', '12.1%', '미제공', 'OKX · 현재 연결 계좌'],
    ]);
    assert.equal(await ui.textContent('#total-value'), 'USD 6,727.85');
    assert.equal(await ui.textContent('#total-delta'), 'OKX 계좌 평가액 표시 · 수익률은 미제공');
    assert.equal(await ui.textContent('#accounts-loaded'), '1개 계좌 조회 성공 / 1개 지원');
    assert.equal(await ui.textContent('#positions-updated'), '2026. 7. 1. 12시 0분 0초 (UTC+09:00)');
    const tabs = await ui.page.$$eval('#broker-tabs .subtab', (els) => els.map((e) => [e.textContent, e.className, e.querySelector('.st-dot').className]));
    assert.deepEqual(tabs, [
      ['전체 · 조회 가능 계좌 5', 'subtab active', 'st-dot on'],
      ['OKX 5', 'subtab', 'st-dot on'],
      ['Binance · 준비 중', 'subtab', 'st-dot'],
      ['토스증권 · 준비 중', 'subtab', 'st-dot'],
      ['태국 브로커 · 준비 중', 'subtab', 'st-dot'],
      ['싱가포르 브로커 · 준비 중', 'subtab', 'st-dot'],
    ]);
    // The treemap leaves the unpriced one out and says so.
    await ui.click('#view-seg [data-view="treemap"]');
    assert.deepEqual((await readTiles(ui)).map((t) => t.sym), ['AAPL', 'MSFT', 'NVDA', '현금(USDT+USDC)']);
    assert.equal(await ui.textContent('.treemap-note'), '1개 자산은 거래소가 평가액을 주지 않아 비중에서 제외했습니다.');
    assert.equal(await ui.page.isVisible('#view-list'), false);
    // A planned institution's tab.
    await ui.click('#broker-tabs [data-broker="toss"]');
    const planned = '토스증권 연동 준비 중 — 연결되지 않은 계좌는 합계에 포함되지 않습니다.';
    assert.equal(await ui.textContent('#total-value'), '—');
    assert.equal(await ui.textContent('#total-delta'), planned);
    assert.equal(await ui.textContent('#treemap .empty'), '자산 없음');
    await ui.click('#view-seg [data-view="list"]');
    assert.equal(await ui.textContent('#asset-rows td.empty'), planned);
  });
});

test('number formats of the total and of money amounts', async () => {
  await h.withUi(browser, {}, async (ui) => {
    const got = await ui.page.evaluate(() => [
      formatEquity('12345.678', 'USD'), formatEquity('-1234.5', 'USDT'), formatEquity('1e5', 'USD'),
      formatEquity('100', ''), formatEquity('0.50', 'USD'), formatEquity('.5', 'USD'), formatEquity('5.', 'USD'),
      formatEquity('123456789012345678901234567890.0001', 'USD'), formatEquity(null, 'USD'), formatEquity(' 1', 'USD'),
      formatEquity('999', null),
    ]);
    assert.deepEqual(got, ['USD 12,345.678', 'USDT -1,234.5', '—', '—', 'USD 0.50', '—', '—',
      'USD 123,456,789,012,345,678,901,234,567,890.0001', '—', '—', '—']);
    const money = await ui.page.evaluate(() => {
      portfolioCurrency = 'USDT';
      return [formatMoney(1234.5, false), formatMoney(1234.5, true), formatMoney(NaN, true), formatMoney(Infinity, false), formatMoney(-0.004, true)];
    });
    assert.deepEqual(money, ['USDT 1,235', 'USDT 1,234.50', '—', '—', 'USDT -0.00']);
  });
});

test('a failed query empties the holdings and marks the last success stale', async () => {
  await h.withUi(browser, {
    base: 'configured',
    scripts: { get_portfolio: [{ ok: h.PORTFOLIO }, { err: '코어 오류: 브로커: HTTP 전송 오류: timeout' }, { err: h.UNCONFIGURED }] },
  }, async (ui) => {
    await ui.goto('assets');
    await ui.page.clock.runFor(60000);
    await ui.clearCalls();
    await ui.click('#refresh-positions');
    // An exchange that did not answer is an outage: the key stays, the query is to be asked again.
    const failed = '보유내역 조회 실패 — 거래소 오류로 받지 못했습니다. 키는 그대로 두고 잠시 후 다시 조회하세요. 코어 오류: 브로커: HTTP 전송 오류: timeout (오류 ID 0a1b2c3d)';
    assert.equal(await ui.textContent('#total-delta'), failed);
    assert.equal(await ui.textContent('#asset-rows td.empty'), failed);
    assert.equal(await ui.textContent('#total-value'), '—');
    assert.equal(await ui.textContent('#accounts-loaded'), '0개 계좌 조회 성공 / 1개 지원');
    assert.equal(await ui.textContent('#positions-updated'), '2026. 7. 1. 12시 0분 0초 (UTC+09:00) · 현재 재조회 실패');
    assert.deepEqual(await ui.page.$$eval('#broker-tabs .subtab', (els) => els.slice(0, 2).map((e) => e.textContent)), ['전체 · 조회 가능 계좌 0', 'OKX']);
    assert.deepEqual(await ui.reports(), [{ source: 'invoke:get_portfolio', message: '코어 오류: 브로커: HTTP 전송 오류: timeout' }]);
    assert.deepEqual(await ui.page.evaluate(() => [morvikHomeState.accountConnected, morvikHomeState.accountQueryFailed, morvikHomeState.positionsCount]), [true, true, 0]);
    // The unconfigured answer: shown as it is, no ID, not reported.
    await ui.clearCalls();
    await ui.click('#refresh-positions');
    assert.equal(await ui.textContent('#total-delta'), '보유내역 조회 실패 — 인증·거래소 연결 확인 후 다시 조회하세요. ' + h.UNCONFIGURED);
    assert.deepEqual(await ui.reports(), []);
  });
});

test('malformed replies fail the query with the page\'s own text, unreported', async () => {
  for (const reply of [null, {}, { positions: 'AAPL' }, [], 'text', 42]) {
    await h.withUi(browser, { base: 'configured', scripts: { get_portfolio: [{ ok: reply }] } }, async (ui) => {
      await ui.goto('assets');
      assert.equal(await ui.textContent('#total-delta'), '보유내역 조회 실패 — 인증·거래소 연결 확인 후 다시 조회하세요. 포트폴리오 응답 형식이 올바르지 않습니다.', JSON.stringify(reply));
      assert.deepEqual(await ui.reports(), []);
    });
  }
});

test('an empty account, an account without prices, and the query state', async () => {
  await h.withUi(browser, {
    base: 'configured',
    scripts: { get_portfolio: [portfolio([], '0.00', 'USDT'), portfolio([stock('X', null), stock('Y', null)], '10', 'USD'), { hold: true }] },
  }, async (ui) => {
    await ui.goto('assets');
    assert.equal(await ui.textContent('#asset-rows td.empty'), 'OKX 보유 자산 없음');
    assert.equal(await ui.textContent('#total-delta'), 'OKX 보유 자산 없음');
    assert.equal(await ui.textContent('#total-value'), 'USDT 0.00');
    assert.deepEqual(await ui.page.evaluate(() => [morvikHomeState.accountConnected, morvikHomeState.positionsCount]), [true, 0]);
    await ui.click('#view-seg [data-view="treemap"]');
    assert.equal(await ui.textContent('#treemap .empty'), '자산 없음');
    await ui.click('#refresh-positions');
    assert.equal(await ui.textContent('#treemap .empty'), '거래소가 종목별 평가액을 제공하지 않아 비중을 계산할 수 없습니다.');
    assert.equal(await ui.page.$$eval('#treemap .tile, #treemap .treemap-note', (els) => els.length), 0);
    // Two quick presses while a query runs send one request; the button is disabled meanwhile.
    await ui.clearCalls();
    await ui.page.$eval('#refresh-positions', (b) => b.click());
    await ui.page.evaluate(() => refreshPositions());
    await ui.settle();
    assert.equal(await ui.count('get_portfolio'), 1);
    assert.equal(await ui.page.$eval('#refresh-positions', (b) => b.disabled), true);
    assert.equal(await ui.page.evaluate(() => morvikHomeState.accountLoading), true);
    await ui.release('get_portfolio', portfolio([stock('Z', 5)], '5'));
    assert.equal(await ui.page.$eval('#refresh-positions', (b) => b.disabled), false);
    assert.equal(await ui.page.evaluate(() => morvikHomeState.accountLoading), false);
  });
});

test('a treemap drawn while its page is hidden says so, and stays until the next redraw', async () => {
  await h.withUi(browser, { base: 'configured' }, async (ui) => {
    await showTreemap(ui);
    await ui.goto('home');
    await ui.page.evaluate(() => refreshPositions());
    await ui.settle();
    await ui.goto('assets');
    assert.equal(await ui.textContent('#treemap .empty'), '표시 영역을 측정하지 못해 비중을 그리지 못했습니다.');
    await ui.page.setViewportSize({ width: 900, height: 680 });
    // The resize event comes with the browser's next rendering update.
    await ui.waitFor(() => document.querySelectorAll('#treemap .tile').length > 0, null, 'a resize redraws the treemap');
    await ui.settle();
    assert.equal(await ui.page.$$eval('#treemap .tile', (els) => els.length), 4, 'a resize redraws the treemap');
    const W = await ui.page.$eval('#treemap', (el) => el.clientWidth);
    checkGeometry(await readTiles(ui), [2843.75, 1921.5, 1150.2, 812.4], W, 300, 'after resize');
  });
});

test('thousands of positions', async () => {
  const positions = [];
  for (let i = 0; i < 3000; i++) positions.push(stock('T' + String(i).padStart(4, '0'), i < 10 ? 5000 : 1 + (i % 7)));
  await h.withUi(browser, { base: 'configured', scripts: { get_portfolio: [portfolio(positions, '61960')] } }, async (ui) => {
    await ui.goto('assets');
    assert.equal(await ui.page.$$eval('#asset-rows tr', (els) => els.length), 3000);
    assert.equal(await ui.page.evaluate(() => morvikHomeState.positionsCount), 3000);
    await ui.click('#view-seg [data-view="treemap"]');
    const tiles = await readTiles(ui);
    assert.equal(tiles.length, 11);
    assert.equal(tiles.filter((t) => t.sym === '기타 2990종목').length, 1);
    const W = await ui.page.$eval('#treemap', (el) => el.clientWidth);
    const other = positions.slice(10).reduce((s, p) => s + Number(p.value), 0);
    const values = tiles.map((t) => (t.sym.startsWith('기타') ? other : 5000));
    checkGeometry(tiles, values, W, 300, 'thousands');
    assert.equal(await ui.page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth), true);
  });
});

test('weights are shares of the account\'s total equity; what the list does not cover is a share of its own', async () => {
  // The account holds 1,000: AAPL 400, USDT 200, a coin the list does not show (300) and a token
  // without a value (100). The listed values sum to 600 only.
  const positions = [stock('AAPL', 400), stock('TSLA', null), cash(200)];
  const weightsOf = (ui) => ui.page.$$eval('#asset-rows tr', (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)).map((c) => [c[0], c[2], c[3]]));
  await h.withUi(browser, { base: 'configured', scripts: { get_portfolio: [portfolio(positions, '1000')] } }, async (ui) => {
    await ui.goto('assets');
    assert.equal(await ui.textContent('#total-value'), 'USD 1,000');
    assert.deepEqual(await weightsOf(ui), [
      ['AAPL', 'USD 400', '40.0%'], ['TSLA', '미제공', '미제공'], ['현금(USDT)', 'USD 200', '20.0%'],
      ['그 외 보유 자산', 'USD 400', '40.0%']]);
    await ui.page.addStyleTag({ content: '#treemap { width: 800px !important; }' });
    await ui.click('#view-seg [data-view="treemap"]');
    const tiles = await readTiles(ui);
    assert.deepEqual(tiles.map((t) => [t.sym, t.val, t.wt]), [
      ['AAPL', 'USD 400', '40.0%'], ['그 외 보유 자산', 'USD 400', '40.0%'], ['현금(USDT)', 'USD 200', '20.0%']]);
    checkGeometry(tiles, [400, 400, 200], 800, 300, 'over the total');
    assert.match(tiles[1].title, /\n계좌 전체 평가액 중 위 종목들의 평가액 합에 들지 않는 부분입니다/);
    assert.equal(await ui.textContent('#treemap-lede'), '비중의 분모는 계좌 전체 평가액입니다 — 대기 현금 20.0%도 타일로 포함됩니다.');
    assert.equal(await ui.textContent('.treemap-note'), '1개 자산은 거래소가 평가액을 주지 않아 비중에서 제외했습니다.');
    // A planned institution's tab has no total and no share of it.
    await ui.click('#broker-tabs [data-broker="toss"]');
    assert.equal(await ui.textContent('#treemap .empty'), '자산 없음');
  });
  // No usable total: the weights are over the listed values, and the lede says so. A total below
  // the listed values (the exchange's rounding) leaves no uncovered share.
  for (const [total, lede] of [['', '거래소가 계좌 전체 평가액을 주지 않아, 비중의 분모는 목록에 표시된 평가액의 합입니다 — 대기 현금 33.3%도 타일로 포함됩니다.'],
    ['1e3', '거래소가 계좌 전체 평가액을 주지 않아, 비중의 분모는 목록에 표시된 평가액의 합입니다 — 대기 현금 33.3%도 타일로 포함됩니다.'],
    ['599.99', '비중의 분모는 계좌 전체 평가액입니다 — 대기 현금 33.3%도 타일로 포함됩니다.']]) {
    await h.withUi(browser, { base: 'configured', scripts: { get_portfolio: [portfolio(positions, total)] } }, async (ui) => {
      await ui.goto('assets');
      assert.deepEqual(await weightsOf(ui), [['AAPL', 'USD 400', '66.7%'], ['TSLA', '미제공', '미제공'], ['현금(USDT)', 'USD 200', '33.3%']], total);
      await ui.click('#view-seg [data-view="treemap"]');
      assert.equal(await ui.textContent('#treemap-lede'), lede, total);
      assert.equal(await ui.page.$$eval('#treemap .tile.rest', (els) => els.length), 0, total);
    });
  }
});

test('the narrowest window, 720 x 560, and narrower: the treemap note and the failure row hold', async () => {
  // The main window cannot be made smaller than 720 x 560; the layout is checked at that size,
  // and the two places that broke below it are checked narrower as well.
  const positions = [stock('AAPL', 60), stock('MSFT', 30), stock('TSLA', null), cash(10)];
  for (const [width, height] of [[720, 560], [360, 560], [480, 560]]) {
    await h.withUi(browser, { base: 'configured', width, height, scripts: { get_portfolio: [portfolio(positions, '100'), { err: '코어 오류: 브로커: 거래소 응답 HTTP 503: Service Unavailable — 잠시 후 다시 시도하세요' }] } }, async (ui) => {
      await ui.goto('assets');
      await ui.click('#view-seg [data-view="treemap"]');
      const boxes = await ui.page.evaluate(() => {
        const r = (el) => { const b = el.getBoundingClientRect(); return { top: b.top, bottom: b.bottom, left: b.left, right: b.right }; };
        const tree = document.getElementById('treemap');
        return {
          tree: r(tree),
          tiles: Math.max(...[...tree.querySelectorAll('.tile')].map((t) => t.getBoundingClientRect().bottom)),
          note: r(tree.querySelector('.treemap-note')),
          closing: r(document.querySelector('#page-assets .risk-note')),
        };
      });
      assert.ok(boxes.note.top >= boxes.tiles, width + ': the note stands below the tiles');
      assert.ok(boxes.closing.top >= boxes.note.bottom, width + ': the closing note starts below the treemap note ' + JSON.stringify(boxes));
      if (width === 720) {
        await ui.noSidewaysOverflow('treemap at 720');
        await ui.shot('narrowest-720-assets-treemap');
      }
      // A failed query: its message row is read whole inside the list's scroller.
      await ui.click('#view-seg [data-view="list"]');
      await ui.click('#refresh-positions');
      const row = await ui.page.evaluate(() => {
        const scroller = document.getElementById('view-list');
        const cell = document.querySelector('#asset-rows td.empty');
        const s = scroller.getBoundingClientRect();
        const c = cell.getBoundingClientRect();
        return { text: cell.textContent, inside: c.left >= s.left - 0.5 && c.right <= s.right + 0.5, scrolls: scroller.scrollWidth - scroller.clientWidth };
      });
      assert.match(row.text, /^보유내역 조회 실패 — /);
      assert.equal(row.inside, true, width + ': the failure row is cut off');
      assert.ok(row.scrolls <= 0, width + ': the failure row needs the scroller');
      if (width === 720) {
        for (const id of ['home', 'strategy', 'assets', 'connections', 'ops']) {
          await ui.goto(id);
          await ui.noSidewaysOverflow('720 x 560 ' + id);
        }
        await ui.goto('assets');
        await ui.shot('narrowest-720-assets-failed');
      }
    });
  }
});
