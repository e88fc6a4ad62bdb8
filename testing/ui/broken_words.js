// Every place in the visible page where a line ends between two Hangul syllables of one text
// node, with the few characters around it: one expression, evaluated in the page by the page
// tests (Chromium) and by the real window's screenshots (WebKitGTK).
(() => {
  const out = [];
  const hangul = /[\uAC00-\uD7A3]/;
  const range = document.createRange();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!el || el.closest('[hidden], script, style') || el.getClientRects().length === 0) continue;
    const text = node.data;
    if (!hangul.test(text)) continue;
    let lastTop = null;
    for (let i = 0; i < text.length; i++) {
      if (/\s/.test(text[i])) continue;
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      // The last box of a character with a width: at a soft wrap an engine may also give an empty
      // box at the end of the line before.
      const rects = [...range.getClientRects()].filter((r) => r.width > 0);
      if (rects.length === 0) continue;
      const top = rects[rects.length - 1].top;
      if (lastTop !== null && top > lastTop + 1 && hangul.test(text[i]) && hangul.test(text[i - 1]))
        out.push((el.id || el.className || el.tagName) + ': ' + text.slice(Math.max(0, i - 8), i) + ' / ' + text.slice(i, i + 8));
      lastTop = top;
    }
  }
  return out;
})()
