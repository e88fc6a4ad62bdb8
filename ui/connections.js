// Connections page: one card per institution of the main script's `brokers` list and a detail
// card for the one chosen last. Only OKX connects; its detail is the exchange-key card, moved
// here from the operations page. Also wires every data-navigate button of the page. Calls no
// command and publishes nothing.
(function () {
  'use strict';

  const byId = (id) => document.getElementById(id);

  function navigate(page, focusId) {
    if (typeof window.morvikNavigate === 'function') {
      window.morvikNavigate(page, focusId);
      return;
    }
    document.querySelectorAll('.topnav [data-page]').forEach((tab) => {
      tab.classList.toggle('active', tab.getAttribute('data-page') === page);
    });
    document.querySelectorAll('.page').forEach((section) => section.classList.remove('active'));
    const section = byId('page-' + page);
    if (section && section.classList.contains('page')) section.classList.add('active');
    const target = focusId ? byId(focusId) : null;
    if (target) target.focus();
  }

  function inspect(entry) {
    const title = byId('connection-title');
    title.textContent = entry.available ? entry.name + ' 연결' : entry.name + ' · 연동 준비 중';
    byId('connection-description').textContent = entry.available
      ? '현재 OKX 1계좌만 지원합니다. 새 키를 등록하면 기존 연결을 대체합니다. 키는 OS 키체인에 저장하며 출금 권한이 있는 키는 거부합니다.'
      : entry.region + ' · 공식 연동 지원과 인증 방식 확인 후 제공됩니다.';
    for (const id of ['okx-key', 'okx-secret', 'okx-pass']) {
      const box = byId(id);
      if (box) box.value = '';
    }
    byId('okx-connection-form').hidden = !entry.available;
    byId('connection-unavailable').hidden = entry.available;
    title.tabIndex = -1;
    title.focus();
  }

  function providerCard(entry) {
    const card = document.createElement('section');
    card.className = 'card connection-card';
    const badge = document.createElement('span');
    badge.className = entry.available ? 'badge idle' : 'badge warn';
    badge.textContent = entry.available ? '연결 지원 · 1계좌' : '연동 준비 중';
    const name = document.createElement('h3');
    name.textContent = entry.name;
    const region = document.createElement('p');
    region.textContent = entry.region;
    const button = document.createElement('button');
    button.type = 'button';
    button.className = entry.available ? 'btn btn-primary' : 'btn btn-ghost';
    button.textContent = entry.available ? '연결 · 키 관리' : '준비 상태 보기';
    button.addEventListener('click', () => inspect(entry));
    card.append(badge, name, region, button);
    return card;
  }

  document.querySelectorAll('[data-navigate]').forEach((el) => {
    el.addEventListener('click', () => {
      const focus = el.getAttribute('data-focus');
      navigate(el.getAttribute('data-navigate'), focus === null ? undefined : focus);
    });
  });

  const keyCard = byId('okx-key-card');
  const form = byId('okx-connection-form');
  if (keyCard && form) form.appendChild(keyCard);

  // `brokers` is declared by the main script; without it the page simply lists nobody.
  const list = typeof brokers !== 'undefined' && Array.isArray(brokers) ? brokers : [];
  const grid = byId('connection-grid');
  for (const entry of list) grid.appendChild(providerCard(entry));

  byId('connection-description').textContent =
    '현재 OKX 1계좌만 지원합니다. 새 키를 등록하면 기존 연결을 대체합니다. 조회·거래 권한만 허용하고 출금 권한은 끄세요.';
})();
