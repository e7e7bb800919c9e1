// @vitest-environment jsdom
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';
import { createStore, useStore } from './store';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe('useStore', () => {
  let host: HTMLDivElement | null = null;
  afterEach(() => {
    host?.remove();
    host = null;
  });

  it('draws once for a selector that builds a fresh value, and again when the store changes', () => {
    const store = createStore<{ list?: number[] }>({});
    let draws = 0;
    function View() {
      draws++;
      // A fresh empty list on every call while nothing is loaded: the shape that looped.
      const list = useStore(store, (s) => s.list ?? []);
      return <span>{list.length}</span>;
    }
    host = document.createElement('div');
    document.body.append(host);
    const root = createRoot(host);
    act(() => root.render(<View />));
    expect(host.textContent).toBe('0');
    const first = draws;
    expect(first).toBeLessThanOrEqual(2);

    act(() => store.set({ list: [1, 2, 3] }));
    expect(host.textContent).toBe('3');
    expect(draws).toBeGreaterThan(first);
    act(() => root.unmount());
  });
});
