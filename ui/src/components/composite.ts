// The keys of a composite control: a control whose own keys move the focus, or a cursor, between
// its items (a menu's entries, a listbox's rows, the schedule's grid, a chart's columns, a tree's
// folders). Every one of them follows one rule, kept here:
//
// - A key the control takes is its alone: the browser's own action for it (the main area or the
//   dialog around scrolled by an arrow, Home, End or Space) is prevented, at an end too, where the
//   focus has nowhere to go (Home on the first item moves nothing and scrolls nothing). Without
//   this the page moved away from the item the key had just focused: the item was focused, and
//   then Home scrolled the main area to its top.
// - A key it does not take keeps that action: Tab, and a key held with a modifier the control does
//   not name (Alt+Left is the window's "back", Shift+Space scrolls up, Ctrl+Home is the page's).
// - The item a key moves to comes into view the least possible way (`focusItem`, `revealItem`:
//   the nearest edge of each box that scrolls it), never by the page scrolling to its top or end.
//
// Keys are named as `KeyboardEvent.key` names them, "Space" for the space bar, with the modifiers
// held in front of them in the order Ctrl, Alt, Shift, Meta: "Ctrl+Home". Handlers run on the
// page's one thread, in the key's event; none of this keeps any state.

/** What a handler is given: a DOM key event or React's. */
export interface KeyEventLike {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
  defaultPrevented: boolean;
  preventDefault(): void;
}

/**
 * The moves of a composite by key (see the names above). A key given no function (false, null,
 * undefined: "Escape" while there is nothing to put away) is not taken and keeps its default.
 */
export type KeyMoves = Readonly<Record<string, (() => void) | false | null | undefined>>;

/** The event's key as `KeyMoves` names it: the modifiers held, then the key ("Ctrl+Home", "Space"). */
export function keyName(ev: Omit<KeyEventLike, 'defaultPrevented' | 'preventDefault'>): string {
  const key = ev.key === ' ' || ev.key === 'Spacebar' ? 'Space' : ev.key;
  return `${ev.ctrlKey ? 'Ctrl+' : ''}${ev.altKey ? 'Alt+' : ''}${ev.shiftKey ? 'Shift+' : ''}${ev.metaKey ? 'Meta+' : ''}${key}`;
}

/**
 * Runs the move `moves` names for the event's key and prevents the key's default action; whether
 * the key was taken. A key another handler already took (its default prevented: a control inside
 * an item that used it) is left alone.
 */
export function takeKey(ev: KeyEventLike, moves: KeyMoves): boolean {
  if (ev.defaultPrevented) return false;
  const move = moves[keyName(ev)];
  if (!move) return false;
  ev.preventDefault();
  move();
  return true;
}

/**
 * Brings `el` into view the least possible way: each box that scrolls it is moved only as far as
 * its nearest edge needs, and not at all when it is in view already. Nothing for no element.
 */
export function revealItem(el: Element | null | undefined): void {
  // scrollIntoView is missing where nothing is laid out (a test's document).
  el?.scrollIntoView?.({ block: 'nearest', inline: 'nearest' });
}

/** Focuses a composite's item and brings it into view as `revealItem` does (not the focus's own centring). */
export function focusItem(el: HTMLElement | SVGElement | null | undefined): void {
  if (!el) return;
  el.focus({ preventScroll: true });
  revealItem(el);
}
