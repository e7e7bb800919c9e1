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
 * - a table whose frame has to scroll sideways: every column, the row menus with them, fits;
 *   unless `framedTables` (a page zoomed to 200 %, too narrow for a table's columns, which are
 *   read across and may scroll in their own frame).
 * Runs in the page: everything it needs is inside it.
 */
export function overflowReport({ framedTables = false } = {}) {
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
  for (const frame of framedTables ? [] : document.querySelectorAll('.table-wrap')) {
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
 * The boxes that scroll on their own and that the keyboard cannot reach, and the stops that
 * scroll nothing, as lines of text (empty when none): a box whose content is taller or wider than
 * it, that scrolls, and that holds nothing that takes the focus must be a tab stop itself, with a
 * role and a name (WebKit makes no such box focusable by itself, Chromium does, so a box left plain
 * is out of reach in the window alone); a box made a stop to be scrolled (a region or a log) whose
 * text fits is a stop where Tab rests for nothing. Runs in the page.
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
    if (el.tabIndex === 0 && ['region', 'log'].includes(el.getAttribute('role')) && !(tall || wide) && el.getClientRects().length > 0) {
      const cls = typeof el.className === 'string' && el.className ? `.${el.className.trim().split(/\s+/).join('.')}` : '';
      found.push(`${el.tagName.toLowerCase()}${cls} "${el.getAttribute('aria-label') ?? ''}" is a tab stop but scrolls nothing (${el.scrollHeight} px in ${el.clientHeight})`);
      continue;
    }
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

/**
 * The stops that Tab must reach inside the last element matching `selector` (a dialog, a part of a
 * page), in document order, as the page shows them now: every enabled control and link, each
 * fold's own summary, every element made a tab stop, and every box that scrolls on its own with
 * nothing inside that takes the focus (a tab stop it must be: see `scrollStopReport`); nothing a
 * closed fold hides (its summary aside), one radio button per group (its chosen one). Each as
 * { key, name }: the key tells the elements apart for the walk (kept in the page, not in the DOM).
 * Runs in the page.
 */
export function tabStopsReport(selector) {
  const root = [...document.querySelectorAll(selector)].at(-1);
  if (!root) return null;
  window.__walkKeys ??= new WeakMap();
  window.__walkNext ??= 1;
  const keyOf = (el) => {
    if (!window.__walkKeys.has(el)) window.__walkKeys.set(el, window.__walkNext++);
    return window.__walkKeys.get(el);
  };
  const nameOf = (el) => {
    const text = (el.getAttribute('aria-label') || el.labels?.[0]?.innerText || el.innerText || el.getAttribute('title') || el.getAttribute('placeholder') || '').trim().replace(/\s+/g, ' ').slice(0, 40);
    return `${el.tagName.toLowerCase()}${el.getAttribute('role') ? `[${el.getAttribute('role')}]` : el.type ? `[${el.type}]` : ''} "${text}"`;
  };
  const controls = 'a[href], input:not([type="hidden"]), select, textarea, button, summary, [tabindex]';
  const scrolls = (el) => {
    const cs = getComputedStyle(el);
    const on = (o) => o === 'auto' || o === 'scroll';
    return (on(cs.overflowY) && el.scrollHeight > el.clientHeight + 1) || (on(cs.overflowX) && el.scrollWidth > el.clientWidth + 1);
  };
  const hiddenByFold = (el) => {
    for (let d = el.parentElement?.closest('details'); d && root.contains(d); d = d.parentElement?.closest('details')) {
      const summary = d.querySelector(':scope > summary');
      if (!d.open && !(summary && summary.contains(el))) return true;
    }
    return false;
  };
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
  const control = (el) => {
    if (!el.matches(controls) || el.disabled || el.closest('[inert], fieldset[disabled]')) return false;
    const given = el.getAttribute('tabindex');
    if (given !== null && Number(given) < 0) return false;
    if (el.tagName === 'SUMMARY' && given === null && el.parentElement?.querySelector(':scope > summary') !== el) return false;
    return true;
  };
  const stops = [];
  for (const el of [root, ...root.querySelectorAll('*')]) {
    // A drawing's shapes take the focus too (a chart's columns).
    if (!(el instanceof HTMLElement || el instanceof SVGElement) || (el === root && !control(el))) continue;
    if (hiddenByFold(el) || !shown(el)) continue;
    if (control(el) || (scrolls(el) && ![...el.querySelectorAll(controls)].some((c) => control(c) && !hiddenByFold(c) && shown(c)))) stops.push(el);
  }
  // A group of radio buttons is one stop: its chosen button, or, with none chosen, its first one
  // going forwards and its last one going back.
  const groups = new Map();
  for (const el of stops) {
    if (el.type !== 'radio' || !el.name) continue;
    groups.set(el.name, [...(groups.get(el.name) ?? []), el]);
  }
  const out = [];
  for (const el of stops) {
    const group = el.type === 'radio' && el.name ? groups.get(el.name) : null;
    if (!group) {
      out.push({ key: keyOf(el), name: nameOf(el), compound: el.matches('input[type="date"], input[type="time"], input[type="datetime-local"], input[type="month"], input[type="week"]') });
      continue;
    }
    const checked = group.find((r) => r.checked);
    if (el !== (checked ?? group[0])) continue;
    const back = checked ?? group.at(-1);
    out.push({ key: keyOf(el), name: nameOf(el), back: keyOf(back), backName: nameOf(back) });
  }
  return out;
}

/**
 * Where the focus is, seen from the last element matching `selector`: `{ key, name, where, ring,
 * current }` with `where` "body" (nothing holds it), "inside" or "outside", `current` the id of
 * the item a composite that keeps the focus points at (`aria-activedescendant`, else null), and
 * `ring` what is wrong with the focus ring the element shows (null when nothing): the box that
 * draws it (the element, the field box around a text field, the face of a list) draws no solid
 * ring of 2 px or more, one whose colour, at the opacity of the box and of the parts around it,
 * stands at less than 3:1 against the colour behind it, or one that a part around it clips: a
 * part that cuts what lies outside it always, a box that scrolls while the box fits in its view.
 * This reads the styles, not the screen: what paints over a ring is for `ring` of `walkFaults`
 * (ring-pixels.mjs) to see. Runs in the page.
 */
export function focusReport(selector) {
  const root = [...document.querySelectorAll(selector)].at(-1);
  const el = document.activeElement;
  if (!el || el === document.body || el === document.documentElement) return { key: null, name: 'the body', where: 'body', ring: null, current: null };
  window.__walkKeys ??= new WeakMap();
  window.__walkNext ??= 1;
  if (!window.__walkKeys.has(el)) window.__walkKeys.set(el, window.__walkNext++);
  const text = (el.getAttribute('aria-label') || el.labels?.[0]?.innerText || el.innerText || el.getAttribute('title') || el.getAttribute('placeholder') || '').trim().replace(/\s+/g, ' ').slice(0, 40);
  const ring = () => {
    // A stop that is not :focus-visible (a click's focus) shows no ring by design.
    if (!el.matches(':focus-visible')) return null;
    const box = el.closest('.input') ?? (el.classList.contains('select-overlay') ? el.parentElement.querySelector('.select-face') : null) ?? el;
    const cs = getComputedStyle(box);
    const width = parseFloat(cs.outlineWidth) || 0;
    if (cs.outlineStyle === 'none' || cs.outlineStyle === 'hidden' || width < 2) return `draws no ring of 2 px (outline: ${cs.outlineStyle} ${cs.outlineWidth})`;
    const offset = parseFloat(cs.outlineOffset) || 0;
    const rgba = (c) => {
      const m = c.match(/rgba?\(([^)]+)\)/);
      if (!m) return [0, 0, 0, 0];
      const v = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [v[0], v[1], v[2], v[3] ?? 1];
    };
    const lum = ([r, g, b]) => {
      const lin = (x) => ((x /= 255) <= 0.04045 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    // The colour behind the ring: the fills of the parts under it, the nearest first, laid over
    // one another down to the first opaque one (the page's own background at the end).
    const layers = [];
    for (let a = offset + width > 0 ? box.parentElement : box; a; a = a.parentElement) {
      const c = rgba(getComputedStyle(a).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    let behind = [255, 255, 255];
    for (const [r, g, b, alpha] of layers.reverse()) behind = [r * alpha + behind[0] * (1 - alpha), g * alpha + behind[1] * (1 - alpha), b * alpha + behind[2] * (1 - alpha)];
    // The ring is drawn at the opacity of its box and of every part around it.
    let opacity = 1;
    for (let a = box; a; a = a.parentElement) opacity *= parseFloat(getComputedStyle(a).opacity);
    const [r0, g0, b0, a0] = rgba(cs.outlineColor);
    const alpha = a0 * opacity;
    const colour = [r0 * alpha + behind[0] * (1 - alpha), g0 * alpha + behind[1] * (1 - alpha), b0 * alpha + behind[2] * (1 - alpha)];
    const [hi, lo] = [lum(colour), lum(behind)].sort((a, b) => b - a);
    const contrast = (hi + 0.05) / (lo + 0.05);
    if (contrast < 3) return `draws its ring at ${contrast.toFixed(2)}:1 against what is behind it`;
    const out = Math.max(0, offset + width);
    const r = box.getBoundingClientRect();
    for (let a = box.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      const ac = getComputedStyle(a);
      if (ac.overflowX === 'visible' && ac.overflowY === 'visible') continue;
      const ar = a.getBoundingClientRect();
      const left = ar.left + a.clientLeft;
      const top = ar.top + a.clientTop;
      const right = left + a.clientWidth;
      const bottom = top + a.clientHeight;
      // A box larger than the part's view, less what the part keeps clear when it scrolls a
      // control into view (its scroll padding: the drag band, the dock), cannot show its whole ring.
      const padY = (parseFloat(ac.scrollPaddingTop) || 0) + (parseFloat(ac.scrollPaddingBottom) || 0);
      const padX = (parseFloat(ac.scrollPaddingLeft) || 0) + (parseFloat(ac.scrollPaddingRight) || 0);
      // Nor can the parts around it then: they clip what this one could not hold. A part that
      // clips without scrolling (a clamped title) shows no more of it ever: it is never excused.
      const scrolls = (o) => o === 'auto' || o === 'scroll';
      const excused = scrolls(ac.overflowX) || scrolls(ac.overflowY);
      if (excused && (r.width + 2 * out > right - left - padX || r.height + 2 * out > bottom - top - padY)) break;
      if (r.left - out < left - 0.5 || r.top - out < top - 0.5 || r.right + out > right + 0.5 || r.bottom + out > bottom + 0.5) {
        const cls = typeof a.className === 'string' && a.className ? `.${a.className.trim().split(/\s+/).join('.')}` : '';
        return `has its ring cut by ${a.tagName.toLowerCase()}${cls}`;
      }
    }
    return null;
  };
  return {
    key: window.__walkKeys.get(el),
    name: `${el.tagName.toLowerCase()}${el.getAttribute('role') ? `[${el.getAttribute('role')}]` : el.type ? `[${el.type}]` : ''} "${text}"`,
    where: root && root.contains(el) ? 'inside' : 'outside',
    ring: ring(),
    current: el.getAttribute('aria-activedescendant'),
  };
}

/** Resolves once the page has drawn two frames. Runs in the page. */
export function twoFrames() {
  return new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(() => ok(true))));
}

/** Gives the focus to the stop with `key` inside the last element matching `selector`. Runs in the page. */
export function focusStopScript({ selector, key }) {
  const root = [...document.querySelectorAll(selector)].at(-1);
  const el = [root, ...(root?.querySelectorAll('*') ?? [])].find((e) => e && window.__walkKeys?.get(e) === key);
  el?.focus();
  return document.activeElement === el;
}

/** How long a walk waits for the part it walks to have its data (`loadingReport`) [ms]. */
const LOADED_MS = 20_000;

/** Whether the last element matching `selector` still loads: a spinner or a busy box in it. Runs in the page. */
export function loadingReport(selector) {
  const part = [...document.querySelectorAll(selector)].at(-1);
  return !!part?.querySelector('.spinner, [aria-busy="true"]') || part?.getAttribute('aria-busy') === 'true';
}

/**
 * Walks the stops of the last element matching `selector` with Tab from its first, then with
 * Shift+Tab from its last, one key at a time, and says what went wrong (empty when nothing): the
 * focus left on the body, a key that did not move it (a stuck walk), a step to anything but the
 * next stop in document order, or a stop whose focus ring is missing, faint or cut, as its styles
 * say (`focusReport`) and, given `ring`, as the screen shows it: `ring()` measures the ring of
 * whatever has the focus on its pixels (ring-pixels.mjs) and gives the end of a line naming it, or
 * null; each once per stop, as is what a tooltip the stop opens does wrong (`tooltipReport`). A
 * `cycle` (a dialog) comes back to where the walk began after its last stop; a part of a page is
 * left for something outside it. A date or time field takes a few presses of its own (Tab goes
 * through its day, month, year, ...) before the walk goes on: up to eight keep the focus on it
 * without being a stuck walk. `press(key)` presses one key and
 * resolves once the page has handled it; `evaluate(fn, arg)` runs `fn(arg)` in the page. At most
 * `limit` stops are walked each way (a page's long list of rows: its first ones).
 */
export async function walkFaults({ what, selector, cycle, press, evaluate, ring, limit = 80 }) {
  // The stops are read once the part has its data: a part still loading shows a spinner (a
  // picker's providers and models) and draws or enables stops once its data comes, which on a
  // busy machine came in the middle of a walk, and the walk took the new stop for one out of order.
  for (const end = Date.now() + LOADED_MS; (await evaluate(loadingReport, selector)) && Date.now() < end; ) await new Promise((ok) => setTimeout(ok, 50));
  await evaluate(twoFrames);
  const stops = await evaluate(tabStopsReport, selector);
  if (!stops) return [`${what}: not on the page`];
  if (stops.length === 0) return [`${what}: no stop to walk`];
  const faults = [];
  const ringFaulted = new Set();
  const measured = new Set();
  for (const key of ['Tab', 'Shift+Tab']) {
    const all = key === 'Tab' ? stops : [...stops].reverse().map((s) => (s.back ? { ...s, key: s.back, name: s.backName } : s));
    const order = all.slice(0, limit);
    if (!(await evaluate(focusStopScript, { selector, key: order[0].key }))) {
      faults.push(`${what}: ${order[0].name} does not take the focus`);
      continue;
    }
    let at = order[0];
    let inner = 0;
    const path = [at.name];
    for (let i = 1; i <= order.length; i++) {
      // Past the last stop walked: the first one again (a dialog), or out of the part.
      const want = i < order.length ? order[i] : cycle && order.length === all.length ? order[0] : null;
      if (i === order.length && !want && order.length < all.length) break;
      await press(key);
      const now = await evaluate(focusReport, selector);
      path.push(now.name);
      const trace = path.slice(-4).join(' → ');
      if (now.key === at.key && at.compound && ++inner <= 8) {
        i--;
        continue;
      }
      inner = 0;
      // A page still settling (a section loading above the stop) may have moved it while it was
      // read: a ring that seems cut is read again once the page has drawn two more frames.
      if (now.ring && !ringFaulted.has(now.key)) {
        await evaluate(twoFrames);
        now.ring = (await evaluate(focusReport, selector)).ring;
      }
      if (now.ring && !ringFaulted.has(now.key)) {
        ringFaulted.add(now.key);
        faults.push(`${what}: ${now.name} ${now.ring}`);
      }
      if (now.where === 'inside' && !measured.has(now.key)) {
        measured.add(now.key);
        for (const f of await evaluate(tooltipReport)) faults.push(`${what}: ${now.name}: ${f}`);
        const shown = ring && (await ring());
        if (shown) faults.push(`${what}: ${shown}`);
      }
      if (now.where === 'body') faults.push(`${what}: ${key} from ${at.name} left the focus on the page's body (${trace})`);
      else if (now.key === at.key && now.key !== want?.key) faults.push(`${what}: ${key} stuck on ${at.name}`);
      else if (want ? now.key !== want.key : now.where === 'inside') faults.push(`${what}: ${key} from ${at.name} went to ${now.name}, not to ${want ? want.name : 'what follows it'} (${trace})`);
      else {
        at = { ...now, compound: (want ?? now).compound };
        continue;
      }
      break;
    }
  }
  return faults;
}

/**
 * What the tooltips shown now do wrong, as lines ending a line that names the focused element
 * (empty when nothing): one drawn over the focused element or its ring (4 px around its box),
 * one that runs out of the view, and a text of one whose colour stands at less than 4.5:1 on the
 * tooltip's background (its fill laid over what is behind it, down to the page's). Runs in the page.
 */
export function tooltipReport() {
  const el = document.activeElement;
  const tips = [...document.querySelectorAll('[role="tooltip"]')].filter((t) => t.getClientRects().length > 0 && getComputedStyle(t).visibility !== 'hidden');
  if (tips.length === 0) return [];
  const rgba = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return [0, 0, 0, 0];
    const v = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return [v[0], v[1], v[2], v[3] ?? 1];
  };
  const over = (top, under) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a));
  };
  const lum = ([r, g, b]) => {
    const lin = (x) => ((x /= 255) <= 0.04045 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const ratio = (a, b) => {
    const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  // What shows behind an element: the fills of it and the parts around it laid over one another.
  const behind = (node) => {
    const layers = [];
    for (let a = node; a; a = a.parentElement) {
      const c = rgba(getComputedStyle(a).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    return layers.reverse().reduce((under, c) => over(c, under), [255, 255, 255]);
  };
  const found = [];
  const r = el && el !== document.body ? el.getBoundingClientRect() : null;
  for (const tip of tips) {
    const t = tip.getBoundingClientRect();
    const name = `its tooltip ${tip.tagName.toLowerCase()}${tip.className ? `.${String(tip.className).split(' ')[0]}` : ''}`;
    if (r && t.left < r.right + 4 && t.right > r.left - 4 && t.top < r.bottom + 4 && t.bottom > r.top - 4) {
      found.push(`${name} (${Math.round(t.left)},${Math.round(t.top)} ${Math.round(t.width)}×${Math.round(t.height)}) is drawn over it or its ring (${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}×${Math.round(r.height)})`);
    }
    if (t.left < -0.5 || t.top < -0.5 || t.right > document.documentElement.clientWidth + 0.5 || t.bottom > document.documentElement.clientHeight + 0.5) found.push(`${name} runs out of the view`);
    const walker = document.createTreeWalker(tip, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.data.trim()) continue;
      const part = node.parentElement;
      const cs = getComputedStyle(part);
      let opacity = 1;
      for (let a = part; a; a = a.parentElement) opacity *= parseFloat(getComputedStyle(a).opacity);
      const back = behind(part);
      const [cr, cg, cb, ca] = rgba(cs.color);
      const colour = over([cr, cg, cb, ca * opacity], back);
      const contrast = ratio(colour, back);
      if (contrast < 4.5) {
        found.push(`${name}'s text "${node.data.trim().slice(0, 30)}" stands at ${contrast.toFixed(2)}:1 on its background`);
        break;
      }
    }
  }
  return found;
}

/**
 * Walks a composite that takes one Tab stop and moves with arrow keys (a chart's columns, a menu's
 * entries, a grid's cursor) inside the last element matching `selector`: the element matching
 * `from` in it is given the focus, then `key` is pressed until the focus (or, in a composite that
 * keeps the focus, its current item: `aria-activedescendant`) stands still, comes back to an item
 * already walked (a menu goes round), or `limit` presses were made. Every item met shows its
 * whole ring as `walkFaults` asks it (its styles by `focusReport`, its pixels by `ring()`, once
 * each, the first `measure` items only) and no tooltip over it or hard to read (`tooltipReport`);
 * the focus never leaves the part. Says what went wrong (empty when nothing). `press` and
 * `evaluate` as for `walkFaults`; keys are named as Playwright names them.
 */
export async function arrowFaults({ what, selector, from, key, press, evaluate, ring, limit = 40, measure = limit }) {
  const focused = await evaluate(
    ({ selector: sel, from: f }) => {
      const root = [...document.querySelectorAll(sel)].at(-1);
      const el = root?.querySelector(f);
      el?.focus();
      return !!el && document.activeElement === el;
    },
    { selector, from },
  );
  if (!focused) return [`${what}: ${from} is not there to take the focus`];
  const faults = [];
  const seen = new Set();
  for (let i = 0; i <= limit; i++) {
    if (i > 0) await press(key);
    const now = await evaluate(focusReport, selector);
    if (now.where !== 'inside') {
      faults.push(`${what}: ${key} took the focus out of it, to ${now.name}`);
      break;
    }
    // An item is the focused element, and in a composite that keeps the focus its current item.
    const id = `${now.key}|${now.current ?? ''}`;
    if (seen.has(id)) break;
    seen.add(id);
    if (now.ring) faults.push(`${what}: ${now.name} ${now.ring}`);
    for (const f of await evaluate(tooltipReport)) faults.push(`${what}: ${now.name}: ${f}`);
    if (ring && seen.size <= measure) {
      const shown = await ring();
      if (shown) faults.push(`${what}: ${shown}`);
    }
  }
  if (seen.size < 2) faults.push(`${what}: ${key} moves nothing`);
  return faults;
}

/**
 * Opens a menu from the keyboard and walks its entries: the trigger (`trigger`, a selector of its
 * last match) is given the focus and opened with Enter, the focus must go to the menu's first
 * entry, ArrowDown goes round them all (`arrowFaults`: each entry's ring, once round), and Escape
 * closes it with the focus back on the trigger. Says what went wrong (empty when nothing).
 */
export async function menuFaults({ what, trigger, press, evaluate, ring }) {
  // A menu closes when the page scrolls: the trigger is brought into view, and the scroll (its
  // event comes with the next frame) left to settle, before the key.
  const focused = await evaluate(async (sel) => {
    const el = [...document.querySelectorAll(sel)].at(-1);
    el?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    el?.focus();
    await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
    return !!el && document.activeElement === el;
  }, trigger);
  if (!focused) return [`${what}: its trigger ${trigger} is not there to take the focus`];
  await press('Enter');
  let inMenu = false;
  for (let i = 0; i < 100 && !inMenu; i++) {
    inMenu = await evaluate(() => document.activeElement?.getAttribute('role') === 'menuitem');
    if (!inMenu) await evaluate(twoFrames);
  }
  if (!inMenu) return [`${what}: Enter on its trigger puts the focus on ${(await evaluate(focusReport, 'body')).name}, not on an entry of a menu`];
  const faults = await arrowFaults({ what, selector: '[role="menu"]', from: '[role="menuitem"]:not([disabled])', key: 'ArrowDown', press, evaluate, ring });
  await press('Escape');
  const back = await evaluate((sel) => document.activeElement === [...document.querySelectorAll(sel)].at(-1) && !document.querySelector('[role="menu"]'), trigger);
  if (!back) faults.push(`${what}: Escape leaves the focus on ${(await evaluate(focusReport, 'body')).name}, not on the closed menu's trigger`);
  return faults;
}

/**
 * The walks of one of the office's parts where rings are measured (office-target.mjs `ringParts`):
 * its Tab walk, its composite's arrows and its menu, as the part asks. `press`, `evaluate` and
 * `ring` as for `walkFaults`.
 */
export async function ringPartFaults({ what, part, cycle, arrows, menu }, { press, evaluate, ring }) {
  const faults = [];
  if (part) faults.push(...(await walkFaults({ what, selector: part, cycle, press, evaluate, ring })));
  if (part && arrows) faults.push(...(await arrowFaults({ what: `${what}, ${arrows.key}`, selector: part, ...arrows, press, evaluate, ring })));
  if (menu) faults.push(...(await menuFaults({ what, trigger: menu, press, evaluate, ring })));
  return faults;
}

/**
 * The words a table of the last element matching `selector` breaks across lines, as lines of text
 * (empty when none): a table squeezed into a narrow box writes a word a few letters to a line.
 * Runs in the page.
 */
export function brokenWordsReport(selector) {
  const root = [...document.querySelectorAll(selector)].at(-1);
  if (!root) return [`${selector} is not on the page`];
  const cells = [...root.querySelectorAll('td, th')];
  if (cells.length === 0) return [`${selector} shows no table`];
  const found = [];
  for (const cell of cells) {
    const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      // A word is its letters and digits: a line may end after a hyphen or a dash inside it.
      for (const m of node.data.matchAll(/[\p{L}\p{N}]+/gu)) {
        const range = document.createRange();
        range.setStart(node, m.index);
        range.setEnd(node, m.index + m[0].length);
        const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
        if (lines > 1) found.push(`the cell "${cell.innerText.trim().slice(0, 30)}" writes "${m[0]}" on ${lines} lines (${Math.round(cell.getBoundingClientRect().width)} px wide)`);
      }
    }
  }
  return found.slice(0, 12);
}
