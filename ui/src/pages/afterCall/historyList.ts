// The run history list as a plain state machine, so that what the window shows depends only on
// the answers it still wants. Every change of filter or search starts a new query (a new
// generation); an answer carries the generation and cursor it was asked with, and one for an
// older query, or a page the list has already moved past, changes nothing. "Load more" appends
// only to the query it belongs to, and rows already listed (same key) are not added twice.
import { itemKey, type AcItem } from './logic';

export interface HistoryPage {
  items: AcItem[];
  next: unknown;
  total: number;
}

export interface HistoryState {
  generation: number;
  items: AcItem[];
  total: number | null; // null until the first page of the query arrives
  next: unknown; // the cursor of the next page; null on the last
  loadingMore: boolean;
  error: string | null;
  selected: string | null; // the key of the selected run
  /** Whether the query lists every run (filter "all", no search): new runs are put first. */
  everything: boolean;
}

export type HistoryAction =
  | { type: 'query'; generation: number; everything: boolean }
  | { type: 'more'; generation: number }
  | { type: 'page'; generation: number; after: unknown; page: HistoryPage }
  | { type: 'failed'; generation: number; error: string }
  | { type: 'progress'; item: AcItem }
  | { type: 'select'; key: string | null };

export const initialHistory: HistoryState = { generation: 0, items: [], total: null, next: null, loadingMore: false, error: null, selected: null, everything: true };

const sameCursor = (a: unknown, b: unknown) => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);

export function historyReducer(state: HistoryState, action: HistoryAction): HistoryState {
  switch (action.type) {
    case 'query':
      // The list is emptied at once; the selection is kept until the first page says otherwise.
      return { ...state, generation: action.generation, everything: action.everything, items: [], total: null, next: null, loadingMore: false, error: null };
    case 'more':
      return action.generation === state.generation ? { ...state, loadingMore: true } : state;
    case 'page': {
      if (action.generation !== state.generation) return state;
      const first = action.after == null;
      if (!first && (state.total === null || !sameCursor(action.after, state.next))) return state;
      if (first) {
        const items = action.page.items;
        const keep = state.selected !== null && items.some((i) => itemKey(i) === state.selected);
        const selected = keep ? state.selected : items[0] ? itemKey(items[0]) : null;
        return { ...state, items, total: action.page.total, next: action.page.next ?? null, loadingMore: false, error: null, selected };
      }
      const known = new Set(state.items.map(itemKey));
      const added = action.page.items.filter((i) => !known.has(itemKey(i)));
      return { ...state, items: [...state.items, ...added], total: action.page.total, next: action.page.next ?? null, loadingMore: false, error: null };
    }
    case 'failed':
      return action.generation === state.generation ? { ...state, loadingMore: false, error: action.error } : state;
    case 'progress': {
      const key = itemKey(action.item);
      if (state.items.some((i) => itemKey(i) === key)) return { ...state, items: state.items.map((i) => (itemKey(i) === key ? action.item : i)) };
      if (!state.everything || state.total === null) return state;
      return { ...state, items: [action.item, ...state.items], total: state.total + 1, selected: state.selected ?? key };
    }
    case 'select':
      return { ...state, selected: action.key };
  }
}
