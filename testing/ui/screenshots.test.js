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
