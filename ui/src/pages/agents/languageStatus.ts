// The readiness of an agent's further languages: the core checks each profile's voice and
// transcription; the editor shows the problems on the language card, the rows and the profile.
import { useEffect, useRef, useState } from 'react';
import { api } from '../../bridge/api';
import type { AgentInput, LanguageProfile } from './types';

export interface LanguageProfileStatus {
  language: string;
  voice_problem: string | null;
  stt_problem: string | null;
}

/** A profile's problems, the voice's before the transcription's. */
export function problemsOf(status: LanguageProfileStatus | undefined): string[] {
  return status ? [status.voice_problem, status.stt_problem].filter((p): p is string => !!p && p.trim() !== '') : [];
}

/** The first further language, in the agent's order, that has a problem, with that problem. */
export function firstLanguageProblem(profiles: LanguageProfile[], statuses: LanguageProfileStatus[]): { language: string; problem: string } | null {
  for (const p of profiles) {
    const problem = problemsOf(statuses.find((s) => s.language === p.language))[0];
    if (problem) return { language: p.language, problem };
  }
  return null;
}

/**
 * Asks the core 250 ms after the last change of the main language or the further languages
 * (nothing while there are none). Only the newest request's answer counts; a failure counts as
 * no problems.
 */
export function useLanguageStatus(agent: AgentInput, language: string, languages: LanguageProfile[]): LanguageProfileStatus[] {
  const [statuses, setStatuses] = useState<LanguageProfileStatus[]>([]);
  const seq = useRef(0);
  const agentRef = useRef(agent);
  agentRef.current = agent;
  const key = JSON.stringify([language, languages]);
  useEffect(() => {
    const n = ++seq.current;
    if (languages.length === 0) {
      setStatuses([]);
      return;
    }
    const timer = setTimeout(() => {
      api.agents.languageStatus({ ...agentRef.current, language, languages }).then(
        (r) => n === seq.current && setStatuses(Array.isArray(r) ? (r as LanguageProfileStatus[]) : []),
        () => n === seq.current && setStatuses([]),
      );
    }, 250);
    return () => {
      clearTimeout(timer);
      seq.current++;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  return statuses;
}
