// Shared view helpers built on the bridge: event subscriptions tied to a view's life, the data
// loader (only the newest answer counts), polling and a ticking clock.
import { useCallback, useEffect, useRef, useState, type DependencyList } from 'react';
import { api, listenEvent, toApiError, type ApiError } from './api';
import type { CallerInfoRecord } from './records';
export type { CallerInfoRecord } from './records';

/** Subscribes while the view is shown, always calling the newest handler. */
export function useEvent<P = unknown>(name: string, handler: (payload: P) => void): void {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => {
    let gone = false;
    let stop: (() => void) | null = null;
    listenEvent<P>(name, (p) => ref.current(p)).then((unlisten) => {
      // A view removed before the subscription stood ends it at once.
      if (gone) unlisten();
      else stop = unlisten;
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, [name]);
}

export interface Loaded<T> {
  data: T | undefined;
  error: ApiError | null;
  loading: boolean;
  reload: () => void;
}

/**
 * A sequence guard for concurrent requests: each start takes the next number; a settling request
 * counts only while its number is still the newest.
 */
export function createSequence() {
  let newest = 0;
  return {
    next: () => ++newest,
    isNewest: (n: number) => n === newest,
  };
}

export function useDataLoader<T>(fetch: () => Promise<T>, deps: DependencyList, entities: readonly string[] = []): Loaded<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<ApiError | null>(null);
  const [loading, setLoading] = useState(true);
  const seq = useRef(createSequence());
  const fetchRef = useRef(fetch);
  fetchRef.current = fetch;
  const alive = useRef(true);

  const run = useCallback(() => {
    const n = seq.current.next();
    setLoading(true);
    fetchRef.current().then(
      (result) => {
        if (!alive.current || !seq.current.isNewest(n)) return;
        setData(result);
        setError(null);
        setLoading(false);
      },
      (err) => {
        if (!alive.current || !seq.current.isNewest(n)) return;
        setError(toApiError(err));
        setLoading(false);
      },
    );
  }, []);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(run, deps);

  const entityKey = entities.join('|');
  useEvent<{ entity?: string }>('data:changed', (p) => {
    if (p && typeof p.entity === 'string' && entityKey.split('|').includes(p.entity)) run();
  });

  return { data, error, loading, reload: run };
}

/** Runs the action at once and then every interval while the view is shown. */
export function useRepeatEvery(action: () => void, intervalMs: number): void {
  const ref = useRef(action);
  ref.current = action;
  useEffect(() => {
    ref.current();
    const id = setInterval(() => ref.current(), intervalMs);
    return () => clearInterval(id);
  }, [intervalMs]);
}

export function useNowTicker(intervalMs = 1000, enabled = true): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!enabled) return;
    setNow(Date.now());
    const id = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(id);
  }, [intervalMs, enabled]);
  return now;
}


export function useCallerInfo(ids: string[]): Record<string, CallerInfoRecord> {
  const key = ids.join(',');
  const { data } = useDataLoader(
    async () => {
      if (ids.length === 0) return {};
      const list = await api.calls.callerInfo(ids);
      const map: Record<string, CallerInfoRecord> = {};
      for (const r of list ?? []) map[r.call_id] = r;
      return map;
    },
    [key],
    ['calls'],
  );
  return data ?? {};
}
