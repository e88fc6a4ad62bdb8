'use strict';
// The strategy explorer: cards from the catalog, the backtest chart's numbers for known curves,
// the period cut, the no-data state, late answers, and saving the strategy.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launch(); });
after(async () => { await browser.close(); });

const curve = (pairs, id = 'composite_equal_k10') => ({ ok: { strategy_id: id, points: pairs.map(([as_of, equity]) => ({ as_of, equity })) } });
const APPLY_CONFIRM = '다음 시그널 확인부터 이 운용 전략이 적용됩니다. 이 버튼 자체로 주문하지 않습니다. 변경하시겠습니까?';

function readChart(ui) {
  return ui.page.evaluate(() => {
    const svg = document.querySelector('#performance-chart svg');
    const t = (id) => document.getElementById(id).textContent;
    return {
      title: t('chart-title'),
      ret: t('chart-return'),
      retClass: document.getElementById('chart-return').className,
      caption: t('chart-caption'),
      empty: svg ? null : document.querySelector('#performance-chart .empty').innerText,
      path: svg && svg.querySelector('path.curve').getAttribute('d'),
      area: svg && svg.querySelector('path.area').getAttribute('d'),
      gridY: svg && [...svg.querySelectorAll('line')].map((l) => Number(l.getAttribute('y1'))),
      labels: svg && [...svg.querySelectorAll('text')].map((x) => x.textContent),
      dots: svg && [...svg.querySelectorAll('circle')].map((c) => [Number(c.getAttribute('cx')), Number(c.getAttribute('cy')), c.querySelector('title').textContent]),
      aria: svg && svg.getAttribute('aria-label'),
      source: t('chart-source'),
      note: document.getElementById('chart-source').parentElement.textContent,
      rows: [...document.querySelectorAll('#chart-table tr')].map((tr) => [...tr.cells].map((c) => c.textContent + (c.className ? '|' + c.className : ''))),
    };
  });
}

const near = (a, b, label) => assert.ok(Math.abs(a - b) < 1e-9, label + ': ' + a + ' vs ' + b);

test('the chart of a known curve', async () => {
  await h.withUi(browser, {
    base: 'configured',
    scripts: { get_backtest_curve: [curve([['2024-01-01', '100'], ['2024-07-01', '110'], ['2025-01-01', '90']])] },
  }, async (ui) => {
    await ui.goto('strategy');
    const c = await readChart(ui);
    assert.equal(c.title, '밸런스드 · 기간별 성과');
    assert.equal(c.ret, '-10.00%');
    assert.equal(c.retClass, 'chart-number down');
    assert.equal(c.caption, '2024-01-01 → 2025-01-01 · 1,000,000원 → 약 900,000원 (과거 단순 환산)');
    assert.equal(c.path, 'M54.00 130.00 L297.66 40.00 L544.00 220.00');
    assert.equal(c.area, c.path + ' L544 220 L54 220 Z');
    // low -10, high 10: grid lines at the four tick values, labels bottom to top.
    [220, 160, 100, 40].forEach((y, i) => near(c.gridY[i], y, 'grid ' + i));
    assert.deepEqual(c.labels, ['-10%', '-3%', '3%', '10%', '2024-01-01', '2025-01-01']);
    assert.deepEqual(c.dots.map((d) => d[2]), ['2024-01-01 · +0.00% · 1,000,000원', '2024-07-01 · +10.00% · 1,100,000원', '2025-01-01 · -10.00% · 900,000원']);
    near(c.dots[1][0], 54 + (182 / 366) * 490, 'x of the middle point');
    near(c.dots[1][1], 40, 'y of the middle point');
    assert.equal(c.aria, '밸런스드 과거 백테스트 수익률. 상세 값은 아래 표 참조.');
    assert.deepEqual(c.rows, [
      ['2024-01-01', '+0.00%|num', '1,000,000원|num'],
      ['2024-07-01', '+10.00%|num', '1,100,000원|num'],
      ['2025-01-01', '-10.00%|num', '900,000원|num'],
    ]);
    // Another start amount rescales the money, nothing else, and asks the shell nothing.
    await ui.clearCalls();
    await ui.page.selectOption('#investment', '5000000');
    await ui.settle();
    const c5 = await readChart(ui);
    assert.equal(c5.caption, '2024-01-01 → 2025-01-01 · 5,000,000원 → 약 4,500,000원 (과거 단순 환산)');
    assert.equal(c5.path, c.path);
    assert.deepEqual(await ui.calls(), []);
  });
});

test('value range: never flat, 0 % always inside; tiny moves keep their sign', async () => {
  const cases = [
    // points, labels of the four grid lines, return text and class
    [[['2024-01-01', '1'], ['2024-06-01', '1.5'], ['2025-01-01', '2']], ['0%', '33%', '67%', '100%'], '+100.00%', 'chart-number up'],
    [[['2024-01-01', '1000'], ['2025-01-01', '1000.01']], ['0%', '0%', '1%', '1%'], '+0.00%', 'chart-number up'],
    [[['2024-01-01', '1000'], ['2025-01-01', '1000']], ['0%', '0%', '1%', '1%'], '+0.00%', 'chart-number up'],
    [[['2024-01-01', '1000'], ['2025-01-01', '999.99']], ['0%', '0%', '1%', '1%'], '-0.00%', 'chart-number down'],
  ];
  for (const [points, labels, ret, cls] of cases) {
    await h.withUi(browser, { base: 'configured', scripts: { get_backtest_curve: [curve(points)] } }, async (ui) => {
      const c = await readChart(ui);
      assert.deepEqual(c.labels.slice(0, 4), labels, JSON.stringify(points));
      assert.equal(c.ret, ret);
      assert.equal(c.retClass, cls);
      near(c.gridY[0], 220, 'bottom line');
      near(c.gridY[3], 40, 'top line');
    });
  }
});

test('the period cut counts calendar months back from the last point', async () => {
  const points = [['2024-02-29', '1'], ['2025-06-30', '1.1'], ['2025-07-01', '1.2'], ['2026-01-01', '1.3'], ['2026-07-01', '1.5']];
  await h.withUi(browser, { base: 'configured', scripts: { get_backtest_curve: [curve(points)] } }, async (ui) => {
    await ui.goto('strategy');
    const shownDates = async () => (await readChart(ui)).rows.map((r) => r[0]);
    assert.deepEqual(await shownDates(), points.map((p) => p[0]));
    await ui.click('#period-seg [data-months="12"]');
    assert.deepEqual(await shownDates(), ['2025-07-01', '2026-01-01', '2026-07-01']);
    assert.equal((await readChart(ui)).ret, '+25.00%');
    await ui.click('#period-seg [data-months="24"]');
    assert.deepEqual(await shownDates(), ['2025-06-30', '2025-07-01', '2026-01-01', '2026-07-01']);
    assert.deepEqual(await ui.page.$$eval('#period-seg .active', (els) => els.map((e) => e.textContent)), ['2년']);
  });
  // A day the target month lacks runs over into the next month: 2024-02-29 minus 12 months is
  // 2023-03-01.
  await h.withUi(browser, {
    base: 'configured',
    scripts: { get_backtest_curve: [curve([['2023-02-28', '1'], ['2023-03-01', '2'], ['2024-02-29', '3']])] },
  }, async (ui) => {
    await ui.goto('strategy');
    await ui.click('#period-seg [data-months="12"]');
    assert.deepEqual((await readChart(ui)).rows.map((r) => r[0]), ['2023-03-01', '2024-02-29']);
  });
});

test('the no-data state: null, one point, unreadable points', async () => {
  const cases = [
    { ok: null },
    curve([['2024-01-01', '1']]),
    curve([['2024-01-01', '0'], ['2024-02-30', '2'], ['01/02/2024', '2'], ['2024-03-01', '-1'], ['2024-04-01', 'abc'], ['2024-05-01', '']]),
    { ok: { strategy_id: 'composite_equal_k10', points: null } },
  ];
  for (const step of cases) {
    await h.withUi(browser, { base: 'configured', scripts: { get_backtest_curve: [step] } }, async (ui) => {
      await ui.goto('strategy');
      const c = await readChart(ui);
      assert.equal(c.ret, '시계열 준비 중', JSON.stringify(step));
      assert.equal(c.retClass, 'chart-number');
      assert.equal(c.caption, '전체 기간 요약 지표만 제공됩니다.');
      assert.equal(c.empty, '검증된 기간별 데이터가 아직 없습니다.\n다른 전략의 곡선으로 대체하지 않습니다.');
      assert.equal(c.source, '출처: 시그널 서버가 보낸 「밸런스드」 전략의 백테스트 곡선 — 서버에 이 전략의 기간별 데이터가 없습니다.');
      assert.deepEqual(c.rows, []);
      assert.deepEqual(await ui.reports(), []);
    });
  }
  // A period that leaves one point.
  await h.withUi(browser, { base: 'configured', scripts: { get_backtest_curve: [curve([['2020-01-01', '1'], ['2026-07-01', '2']])] } }, async (ui) => {
    await ui.goto('strategy');
    assert.equal((await readChart(ui)).ret, '+100.00%');
    await ui.click('#period-seg [data-months="12"]');
    const c = await readChart(ui);
    assert.equal(c.ret, '시계열 준비 중');
    assert.equal(c.source, '출처: 시그널 서버가 보낸 「밸런스드」 전략의 백테스트 곡선 — 선택한 기간의 관측점이 2개 미만이라 그리지 않았습니다.');
  });
  // Unreadable points are dropped, the rest keep the server's order.
  await h.withUi(browser, {
    base: 'configured',
    scripts: { get_backtest_curve: [curve([['2024-01-01', '2'], ['bad', '3'], ['2024-03-01', 'NaN'], ['2024-06-01', '4'], ['2024-09-01', '1e400']])] },
  }, async (ui) => {
    assert.deepEqual((await readChart(ui)).rows.map((r) => r[0]), ['2024-01-01', '2024-06-01']);
  });
});

test('the note under the chart: the source and the period of the curve shown', async () => {
  const byId = {
    composite_equal_k10: { ok: h.CURVE },
    value_tilt_k10: curve([['2024-01-01', '1'], ['2024-07-01', '1.2'], ['2025-01-01', '1.5']], 'value_tilt_k10'),
    momentum_only_k10: { ok: null },
  };
  const whose = (label) => '출처: 시그널 서버가 보낸 「' + label + '」 전략의 백테스트 곡선';
  await h.withUi(browser, { base: 'configured', scripts: { get_backtest_curve: [{ hold: true }] } }, async (ui) => {
    await ui.goto('strategy');
    const answer = async (id) => {
      const asked = await ui.calls('get_backtest_curve');
      assert.equal(asked[asked.length - 1].args.strategyId, id);
      await ui.release('get_backtest_curve', byId[id]);
    };
    assert.equal((await readChart(ui)).source, whose('밸런스드') + ' — 불러오는 중입니다.');
    await answer('composite_equal_k10');
    let c = await readChart(ui);
    assert.equal(c.source, whose('밸런스드') + ', 2023-07-01 → 2026-07-01 (관측점 13개).');
    // Nothing of another source, nor of other strategies' curves, is claimed.
    assert.doesNotMatch(c.note, /공개 랜딩|분기 마크|다른 전략의 시계열/);
    await ui.click('#period-seg [data-months="12"]');
    assert.equal((await readChart(ui)).source, whose('밸런스드') + ', 2025-07-01 → 2026-07-01 (관측점 5개).');
    await ui.click('#period-seg [data-months="0"]');
    for (const [index, id, label, text] of [
      [1, 'value_tilt_k10', '밸류 중심', ', 2024-01-01 → 2025-01-01 (관측점 3개).'],
      [2, 'momentum_only_k10', '모멘텀', ' — 서버에 이 전략의 기간별 데이터가 없습니다.'],
      [0, 'composite_equal_k10', '밸런스드', ', 2023-07-01 → 2026-07-01 (관측점 13개).'],
    ]) {
      await ui.page.locator('.strategy-card').nth(index).locator('button').click();
      await ui.settle();
      await answer(id);
      c = await readChart(ui);
      assert.equal(c.title, label + ' · 기간별 성과');
      assert.equal(c.source, whose(label) + text, id);
    }
  });
});

test('a failed curve request says why and that it is asked again; it is, and the curve follows', async () => {
  const down = { err: '코어 오류: 서버 응답 오류: HTTP 503' };
  await h.withUi(browser, { base: 'configured', scripts: { get_backtest_curve: [down, down, { ok: h.CURVE }] } }, async (ui) => {
    await ui.goto('strategy');
    const failed = async (label) => {
      const c = await readChart(ui);
      assert.equal(c.ret, '곡선을 받지 못함', label);
      assert.equal(c.retClass, 'chart-number');
      assert.equal(c.caption, '시그널 서버에서 곡선을 받지 못했습니다 — 1분 뒤 다시 요청합니다.');
      assert.equal(c.empty, '곡선 요청 실패: 코어 오류: 서버 응답 오류: HTTP 503 (오류 ID 0a1b2c3d)\n다른 전략의 곡선으로 대체하지 않습니다.');
      assert.equal(c.source, '출처: 시그널 서버가 보낸 「밸런스드」 전략의 백테스트 곡선 — 요청이 실패해 받지 못했습니다.');
      assert.deepEqual(c.rows, []);
    };
    await failed('first answer');
    assert.equal(await ui.count('get_backtest_curve'), 1);
    await ui.tick(59000);
    assert.equal(await ui.count('get_backtest_curve'), 1);
    await ui.tick(1000);
    assert.equal(await ui.count('get_backtest_curve'), 2);
    await failed('second answer');
    await ui.tick(60000);
    assert.equal(await ui.count('get_backtest_curve'), 3);
    const c = await readChart(ui);
    assert.equal(c.ret, '+735.00%');
    assert.equal(c.source, '출처: 시그널 서버가 보낸 「밸런스드」 전략의 백테스트 곡선, 2023-07-01 → 2026-07-01 (관측점 13개).');
    await ui.tick(120000);
    assert.equal(await ui.count('get_backtest_curve'), 3, 'a curve received is not asked again');
  });
  // The failed request of a strategy no longer shown is not asked again.
  await h.withUi(browser, { base: 'configured', scripts: { get_backtest_curve: [down, { ok: null }] } }, async (ui) => {
    await ui.goto('strategy');
    assert.equal((await readChart(ui)).ret, '곡선을 받지 못함');
    await ui.page.locator('.strategy-card').nth(1).locator('button').click();
    await ui.settle();
    assert.equal((await readChart(ui)).ret, '시계열 준비 중');
    await ui.clearCalls();
    await ui.tick(120000);
    assert.deepEqual(await ui.calls('get_backtest_curve'), []);
  });
});

test('cards, details and the apply button', async () => {
  await h.withUi(browser, {
    base: 'configured',
    scripts: { get_backtest_curve: [curve([['2024-01-01', '1'], ['2025-01-01', '2']])] },
  }, async (ui) => {
    await ui.goto('strategy');
    const cards = () => ui.page.$$eval('.strategy-card', (els) => els.map((el) => ({
      cls: el.className,
      label: el.querySelector('.s-label').textContent,
      figures: [...el.querySelectorAll('.s-num')].map((x) => x.textContent),
      button: [el.querySelector('button').textContent, el.querySelector('button').getAttribute('aria-pressed')],
    })));
    let c = await cards();
    assert.deepEqual(c.map((x) => x.label), ['밸런스드 운용 선택', '밸류 중심', '모멘텀']);
    assert.deepEqual(c[0].figures, ['+735.11%', '7.41%', '2.142']);
    assert.deepEqual(c.map((x) => x.cls), ['strategy-card inspecting', 'strategy-card', 'strategy-card']);
    assert.deepEqual(c.map((x) => x.button), [['자세히 보기 ↓', 'false'], ['자세히 보기 ↓', 'false'], ['자세히 보기 ↓', 'false']]);
    const apply = () => ui.page.$eval('#apply-inspected', (b) => [b.textContent, b.disabled]);
    assert.deepEqual(await apply(), ['현재 운용으로 선택된 전략', true]);

    await ui.clearCalls();
    await ui.page.locator('.strategy-card').nth(2).locator('button').click();
    await ui.settle();
    c = await cards();
    assert.deepEqual(c.map((x) => x.cls), ['strategy-card', 'strategy-card', 'strategy-card inspecting']);
    assert.deepEqual(c[2].button, ['선택됨 · 상세 표시 중', 'true']);
    assert.equal(await ui.textContent('#strategy-detail-help'), '선택한 전략: 모멘텀 · 아래 성과 차트와 종목 구성을 확인하세요.');
    assert.equal(await ui.page.evaluate(() => document.activeElement.id), 'chart-title');
    assert.equal(await ui.textContent('#chart-title'), '모멘텀 · 기간별 성과');
    assert.deepEqual((await ui.calls()).map((x) => [x.cmd, x.args]), [['get_backtest_curve', { strategyId: 'momentum_only_k10' }]]);
    assert.deepEqual(await apply(), ['모멘텀을 운용 전략으로 선택', false]);

    // Refusing the confirmation changes nothing.
    await ui.clearCalls();
    ui.dialogAnswers.push(false);
    await ui.click('#apply-inspected');
    assert.deepEqual(ui.dialogs.map((d) => d.message), [APPLY_CONFIRM]);
    assert.deepEqual(await ui.calls(), []);

    // Confirmed: saved, then the catalog and the curve load again; the button is off meanwhile.
    const moved = h.CATALOG.map((s) => Object.assign({}, s, { active: s.id === 'momentum_only_k10' }));
    await ui.script('set_strategy', { hold: true });
    await ui.script('get_strategies', { ok: moved });
    await ui.click('#apply-inspected');
    assert.deepEqual(await apply(), ['모멘텀을 운용 전략으로 선택', true]);
    await ui.release('set_strategy', { ok: moved[2] });
    assert.equal(await ui.textContent('#strategy-feedback'), '운용 전략을 저장했습니다. 주문은 「구독 및 실행」 탭에서 별도로 확인하세요.');
    assert.deepEqual((await ui.calls()).map((x) => x.cmd), ['set_strategy', 'get_strategies', 'get_backtest_curve']);
    assert.deepEqual((await ui.calls('set_strategy'))[0].args, { strategyId: 'momentum_only_k10' });
    assert.deepEqual((await cards()).map((x) => x.label), ['밸런스드', '밸류 중심', '모멘텀 운용 선택']);
    assert.deepEqual(await apply(), ['현재 운용으로 선택된 전략', true]);
    assert.equal(await ui.page.evaluate(() => window.morvikHomeState.strategyLabel), '모멘텀');

    // A refused save still reloads the catalog, so the cards show what is really in use.
    await ui.page.locator('.strategy-card').nth(1).locator('button').click();
    await ui.script('set_strategy', { err: '셸 설정 저장/조회 오류: 알 수 없는 전략: x' });
    await ui.clearCalls();
    await ui.click('#apply-inspected');
    assert.equal(await ui.textContent('#strategy-feedback'), '저장 실패: 셸 설정 저장/조회 오류: 알 수 없는 전략: x (오류 ID 0a1b2c3d)');
    assert.ok((await ui.calls()).some((x) => x.cmd === 'get_strategies'));
    // The shortcut goes home.
    await ui.click('#setup-shortcut');
    assert.equal(await ui.page.$eval('.page.active', (el) => el.id), 'page-home');
  });
});

test('quick details clicks: only the last strategy\'s curve is drawn', async () => {
  await h.withUi(browser, { base: 'configured' }, async (ui) => {
    await ui.goto('strategy');
    await ui.script('get_backtest_curve', { hold: true });
    await ui.page.locator('.strategy-card').nth(1).locator('button').click();
    await ui.page.locator('.strategy-card').nth(2).locator('button').click();
    await ui.settle();
    assert.equal(await ui.held('get_backtest_curve'), 2);
    await ui.release('get_backtest_curve', curve([['2024-01-01', '1'], ['2025-01-01', '3']], 'value_tilt_k10'));
    assert.equal((await readChart(ui)).ret, '곡선 불러오는 중', 'the late answer of the first click is dropped');
    await ui.release('get_backtest_curve', curve([['2024-01-01', '1'], ['2025-01-01', '1.5']], 'momentum_only_k10'));
    const c = await readChart(ui);
    assert.equal(c.title, '모멘텀 · 기간별 성과');
    assert.equal(c.ret, '+50.00%');
  });
});

test('catalog failures: the message with a retry button; empty or malformed replies', async () => {
  for (const [step, message] of [
    [{ err: '셸 설정 저장/조회 오류: 파싱 실패' }, '셸 설정 저장/조회 오류: 파싱 실패 (오류 ID 0a1b2c3d)'],
    [{ ok: [] }, '전략 카탈로그가 비어 있습니다.'],
    [{ ok: null }, '전략 카탈로그가 비어 있습니다.'],
    [{ ok: { id: 'x' } }, '전략 카탈로그가 비어 있습니다.'],
  ]) {
    await h.withUi(browser, { base: 'configured', scripts: { get_strategies: [step, { ok: h.CATALOG }] } }, async (ui) => {
      await ui.goto('strategy');
      assert.equal(await ui.textContent('#strategy-grid .load-failed span'), '전략을 불러오지 못했습니다: ' + message);
      assert.deepEqual(await ui.page.$eval('#apply-inspected', (b) => [b.textContent, b.disabled]), ['운용 전략 불러오는 중…', true]);
      assert.equal((await readChart(ui)).ret, '시계열 준비 중');
      assert.equal(await ui.count('get_backtest_curve'), 0);
      await ui.click('#strategy-grid .load-failed button');
      assert.equal(await ui.page.$$eval('.strategy-card', (els) => els.length), 3);
      assert.equal(await ui.count('get_backtest_curve'), 1);
      assert.notEqual((await readChart(ui)).ret, '시계열 준비 중');
    });
  }
});

// The points of a drawn path, as numbers.
const pathPoints = (d) => d.split(/\s*[ML]\s*/).filter((s) => s !== '').map((s) => s.split(' ').map(Number));

test('curves out of date order, very long, or of one point', async () => {
  // The known curve of three points, sent in another order: drawn as if sorted.
  await h.withUi(browser, {
    base: 'configured',
    scripts: { get_backtest_curve: [curve([['2025-01-01', '90'], ['2024-01-01', '100'], ['2024-07-01', '110']])] },
  }, async (ui) => {
    await ui.goto('strategy');
    const c = await readChart(ui);
    assert.equal(c.caption, '2024-01-01 → 2025-01-01 · 1,000,000원 → 약 900,000원 (과거 단순 환산)');
    assert.equal(c.ret, '-10.00%');
    assert.equal(c.path, 'M54.00 130.00 L297.66 40.00 L544.00 220.00');
    for (const [x, y] of c.dots) assert.ok(x >= 54 && x <= 544 && y >= 40 && y <= 220, 'a dot outside the plot: ' + x + ',' + y);
    assert.deepEqual(c.rows.map((r) => r[0]), ['2024-01-01', '2024-07-01', '2025-01-01']);
    // The period cut counts back from the last date, not from the last point sent.
    await ui.click('#period-seg [data-months="12"]');
    assert.equal((await readChart(ui)).caption, '2024-01-01 → 2025-01-01 · 1,000,000원 → 약 900,000원 (과거 단순 환산)');
  });
  // 200,000 daily points in reverse order: no stack overflow, the chart is drawn, thinned.
  const long = [];
  const day0 = Date.UTC(1500, 0, 1);
  for (let i = 0; i < 200000; i++) {
    const date = new Date(day0 + i * 86400000).toISOString().slice(0, 10);
    long.push([date, String(100 + 50 * Math.sin(i / 5000) + (i % 97 === 0 ? 30 : 0) + i / 4000)]);
  }
  const first = long[0];
  const last = long[long.length - 1];
  await h.withUi(browser, { base: 'configured', scripts: { get_backtest_curve: [curve(long.slice().reverse())] } }, async (ui) => {
    await ui.goto('strategy');
    await ui.waitFor(() => document.querySelector('#performance-chart svg') !== null, null, 'the long curve is drawn');
    const c = await ui.page.evaluate(() => ({
      caption: document.getElementById('chart-caption').textContent,
      path: document.querySelector('#performance-chart path.curve').getAttribute('d'),
      dots: document.querySelectorAll('#performance-chart circle').length,
      rows: document.querySelectorAll('#chart-table tr').length,
    }));
    assert.ok(c.caption.startsWith(first[0] + ' → ' + last[0] + ' · '), c.caption);
    const pts = pathPoints(c.path);
    assert.ok(pts.length >= 2 && pts.length <= 2 * 490 + 2, 'thinned to the plot width: ' + pts.length);
    assert.deepEqual(pts[0], [54, pts[0][1]]);
    assert.equal(pts[pts.length - 1][0], 544);
    for (let i = 1; i < pts.length; i++) assert.ok(pts[i][0] >= pts[i - 1][0] && pts[i][1] >= 40 && pts[i][1] <= 220, 'point ' + i);
    // The extremes survive the thinning: the highest point is on the plot's top line.
    assert.equal(Math.min(...pts.map((p) => p[1])), 40);
    assert.equal(c.dots, 0, 'no dots on a thinned curve');
    assert.equal(c.rows, 200000, 'the table keeps every point');
  });
  // One point, also when it is the only valid one: the no-data state.
  for (const pairs of [[['2024-01-01', '100']], [['2024-01-01', '100'], ['2024-13-01', '110'], ['2024-02-01', '0']]]) {
    await h.withUi(browser, { base: 'configured', scripts: { get_backtest_curve: [curve(pairs)] } }, async (ui) => {
      await ui.goto('strategy');
      const c = await readChart(ui);
      assert.equal(c.ret, '시계열 준비 중');
      assert.equal(c.caption, '전체 기간 요약 지표만 제공됩니다.');
      assert.equal(c.empty, '검증된 기간별 데이터가 아직 없습니다.\n다른 전략의 곡선으로 대체하지 않습니다.');
    });
  }
});

test('before sign-in the curve waits for the subscription: no failure, no timer, no report; signing in brings it', async () => {
  await h.withUi(browser, {}, async (ui) => {
    await ui.goto('strategy');
    const c = await readChart(ui);
    assert.equal(c.ret, '구독 인증 필요');
    assert.equal(c.caption, '「구독 및 실행」 탭의 「브라우저로 구독 인증」을 마치면 곡선을 불러옵니다.');
    assert.equal(c.empty, '구독 인증 후 곡선을 볼 수 있습니다.\n구독 인증하러 가기');
    assert.equal(c.source, '출처: 시그널 서버가 보낸 「밸런스드」 전략의 백테스트 곡선 — 구독 인증 전이라 요청하지 않았습니다.');
    assert.doesNotMatch(c.note + c.caption + c.empty, /실패|받지 못|서버 URL|다시 요청/);
    assert.deepEqual(await ui.reports(), [], 'nothing failed');
    await ui.tick(120000);
    assert.equal(await ui.count('get_backtest_curve'), 1, 'no retry timer');
    // The way to sign in, and the curve once signed in.
    await ui.click('#curve-sign-in');
    await ui.tick(20);
    assert.equal(await ui.page.$eval('.page.active', (el) => el.id), 'page-ops');
    assert.equal(await ui.page.evaluate(() => document.activeElement.id), 'begin-oauth');
    await ui.script('get_backtest_curve', { ok: h.CURVE });
    await ui.click('#begin-oauth');
    assert.equal(await ui.count('get_backtest_curve'), 2);
    await ui.goto('strategy');
    assert.equal((await readChart(ui)).ret, '+735.00%');
  });
});

test('while a run holds the engine the curve waits for it, and the page says so', async () => {
  const running = h.appState({ configured: true, state: 'running' });
  await h.withUi(browser, { base: 'configured', scripts: { get_app_state: [{ ok: running }], get_backtest_curve: [{ hold: true }] } }, async (ui) => {
    await ui.goto('strategy');
    let c = await readChart(ui);
    assert.doesNotMatch(c.ret + c.caption + c.empty, /시계열 준비 중|데이터가 아직 없습니다|요약 지표만/, 'no claim of missing data');
    assert.equal(c.ret, '곡선 불러오는 중');
    assert.equal(c.caption, '리밸런싱 실행이 진행 중입니다 — 곡선은 실행이 끝나면 표시됩니다.');
    assert.equal(c.source, '출처: 시그널 서버가 보낸 「밸런스드」 전략의 백테스트 곡선 — 불러오는 중입니다.');
    // The run ends: the poll says so, then the curve arrives.
    await ui.script('get_app_state', { ok: h.appState({ configured: true, state: 'idle' }) });
    await ui.tick(3000);
    c = await readChart(ui);
    assert.equal(c.ret, '곡선 불러오는 중');
    assert.equal(c.caption, '시그널 서버에 곡선을 요청했습니다.');
    await ui.release('get_backtest_curve', { ok: h.CURVE });
    assert.equal((await readChart(ui)).ret, '+735.00%');
  });
});
