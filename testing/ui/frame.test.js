'use strict';
// The frame: the command wrapper and its error IDs, the page-wide error listeners, navigation,
// the heartbeat and the 3,000 ms state poll.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launch(); });
after(async () => { await browser.close(); });

const OK_COLOUR = 'rgb(52, 211, 153)';
const ERR_COLOUR = 'rgb(248, 113, 113)';
const heartbeatColour = (ui) => ui.page.$eval('#heartbeat', (el) => getComputedStyle(el).color);

test('load order: first requests, heartbeat before and after the first poll', async () => {
  await h.withUi(browser, { scripts: { get_app_state: [{ hold: true }] } }, async (ui) => {
    assert.equal(await ui.textContent('#heartbeat-label'), 'connecting…');
    assert.equal(await ui.text('#heartbeat-label'), 'CONNECTING…');
    assert.equal(await heartbeatColour(ui), 'rgb(194, 198, 214)');
    const first = (await ui.calls()).map((c) => c.cmd);
    // The main script's three queries start together, then the explorer's catalog.
    assert.deepEqual(first.slice(0, 4), ['get_portfolio', 'get_app_state', 'get_public_ip', 'get_strategies']);
    assert.ok((await ui.page.$('#page-home.active')) !== null);
    assert.ok((await ui.page.$('.topnav [data-page="home"].active')) !== null);
    await ui.release('get_app_state', { ok: h.appState() });
    assert.equal(await ui.textContent('#heartbeat-label'), '앱 응답 정상 · 서버 연결과 별개');
    assert.equal(await heartbeatColour(ui), OK_COLOUR);
  });
});

test('the state poll runs every 3,000 ms on the page clock, on every page', async () => {
  await h.withUi(browser, {}, async (ui) => {
    assert.equal(await ui.count('get_app_state'), 1);
    await ui.tick(2999);
    assert.equal(await ui.count('get_app_state'), 1);
    await ui.tick(1);
    assert.equal(await ui.count('get_app_state'), 2);
    await ui.goto('strategy');
    await ui.tick(9000);
    assert.equal(await ui.count('get_app_state'), 5);
    // The other queries are not polled.
    assert.equal(await ui.count('get_portfolio'), 1);
    assert.equal(await ui.count('get_public_ip'), 1);
    assert.equal(await ui.count('get_strategies'), 1);
  });
});

test('heartbeat and home flag follow each poll: answered, failed, answered again', async () => {
  const configured = h.appState({ configured: true, state: 'idle' });
  await h.withUi(browser, {
    base: 'configured',
    scripts: { get_app_state: [{ ok: configured }, { err: '코어 잠금 실패(상태 경합)' }, { ok: configured }] },
  }, async (ui) => {
    assert.equal(await heartbeatColour(ui), OK_COLOUR);
    assert.equal(await ui.page.evaluate(() => window.morvikHomeState.configured), true);
    assert.equal(await ui.page.isVisible('#home-dashboard'), true);
    await ui.tick(3000);
    assert.equal(await ui.textContent('#heartbeat-label'), '앱 응답 없음');
    assert.equal(await heartbeatColour(ui), ERR_COLOUR);
    assert.equal(await ui.page.evaluate(() => window.morvikHomeState.configured), false);
    assert.equal(await ui.page.isVisible('#home-dashboard'), false);
    // The heartbeat's dot keeps the neutral colour whatever the label says.
    assert.equal(await ui.page.$eval('#heartbeat .dot', (el) => getComputedStyle(el).color), 'rgb(194, 198, 214)');
    await ui.tick(3000);
    assert.equal(await ui.textContent('#heartbeat-label'), '앱 응답 정상 · 서버 연결과 별개');
    assert.equal(await heartbeatColour(ui), OK_COLOUR);
    assert.equal(await ui.page.isVisible('#home-dashboard'), true);
  });
});

test('morvikInvoke: failure forms and which failures are reported', async () => {
  await h.withUi(browser, {}, async (ui) => {
    await ui.clearCalls();
    const cases = [
      // [command, rejection, report answer, expected message, reported]
      ['get_public_ip', '공인 IP 확인 실패: 전송 실패: timeout', { ok: 'deadbeef' }, '공인 IP 확인 실패: 전송 실패: timeout (오류 ID deadbeef)', true],
      ['get_public_ip', 'x', { ok: null }, 'x', true],
      ['get_public_ip', 'x', { ok: '' }, 'x', true],
      ['get_public_ip', 'x', { ok: 17 }, 'x', true],
      ['get_public_ip', 'y', { err: 'report refused' }, 'y', true],
      ['get_portfolio', h.UNCONFIGURED, { ok: 'deadbeef' }, h.UNCONFIGURED, false],
      ['get_portfolio', '코어 오류: 설정이 완료되지 않음 (wrapped)', { ok: 'deadbeef' }, '코어 오류: 설정이 완료되지 않음 (wrapped)', false],
    ];
    for (const [cmd, rejection, reportStep, expected, reported] of cases) {
      await ui.script(cmd, { err: rejection });
      await ui.script('report_client_error', reportStep);
      await ui.clearCalls();
      const got = await ui.page.evaluate(async (c) => {
        try {
          await window.morvikInvoke(c, {});
          return null;
        } catch (e) {
          return { text: typeof e === 'string' ? e : e.message, isString: typeof e === 'string', reported: e && e.reported === true };
        }
      }, cmd);
      assert.equal(got.text, expected, cmd + ' / ' + rejection);
      assert.equal(got.reported, reported);
      assert.equal(got.isString, !reported, 'an excluded failure is the shell text itself');
      const reports = await ui.reports();
      assert.deepEqual(reports, reported ? [{ source: 'invoke:' + cmd, message: rejection }] : []);
    }
    // A failing report is never reported again, and the wrapper rethrows it unchanged.
    await ui.script('report_client_error', { err: 'report failed' });
    await ui.clearCalls();
    const direct = await ui.page.evaluate(() => window.morvikInvoke('report_client_error', { source: 's', message: 'm' })
      .catch((e) => e));
    assert.equal(direct, 'report failed');
    assert.equal(await ui.count('report_client_error'), 1);
    // An error object from the bridge is read by its message.
    await ui.page.evaluate(() => { window.__DESKTOP__.core.invoke = () => Promise.reject(new TypeError('bridge gone')); });
    const viaObject = await ui.page.evaluate(() => window.morvikInvoke('get_app_state', {}).catch((e) => e.message));
    assert.equal(viaObject, 'bridge gone');
  });
});

test('morvikReport and morvikReportAlarm convert their arguments and never reject', async () => {
  await h.withUi(browser, {}, async (ui) => {
    await ui.clearCalls();
    const results = await ui.page.evaluate(async () => [
      await window.morvikReport(12, { toString() { return 'obj'; } }),
      await window.morvikReportAlarm('verify_mismatch', '불일치'),
    ]);
    assert.deepEqual(results, ['0a1b2c3d', '0a1b2c3d']);
    assert.deepEqual(await ui.reports(), [
      { source: '12', message: 'obj' },
      { source: 'alarm:verify_mismatch', message: '불일치' },
    ]);
    await ui.page.evaluate(() => { delete window.__DESKTOP__; });
    assert.equal(await ui.page.evaluate(() => window.morvikReport('a', 'b')), null);
  });
});

test('page-wide listeners report script errors and unhandled rejections once', async () => {
  await h.withUi(browser, { expectPageErrors: true }, async (ui) => {
    await ui.clearCalls();
    await ui.page.evaluate(() => {
      window.dispatchEvent(new ErrorEvent('error', { message: 'boom', filename: 'app://localhost/sub/explorer.js', lineno: 42 }));
      window.dispatchEvent(new ErrorEvent('error', { message: 'no file' }));
      window.dispatchEvent(new ErrorEvent('error', { filename: 'app://localhost/', lineno: 3 }));
    });
    await ui.page.evaluate(() => {
      Promise.reject(null);
      Promise.reject(undefined);
      Promise.reject('plain text');
      const marked = new Error('already reported');
      marked.reported = true;
      Promise.reject(marked);
    });
    await ui.settle();
    assert.deepEqual(await ui.reports(), [
      { source: 'ui:error', message: 'boom @explorer.js:42' },
      { source: 'ui:error', message: 'no file @inline:0' },
      { source: 'ui:error', message: 'unknown error @inline:3' },
      { source: 'ui:unhandledrejection', message: 'null' },
      { source: 'ui:unhandledrejection', message: 'undefined' },
      { source: 'ui:unhandledrejection', message: 'plain text' },
    ]);
    // A wrapped failure left unhandled is not reported a second time.
    await ui.script('get_public_ip', { err: 'lookup failed' });
    await ui.clearCalls();
    await ui.page.evaluate(() => { window.morvikInvoke('get_public_ip', {}); });
    await ui.settle();
    assert.deepEqual(await ui.reports(), [{ source: 'invoke:get_public_ip', message: 'lookup failed' }]);
    // The unconfigured answer, left unhandled, is reported only by the rejection listener.
    await ui.clearCalls();
    await ui.page.evaluate(() => { window.morvikInvoke('get_portfolio', {}); });
    await ui.settle();
    assert.deepEqual(await ui.reports(), [{ source: 'ui:unhandledrejection', message: h.UNCONFIGURED }]);
  });
});

test('navigation: tabs, focus targets, unknown ids, reduced motion', async () => {
  for (const reducedMotion of [false, true]) {
    await h.withUi(browser, { reducedMotion }, async (ui) => {
      const { page } = ui;
      await page.evaluate(() => {
        window.__scrolls = [];
        const original = Element.prototype.scrollIntoView;
        Element.prototype.scrollIntoView = function (o) {
          window.__scrolls.push({ id: this.id, behavior: o && o.behavior, block: o && o.block });
          return original.call(this, o);
        };
      });
      for (const id of ['strategy', 'assets', 'connections', 'ops', 'home']) {
        await ui.goto(id);
        assert.deepEqual(await page.$$eval('.page.active', (els) => els.map((e) => e.id)), ['page-' + id]);
        assert.deepEqual(await page.$$eval('.topnav .active', (els) => els.map((e) => e.getAttribute('data-page'))), [id]);
        assert.equal(await page.evaluate(() => window.scrollY), 0);
      }
      assert.deepEqual(await page.evaluate(() => window.__scrolls), [], 'tabs never scroll to a target');
      await page.evaluate(() => window.morvikNavigate('ops', 'run-now'));
      await ui.tick(20); // the next animation frame
      assert.deepEqual(await page.evaluate(() => window.__scrolls),
        [{ id: 'run-now', behavior: reducedMotion ? 'auto' : 'smooth', block: 'start' }]);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'run-now');
      // A focus id that matches nothing: the page switches, nothing scrolls or takes focus.
      await page.evaluate(() => window.morvikNavigate('assets', 'no-such-element'));
      await ui.tick(20);
      // The focused button of the page just hidden lets go of the focus at the browser's next
      // rendering update; then nothing holds it.
      await ui.waitFor(() => document.activeElement === document.body, null, 'nothing took focus');
      assert.equal(await page.evaluate(() => window.__scrolls.length), 1);
      assert.deepEqual(await page.$$eval('.page.active', (els) => els.map((e) => e.id)), ['page-assets']);
      // A page id that matches nothing: nothing is active.
      await page.evaluate(() => window.morvikNavigate('nowhere'));
      assert.equal(await page.$$eval('.page.active, .topnav .active', (els) => els.length), 0);
      const pulse = await page.$eval('.home-ready-note .dot', (el) => getComputedStyle(el).animationName);
      assert.equal(pulse, reducedMotion ? 'none' : 'pulse');
    });
  }
});

test('the page works with the font service hanging and never waits for it', async () => {
  await h.withUi(browser, { fonts: 'hang' }, async (ui) => {
    assert.ok(ui.outside.some((u) => u.startsWith('https://fonts.googleapis.com/css2?')), 'the web-font link is kept');
    assert.equal(await ui.textContent('#heartbeat-label'), '앱 응답 정상 · 서버 연결과 별개');
    assert.equal(await ui.count('get_strategies'), 1, 'the last script ran');
    assert.equal(await ui.page.$$eval('#connection-grid .connection-card', (els) => els.length), 5);
    const family = await ui.page.$eval('body', (el) => getComputedStyle(el).fontFamily);
    assert.match(family, /^"Plus Jakarta Sans", -apple-system/);
  });
});

test('without report.js the page calls the host directly and shows failures without an ID', async () => {
  await h.withUi(browser, {
    missing: ['report.js'],
    scripts: { get_app_state: [{ err: '코어 잠금 실패(상태 경합)' }] },
  }, async (ui) => {
    assert.equal(await ui.page.evaluate(() => typeof window.morvikInvoke), 'undefined');
    assert.equal(await ui.textContent('#core-mode'), '코어 잠금 실패(상태 경합)');
    assert.equal(await ui.count('report_client_error'), 0);
    assert.equal(await ui.page.$$eval('.strategy-card', (els) => els.length), 3);
  });
});
