// Strategy explorer: the catalog of built-in strategies as cards, the backtest curve of the
// inspected one as an SVG chart with a table of its points, and the button that makes the
// inspected strategy the one in use. Browsing never orders; choosing only saves the setting.
// Catalog and curve texts come from the shell and are escaped before they enter mark-up.
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);

  function frameworkInvoke(cmd, args) {
    try {
      return Promise.resolve(window.__DESKTOP__.core.invoke(cmd, args === undefined ? {} : args));
    } catch (e) {
      return Promise.reject(e);
    }
  }
  const invoke = typeof window.morvikInvoke === 'function' ? window.morvikInvoke : frameworkInvoke;

  // asText and errText are the main script's: this file runs after it.

  function escape(v) {
    return asText(v)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  // A catalog text; a missing one is a dash, never a made-up value.
  function shown(v) {
    return v === undefined || v === null ? '—' : asText(v);
  }

  function pct(n) {
    return (n >= 0 ? '+' : '') + (n * 100).toFixed(2) + '%';
  }

  function money(n) {
    return Math.round(n).toLocaleString('ko-KR') + '원';
  }

  function reducedMotion() {
    return window.matchMedia('(prefers-reduced-motion: reduce)').matches;
  }

  const DEFAULT_ID = 'composite_equal_k10';
  const DEFAULT_AMOUNT = 1000000;
  // A curve request that failed is asked again after this long, while its strategy is shown.
  const CURVE_RETRY_MS = 60000;
  // The beginning of the shell's answer while it is not set up.
  const UNCONFIGURED_PREFIX = '설정이 완료되지 않음';

  let catalog = [];
  let curvePoints = [];
  let inspected = DEFAULT_ID;
  let inspectedByUser = false;
  let months = 0;
  let busy = false;
  // What the shown curve is: 'none' before any request, 'loading' while its request is under way,
  // 'unsigned' when the shell has no subscription to ask the server with (nothing was asked; a
  // sign-in asks again), 'failed' when the request failed (curveFailure holds why, and retryTimer
  // asks again), 'loaded' when the server answered (with points, or with none: the strategy has
  // no series).
  let curveState = 'none';
  let curveFailure = '';
  let retryTimer = null;

  function entryOf(id) {
    return catalog.find((s) => s !== null && typeof s === 'object' && s.id === id);
  }

  function setHome(label) {
    const home = window.morvikHomeState;
    if (home && typeof home === 'object') home.strategyLabel = label;
    if (typeof window.morvikRenderHome === 'function') window.morvikRenderHome();
  }

  function markSubscribed() {
    const home = window.morvikHomeState;
    if (!home || typeof home !== 'object' || home.subscribed === true) return;
    home.subscribed = true;
    if (typeof window.morvikRenderHome === 'function') window.morvikRenderHome();
  }

  // The object particle after a label: 을 after a final consonant, 를 after a vowel (and after
  // anything that is not a Hangul syllable, read as a vowel, as Latin letters mostly are).
  function objectParticle(label) {
    const code = label.charCodeAt(label.length - 1) - 0xac00;
    return code >= 0 && code < 11172 && code % 28 !== 0 ? '을' : '를';
  }

  function renderApply() {
    const button = $('apply-inspected');
    const s = entryOf(inspected);
    button.disabled = busy || !s || s.active === true;
    button.textContent = !s ? '전략을 불러오지 못했습니다'
      : s.active === true ? '현재 운용으로 선택된 전략'
        : shown(s.label) + objectParticle(shown(s.label)) + ' 운용 전략으로 선택';
  }

  function cards() {
    const grid = $('strategy-grid');
    grid.innerHTML = catalog.map((entry, index) => {
      const s = entry !== null && typeof entry === 'object' ? entry : {};
      const pressed = s.id === inspected && inspectedByUser;
      return '<div class="strategy-card' + (s.id === inspected ? ' inspecting' : '') + '">' +
        '<div class="s-label">' + escape(shown(s.label)) +
        (s.active === true ? ' <span class="badge ok">운용 선택</span>' : '') + '</div>' +
        '<p class="s-desc">' + escape(shown(s.description)) + '</p>' +
        '<div class="strategy-stats">' +
        '<div><div class="s-num">' + escape(shown(s.total_return_pct)) + '</div><div class="s-cap">누적 수익률</div></div>' +
        '<div><div class="s-num">' + escape(shown(s.max_drawdown_pct)) + '</div><div class="s-cap">최대 낙폭</div></div>' +
        '<div><div class="s-num">' + escape(shown(s.sharpe)) + '</div><div class="s-cap">샤프 지수</div></div>' +
        '</div>' +
        '<button type="button" class="btn btn-ghost" aria-controls="explore-grid" aria-pressed="' +
        (pressed ? 'true' : 'false') + '" data-index="' + index + '">' +
        (pressed ? '선택됨 · 상세 표시 중' : '자세히 보기 ↓') + '</button>' +
        '</div>';
    }).join('');
    grid.querySelectorAll('button[data-index]').forEach((button) => {
      const entry = catalog[Number(button.getAttribute('data-index'))];
      button.addEventListener('click', () => {
        showDetails(entry);
      });
    });
    renderApply();
  }

  async function showDetails(entry) {
    const s = entry !== null && typeof entry === 'object' ? entry : {};
    // The note of a save belongs to the strategy it saved.
    if (s.id !== inspected) $('strategy-feedback').textContent = '';
    inspected = s.id;
    inspectedByUser = true;
    cards();
    const pending = loadCurve(s.id);
    $('strategy-detail-help').textContent =
      '선택한 전략: ' + shown(s.label) + ' · 아래 성과 차트와 종목 구성을 확인하세요.';
    $('explore-grid').scrollIntoView({ block: 'start', behavior: reducedMotion() ? 'auto' : 'smooth' });
    $('chart-title').focus({ preventScroll: true });
    await pending;
  }

  // A calendar date "%Y-%m-%d" that exists; its UTC midnight in milliseconds, or NaN.
  function dateValue(text) {
    if (!/^\d{4}-\d{2}-\d{2}$/.test(text)) return NaN;
    const t = Date.parse(text + 'T00:00:00Z');
    if (Number.isNaN(t) || new Date(t).toISOString().slice(0, 10) !== text) return NaN;
    return t;
  }

  // The curve's points as (date text, equity, UTC midnight of the date), in date order: the
  // server's order where it is already sorted, else sorted by date (points of one date keep
  // their order), so that the period, the scales and the caption read the first and last dates.
  function readPoints(reply) {
    const raw = reply !== null && typeof reply === 'object' && Array.isArray(reply.points) ? reply.points : [];
    const out = [];
    let sorted = true;
    for (const p of raw) {
      if (p === null || typeof p !== 'object') continue;
      const date = p.as_of === undefined || p.as_of === null ? '' : asText(p.as_of);
      const equity = p.equity === undefined || p.equity === null || p.equity === '' ? NaN : Number(p.equity);
      const t = dateValue(date);
      if (Number.isNaN(t) || !Number.isFinite(equity) || !(equity > 0)) continue;
      if (out.length > 0 && t < out[out.length - 1][2]) sorted = false;
      out.push([date, equity, t]);
    }
    if (!sorted) out.sort((a, b) => a[2] - b[2]);
    return out;
  }

  // The plot is 490 units wide. A longer curve is thinned for drawing: in every unit-wide column
  // the lowest and the highest point stay, in their order, with the first and the last point, so
  // the line keeps its shape and its extremes.
  const PLOT_WIDTH = 490;
  function thinned(pts, values, x) {
    if (pts.length <= PLOT_WIDTH) return null;
    const low = new Array(PLOT_WIDTH).fill(-1);
    const high = new Array(PLOT_WIDTH).fill(-1);
    for (let i = 0; i < pts.length; i++) {
      const col = Math.min(PLOT_WIDTH - 1, Math.max(0, Math.floor(x(pts[i][2]) - 54)));
      if (low[col] < 0 || values[i] < values[low[col]]) low[col] = i;
      if (high[col] < 0 || values[i] > values[high[col]]) high[col] = i;
    }
    const keep = new Set([0, pts.length - 1]);
    for (let c = 0; c < PLOT_WIDTH; c++) {
      if (low[c] >= 0) keep.add(low[c]);
      if (high[c] >= 0) keep.add(high[c]);
    }
    return [...keep].sort((a, b) => a - b);
  }

  async function loadCurve(id) {
    if (retryTimer !== null) {
      clearTimeout(retryTimer);
      retryTimer = null;
    }
    curvePoints = [];
    curveState = 'loading';
    chart();
    let points = [];
    let failure = null;
    let unsigned = false;
    try {
      const reply = await invoke('get_backtest_curve', { strategyId: id });
      // The shell asks the signal server for a curve only with a subscription in place; any
      // answer, null included, shows one.
      markSubscribed();
      if (inspected !== id) return;
      points = readPoints(reply);
    } catch (e) {
      if (inspected !== id) return;
      // The shell's answer while it is not set up: no subscription yet, so nothing was asked of the
      // server and nothing failed.
      if (errText(e).startsWith(UNCONFIGURED_PREFIX)) unsigned = true;
      else failure = errText(e);
    }
    if (inspected !== id) return;
    curvePoints = points;
    // A failed request is not a strategy without a series: it says why and is asked again.
    curveState = unsigned ? 'unsigned' : failure === null ? 'loaded' : 'failed';
    curveFailure = failure === null ? '' : failure;
    if (failure !== null && retryTimer === null) {
      retryTimer = setTimeout(() => {
        retryTimer = null;
        if (inspected === id) loadCurve(id);
      }, CURVE_RETRY_MS);
    }
    chart();
  }

  function cutDate(last, back) {
    const d = new Date(dateValue(last));
    d.setUTCMonth(d.getUTCMonth() - back);
    return d.toISOString().slice(0, 10);
  }

  function noData() {
    const ret = $('chart-return');
    ret.className = 'chart-number';
    ret.textContent = '시계열 준비 중';
    $('chart-caption').textContent = '전체 기간 요약 지표만 제공됩니다.';
    $('performance-chart').innerHTML =
      '<div class="empty">검증된 기간별 데이터가 아직 없습니다.<br>다른 전략의 곡선으로 대체하지 않습니다.</div>';
  }

  // What holds the engine now, as the main page knows it ('run', 'query', 'busy' or null): a
  // request of this page waits behind it. The curve's own request is a query itself.
  function engineHolder(ownQuery) {
    return typeof window.morvikEngineHolder === 'function' ? window.morvikEngineHolder(ownQuery) : null;
  }
  function waitBehind(holder) {
    const words = window.morvikWaitBehind;
    return words && typeof words[holder] === 'string' ? words[holder] : '앞선 작업이 끝나면';
  }

  function loading() {
    const ret = $('chart-return');
    ret.className = 'chart-number';
    ret.textContent = '곡선 불러오는 중';
    const holder = engineHolder('curve');
    $('chart-caption').textContent = holder === 'run'
      ? '리밸런싱 실행이 진행 중입니다 — 곡선은 실행이 끝나면 표시됩니다.'
      : holder !== null ? '곡선은 ' + waitBehind(holder) + ' 표시됩니다.'
        : '시그널 서버에 곡선을 요청했습니다.';
    $('performance-chart').innerHTML = '<div class="empty">잠시만 기다려 주세요.</div>';
  }

  function signInFirst() {
    const ret = $('chart-return');
    ret.className = 'chart-number';
    ret.textContent = '구독 인증 필요';
    $('chart-caption').textContent = '「구독 및 실행」 탭의 「브라우저로 구독 인증」을 마치면 곡선을 불러옵니다.';
    const box = document.createElement('div');
    box.className = 'empty';
    const line = document.createElement('div');
    line.textContent = '구독 인증 후 곡선을 볼 수 있습니다.';
    const go = document.createElement('button');
    go.type = 'button';
    go.className = 'btn btn-ghost curve-sign-in';
    go.id = 'curve-sign-in';
    go.textContent = '구독 인증하러 가기';
    go.addEventListener('click', () => {
      if (typeof window.morvikNavigate === 'function') window.morvikNavigate('ops', 'begin-oauth');
    });
    box.append(line, go);
    $('performance-chart').replaceChildren(box);
  }

  function requestFailed() {
    const ret = $('chart-return');
    ret.className = 'chart-number';
    ret.textContent = '곡선을 받지 못함';
    $('chart-caption').textContent = '시그널 서버에서 곡선을 받지 못했습니다 — 1분 뒤 다시 요청합니다.';
    // A server that could not be reached is said as such, before the system's text.
    const unreachable = typeof unreachableSentence === 'function' && unreachableSentence(curveFailure) !== '';
    if (unreachable) $('chart-caption').textContent = '시그널 서버에 연결하지 못해 곡선을 받지 못했습니다 — 1분 뒤 다시 요청합니다.';
    $('performance-chart').innerHTML = '<div class="empty">곡선 요청 실패: ' + escape(curveFailure) +
      '<br>다른 전략의 곡선으로 대체하지 않습니다.</div>';
  }

  // The source line under the chart, for the curve shown: whose backtest, from where, which
  // period; or why there is none.
  function source(label, pts, unreadable) {
    if (curveState === 'none') return '출처: 시그널 서버가 보내는 전략별 백테스트 곡선.';
    const whose = '출처: 시그널 서버가 보낸 「' + label + '」 전략의 백테스트 곡선';
    if (curveState === 'loading') return whose + ' — 불러오는 중입니다.';
    if (curveState === 'unsigned') return whose + ' — 구독 인증 전이라 요청하지 않았습니다.';
    if (curveState === 'failed') return whose + ' — 요청이 실패해 받지 못했습니다.';
    if (unreadable) return whose + ' — 값의 범위가 너무 넓어 그리지 않았습니다.';
    if (pts.length >= 2) {
      return whose + ', ' + pts[0][0] + ' → ' + pts[pts.length - 1][0] + ' (관측점 ' + pts.length + '개).';
    }
    if (curvePoints.length >= 2) return whose + ' — 선택한 기간의 관측점이 2개 미만이라 그리지 않았습니다.';
    return whose + ' — 서버에 이 전략의 기간별 데이터가 없습니다.';
  }

  function chart() {
    const s = entryOf(inspected);
    const label = s ? shown(s.label) : '밸런스드';
    $('chart-title').textContent = label + ' · 기간별 성과';

    let pts = curvePoints;
    if (months !== 0 && pts.length > 0) {
      const cut = cutDate(pts[pts.length - 1][0], months);
      pts = pts.filter((p) => p[0] >= cut);
    }
    const table = $('chart-table');
    table.replaceChildren();
    $('chart-source').textContent = source(label, pts, false);
    if (curveState === 'failed') {
      requestFailed();
      return;
    }
    if (curveState === 'unsigned') {
      signInFirst();
      return;
    }
    if (curveState === 'loading') {
      loading();
      return;
    }
    if (pts.length < 2) {
      noData();
      return;
    }

    const amountChoice = Number($('investment').value);
    const amount = Number.isFinite(amountChoice) && amountChoice !== 0 ? amountChoice : DEFAULT_AMOUNT;
    const base = pts[0][1];
    const ratio = pts[pts.length - 1][1] / base;
    const values = pts.map((p) => (p[1] / base - 1) * 100);
    // Points so far apart that their ratio leaves the number range cannot be drawn honestly.
    if (!Number.isFinite(ratio) || !Number.isFinite(amount * ratio) || values.some((v) => !Number.isFinite(v))) {
      $('chart-source').textContent = source(label, pts, true);
      noData();
      return;
    }

    const ret = $('chart-return');
    ret.className = 'chart-number ' + (ratio >= 1 ? 'up' : 'down');
    ret.textContent = pct(ratio - 1);
    const first = pts[0][0];
    const last = pts[pts.length - 1][0];
    $('chart-caption').textContent = first + ' → ' + last + ' · ' + money(amount) + ' → 약 ' +
      money(amount * ratio) + ' (과거 단순 환산)';

    // Extremes by a loop: spreading a long curve into Math.min would overflow the stack.
    let low = 0;
    let high = 1;
    for (const v of values) {
      if (v < low) low = v;
      if (v > high) high = v;
    }
    const t0 = pts[0][2];
    const t1 = pts[pts.length - 1][2];
    // Same first and last date: no time axis to spread along, so every point stands in the middle.
    const x = (t) => (t1 === t0 ? 299 : 54 + ((t - t0) / (t1 - t0)) * 490);
    const y = (v) => 220 - ((v - low) / (high - low)) * 180;

    let svg = '<svg viewBox="0 0 580 270" role="img" aria-label="' +
      escape((s ? shown(s.label) : '전략') + ' 과거 백테스트 수익률. 상세 값은 아래 표 참조.') + '">';
    for (let i = 0; i <= 3; i++) {
      const t = low + ((high - low) * i) / 3;
      const ty = y(t);
      svg += '<line x1="54" x2="544" y1="' + ty + '" y2="' + ty + '" stroke="#2c3850"></line>';
      svg += '<text x="46" y="' + (ty + 4) + '" text-anchor="end" fill="#8c909f" font-size="11">' +
        Math.round(t) + '%</text>';
    }
    // A thinned curve has more points than room for dots; its values are in the table below.
    const drawn = thinned(pts, values, x);
    const order = drawn === null ? pts.map((_, i) => i) : drawn;
    const path = order.map((i, k) => (k === 0 ? 'M' : 'L') + x(pts[i][2]).toFixed(2) + ' ' + y(values[i]).toFixed(2)).join(' ');
    svg += '<path class="area" d="' + path + ' L544 220 L54 220 Z" fill="#4edea3" opacity=".07"></path>';
    svg += '<path class="curve" d="' + path + '" fill="none" stroke="#4edea3" stroke-width="2.5"></path>';
    if (drawn === null) {
      pts.forEach((p, i) => {
        const tip = p[0] + ' · ' + pct(p[1] / base - 1) + ' · ' + money((amount * p[1]) / base);
        svg += '<circle cx="' + x(p[2]) + '" cy="' + y(values[i]) + '" r="4" fill="#4edea3"><title>' +
          escape(tip) + '</title></circle>';
      });
    }
    svg += '<text x="54" y="252" fill="#8c909f" font-size="11">' + escape(first) + '</text>';
    svg += '<text x="544" y="252" text-anchor="end" fill="#8c909f" font-size="11">' + escape(last) + '</text>';
    svg += '</svg>';
    $('performance-chart').innerHTML = svg;

    const rows = document.createDocumentFragment();
    for (const p of pts) {
      const tr = document.createElement('tr');
      const cells = [[p[0], ''], [pct(p[1] / base - 1), 'num'], [money((amount * p[1]) / base), 'num']];
      for (const [text, cls] of cells) {
        const td = document.createElement('td');
        if (cls) td.className = cls;
        td.textContent = text;
        tr.append(td);
      }
      rows.append(tr);
    }
    table.append(rows);
  }

  async function load() {
    try {
      const reply = await invoke('get_strategies', {});
      if (!Array.isArray(reply) || reply.length === 0) throw new Error('전략 카탈로그가 비어 있습니다.');
      catalog = reply;
      if (!entryOf(inspected)) {
        const head = catalog[0];
        inspected = head !== null && typeof head === 'object' ? head.id : undefined;
      }
      const active = catalog.find((s) => s !== null && typeof s === 'object' && s.active === true);
      setHome(active ? shown(active.label) : '전략을 선택하지 않았습니다');
      cards();
    } catch (e) {
      const grid = $('strategy-grid');
      const box = document.createElement('div');
      box.className = 'load-failed';
      const text = document.createElement('span');
      text.textContent = '전략을 불러오지 못했습니다: ' + errText(e);
      const retry = document.createElement('button');
      retry.type = 'button';
      retry.className = 'btn btn-ghost';
      retry.textContent = '다시 불러오기';
      retry.addEventListener('click', () => {
        load();
      });
      box.append(text, retry);
      grid.replaceChildren(box);
      setHome('전략을 불러오지 못했습니다');
      $('apply-inspected').disabled = true;
      return;
    }
    await loadCurve(inspected);
  }

  document.querySelectorAll('#period-seg [data-months]').forEach((button) => {
    button.addEventListener('click', () => {
      months = Number(button.getAttribute('data-months')) || 0;
      document.querySelectorAll('#period-seg [data-months]').forEach((b) => b.classList.remove('active'));
      button.classList.add('active');
      chart();
    });
  });
  $('investment').addEventListener('change', () => {
    chart();
  });
  $('apply-inspected').addEventListener('click', async () => {
    if (busy) return;
    if (!window.confirm('다음 시그널 확인부터 이 운용 전략이 적용됩니다. 이 버튼 자체로 주문하지 않습니다. 변경하시겠습니까?')) {
      return;
    }
    const id = inspected;
    busy = true;
    cards();
    applyWaitNote();
    try {
      await invoke('set_strategy', { strategyId: id });
      $('strategy-feedback').textContent = '운용 전략을 저장했습니다. 주문은 「구독 및 실행」 탭에서 별도로 확인하세요.';
    } catch (e) {
      $('strategy-feedback').textContent = '저장 실패: ' + errText(e);
    }
    busy = false;
    await load();
  });
  // From the moment a choice is asked until its answer, the note under the button says what
  // happens: the save waits behind a run the page knows of (the shell takes it up once the run
  // has ended; the run itself goes on with the strategy it started with).
  function applyWaitNote() {
    if (!busy) return;
    const holder = engineHolder(null);
    $('strategy-feedback').textContent = holder === 'run'
      ? '저장 대기 중 — 진행 중인 리밸런싱이 끝나면 운용 전략을 바꿉니다. 지금 실행은 원래 전략으로 진행됩니다.'
      : holder !== null ? '저장 대기 중 — ' + waitBehind(holder) + ' 운용 전략을 바꿉니다.'
        : '운용 전략을 저장하는 중…';
  }

  $('setup-shortcut').addEventListener('click', () => {
    if (typeof window.morvikNavigate === 'function') window.morvikNavigate('home');
  });

  // A loading chart says whether a run holds it up; a sign-in brings the curve it waited for.
  window.addEventListener('morvik:run-state', () => {
    if (curveState === 'loading') chart();
    applyWaitNote();
  });
  window.addEventListener('morvik:signed-in', () => {
    if (curveState === 'unsigned') loadCurve(inspected);
  });

  chart();
  load();
})();
