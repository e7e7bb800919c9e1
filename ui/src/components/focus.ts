// Where the keyboard can go, and where the focus goes when what held it leaves the page.
//
// `tabbables` lists what Tab stops at inside a part of the page, in the order the browser takes
// it: a fold's summary included, what a closed fold hides left out (WebKit cannot focus it, so a
// walk that counted on it would stick), one radio button per group. The dialogs wrap the walk at
// its two ends with it and leave every other step to the browser.
//
// When the element that holds the focus is taken off the page (its view drawn again, its row
// deleted, its tab dropped, the dialog it was in closed) the browser gives the focus to the
// page's body: Tab then starts over at the top of the window and Escape reaches nothing.
// `keepFocusOnThePage` gives it instead to what stands nearest (`focusNear`): the same control
// drawn again (the same id), else, for a part that was removed (a deleted row), the same kind of
// control in what stood after it, or before it (the next row, or the one above the last), else the
// first control of the nearest part of the page that is still there (the chosen tab of a tab
// strip), else the page's main area. The control it goes to is scrolled into view, as Tab would.
// A part marked `data-focus-return` (the live monitor's place in the dock) that is left empty
// gives the focus back to where it came from into it, as a dialog does.

const CANDIDATES =
  'a[href], area[href], input:not([type="hidden"]), select, textarea, button, summary, iframe, audio[controls], video[controls], [contenteditable]:not([contenteditable="false"]), [tabindex]';

/** What takes the focus: a control, or a shape of a drawing (a chart's column). */
type Focusable = HTMLElement | SVGElement;
const focusable = (el: unknown): el is Focusable => el instanceof HTMLElement || el instanceof SVGElement;

function shown(el: Focusable): boolean {
  if ((el instanceof HTMLElement && el.hidden) || el.getClientRects().length === 0) return false;
  return getComputedStyle(el).visibility !== 'hidden';
}

/** Whether Tab stops at `el` (as far as the page can tell: it is on screen and may take the focus). */
export function isTabbable(el: HTMLElement): boolean {
  if (!el.matches(CANDIDATES)) return false;
  const given = el.getAttribute('tabindex');
  if (given !== null && Number(given) < 0) return false;
  if ((el as HTMLButtonElement).disabled || el.closest('[inert], fieldset[disabled]')) return false;
  // A summary is a stop only as its fold's own (the first summary child).
  if (el.tagName === 'SUMMARY' && !(el.parentElement?.tagName === 'DETAILS' && el.parentElement.querySelector(':scope > summary') === el)) {
    if (given === null) return false;
  }
  // A closed fold shows its summary alone.
  for (let d = el.parentElement?.closest('details'); d; d = d.parentElement?.closest('details')) {
    if (d.open) continue;
    const summary = d.querySelector(':scope > summary');
    if (!summary || !summary.contains(el)) return false;
  }
  return shown(el);
}

/** The stops of Tab inside `root`, in document order, a group of radio buttons once (its chosen one). */
export function tabbables(root: ParentNode): HTMLElement[] {
  const all = [...root.querySelectorAll<HTMLElement>(CANDIDATES)].filter(isTabbable);
  const groups = new Map<string, HTMLInputElement>();
  for (const el of all) {
    if (!(el instanceof HTMLInputElement) || el.type !== 'radio' || !el.name) continue;
    const key = `${el.form ? 'f' : ''}${el.name}`;
    const held = groups.get(key);
    if (!held || (!held.checked && el.checked)) groups.set(key, el);
  }
  return all.filter((el) => !(el instanceof HTMLInputElement) || el.type !== 'radio' || !el.name || groups.get(`${el.form ? 'f' : ''}${el.name}`) === el);
}

/**
 * Whether a key event is Tab's, with or without Shift. WebKitGTK names Shift+Tab after the key GTK
 * gives it (ISO_Left_Tab), not "Tab": its code and key code are Tab's all the same.
 */
export function isTabKey(ev: { key: string; code?: string; keyCode?: number }): boolean {
  return ev.key === 'Tab' || ev.code === 'Tab' || ev.keyCode === 9;
}

/** Focuses the first of `candidates` that takes the focus; whether one did. */
export function focusFirst(candidates: Iterable<HTMLElement>, options?: FocusOptions): boolean {
  for (const el of candidates) {
    el.focus(options);
    if (document.activeElement === el) return true;
  }
  return false;
}

/** The element and the parts of the page around it, nearest first, up to the body (left out). */
export function trailOf(el: Element | null): Element[] {
  const out: Element[] = [];
  for (let a: Element | null = el; a && a !== document.body && a !== document.documentElement; a = a.parentElement) out.push(a);
  return out;
}

// For each part marked `data-focus-return`, the element outside it the focus last came from.
const cameFrom = new WeakMap<Element, Element>();

// Where each element taken off the page stood: its parent and the elements beside it then.
interface Place {
  parent: Node | null;
  before: Element | null;
  after: Element | null;
}
const placeOf = new WeakMap<Element, Place>();
// The removals the page has made and the watch (`keepFocusOnThePage`) has not read yet.
let unreadRemovals: (() => MutationRecord[]) | null = null;

function nearElement(node: Node | null, step: 'previousSibling' | 'nextSibling'): Element | null {
  let n = node;
  while (n && !(n instanceof Element)) n = n[step];
  return n;
}

function notePlaces(records: MutationRecord[]): void {
  for (const r of records) {
    if (r.removedNodes.length === 0) continue;
    const place = { parent: r.target, before: nearElement(r.previousSibling, 'previousSibling'), after: nearElement(r.nextSibling, 'nextSibling') };
    for (const n of r.removedNodes) if (n instanceof Element) placeOf.set(n, place);
  }
}

/**
 * In a part that was removed, what stood beside it and is still on the page, the next first: the
 * control of the same kind as `held` (the same tag, role, popup and class: a row's own menu), else
 * its first stop. None for a tab of a tab strip (its chosen tab is the strip's place) or outside
 * the open dialog.
 */
function besideRemoved(part: Element, held: Element | undefined, topDialog: HTMLElement | null): HTMLElement[] {
  const place = placeOf.get(part);
  if (!place || (place.parent instanceof Element && place.parent.getAttribute('role') === 'tablist')) return [];
  const same = (el: HTMLElement) =>
    !!held && el.tagName === held.tagName && el.getAttribute('role') === held.getAttribute('role') && el.getAttribute('aria-haspopup') === held.getAttribute('aria-haspopup') && el.className === held.className;
  const out: HTMLElement[] = [];
  for (const near of [place.after, place.before]) {
    if (!(near instanceof HTMLElement) || !near.isConnected || (topDialog && !topDialog.contains(near))) continue;
    const stops = tabbables(near);
    out.push(...stops.filter(same), ...stops);
    if (isTabbable(near)) out.push(near);
  }
  return out;
}

function mainArea(): HTMLElement | null {
  return document.querySelector<HTMLElement>('main.content');
}

/**
 * Gives the focus to what stands nearest a place that is gone (`trail`, from `trailOf` while it
 * was there): an element of the trail still on the page with the same id as the one that held it,
 * else the first stop inside the nearest part still there (for a tab strip its chosen tab), else
 * the page's main area (its first stop is the next Tab). A dialog that is open keeps the focus to
 * itself: only a place inside the topmost one is looked for then (`leaving`, a dialog that is
 * closing, is not counted). Whether the focus went somewhere.
 */
export function focusNear(trail: Element[], leaving?: Element): boolean {
  const id = trail[0]?.id;
  if (id) {
    const again = document.getElementById(id);
    if (again && again !== trail[0] && isTabbable(again) && focusFirst([again])) return true;
  }
  // Removals made in this same task (a dialog closing with the row it deleted) are read now.
  if (unreadRemovals) notePlaces(unreadRemovals());
  const dialogs = [...document.querySelectorAll<HTMLElement>('[role="dialog"]')].filter((d) => d !== leaving);
  const topDialog = dialogs.at(-1) ?? null;
  const main = mainArea();
  for (const part of trail) {
    if (!(part instanceof HTMLElement)) continue;
    if (!part.isConnected) {
      if (focusFirst(besideRemoved(part, trail[0], topDialog))) return true;
      continue;
    }
    if (topDialog && !topDialog.contains(part)) continue;
    if (part === main) break;
    if (part.hasAttribute('data-focus-return') && tabbables(part).length === 0) {
      const from = cameFrom.get(part);
      if (from instanceof HTMLElement && from.isConnected && isTabbable(from) && focusFirst([from])) return true;
      continue;
    }
    const stops = tabbables(part);
    const chosen = part.getAttribute('role') === 'tablist' ? stops.filter((s) => s.getAttribute('aria-selected') === 'true') : [];
    if (focusFirst([...chosen, ...stops])) return true;
    if (isTabbable(part) && focusFirst([part])) return true;
  }
  if (topDialog) return focusFirst([...tabbables(topDialog), topDialog]);
  if (!main) return false;
  if (!main.hasAttribute('tabindex')) main.tabIndex = -1;
  return focusFirst([main], { preventScroll: true });
}

const nothingFocused = () => document.activeElement === null || document.activeElement === document.body;

/** The box that draws the focus ring of `el`: the field box around a text field, the face of a list. */
function ringBox(el: Focusable): Focusable {
  if (el.classList.contains('select-overlay')) return el.parentElement?.querySelector<HTMLElement>('.select-face') ?? el;
  return el.closest<HTMLElement>('.input') ?? el;
}

/**
 * Scrolls the boxes around a control that the keyboard focused so that its whole ring shows: the
 * browser brings the control itself into view, at times right against an edge of what scrolls it
 * (WebKit does not keep a control's scroll margin), where the ring drawn around it is cut. Each
 * box scrolls by what is missing, within its scroll padding (the drag band, the dock), and only
 * when the ring fits in it at all.
 */
function revealRing(el: Focusable): void {
  if (!el.isConnected || !el.matches(':focus-visible')) return;
  const box = ringBox(el);
  const cs = getComputedStyle(box);
  const out = Math.max(0, (parseFloat(cs.outlineOffset) || 0) + (parseFloat(cs.outlineWidth) || 0)) + 2;
  for (let a = box.parentElement; a && a !== document.documentElement; a = a.parentElement) {
    const s = getComputedStyle(a);
    const scrollsY = /auto|scroll/.test(s.overflowY) && a.scrollHeight > a.clientHeight;
    const scrollsX = /auto|scroll/.test(s.overflowX) && a.scrollWidth > a.clientWidth;
    if (!scrollsY && !scrollsX) continue;
    const r = box.getBoundingClientRect();
    const ar = a.getBoundingClientRect();
    const top = ar.top + a.clientTop + (parseFloat(s.scrollPaddingTop) || 0);
    const bottom = ar.top + a.clientTop + a.clientHeight - (parseFloat(s.scrollPaddingBottom) || 0);
    const left = ar.left + a.clientLeft + (parseFloat(s.scrollPaddingLeft) || 0);
    const right = ar.left + a.clientLeft + a.clientWidth - (parseFloat(s.scrollPaddingRight) || 0);
    if (scrollsY && r.height + 2 * out <= bottom - top) {
      if (r.top - out < top) a.scrollTop -= top - (r.top - out);
      else if (r.bottom + out > bottom) a.scrollTop += r.bottom + out - bottom;
    }
    if (scrollsX && r.width + 2 * out <= right - left) {
      if (r.left - out < left) a.scrollLeft -= left - (r.left - out);
      else if (r.right + out > right) a.scrollLeft += r.right + out - right;
    }
  }
}

/**
 * The walk of Tab over the whole page wraps at its two ends: from its last stop to its first, and
 * with Shift+Tab from its first (or from nothing) to its last. The browser would leave the page
 * there (WebKitGTK gives its focus back to the window, which has nothing else), and one press
 * would rest on the body, where Enter and Escape do nothing. A dialog wraps its own walk; a menu
 * takes Tab to close itself.
 */
function onPageTab(ev: KeyboardEvent): void {
  if (!isTabKey(ev) || ev.defaultPrevented || ev.altKey || ev.ctrlKey || ev.metaKey) return;
  if (document.querySelector('[role="dialog"][aria-modal="true"]')) return;
  const active = nothingFocused() ? null : (document.activeElement as HTMLElement);
  if (active?.closest('[role="menu"]')) return;
  const stops = tabbables(document.body);
  if (stops.length === 0) return;
  const first = stops[0];
  const last = stops[stops.length - 1];
  const pastEnd = ev.shiftKey
    ? !active || active === first || !!(active.compareDocumentPosition(first) & Node.DOCUMENT_POSITION_FOLLOWING)
    : !!active && (active === last || !!(last.compareDocumentPosition(active) & Node.DOCUMENT_POSITION_FOLLOWING));
  if (!pastEnd) return;
  ev.preventDefault();
  focusFirst(ev.shiftKey ? [...stops].reverse() : stops);
}

/**
 * Watches the focus for the whole run of the window: when the element that held it is taken off
 * the page, or hidden, and the focus fell to the body, it goes to what stands nearest
 * (`focusNear`). A click on an empty part of the page, which also leaves the focus on the body,
 * is left alone: what held the focus is still there. Tab wraps at the page's two ends
 * (`onPageTab`). Returns the function that stops it.
 */
export function keepFocusOnThePage(): () => void {
  let trail: Element[] = [];
  const rescue = () => {
    const held = trail[0];
    if (!held || !nothingFocused()) return;
    if (held.isConnected && focusable(held) && shown(held)) {
      // The focus was let go on purpose (a click on an empty part of the page).
      trail = [];
      return;
    }
    const from = trail;
    trail = [];
    focusNear(from);
  };
  const onFocusIn = (ev: FocusEvent) => {
    if (!(ev.target instanceof Element)) return;
    trail = trailOf(ev.target);
    // Once the browser has scrolled the control into view (after this event), its ring too.
    const focused = ev.target;
    if (focusable(focused)) setTimeout(() => revealRing(focused), 0);
    const part = ev.target.closest('[data-focus-return]');
    const from = ev.relatedTarget;
    if (part && from instanceof Element && from !== document.body && !part.contains(from)) cameFrom.set(part, from);
  };
  // A hidden element loses the focus without leaving the page: looked at once the frame is drawn.
  const onFocusOut = (ev: FocusEvent) => {
    if (ev.relatedTarget === null) requestAnimationFrame(rescue);
  };
  const removals = new MutationObserver((records) => {
    notePlaces(records);
    if (trail.length && nothingFocused()) rescue();
  });
  const unread = () => removals.takeRecords();
  unreadRemovals = unread;
  document.addEventListener('focusin', onFocusIn, true);
  document.addEventListener('focusout', onFocusOut, true);
  document.addEventListener('keydown', onPageTab);
  removals.observe(document.body, { childList: true, subtree: true });
  return () => {
    document.removeEventListener('focusin', onFocusIn, true);
    document.removeEventListener('focusout', onFocusOut, true);
    document.removeEventListener('keydown', onPageTab);
    removals.disconnect();
    if (unreadRemovals === unread) unreadRemovals = null;
  };
}
