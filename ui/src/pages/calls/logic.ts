// Pure rules of the call screens: the filter a history view sends, paging, selection, the
// deletion summary's numbers and the waveform of a recording. Nothing here touches the page.

import { formatDate, formatDateRange, formatMonthYear } from '../../i18n/format';

export const PAGE_SIZE = 25;
export const DAY_MS = 86_400_000;

export type Period = 'any' | 'today' | 'yesterday' | 'last7' | 'last30' | 'range';
export const PERIODS: Exclude<Period, 'range'>[] = ['any', 'today', 'yesterday', 'last7', 'last30'];

export const OUTCOMES = ['achieved', 'partial', 'not_achieved', 'no_conversation'] as const;
export const STATUSES = ['transferred', 'error', 'live', 'resolved', 'hangup'] as const;
export const MODES = ['hybrid', 'local', 'cloud'] as const;

export interface CallFilter {
  query: string | null;
  agent_id: string | null;
  status: string | null;
  outcome: string | null;
  mode: string | null;
  from_ms: number | null;
  to_ms: number | null;
  finished: boolean | null;
  tests: 'exclude' | 'only' | null;
  page?: number;
  page_size?: number;
}

export interface Range {
  from: number;
  to: number;
  bucket: 'day' | 'week' | 'month' | null;
  tz: string | null;
}

/** The screen's choices; `result` is "" for all, else an outcome or a status. */
export interface FilterState {
  search: string;
  agent: string;
  result: string;
  mode: string;
  period: Period;
  range: Range | null;
  showTests: boolean;
}

export const emptyFilterState = (): FilterState => ({
  search: '',
  agent: '',
  result: '',
  mode: '',
  period: 'any',
  range: null,
  showTests: true,
});

export function localMidnight(now: number): number {
  const d = new Date(now);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/** The [from, to) bounds of a period in local time; nulls where the period leaves a side open. */
export function periodBounds(period: Period, now: number): { from_ms: number | null; to_ms: number | null } {
  const m = localMidnight(now);
  switch (period) {
    case 'today':
      return { from_ms: m, to_ms: null };
    case 'yesterday': {
      const d = new Date(m);
      // A day before midnight in calendar terms, so a daylight-saving change keeps the boundary.
      return { from_ms: new Date(d.getFullYear(), d.getMonth(), d.getDate() - 1).getTime(), to_ms: m };
    }
    case 'last7':
      return { from_ms: m - 6 * DAY_MS, to_ms: null };
    case 'last30':
      return { from_ms: m - 29 * DAY_MS, to_ms: null };
    default:
      return { from_ms: null, to_ms: null };
  }
}

/** The filter every list, count, export and filtered deletion of the history sends. */
export function buildFilter(s: FilterState, now: number): CallFilter {
  const q = s.search.trim();
  const isOutcome = (OUTCOMES as readonly string[]).includes(s.result);
  const isStatus = (STATUSES as readonly string[]).includes(s.result);
  const bounds = s.range ? { from_ms: s.range.from, to_ms: s.range.to } : periodBounds(s.period, now);
  return {
    query: q === '' ? null : q,
    agent_id: s.agent || null,
    status: isStatus ? s.result : null,
    outcome: isOutcome ? s.result : null,
    mode: (MODES as readonly string[]).includes(s.mode) ? s.mode : null,
    from_ms: bounds.from_ms,
    to_ms: bounds.to_ms,
    finished: s.range ? true : null,
    tests: s.showTests ? null : 'exclude',
  };
}

/** Whether a search, agent, result or engine filter is set (the "filtered" mark). */
export const hasNarrowing = (s: FilterState): boolean => s.search.trim() !== '' || !!s.agent || !!s.result || !!s.mode;
/** Whether any filter is set, the period included (the "no match" state and the caller panel). */
export const hasAnyFilter = (s: FilterState): boolean => hasNarrowing(s) || s.period !== 'any' || s.range !== null;

/** Address parameters from the agent statistics: a range only when both ends are safe and ordered. */
export function parseRange(q: URLSearchParams): Range | null {
  const from = Number(q.get('from'));
  const to = Number(q.get('to'));
  if (!q.get('from') || !q.get('to') || !Number.isSafeInteger(from) || !Number.isSafeInteger(to) || to <= from) return null;
  const b = q.get('bucket');
  const bucket = b === 'day' || b === 'week' || b === 'month' ? b : null;
  let tz = q.get('tz');
  if (tz) {
    try {
      new Intl.DateTimeFormat('en', { timeZone: tz });
    } catch {
      tz = null;
    }
  }
  return { from, to, bucket, tz: tz || null };
}

/**
 * The range's text: the month and year for a month, the day for a day, else the days from "from"
 * to the last millisecond before "to"; in the range's time zone when it has one.
 */
export function rangeText(r: Range): string {
  const tz = r.tz ?? undefined;
  if (r.bucket === 'month') return formatMonthYear(r.from, tz);
  if (r.bucket === 'day') return formatDate(r.from, tz);
  return formatDateRange(r.from, r.to - 1, tz);
}

// ---- paging -----------------------------------------------------------------------------------

export const pageCount = (total: number, pageSize = PAGE_SIZE): number => Math.max(1, Math.ceil(total / pageSize));

export function pageRange(page: number, total: number, pageSize = PAGE_SIZE): { first: number; last: number } {
  return { first: (page - 1) * pageSize + 1, last: Math.min(total, page * pageSize) };
}

// ---- selection --------------------------------------------------------------------------------

export interface Selection {
  ids: string[];
  allFiltered: boolean;
  anchor: number | null;
}

export const emptySelection = (): Selection => ({ ids: [], allFiltered: false, anchor: null });

/**
 * A click on a row's box. With shift and an anchor, every selectable row between the two takes
 * the clicked row's new state. Any click ends "all filtered".
 */
export function toggleRow(sel: Selection, rows: { id: string; selectable: boolean }[], index: number, shift: boolean): Selection {
  const row = rows[index];
  if (!row || !row.selectable) return sel;
  const on = !sel.ids.includes(row.id);
  const set = new Set(sel.ids);
  const apply = (id: string) => (on ? set.add(id) : set.delete(id));
  if (shift && sel.anchor !== null && sel.anchor < rows.length) {
    const [a, b] = sel.anchor < index ? [sel.anchor, index] : [index, sel.anchor];
    for (let i = a; i <= b; i++) if (rows[i].selectable) apply(rows[i].id);
  } else {
    apply(row.id);
  }
  return { ids: [...set], allFiltered: false, anchor: index };
}

export type HeaderState = 'none' | 'some' | 'all';

export function headerState(sel: Selection, rows: { id: string; selectable: boolean }[]): HeaderState {
  if (sel.allFiltered) return 'all';
  const selectable = rows.filter((r) => r.selectable);
  if (selectable.length === 0) return 'none';
  const n = selectable.filter((r) => sel.ids.includes(r.id)).length;
  return n === 0 ? 'none' : n === selectable.length ? 'all' : 'some';
}

/** The header box: selects every selectable row of the page, or clears them when all are on. */
export function toggleAll(sel: Selection, rows: { id: string; selectable: boolean }[]): Selection {
  const page = rows.filter((r) => r.selectable).map((r) => r.id);
  const allOn = headerState(sel, rows) === 'all';
  const set = new Set(sel.ids);
  for (const id of page) {
    if (allOn) set.delete(id);
    else set.add(id);
  }
  return { ids: [...set], allFiltered: false, anchor: sel.anchor };
}

/** The selection handed to the deletion dialog. */
export function deletionSelection(sel: Selection, view: 'people' | 'calls', filter: CallFilter): unknown {
  if (sel.allFiltered) return { kind: 'filter', filter };
  if (view === 'people') return { kind: 'callers', call_ids: sel.ids, filter };
  return { kind: 'ids', ids: sel.ids };
}

/** Strips the paging from a filter (exports and deletions work on all of its calls). */
export function withoutPaging(f: CallFilter): CallFilter {
  const { page: _p, page_size: _s, ...rest } = f;
  return rest;
}

// ---- deletion dialog --------------------------------------------------------------------------

/** The typed confirmation word matches after accents are dropped, blanks trimmed and case raised. */
export function confirmWordMatches(typed: string, word: string): boolean {
  const fold = (s: string) => s.normalize('NFD').replace(/\p{M}/gu, '').trim().toUpperCase();
  return fold(typed) !== '' && fold(typed) === fold(word);
}

// ---- recordings -------------------------------------------------------------------------------

export const WAVE_BARS = 80;

/** RMS of each of `bars` equal buckets, scaled so the loudest is 1. */
export function waveform(samples: ArrayLike<number>, bars = WAVE_BARS): number[] {
  const out: number[] = [];
  const size = Math.max(1, Math.floor(samples.length / bars));
  for (let b = 0; b < bars; b++) {
    const start = b * size;
    const end = Math.min(samples.length, start + size);
    let sum = 0;
    for (let i = start; i < end; i++) sum += samples[i] * samples[i];
    out.push(end > start ? Math.sqrt(sum / (end - start)) : 0);
  }
  const max = Math.max(0.0001, ...out);
  return out.map((v) => v / max);
}

export const PLAYER_SPEEDS = [1, 1.25, 1.5, 2, 0.75];
export const nextSpeed = (s: number): number => PLAYER_SPEEDS[(PLAYER_SPEEDS.indexOf(s) + 1) % PLAYER_SPEEDS.length];

/** The position after an arrow key: 5 s steps, kept within the length. */
export const stepPosition = (pos: number, dir: 1 | -1, len: number): number => Math.min(Math.max(0, pos + dir * 5000), Math.max(0, len));

/** The caller or agent turn playing at a position: the last one not after it (tool turns never). */
export function activeTurn<T extends { role: string; at_ms: number; idx: number }>(turns: T[], pos: number | null): T | null {
  if (pos === null) return null;
  let best: T | null = null;
  for (const t of turns) {
    if (t.role === 'tool' || t.at_ms > pos) continue;
    if (!best || t.at_ms >= best.at_ms) best = t;
  }
  return best;
}

/** The call ids a caller-memory tool result names (a JSON array); anything else names none. */
export function memoryIds(result: string | null | undefined): string[] {
  if (!result) return [];
  try {
    const v = JSON.parse(result);
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

/** Latency bar width in whole percent, on a scale that never drops below 500 ms. */
export function latencyWidth(ms: number | null, all: (number | null)[]): number {
  if (ms === null) return 0;
  const scale = Math.max(500, ...all.filter((v): v is number => v !== null));
  return Math.round((ms / scale) * 100);
}

/** File name of a path, whichever separator it uses. */
export const baseName = (path: string): string => path.split(/[/\\]/).pop() ?? path;

export function csvFileDate(now: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
}
