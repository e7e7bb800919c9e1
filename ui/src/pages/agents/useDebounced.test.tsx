// @vitest-environment jsdom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useDebouncedRequest } from './useDebounced';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// Requests the test settles by hand, in any order.
const pending = new Map<string, { ok: (v: string) => void; fail: (e: Error) => void }>();
const asked: string[] = [];
const ask = (key: string) => () =>
  new Promise<string>((ok, fail) => {
    asked.push(key);
    pending.set(key, { ok, fail });
  });

let host: HTMLDivElement;
let root: Root;
let shown: string | null = null;
function View({ k, off }: { k: string; off?: boolean }) {
  shown = useDebouncedRequest(k, 250, off ? null : ask(k));
  return null;
}
const render = (k: string, off = false) => act(() => root.render(<View k={k} off={off} />));
const settle = async (key: string, value?: string) => {
  await act(async () => (value === undefined ? pending.get(key)!.fail(new Error('no')) : pending.get(key)!.ok(value)));
};

describe('debounced request', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    pending.clear();
    asked.length = 0;
    shown = null;
    host = document.createElement('div');
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    vi.useRealTimers();
  });

  it('asks once, after the last change settles for the delay', () => {
    render('a');
    act(() => vi.advanceTimersByTime(200));
    render('b');
    act(() => vi.advanceTimersByTime(200));
    expect(asked).toEqual([]);
    act(() => vi.advanceTimersByTime(50));
    expect(asked).toEqual(['b']);
  });

  it('keeps only the newest answer, and a failure clears it', async () => {
    render('a');
    act(() => vi.advanceTimersByTime(250));
    render('b');
    act(() => vi.advanceTimersByTime(250));
    await settle('b', 'B');
    await settle('a', 'A');
    expect(shown).toBe('B');
    render('c');
    act(() => vi.advanceTimersByTime(250));
    await settle('c');
    expect(shown).toBeNull();
  });

  it('nothing to ask clears at once; an answer after the view went away is dropped', async () => {
    render('a');
    act(() => vi.advanceTimersByTime(250));
    await settle('a', 'A');
    render('none', true);
    expect(shown).toBeNull();
    render('b');
    act(() => vi.advanceTimersByTime(250));
    act(() => root.unmount());
    root = createRoot(host);
    await settle('b', 'B');
    expect(shown).toBeNull();
  });
});
