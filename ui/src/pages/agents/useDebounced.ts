// A request asked a moment after the last change of what it depends on, whose newest answer
// alone counts: the texts preview, the languages' readiness and the stages' readiness use it.
import { useEffect, useRef, useState } from 'react';

/**
 * Runs `request` `delayMs` after `key` last changed and holds its answer. A newer change, or the
 * view going away, drops any older answer; a failure holds null. A request of null (nothing to
 * ask for now) clears the answer as soon as the key changes.
 */
export function useDebouncedRequest<T>(key: string, delayMs: number, request: (() => Promise<T>) | null): T | null {
  const [result, setResult] = useState<T | null>(null);
  const seq = useRef(0);
  const requestRef = useRef(request);
  requestRef.current = request;
  useEffect(() => {
    const n = ++seq.current;
    if (!requestRef.current) {
      setResult(null);
      return;
    }
    const timer = setTimeout(() => {
      const run = requestRef.current;
      if (!run) return;
      run().then(
        (r) => n === seq.current && setResult(r),
        () => n === seq.current && setResult(null),
      );
    }, delayMs);
    return () => {
      clearTimeout(timer);
      seq.current++;
    };
  }, [key, delayMs]);
  return result;
}
