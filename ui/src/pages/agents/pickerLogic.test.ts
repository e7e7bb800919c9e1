import { describe, expect, it } from 'vitest';
import { answerOf, canSave, effectiveProvider, fallbackProvider, filterVoices, formatSpeed, NO_FILTER, offeredProviders, orderVoices, otherModelChecked, phoneAdvice, sameAsPrimary, separatorBefore, voiceFacets, type Choice, type ProviderInfo, type VoiceOption } from './pickerLogic';
import type { Stage, StageConfig } from './types';

const p = (id: string, over: Partial<ProviderInfo> = {}): ProviderInfo => ({
  id,
  name: id,
  group: 'voice',
  capabilities: { stt: true, llm: true, tts: true },
  coming_soon: false,
  requires_key: true,
  configured: false,
  ...over,
});

// The core's order: a coming-soon one first, an unconfigured one, a configured one without
// Romanian speech, a configured one, a local engine and one that only thinks.
const LIST = [
  p('soon', { coming_soon: true }),
  p('bare'),
  p('nora', { configured: true, without_romanian: ['stt', 'tts'] }),
  p('good', { configured: true }),
  p('local_piper', { group: 'local', configured: true }),
  p('thinker', { capabilities: ['llm'], configured: true }),
];
const ids = (l: ProviderInfo[]) => l.map((x) => x.id);

describe('offered providers', () => {
  it.each([
    ['Romanian speech puts the ones without Romanian last in their rank', 'tts', false, 'ro-RO', ['good', 'nora', 'bare', 'soon']],
    ['another language keeps the core order within a rank', 'tts', false, 'en-US', ['nora', 'good', 'bare', 'soon']],
    ['"auto" is not treated as Romanian', 'stt', false, 'auto', ['nora', 'good', 'bare', 'soon']],
    ['thinking has no language context', 'llm', false, 'ro-RO', ['nora', 'good', 'thinker', 'bare', 'soon']],
    ['a backup offers only configured, available ones', 'tts', true, 'ro-RO', ['good', 'nora']],
  ] as [string, Stage, boolean, string, string[]][])('%s', (_n, stage, backup, language, want) => {
    expect(ids(offeredProviders(LIST, stage, backup, language))).toEqual(want);
  });

  it('the separator stands before the first unconfigured provider after a configured one', () => {
    expect(separatorBefore(offeredProviders(LIST, 'tts', false, 'ro-RO'))).toBe(2);
    expect(separatorBefore([p('bare'), p('soon', { coming_soon: true })])).toBe(-1);
  });

  it.each([
    ['a stored provider that is offered stays', 'cloud', 'bare', null],
    ['an unknown one gives way to the first configured one', 'cloud', 'gone', 'good'],
    ['an empty one too (after switching to the cloud)', 'cloud', '', 'good'],
    ['a local picker never switches', 'local', 'gone', null],
  ] as [string, 'cloud' | 'local', string, string | null][])('%s', (_n, kind, current, want) => {
    expect(fallbackProvider(offeredProviders(LIST, 'tts', false, 'ro-RO'), kind, current)).toBe(want);
  });

  it('without a configured provider the fallback is the first that is not coming soon', () => {
    expect(fallbackProvider([p('soon', { coming_soon: true }), p('bare')], 'cloud', 'x')).toBe('bare');
    expect(fallbackProvider([p('soon', { coming_soon: true })], 'cloud', 'x')).toBeNull();
    expect(fallbackProvider([], 'cloud', 'x')).toBeNull();
  });
});

describe('effective provider and answer', () => {
  it.each([
    ['cloud keeps the chosen provider', 'tts', 'cloud', 'elevenlabs', 'eleven_flash_v2_5', 'elevenlabs'],
    ['local listening', 'stt', 'local', 'whatever', 'whisper-small', 'local_whisper'],
    ['local thinking', 'llm', 'local', '', 'gemma3:4b', 'local_openai'],
    ['a Supertonic model', 'tts', 'local', 'local_piper', 'supertonic-2', 'local_supertonic'],
    ['a Kokoro model', 'tts', 'local', 'local_piper', 'kokoro-82m', 'local_kokoro'],
    ['any other local voice is Piper', 'tts', 'local', 'local_kokoro', 'ro_RO-mihai-medium', 'local_piper'],
    ['no local model yet', 'tts', 'local', '', '', 'local_piper'],
  ] as [string, Stage, 'cloud' | 'local', string, string, string][])('%s', (_n, stage, kind, provider, model, want) => {
    expect(effectiveProvider(stage, kind, provider, model)).toBe(want);
  });

  it('trims model and voice and keeps a voice only where voices apply', () => {
    expect(answerOf({ stage: 'tts', kind: 'cloud', provider: 'openai', model: ' tts-1 ', voice: ' alloy ' })).toEqual({ kind: 'cloud', provider: 'openai', model: 'tts-1', voice: 'alloy' });
    expect(answerOf({ stage: 'tts', kind: 'local', provider: '', model: 'ro_RO-mihai', voice: 'x' })).toEqual({ kind: 'local', provider: 'local_piper', model: 'ro_RO-mihai', voice: null });
    expect(answerOf({ stage: 'stt', kind: 'cloud', provider: 'deepgram', model: 'nova-3', voice: 'x' }).voice).toBeNull();
    expect(answerOf({ stage: 'tts', kind: 'cloud', provider: 'openai', model: 'tts-1', voice: '  ' }).voice).toBeNull();
  });
});

describe('"Another model"', () => {
  const rows = [{ id: 'a' }, { id: 'b' }];
  it.each([
    ['a listed model', false, 'a', false, false],
    ['a model typed by hand', false, 'custom-1', false, true],
    ['while the list loads, nothing is decided', false, 'custom-1', true, false],
    ['no model', false, '', false, false],
    ['chosen explicitly', true, '', false, true],
  ] as [string, boolean, string, boolean, boolean][])('%s', (_n, manual, model, loading, want) => {
    expect(otherModelChecked(manual, model, rows, loading)).toBe(want);
  });
});

describe('backup against the primary and Save', () => {
  const primary: StageConfig = { kind: 'cloud', provider: 'openai', model: 'tts-1', voice: 'alloy' };
  const c = (over: Partial<Choice>): Choice => ({ stage: 'tts', kind: 'cloud', provider: 'openai', model: 'tts-1', voice: 'alloy', ...over });
  it.each([
    ['an exact copy', c({}), true],
    ['a copy with blanks around the model', c({ model: ' tts-1 ' }), true],
    ['another voice', c({ voice: 'nova' }), false],
    ['another model', c({ model: 'tts-1-hd' }), false],
    ['another provider', c({ provider: 'azure_speech' }), false],
  ] as [string, Choice, boolean][])('%s', (_n, choice, same) => {
    expect(sameAsPrimary(choice, primary)).toBe(same);
    expect(canSave(choice, p(choice.provider, { configured: true }), primary)).toBe(!same);
  });

  it('listening: voices never apply, so a copy without voices is the same', () => {
    const stt: StageConfig = { kind: 'cloud', provider: 'deepgram', model: 'nova-3', voice: null };
    expect(sameAsPrimary({ stage: 'stt', kind: 'cloud', provider: 'deepgram', model: 'nova-3', voice: '' }, stt)).toBe(true);
  });

  it.each([
    ['no model', c({ model: ' ' }), p('openai'), false],
    ['no provider', c({ provider: '' }), undefined, false],
    ['a coming-soon provider', c({ provider: 'soon' }), p('soon', { coming_soon: true }), false],
    ['a provider without a key can still be chosen', c({ provider: 'bare' }), p('bare'), true],
    ['a local model', c({ kind: 'local', provider: '', model: 'ro_RO-mihai' }), undefined, true],
  ] as [string, Choice, ProviderInfo | undefined, boolean][])('Save with %s', (_n, choice, info, want) => {
    expect(canSave(choice, info, undefined)).toBe(want);
  });
});

describe('phone advice', () => {
  it.each([
    ['Romanian agent with a number', 'stt', false, false, true, 'ro-RO', true],
    ['automatic language counts as Romanian', 'stt', false, false, true, 'auto', true],
    ['English agent', 'stt', false, false, true, 'en-US', false],
    ['no number', 'stt', false, false, false, 'ro-RO', false],
    ['a backup picker', 'stt', true, false, true, 'ro-RO', false],
    ['a language profile', 'stt', false, true, true, 'ro-RO', false],
    ['the speaking stage', 'tts', false, false, true, 'ro-RO', false],
  ] as [string, Stage, boolean, boolean, boolean, string, boolean][])('%s', (_n, stage, backup, plain, hasNumber, language, want) => {
    expect(phoneAdvice(stage, backup, plain, hasNumber, language)).toBe(want);
  });
});

describe('voices', () => {
  const v = (id: string, language: string | null, gender: string | null): VoiceOption => ({ id, name: id.toUpperCase(), language, gender });
  const VOICES = [v('emma', 'en-US', 'female'), v('ioana', 'ro-RO', 'female'), v('luca', 'it_IT', 'male'), v('multi', null, null), v('emil', 'ro-RO', 'male'), v('alex', 'en-GB', 'neutral')];

  it('puts the voices of the context language first, keeping their order; "auto" keeps the list', () => {
    expect(orderVoices(VOICES, 'ro-RO').map((x) => x.id)).toEqual(['ioana', 'emil', 'emma', 'luca', 'multi', 'alex']);
    expect(orderVoices(VOICES, 'it-IT')[0].id).toBe('luca');
    expect(orderVoices(VOICES, 'auto')).toBe(VOICES);
  });

  it('offers the languages by name in the interface locale and the genders present', () => {
    const en = voiceFacets(VOICES, 'en-GB');
    expect(en.languages).toEqual([
      { tag: 'en', name: 'English' },
      { tag: 'it', name: 'Italian' },
      { tag: 'ro', name: 'Romanian' },
    ]);
    expect(voiceFacets(VOICES, 'ro-RO').languages.map((l) => l.tag)).toEqual(['en', 'it', 'ro']);
    expect(en.genders).toEqual(['female', 'male', 'neutral']);
  });

  it.each([
    ['no filter', NO_FILTER, ['emma', 'ioana', 'luca', 'multi', 'emil', 'alex']],
    ['search by name or id, case and blanks ignored', { ...NO_FILTER, search: ' EM ' }, ['emma', 'emil']],
    ['language by its primary subtag (en-US and en-GB)', { ...NO_FILTER, language: 'en' }, ['emma', 'alex']],
    ['gender', { ...NO_FILTER, gender: 'male' }, ['luca', 'emil']],
    ['all three together', { search: 'e', language: 'ro', gender: 'male' }, ['emil']],
    ['nothing passes', { ...NO_FILTER, search: 'zzz' }, []],
  ] as [string, typeof NO_FILTER, string[]][])('filter: %s', (_n, f, want) => {
    expect(filterVoices(VOICES, f).map((x) => x.id)).toEqual(want);
  });
});

describe('speed', () => {
  it.each([
    [1, 'en-GB', '1.0×'],
    [1.25, 'en-GB', '1.25×'],
    [1.4, 'ro-RO', '1,4×'],
    [0.85, 'it-IT', '0,85×'],
  ] as [number, string, string][])('%s in %s reads %s', (speed, locale, want) => {
    expect(formatSpeed(speed, locale)).toBe(want);
  });
});
