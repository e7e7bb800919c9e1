// A minimal process-wide store: views read it through useStore and are drawn again when the
// part they select changes.
import { useRef, useSyncExternalStore } from 'react';

export interface Store<S> {
  get(): S;
  set(patch: Partial<S> | ((s: S) => Partial<S>)): void;
  subscribe(fn: () => void): () => void;
}

export function createStore<S extends object>(initial: S): Store<S> {
  let state = initial;
  const subs = new Set<() => void>();
  return {
    get: () => state,
    set(patch) {
      const p = typeof patch === 'function' ? patch(state) : patch;
      state = { ...state, ...p };
      for (const fn of [...subs]) fn();
    },
    subscribe(fn) {
      subs.add(fn);
      return () => subs.delete(fn);
    },
  };
}

/**
 * The selected part of the store. The selection is worked out again only when the store's state
 * changed: React asks for the snapshot several times per draw and treats a different answer as a
 * change, so a selector that builds a fresh value (`?? []`, a filtered list) would otherwise draw
 * the view again without end.
 */
export function useStore<S, T>(store: Store<S>, select: (s: S) => T): T {
  const memo = useRef<{ state: S; selected: T } | null>(null);
  const selectRef = useRef(select);
  selectRef.current = select;
  return useSyncExternalStore(store.subscribe, () => {
    const state = store.get();
    if (memo.current === null || memo.current.state !== state) {
      memo.current = { state, selected: selectRef.current(state) };
    }
    return memo.current.selected;
  });
}
