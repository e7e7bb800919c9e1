// Text edits of the Markdown editor's toolbar and keys, as pure functions over the text and the
// selection: each returns the range to replace, the text to put there and the selection after.
// The editor applies them through the browser's undoable insertion so that undo works.

export interface Sel {
  start: number;
  end: number;
}
export interface Edit {
  from: number;
  to: number;
  insert: string;
  select: Sel;
}

const HEADING = /^#{1,6} /;
const BULLET = /^[-*+] /;
const NUMBER = /^\d+[.)] /;

function lineRange(text: string, sel: Sel): Sel {
  const start = text.lastIndexOf('\n', sel.start - 1) + 1;
  let end = text.indexOf('\n', sel.end);
  if (end < 0) end = text.length;
  return { start, end };
}

/**
 * Toggles a line prefix on every line the selection touches: removed when every line already has
 * it, else set on each line after any heading, bullet or number prefix is taken off. `prefix`
 * receives the line's position in the range (for "1. ", "2. ", …).
 */
export function togglePrefix(text: string, sel: Sel, prefix: (i: number) => string): Edit {
  const r = lineRange(text, sel);
  const lines = text.slice(r.start, r.end).split('\n');
  const all = lines.every((l, i) => l.startsWith(prefix(i)));
  const out = lines.map((l, i) => (all ? l.slice(prefix(i).length) : prefix(i) + l.replace(HEADING, '').replace(BULLET, '').replace(NUMBER, '')));
  const insert = out.join('\n');
  return { from: r.start, to: r.end, insert, select: { start: r.start, end: r.start + insert.length } };
}

/** Wraps the selection (or the placeholder) in marks and selects the inner text. */
export function wrap(text: string, sel: Sel, open: string, close: string, placeholder: string): Edit {
  const inner = sel.start === sel.end ? placeholder : text.slice(sel.start, sel.end);
  const at = sel.start + open.length;
  return { from: sel.start, to: sel.end, insert: open + inner + close, select: { start: at, end: at + inner.length } };
}

/**
 * Inserts a block at the caret: at the start of a line it is preceded by one line break unless
 * the line before is already empty; in the middle of a line by two. A line break follows it.
 * The caret goes `caret` characters into the block.
 */
export function insertBlock(text: string, sel: Sel, block: string, caret: number): Edit {
  const at = sel.start;
  const lineStart = at === 0 || text[at - 1] === '\n';
  const before = !lineStart ? '\n\n' : at > 0 && !(at >= 2 && text[at - 2] === '\n') ? '\n' : '';
  const insert = before + block + '\n';
  const pos = at + before.length + caret;
  return { from: sel.start, to: sel.end, insert, select: { start: pos, end: pos } };
}

const ITEM = /^(\s*)([-*+]|\d+[.)])(\s+)(\[[ xX]\]\s+)?(.*)$/;

/**
 * Enter on a list item (no selection): continues the list with the same indentation, bullet or
 * next number and, for a task, a fresh "[ ] "; an item with no text and no task box ends the
 * list instead (its marker is cleared). Null when the line before the caret is no list item.
 */
export function continueList(text: string, caret: number): Edit | null {
  const lineStart = text.lastIndexOf('\n', caret - 1) + 1;
  const m = ITEM.exec(text.slice(lineStart, caret));
  if (!m) return null;
  const [, indent, marker, space, task, rest] = m;
  if (rest.trim() === '' && !task) return { from: lineStart, to: caret, insert: '', select: { start: lineStart, end: lineStart } };
  const num = /^(\d+)([.)])$/.exec(marker);
  const next = num ? `${Number(num[1]) + 1}${num[2]}` : marker;
  const insert = `\n${indent}${next}${space}${task ? '[ ] ' : ''}`;
  return { from: caret, to: caret, insert, select: { start: caret + insert.length, end: caret + insert.length } };
}

/** Applies an edit to a text (what the editor does when the undoable insertion is unavailable). */
export function applyEdit(text: string, e: Edit): string {
  return text.slice(0, e.from) + e.insert + text.slice(e.to);
}
