// The readiness of an agent's further languages: the core checks each profile's voice and
// transcription; the editor shows the problems on the language card, the rows and the profile.
import { api } from '../../bridge/api';
import type { AgentInput, LanguageProfile } from './types';
import { useDebouncedRequest } from './useDebounced';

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
  const answer = useDebouncedRequest(
    JSON.stringify([language, languages]),
    250,
    languages.length === 0 ? null : () => api.agents.languageStatus({ ...agent, language, languages }) as Promise<LanguageProfileStatus[]>,
  );
  return Array.isArray(answer) ? answer : [];
}
