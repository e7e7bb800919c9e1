// The agent's after-call summary (how many runs, how the latest went), for the editor's history
// line and the tab's failure dot. Loaded when the agent opens; after that, a progress event of
// this agent or a change of the calls (without an id: calls removed) asks again, one request
// 250 ms after the first such event. Only the newest answer counts; a failure keeps what is shown.
import { useEffect, useRef, useState } from 'react';
import { api } from '../../bridge/api';
import { useEvent } from '../../bridge/hooks';
import type { AcSummary } from './logic';

export const SUMMARY_DELAY_MS = 250;

export function useAfterCallSummary(agentId: string | null): AcSummary | null {
  const [summary, setSummary] = useState<AcSummary | null>(null);
  const seq = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const idRef = useRef(agentId);
  idRef.current = agentId;

  const load = () => {
    const id = idRef.current;
    if (!id) return;
    const n = ++seq.current;
    api.afterCall.summary(id).then(
      (s) => n === seq.current && setSummary(s as AcSummary),
      () => undefined,
    );
  };

  useEffect(() => {
    setSummary(null);
    load();
    return () => {
      seq.current++;
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
    };
  }, [agentId]); // eslint-disable-line react-hooks/exhaustive-deps

  const soon = () => {
    if (timer.current) return;
    timer.current = setTimeout(() => {
      timer.current = null;
      load();
    }, SUMMARY_DELAY_MS);
  };
  useEvent<{ agent_id: string | null }>('after_call:progress', (p) => {
    if (agentId && p?.agent_id === agentId) soon();
  });
  useEvent<{ entity?: string; id?: string | null }>('data:changed', (p) => {
    if (agentId && p?.entity === 'calls' && p.id == null) soon();
  });
  return summary;
}
