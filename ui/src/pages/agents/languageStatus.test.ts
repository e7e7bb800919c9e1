import { describe, expect, it } from 'vitest';
import { firstLanguageProblem, problemsOf, type LanguageProfileStatus } from './languageStatus';
import type { LanguageProfile } from './types';

const profile = (language: string) => ({ language }) as LanguageProfile;
const status = (language: string, voice: string | null, stt: string | null): LanguageProfileStatus => ({ language, voice_problem: voice, stt_problem: stt });

describe('language readiness', () => {
  it('lists the voice problem before the transcription problem and skips blanks', () => {
    expect(problemsOf(status('it-IT', 'no voice', 'no stt'))).toEqual(['no voice', 'no stt']);
    expect(problemsOf(status('it-IT', ' ', null))).toEqual([]);
    expect(problemsOf(undefined)).toEqual([]);
  });

  it.each([
    ['the first profile in the agent order with a problem, whatever the answer order', [status('es-ES', null, 'es stt'), status('it-IT', 'it voice', null)], { language: 'it-IT', problem: 'it voice' }],
    ['the voice before the transcription of the same profile', [status('it-IT', 'it voice', 'it stt')], { language: 'it-IT', problem: 'it voice' }],
    ['a later profile when the first is fine', [status('it-IT', null, null), status('es-ES', null, 'es stt')], { language: 'es-ES', problem: 'es stt' }],
    ['an answer for a language the agent no longer has is ignored', [status('en-US', 'gone', null)], null],
    ['no problems', [], null],
  ] as [string, LanguageProfileStatus[], { language: string; problem: string } | null][])('%s', (_n, statuses, want) => {
    expect(firstLanguageProblem([profile('it-IT'), profile('es-ES')], statuses)).toEqual(want);
  });
});
