'use strict';
// The connections page and the three cards shared with the operations page: sign-in, the
// exchange key with the public address, and feedback.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');

let browser;
before(async () => { browser = await h.launch(); });
after(async () => { await browser.close(); });

const IP_DEFAULT = '키에 IP를 묶어 두면 키가 유출돼도 다른 곳에서는 쓸 수 없습니다. 집·사무실 인터넷의 IP는 바뀔 수 있으니, 주문이 IP 오류(50110)로 실패하면 여기서 다시 확인해 OKX에 갱신하세요.';
const IP_V6 = 'IPv6 주소로 확인됐습니다. OKX가 IPv6 화이트리스트를 받지 않으면 등록이 거부될 수 있습니다 — 그 경우 IPv4를 쓰도록 네트워크 설정을 바꿔야 합니다.';
const IP_HINT = ' — OKX가 이 IP를 허용하지 않습니다. 위 공인 IP를 OKX API 키의 IP 화이트리스트에 추가한 뒤 다시 시도하세요.';
const LOAD_DESCRIPTION = '현재 OKX 1계좌만 지원합니다. 새 키를 등록하면 기존 연결을 대체합니다. 조회·거래 권한만 허용하고 출금 권한은 끄세요.';
const OKX_DESCRIPTION = '현재 OKX 1계좌만 지원합니다. 새 키를 등록하면 기존 연결을 대체합니다. 키는 OS 키체인에 저장하며 출금 권한이 있는 키는 거부합니다.';

const keyBoxes = (ui) => ui.page.$$eval('#okx-key, #okx-secret, #okx-pass', (els) => els.map((e) => e.value));
async function typeKey(ui, key, secret, pass) {
  await ui.page.fill('#okx-key', key);
  await ui.page.fill('#okx-secret', secret);
  await ui.page.fill('#okx-pass', pass);
}
const cmds = async (ui) => (await ui.calls()).map((c) => c.cmd).filter((c) => c !== 'report_client_error');

test('connections page at load: provider cards, the key card moved in, nothing inspected', async () => {
  await h.withUi(browser, {}, async (ui) => {
    await ui.goto('connections');
    const cards = await ui.page.$$eval('#connection-grid .connection-card', (els) => els.map((el) => [
      el.tagName, el.querySelector('.badge').className, el.querySelector('.badge').textContent,
      el.querySelector('h3').textContent, el.querySelector('p').textContent,
      el.querySelector('button').className, el.querySelector('button').textContent]));
    assert.deepEqual(cards, [
      ['SECTION', 'badge idle', '연결 지원 · 1계좌', 'OKX', '글로벌 · 디지털 자산', 'btn btn-primary', '연결 · 키 관리'],
      ['SECTION', 'badge warn', '연동 준비 중', 'Binance', '글로벌 · 디지털 자산', 'btn btn-ghost', '준비 상태 보기'],
      ['SECTION', 'badge warn', '연동 준비 중', '토스증권', '한국 · 증권', 'btn btn-ghost', '준비 상태 보기'],
      ['SECTION', 'badge warn', '연동 준비 중', '태국 브로커', '태국 · 지원 기관 선정 예정', 'btn btn-ghost', '준비 상태 보기'],
      ['SECTION', 'badge warn', '연동 준비 중', '싱가포르 브로커', '싱가포르 · 지원 기관 선정 예정', 'btn btn-ghost', '준비 상태 보기'],
    ]);
    assert.equal(await ui.textContent('#connection-title'), 'OKX 연결');
    assert.equal(await ui.textContent('#connection-description'), LOAD_DESCRIPTION);
    assert.equal(await ui.page.$eval('#okx-key-card', (el) => el.parentElement.id), 'okx-connection-form');
    assert.equal(await ui.page.isVisible('#okx-key-card'), true);
    assert.equal(await ui.page.isVisible('#connection-unavailable'), false);
    await ui.goto('ops');
    assert.equal(await ui.page.$$eval('#page-ops #okx-key-card', (els) => els.length), 0);
    // The key boxes are password boxes that the view never fills or remembers.
    assert.deepEqual(await ui.page.$$eval('#okx-key, #okx-secret, #okx-pass', (els) => els.map((e) => [e.type, e.autocomplete, e.spellcheck, e.closest('form')])),
      [['password', 'off', false, null], ['password', 'off', false, null], ['password', 'off', false, null]]);
  });
});

test('inspecting institutions empties the key boxes and shows the form or the notice', async () => {
  await h.withUi(browser, {}, async (ui) => {
    await ui.goto('connections');
    await typeKey(ui, 'k', 's', 'p');
    await ui.page.locator('.connection-card', { hasText: 'Binance' }).locator('button').click();
    assert.equal(await ui.textContent('#connection-title'), 'Binance · 연동 준비 중');
    assert.equal(await ui.textContent('#connection-description'), '글로벌 · 디지털 자산 · 공식 연동 지원과 인증 방식 확인 후 제공됩니다.');
    assert.equal(await ui.page.isVisible('#okx-key-card'), false);
    assert.equal(await ui.page.isVisible('#connection-unavailable'), true);
    assert.deepEqual(await keyBoxes(ui), ['', '', '']);
    assert.equal(await ui.page.evaluate(() => document.activeElement.id), 'connection-title');
    await ui.page.locator('.connection-card', { hasText: 'OKX' }).locator('button').click();
    await typeKey(ui, 'k3', 's3', 'p3');
    await ui.page.locator('.connection-card', { hasText: 'OKX' }).locator('button').click();
    assert.deepEqual(await keyBoxes(ui), ['', '', '']);
    assert.equal(await ui.textContent('#connection-title'), 'OKX 연결');
    assert.equal(await ui.textContent('#connection-description'), OKX_DESCRIPTION);
    assert.equal(await ui.page.isVisible('#okx-key-card'), true);
    assert.equal(await ui.page.isVisible('#connection-unavailable'), false);
    assert.deepEqual(await cmds(ui), ['get_portfolio', 'get_app_state', 'get_public_ip', 'get_strategies', 'get_backtest_curve'], 'the page calls no command');
    // The navigation buttons of the page and of the assets page.
    await ui.page.getByRole('button', { name: '통합 자산 보기 →' }).click();
    assert.equal(await ui.page.$eval('.page.active', (el) => el.id), 'page-assets');
    await ui.page.getByRole('button', { name: '+ 계좌 연결' }).click();
    assert.equal(await ui.page.$eval('.page.active', (el) => el.id), 'page-connections');
  });
});

test('key registration: checks, answers, refusals, and the queries after', async () => {
  await h.withUi(browser, {}, async (ui) => {
    await ui.goto('connections');
    await typeKey(ui, 'key', '  ', 'pass');
    await ui.clearCalls();
    await ui.click('#register-key');
    assert.equal(await ui.textContent('#key-hint'), 'API Key·Secret·Passphrase를 모두 입력하세요.');
    assert.deepEqual(await ui.calls(), []);

    const answers = [
      [{ ok: { account_id: '4821907733', masked_label: '4***3', perms: ['trade'] } }, '등록됨 — 계좌 4***3'],
      [{ ok: { account_id: '4821907733', masked_label: null } }, '등록됨 — 계좌 4821907733'],
      [{ ok: {} }, '등록됨 — 계좌 '],
      [{ ok: null }, '등록됨 — 계좌 '],
    ];
    for (const [step, hint] of answers) {
      await typeKey(ui, ' AK-1 ', ' SE/2 ', ' pa ss ');
      await ui.script('register_api_key', { hold: true });
      await ui.clearCalls();
      await ui.click('#register-key');
      assert.equal(await ui.textContent('#key-hint'), '권한 되읽기 검증 중(K1)…');
      await ui.release('register_api_key', step);
      assert.equal(await ui.textContent('#key-hint'), hint);
      assert.deepEqual(await keyBoxes(ui), ['', '', '']);
      assert.deepEqual((await ui.calls())[0], { cmd: 'register_api_key', args: { apiKey: 'AK-1', secret: 'SE/2', passphrase: 'pa ss' } });
      assert.deepEqual(await cmds(ui), ['register_api_key', 'get_app_state', 'get_portfolio']);
    }
    // Refusals keep what was typed; the allow-list code adds the hint. A key refused for its
    // permissions says what key to issue instead, and is no error report.
    for (const [err, hint] of [
      ['키 등록/폐기 오류: 거래소 API 오류 code=50110: Invalid IP', '거부됨: 키 등록/폐기 오류: 거래소 API 오류 code=50110: Invalid IP (오류 ID 0a1b2c3d)' + IP_HINT],
      ['키 등록/폐기 오류: 출금(withdrawal) 권한이 있는 키는 등록 불가 — 거부 (perm=read_only,withdraw)', '이 키는 출금 권한이 켜져 있어 등록하지 않았습니다 — OKX에서 출금 권한은 끄고 「거래」 권한을 켠 키를 새로 발급해 입력하세요. 오류 내용: 키 등록/폐기 오류: 출금(withdrawal) 권한이 있는 키는 등록 불가 — 거부 (perm=read_only,withdraw)'],
    ]) {
      await typeKey(ui, 'key', 'secret', 'pass');
      await ui.script('register_api_key', { err });
      await ui.clearCalls();
      await ui.click('#register-key');
      assert.equal(await ui.textContent('#key-hint'), hint);
      assert.deepEqual(await keyBoxes(ui), ['key', 'secret', 'pass']);
      assert.deepEqual(await cmds(ui), ['register_api_key', 'get_app_state', 'get_portfolio']);
      // The report carries the shell's text only, never the key material.
      for (const r of await ui.reports()) assert.ok(!/secret|"pass"/.test(JSON.stringify(r)));
    }
  });
});

test('guide and key discard', async () => {
  await h.withUi(browser, { base: 'configured' }, async (ui) => {
    await ui.goto('connections');
    const before = await ui.textContent('#key-hint');
    await ui.clearCalls();
    await ui.click('#open-okx-guide');
    assert.equal(await ui.textContent('#key-hint'), before, 'opening the guide changes nothing');
    assert.deepEqual(await cmds(ui), ['open_okx_guide'], 'nothing is asked again after the guide');
    await ui.script('open_okx_guide', { err: '셸 설정 저장/조회 오류: 브라우저 열기 실패: cmd not found' });
    await ui.click('#open-okx-guide');
    assert.equal(await ui.textContent('#key-hint'), '열기 실패: 셸 설정 저장/조회 오류: 브라우저 열기 실패: cmd not found (오류 ID 0a1b2c3d) · https://morvik.app/guide/okx 에서 확인하세요.');

    await ui.clearCalls();
    ui.dialogAnswers.push(false);
    await ui.click('#discard-key');
    assert.deepEqual(ui.dialogs.map((d) => [d.type, d.message]), [['confirm', '이 기기에 저장된 거래소 키를 삭제합니다. 거래소 자체의 키 폐기나 구독 해지는 아닙니다. 계속하시겠습니까?']]);
    assert.deepEqual(await ui.calls(), []);
    for (const [step, hint] of [[{ ok: null }, '폐기됨 — 키체인에서 완전 삭제(K6).'],
      [{ err: '키 등록/폐기 오류: 키체인 삭제 실패: locked' }, '폐기 실패: 키 등록/폐기 오류: 키체인 삭제 실패: locked (오류 ID 0a1b2c3d)']]) {
      await ui.script('discard_api_key', { hold: true });
      await ui.clearCalls();
      await ui.click('#discard-key');
      assert.equal(await ui.textContent('#key-hint'), '폐기 중…');
      await ui.release('discard_api_key', step);
      assert.equal(await ui.textContent('#key-hint'), hint);
      assert.deepEqual(await cmds(ui), ['discard_api_key', 'get_app_state', 'get_portfolio']);
    }
  });
});

test('browser sign-in: waiting, done, failed, and the queries after', async () => {
  await h.withUi(browser, {}, async (ui) => {
    await ui.goto('ops');
    assert.equal(await ui.page.isVisible('#oauth-state'), false);
    await ui.script('begin_oauth', { hold: true });
    await ui.clearCalls();
    await ui.click('#begin-oauth');
    assert.equal(await ui.page.$eval('#oauth-state', (el) => el.className), 'badge warn');
    assert.equal(await ui.textContent('#oauth-state-text'), '브라우저 대기 중…');
    assert.equal(await ui.textContent('#oauth-hint'), '결제한 브라우저에서 구독 인증을 완료하세요. 완료 후 앱으로 돌아옵니다. 브라우저를 닫으면 대기 만료 후 재시도할 수 있습니다.');
    assert.equal(await ui.page.$eval('#begin-oauth', (b) => b.disabled), true);
    await ui.page.$eval('#begin-oauth', (b) => { b.disabled = false; b.click(); });
    await ui.settle();
    assert.equal(await ui.count('begin_oauth'), 1, 'a second start while one waits does nothing');
    await ui.release('begin_oauth', { ok: { server_url: 'https://signal.morvik.app', token_storage: 'keyring' } });
    assert.equal(await ui.page.$eval('#oauth-state', (el) => [el.className, el.hidden].join()), 'badge ok,false');
    assert.equal(await ui.textContent('#oauth-state-text'), '인증 완료');
    assert.equal(await ui.textContent('#oauth-hint'), '이 앱에 인증을 저장했습니다. 거래소 키 연결 후 보유내역을 조회하세요.');
    // The curve that waited for the subscription is asked for now.
    assert.deepEqual(await cmds(ui), ['begin_oauth', 'get_backtest_curve', 'get_app_state', 'get_portfolio']);
    await ui.script('begin_oauth', { err: '셸 설정 저장/조회 오류: 구독 인증 실패: 180초 안에 응답 없음' });
    await ui.clearCalls();
    await ui.click('#begin-oauth');
    assert.equal(await ui.page.$eval('#oauth-state', (el) => el.className), 'badge err');
    assert.equal(await ui.textContent('#oauth-state-text'), '실패');
    assert.equal(await ui.textContent('#oauth-hint'), '인증 실패: 셸 설정 저장/조회 오류: 구독 인증 실패: 180초 안에 응답 없음 (오류 ID 0a1b2c3d)');
    assert.equal(await ui.page.$eval('#begin-oauth', (b) => b.disabled), false);
    assert.deepEqual(await cmds(ui), ['begin_oauth', 'get_app_state', 'get_portfolio']);
  });
});

test('public address: the lookup, IPv6, failure, and copying', async () => {
  await h.withUi(browser, {
    scripts: { get_public_ip: [{ ok: { ip: '2001:db8::1', is_ipv6: true } }, { ok: { ip: '203.0.113.7', is_ipv6: false } },
      { err: '공인 IP 확인 실패: 응답 형식 오류 — IP가 아님' }, { ok: { is_ipv6: false } }] },
  }, async (ui) => {
    await ui.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: 'http://morvik.localhost' });
    await ui.goto('connections');
    const ip = () => ui.page.$eval('#my-ip', (el) => [el.value, el.readOnly]);
    const copyState = () => ui.page.$eval('#copy-ip', (b) => [b.textContent, b.disabled]);
    assert.deepEqual(await ip(), ['2001:db8::1', true]);
    assert.equal(await ui.textContent('#ip-hint'), IP_V6);
    assert.deepEqual(await copyState(), ['복사', false]);
    await ui.clearCalls();
    await ui.click('#refresh-ip');
    assert.deepEqual(await cmds(ui), ['get_public_ip'], 'nothing else is asked with the address');
    assert.deepEqual(await ip(), ['203.0.113.7', true]);
    assert.equal(await ui.textContent('#ip-hint'), IP_DEFAULT);
    // Copying: the clipboard, then the label comes back after 1,800 ms.
    await ui.click('#copy-ip');
    assert.deepEqual(await copyState(), ['복사됨 ✓', false]);
    assert.equal(await ui.page.evaluate(() => navigator.clipboard.readText()), '203.0.113.7');
    await ui.tick(1799);
    assert.equal((await copyState())[0], '복사됨 ✓');
    await ui.tick(1);
    assert.equal((await copyState())[0], '복사');
    // Neither the clipboard nor the copy command: the text is selected for the user.
    await ui.page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
      document.execCommand = () => false;
    });
    await ui.click('#copy-ip');
    assert.equal((await copyState())[0], '직접 선택해 복사하세요');
    assert.equal(await ui.page.$eval('#my-ip', (el) => [el.selectionStart, el.selectionEnd].join()), '0,11');
    await ui.tick(1800);
    assert.equal((await copyState())[0], '복사');
    // Lookup failures: the box says so, the copy button stays off, the hint and the error text are not shown.
    for (let i = 0; i < 2; i++) {
      await ui.script('get_public_ip', i === 0 ? { err: '공인 IP 확인 실패: 응답 형식 오류 — IP가 아님' } : { ok: { is_ipv6: false } });
      await ui.click('#refresh-ip');
      assert.deepEqual(await ip(), ['확인 실패 — 「다시 확인」을 눌러 주세요', true]);
      assert.deepEqual(await copyState(), ['복사', true]);
      assert.equal(await ui.textContent('#ip-hint'), IP_DEFAULT);
    }
    // While a lookup waits the box says so.
    await ui.script('get_public_ip', { hold: true });
    await ui.click('#refresh-ip');
    assert.deepEqual(await ip(), ['확인 중…', true]);
    assert.deepEqual(await copyState(), ['복사', true]);
  });
});

test('public address: only the latest lookup is shown, whichever order the answers come in', async () => {
  const v4 = { ok: { ip: '203.0.113.7', is_ipv6: false } };
  const v6 = { ok: { ip: '2001:db8::1', is_ipv6: true } };
  const failed = { err: '공인 IP 확인 실패: 전송 실패: timeout' };
  // [the older answer, the newer answer, which comes first, what stays shown]
  const cases = [
    ['newer IPv4 first, older IPv6 late', v6, v4, 'newer', ['203.0.113.7', false], IP_DEFAULT],
    ['newer IPv4 first, older failure late', failed, v4, 'newer', ['203.0.113.7', false], IP_DEFAULT],
    ['older IPv6 first, newer IPv4 after', v6, v4, 'older', ['203.0.113.7', false], IP_DEFAULT],
    ['newer failure first, older IPv4 late', v4, failed, 'newer', ['확인 실패 — 「다시 확인」을 눌러 주세요', true], IP_DEFAULT],
    ['newer IPv6 first, older IPv4 late', v4, v6, 'newer', ['2001:db8::1', false], IP_V6],
  ];
  for (const [name, older, newer, first, shown, hint] of cases) {
    await h.withUi(browser, { scripts: { get_public_ip: [{ hold: true }], report_client_error: [{ ok: null }] } }, async (ui) => {
      await ui.goto('connections');
      await ui.click('#refresh-ip'); // the user asks again while the load's lookup is under way
      assert.equal(await ui.held('get_public_ip'), 2, name);
      const state = () => ui.page.evaluate(() => [document.getElementById('my-ip').value, document.getElementById('copy-ip').disabled]);
      if (first === 'newer') {
        await ui.release('get_public_ip', newer, 1);
        assert.deepEqual(await state(), shown, name + ': the newer answer');
        await ui.release('get_public_ip', older, 0);
      } else {
        await ui.release('get_public_ip', older, 0);
        assert.deepEqual(await state(), ['확인 중…', true], name + ': the older answer is not shown');
        await ui.release('get_public_ip', newer, 0);
      }
      assert.deepEqual(await state(), shown, name);
      assert.equal(await ui.textContent('#ip-hint'), hint, name);
    });
  }
});

test('feedback: checks, answer, failure', async () => {
  await h.withUi(browser, {}, async (ui) => {
    await ui.goto('ops');
    await ui.page.fill('#feedback-message', ' \n  ');
    await ui.clearCalls();
    await ui.click('#submit-feedback');
    assert.equal(await ui.textContent('#feedback-status'), '내용을 입력하세요.');
    assert.deepEqual(await ui.calls(), []);

    await ui.page.selectOption('#feedback-category', 'inquiry');
    await ui.page.fill('#feedback-message', '  주문이 안 나가요 (오류 ID 0a1b2c3d)  ');
    await ui.page.fill('#feedback-contact', '   ');
    await ui.script('submit_feedback', { hold: true });
    await ui.click('#submit-feedback');
    assert.equal(await ui.textContent('#feedback-status'), '보내는 중…');
    assert.equal(await ui.page.$eval('#submit-feedback', (b) => b.disabled), true);
    await ui.release('submit_feedback', { ok: '9f8e7d6c' });
    assert.deepEqual(await cmds(ui), ['submit_feedback'], 'nothing is asked again after feedback');
    assert.equal(await ui.textContent('#feedback-status'), '접수됐습니다 (접수 ID 9f8e7d6c). 이메일을 남겼다면 회신해 드립니다.');
    assert.deepEqual((await ui.calls('submit_feedback'))[0].args, { category: 'inquiry', message: '주문이 안 나가요 (오류 ID 0a1b2c3d)', contact: null });
    assert.deepEqual(await ui.page.$$eval('#feedback-message, #feedback-contact, #feedback-category', (els) => els.map((e) => e.value)), ['inquiry', '', '']);
    assert.equal(await ui.page.$eval('#submit-feedback', (b) => b.disabled), false);

    await ui.page.fill('#feedback-message', 'bug');
    await ui.page.fill('#feedback-contact', ' me@example.org ');
    await ui.script('submit_feedback', { err: '문의/버그 신고 전송 실패: 서버 응답 HTTP 500' });
    await ui.clearCalls();
    await ui.click('#submit-feedback');
    assert.equal(await ui.textContent('#feedback-status'), '보내지 못했습니다 — 잠시 후 다시 보내거나 support@morvik.app으로 문의해 주세요. 오류 내용: 서버 응답 HTTP 500 (오류 ID 0a1b2c3d)');
    assert.deepEqual((await ui.calls('submit_feedback'))[0].args, { category: 'inquiry', message: 'bug', contact: 'me@example.org' });
    assert.deepEqual(await ui.page.$$eval('#feedback-message, #feedback-contact', (els) => els.map((e) => e.value)), ['bug', 'me@example.org']);
    assert.equal(await ui.page.$eval('#submit-feedback', (b) => b.disabled), false);
  });
});
