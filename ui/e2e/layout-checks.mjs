// What a page must never do with data of any length, checked in the page itself (in a browser page
// with `page.evaluate(overflowReport)`, in the native window as a script: `overflowScript`).

/**
 * What lies past the right edge of the view or over a neighbour, as lines of text (empty when the
 * page is whole):
 * - the document or the content area wider than its box (the page scrolls sideways);
 * - an element whose right edge is beyond the view without a frame (below the content area) that
 *   scrolls or clips it sideways; only the outermost of such elements are named;
 * - a box of the content area, the dock (availability, monitor) or a dialog whose content is
 *   wider than the box while the box neither clips nor scrolls it: a long name drawn across what
 *   stands beside it (form fields scroll their own text and are left out);
 * - a table whose frame has to scroll sideways: every column, the row menus with them, fits.
 * Runs in the page: everything it needs is inside it.
 */
export function overflowReport() {
  const vw = document.documentElement.clientWidth;
  const found = [];
  const se = document.scrollingElement;
  if (se.scrollWidth > se.clientWidth) found.push(`the document scrolls sideways (${se.scrollWidth} > ${se.clientWidth})`);
  const main = document.querySelector('main.content');
  if (main && main.scrollWidth > main.clientWidth) found.push(`the content area scrolls sideways (${main.scrollWidth} > ${main.clientWidth})`);
  const name = (el) => {
    const id = el.id ? `#${el.id}` : '';
    const cls = typeof el.className === 'string' && el.className ? `.${el.className.trim().split(/\s+/).join('.')}` : '';
    const text = (el.innerText || el.getAttribute('aria-label') || '').trim().slice(0, 40).replace(/\s+/g, ' ');
    return `${el.tagName.toLowerCase()}${id}${cls} "${text}"`;
  };
  const past = new Set();
  for (const el of document.querySelectorAll('body *')) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || r.right <= vw + 0.5) continue;
    // An icon's shapes go with their icon: the svg is measured, not what it draws.
    if (!(el instanceof HTMLElement) && el.tagName.toLowerCase() !== 'svg') continue;
    let framed = false;
    for (let a = el.parentElement; a && a !== main && a !== document.body; a = a.parentElement) {
      if (a instanceof HTMLElement && getComputedStyle(a).overflowX !== 'visible') {
        framed = a.getBoundingClientRect().right <= vw + 0.5;
        break;
      }
    }
    if (framed) continue;
    past.add(el);
    if (!past.has(el.parentElement)) found.push(`${name(el)} ends at ${Math.round(r.right)} (view ${vw})`);
  }
  const spilled = new Set();
  for (const root of [main, document.querySelector('.dock'), ...document.querySelectorAll('[role="dialog"]')]) {
    if (!root) continue;
    for (const el of root.querySelectorAll('*')) {
      if (!(el instanceof HTMLElement) || spilled.has(el) || el.matches('input, textarea, select')) continue;
      const cs = getComputedStyle(el);
      if (cs.display === 'inline' || cs.display === 'contents' || cs.overflowX !== 'visible' || el.clientWidth === 0) continue;
      if (el.scrollWidth <= el.clientWidth + 1) continue;
      spilled.add(el);
      if (!spilled.has(el.parentElement)) found.push(`${name(el)} holds ${el.scrollWidth} px in ${el.clientWidth}`);
    }
  }
  for (const frame of document.querySelectorAll('.table-wrap')) {
    if (frame.scrollWidth > frame.clientWidth) found.push(`${name(frame.querySelector('thead') ?? frame)}: the table scrolls sideways (${frame.scrollWidth} > ${frame.clientWidth})`);
  }
  return found.slice(0, 12);
}

/** `overflowReport` as the body of an async function, for the native window's test script. */
export const overflowScript = `return (${overflowReport.toString()})();`;

/**
 * What is wrong with the call's clock in the open live monitor, as lines of text (empty when
 * nothing): a duration stands whole on one line, inside its card, whatever stands beside it.
 * Runs in the page.
 */
export function monitorClockReport() {
  const clock = document.querySelector('[data-testid="monitor-panel"] .monitor-clock');
  if (!clock) return ["the monitor shows no call's clock"];
  const range = document.createRange();
  range.selectNodeContents(clock);
  const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
  const r = clock.getBoundingClientRect();
  const card = clock.closest('.monitor-card').getBoundingClientRect();
  const found = [];
  if (lines !== 1) found.push(`the call's clock "${clock.textContent}" takes ${lines} lines`);
  if (r.right > card.right + 0.5 || r.left < card.left - 0.5) found.push(`the call's clock (${Math.round(r.left)}-${Math.round(r.right)}) is outside its card (${Math.round(card.left)}-${Math.round(card.right)})`);
  return found;
}

/**
 * The boxes that scroll on their own and that the keyboard cannot reach, as lines of text (empty
 * when none): a box whose content is taller or wider than it, that scrolls, and that holds nothing
 * that takes the focus must be a tab stop itself, with a role and a name. WebKit makes no such box
 * focusable by itself (Chromium does), so a box left plain is out of reach in the window alone.
 * Runs in the page.
 */
export function scrollStopReport() {
  const focusable = 'a[href], input:not([disabled]), textarea:not([disabled]), select:not([disabled]), button:not([disabled]), [tabindex]:not([tabindex="-1"])';
  const found = [];
  for (const el of document.querySelectorAll('body *')) {
    if (!(el instanceof HTMLElement) || el.matches('input, textarea, select')) continue;
    const cs = getComputedStyle(el);
    const scrolls = (o) => o === 'auto' || o === 'scroll';
    const tall = scrolls(cs.overflowY) && el.scrollHeight > el.clientHeight + 1;
    const wide = scrolls(cs.overflowX) && el.scrollWidth > el.clientWidth + 1;
    if (!(tall || wide) || el.getClientRects().length === 0) continue;
    if (el.querySelector(focusable)) continue;
    const named = el.hasAttribute('aria-label') || el.hasAttribute('aria-labelledby');
    if (el.tabIndex >= 0 && el.getAttribute('role') && named) continue;
    const cls = typeof el.className === 'string' && el.className ? `.${el.className.trim().split(/\s+/).join('.')}` : '';
    found.push(`${el.tagName.toLowerCase()}${cls} scrolls (${el.scrollHeight} px in ${el.clientHeight}) but is no named tab stop`);
  }
  return found.slice(0, 12);
}

/** `scrollStopReport` as the body of an async function, for the native window's test script. */
export const scrollStopScript = `return (${scrollStopReport.toString()})();`;
