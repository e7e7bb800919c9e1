// @vitest-environment jsdom
// The history window and the run view against a core whose answers the test settles by hand, in
// any order: a slow answer to a request the view no longer shows never replaces what it shows,
// and a run's progress events reload it at most once per 150 ms.
import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountScreen, resetScreen, settle } from '../../testing/screen';
import { pressKey } from '../../testing/keys';
import { deliverEventText, type Transport } from '../../bridge/transport';
import { HistoryWindow } from './HistoryWindow';
import { RELOAD_GAP_MS, RunView } from './RunView';
import type { AcDetail, AcItem } from './logic';

const item = (call: string, status = 'done'): AcItem => ({
  call_id: call,
  run: 1,
  status,
  skip_reason: null,
  dry: false,
  created_at: 1_700_000_000_000,
  duration_ms: 900,
  model: 'm',
  cost_usd: null,
  caller: null,
  call_source: 'test_chat',
  outcome: `outcome of ${call}`,
  failed: status === 'error',
  warnings: [],
});
const detail = (status: string, answer: string): AcDetail => ({ item: item('c1', status), probe: false, answer, error: null, instructions: 'Do it.', tools: [], rounds: [], steps: [] });

/** The core: every command waits until the test answers it. */
class HeldCore implements Transport {
  asked: { cmd: string; args: Record<string, unknown>; answer: (v: unknown) => void }[] = [];
  invoke(cmd: string, args: Record<string, unknown>) {
    return new Promise((answer) => this.asked.push({ cmd, args, answer }));
  }
  of(cmd: string) {
    return this.asked.filter((a) => a.cmd === cmd);
  }
}

let core: HeldCore;
let root: Root;
beforeEach(() => {
  ({ core, root } = mountScreen(() => new HeldCore()));
});
afterEach(resetScreen);

const rows = () => [...document.querySelectorAll('[data-testid="ac-history-item"]')].map((r) => r.querySelector('[data-testid="ac-row-outcome"]')?.textContent);
const count = () => document.querySelector('[data-testid="ac-history-count"]')?.textContent;
const event = (name: string, payload: unknown) => act(async () => deliverEventText(JSON.stringify({ event: name, payload })));

// Generous bounds: the suite shares a starved machine with builds.
describe('run history window', { timeout: 30_000 }, () => {
  it('shows only the answers of the query it shows', async () => {
    await act(async () => root.render(<HistoryWindow agentId="a1" onClose={() => undefined} />));
    await settle();
    const all = core.of('after_call_history')[0];
    expect((all.args.query as { filter: string }).filter).toBe('all');

    const failedFilter = [...document.querySelectorAll<HTMLButtonElement>('[role="radio"]')].find((b) => b.textContent === 'Failed')!;
    await act(async () => failedFilter.click());
    await settle();
    const failed = core.of('after_call_history')[1];
    expect((failed.args.query as { filter: string }).filter).toBe('failed');
    expect(count()).toBe('Loading…');

    // The failed runs arrive first; the slow page of "All" after them changes nothing.
    await act(async () => failed.answer({ items: [item('f1', 'error')], next: null, total: 1 }));
    await act(async () => all.answer({ items: [item('a1'), item('a2')], next: { created_at: 1, call_id: 'a2', run: 1 }, total: 80 }));
    expect(rows()).toEqual(['outcome of f1']);
    expect(count()).toBe('1 run found');
    expect(document.body.textContent).not.toContain('Load more');

    // A new run elsewhere is not put into the filtered list; one that is listed is updated.
    await event('after_call:progress', { agent_id: 'a1', item: item('n1') });
    await event('after_call:progress', { agent_id: 'a1', item: { ...item('f1', 'error'), outcome: 'outcome of f1, again' } });
    expect(rows()).toEqual(['outcome of f1, again']);
  });

  it('never appends "Load more" of an earlier query', async () => {
    await act(async () => root.render(<HistoryWindow agentId="a1" onClose={() => undefined} />));
    await settle();
    await act(async () => core.of('after_call_history')[0].answer({ items: [item('a1')], next: { created_at: 1, call_id: 'a1', run: 1 }, total: 2 }));
    const more = [...document.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === 'Load more')!;
    await act(async () => more.click());
    const older = core.of('after_call_history')[1];
    expect((older.args.query as { after: unknown }).after).toEqual({ created_at: 1, call_id: 'a1', run: 1 });

    const acted = [...document.querySelectorAll<HTMLButtonElement>('[role="radio"]')].find((b) => b.textContent === 'With a tool')!;
    await act(async () => acted.click());
    await settle();
    await act(async () => core.of('after_call_history')[2].answer({ items: [item('t1')], next: null, total: 1 }));
    await act(async () => older.answer({ items: [item('a2')], next: null, total: 2 }));
    expect(rows()).toEqual(['outcome of t1']);
  });

  it('moves the selection with the keyboard, the keys it takes its own at either end as well', async () => {
    await act(async () => root.render(<HistoryWindow agentId="a1" onClose={() => undefined} />));
    await settle();
    await act(async () => core.of('after_call_history')[0].answer({ items: [item('a1'), item('a2'), item('a3')], next: null, total: 3 }));
    const list = document.querySelector<HTMLElement>('[role="listbox"]')!;
    const selected = () => document.querySelector('[role="option"][aria-selected="true"]')?.id;
    expect(selected()).toBe('ac-row-a1#1');
    const cases: [key: string, taken: boolean, selected: string][] = [
      ['ArrowDown', true, 'ac-row-a2#1'],
      ['End', true, 'ac-row-a3#1'],
      ['ArrowDown', true, 'ac-row-a3#1'],
      ['Home', true, 'ac-row-a1#1'],
      ['ArrowUp', true, 'ac-row-a1#1'],
      // Held with a modifier the list does not use, a key stays the browser's.
      ['Alt+ArrowDown', false, 'ac-row-a1#1'],
      ['Ctrl+End', false, 'ac-row-a1#1'],
    ];
    const seen = [];
    for (const [key] of cases) seen.push([key, await pressKey(list, key), selected()]);
    expect(seen).toEqual(cases);
    // The selected run is loaded for the detail side; Enter opens it (the narrow window's view).
    expect(core.of('after_call_run').at(-1)?.args).toEqual({ call_id: 'a1', run: 1 });
    expect(await pressKey(list, 'Enter')).toBe(true);
    expect(document.querySelector('[data-testid="ac-history"]')?.classList.contains('opened')).toBe(true);
  });
});

describe('run view', { timeout: 30_000 }, () => {
  it('reloads at most once per 150 ms and keeps the newest answer', async () => {
    vi.useFakeTimers();
    await act(async () => root.render(<RunView callId="c1" run={1} />));
    const runs = () => core.of('after_call_run');
    await act(async () => runs()[0].answer(detail('running', '')));
    expect(document.querySelector('[data-testid="ac-run"]')?.getAttribute('data-status')).toBe('running');

    // A burst of progress events gives one reload, no sooner than 150 ms after the first load.
    for (let i = 0; i < 5; i++) await event('after_call:progress', { agent_id: 'a1', item: item('c1', 'running') });
    await event('after_call:progress', { agent_id: 'a1', item: item('other', 'running') });
    expect(runs()).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(RELOAD_GAP_MS));
    expect(runs()).toHaveLength(2);

    // Another burst: a third load once the gap has passed. Its answer comes first; the second
    // load's late answer is dropped.
    await event('after_call:progress', { agent_id: 'a1', item: item('c1', 'done') });
    await act(async () => vi.advanceTimersByTime(RELOAD_GAP_MS));
    expect(runs()).toHaveLength(3);
    await act(async () => runs()[2].answer(detail('done', 'Saved the booking.')));
    await act(async () => runs()[1].answer(detail('running', '')));
    expect(document.querySelector('[data-testid="ac-run"]')?.getAttribute('data-status')).toBe('done');
    expect(document.body.textContent).toContain('Saved the booking.');
  });

  it("shows a failed run's error once, marking the model step that failed", async () => {
    const error = 'The provider refused the key (401).';
    const failed: AcDetail = {
      ...detail('error', ''),
      answer: null,
      error,
      item: { ...item('c1', 'error'), outcome: `Failed: ${error}`, warnings: [error] },
      rounds: [{ idx: 0, started_at: 1_700_000_000_000, finished_at: 1_700_000_001_000, text: '', error }],
    };
    await act(async () => root.render(<RunView callId="c1" run={1} />));
    await act(async () => core.of('after_call_run')[0].answer(failed));
    const text = document.querySelector('[data-testid="ac-run"]')!.textContent!;
    expect(text.split(error)).toHaveLength(2);
    expect(document.querySelector('[data-testid="ac-round"]')?.textContent).toContain('Failed');
    // The model failed: it did not "describe what it would do".
    expect(text).toContain('No tool was offered.');
    expect(text).not.toContain('described');
  });
});
