// The run history list keeps only the answers of the query it shows: a slow page of an earlier
// filter or search, or "Load more" of an earlier query, changes nothing.
import { describe, expect, it } from 'vitest';
import { historyReducer, initialHistory, type HistoryAction, type HistoryState } from './historyList';
import type { AcItem } from './logic';

const item = (call: string, run = 1, status = 'done'): AcItem => ({
  call_id: call,
  run,
  status,
  skip_reason: null,
  dry: false,
  created_at: 1_700_000_000_000,
  duration_ms: 1200,
  model: 'm',
  cost_usd: null,
  caller: null,
  call_source: 'test_chat',
  outcome: 'Called crm → succeeded',
  failed: false,
  warnings: [],
});
const page = (calls: string[], next: unknown = null, total = calls.length) => ({ items: calls.map((c) => item(c)), next, total });
const run = (actions: HistoryAction[], from: HistoryState = initialHistory) => actions.reduce(historyReducer, from);
const keys = (s: HistoryState) => s.items.map((i) => i.call_id);

describe('run history list', () => {
  it('drops answers of queries it no longer shows', () => {
    const cases: { name: string; actions: HistoryAction[]; shown: string[]; total: number | null }[] = [
      {
        name: 'a slow first page of an earlier filter',
        actions: [
          { type: 'query', generation: 1, everything: true },
          { type: 'query', generation: 2, everything: false },
          { type: 'page', generation: 2, after: null, page: page(['f1']) },
          { type: 'page', generation: 1, after: null, page: page(['a1', 'a2', 'a3'], 'c1', 80) },
        ],
        shown: ['f1'],
        total: 1,
      },
      {
        name: '"Load more" of the earlier query after the new first page',
        actions: [
          { type: 'query', generation: 1, everything: true },
          { type: 'page', generation: 1, after: null, page: page(['a1'], 'c1', 2) },
          { type: 'more', generation: 1 },
          { type: 'query', generation: 2, everything: false },
          { type: 'page', generation: 2, after: null, page: page(['s1']) },
          { type: 'page', generation: 1, after: 'c1', page: page(['a2'], null, 2) },
        ],
        shown: ['s1'],
        total: 1,
      },
      {
        name: 'an earlier query failing late',
        actions: [
          { type: 'query', generation: 1, everything: true },
          { type: 'query', generation: 2, everything: true },
          { type: 'failed', generation: 1, error: 'gone' },
        ],
        shown: [],
        total: null,
      },
      {
        name: 'a page asked for a cursor the list has moved past',
        actions: [
          { type: 'query', generation: 1, everything: true },
          { type: 'page', generation: 1, after: null, page: page(['a1'], 'c1', 3) },
          { type: 'page', generation: 1, after: 'c1', page: page(['a2'], 'c2', 3) },
          { type: 'page', generation: 1, after: 'c1', page: page(['a2'], 'c2', 3) },
          { type: 'page', generation: 1, after: 'c2', page: page(['a2', 'a3'], null, 3) },
        ],
        shown: ['a1', 'a2', 'a3'],
        total: 3,
      },
    ];
    for (const c of cases) {
      const s = run(c.actions);
      expect(keys(s), c.name).toEqual(c.shown);
      expect(s.total, c.name).toBe(c.total);
      expect(s.error, c.name).toBeNull();
    }
  });

  it('keeps the selection while its run is listed, else selects the first', () => {
    let s = run([
      { type: 'query', generation: 1, everything: true },
      { type: 'page', generation: 1, after: null, page: page(['a1', 'a2']) },
    ]);
    expect(s.selected).toBe('a1#1');
    s = run([{ type: 'select', key: 'a2#1' }, { type: 'query', generation: 2, everything: false }, { type: 'page', generation: 2, after: null, page: page(['a2']) }], s);
    expect(s.selected).toBe('a2#1');
    s = run([{ type: 'query', generation: 3, everything: false }, { type: 'page', generation: 3, after: null, page: page(['b1']) }], s);
    expect(s.selected).toBe('b1#1');
  });

  it('puts a new run first only when every run is listed', () => {
    const listed = (everything: boolean) =>
      run([
        { type: 'query', generation: 1, everything },
        { type: 'page', generation: 1, after: null, page: page(['a1']) },
      ]);
    const all = run([{ type: 'progress', item: item('n1') }], listed(true));
    expect(keys(all)).toEqual(['n1', 'a1']);
    expect(all.total).toBe(2);
    const failed = run([{ type: 'progress', item: item('n1') }], listed(false));
    expect(keys(failed)).toEqual(['a1']);
    expect(failed.total).toBe(1);
    // A run already listed is replaced where it stands, whatever the filter.
    const updated = run([{ type: 'progress', item: item('a1', 1, 'error') }], listed(false));
    expect(updated.items[0].status).toBe('error');
    expect(updated.total).toBe(1);
  });
});
