// The stage picker's rules, apart from its view: which providers it offers and in what order,
// which one it falls back to, the effective provider of a local stage, when "Another model" is
// the checked row, when a backup copies the primary, when Save is allowed, the phone advice and
// the voice order and filters.
import { DEFAULT_LOCAL, localTtsProvider } from './logic';
import type { Stage, StageConfig } from './types';

export interface ProviderInfo {
  id: string;
  name: string;
  group: string;
  auth?: string;
  capabilities: { stt?: boolean; llm?: boolean; tts?: boolean } | string[];
  coming_soon: boolean;
  requires_key: boolean;
  configured: boolean;
  without_romanian?: string[];
}

export interface VoiceOption {
  id: string;
  name: string;
  // Absent (null) for voices that speak many languages, e.g. Gemini's prebuilt ones.
  language: string | null;
  gender: string | null;
}

export type Kind = 'cloud' | 'local';

/** The core sends the capabilities as {stt, llm, tts} flags; a list of stage names is read too. */
export const offers = (caps: ProviderInfo['capabilities'] | undefined, stage: Stage): boolean => (Array.isArray(caps) ? caps.includes(stage) : !!caps?.[stage]);

export const lacksRomanian = (p: Pick<ProviderInfo, 'without_romanian'>, stage: Stage): boolean => (p.without_romanian ?? []).includes(stage);

/**
 * The cloud providers the picker offers: those that do the stage (a backup only configured and
 * available ones), configured first, then unconfigured, then coming soon; in a Romanian context
 * (listening and speaking only) those without Romanian go after the others of their rank. The
 * sort is stable, so ties keep the core's order.
 */
export function offeredProviders(list: ProviderInfo[], stage: Stage, backup: boolean, language: string): ProviderInfo[] {
  const all = list.filter((x) => x.group !== 'local' && offers(x.capabilities, stage));
  const usable = backup ? all.filter((x) => x.configured && !x.coming_soon) : all;
  const rank = (x: ProviderInfo) => (x.coming_soon ? 2 : x.configured ? 0 : 1);
  const ro = stage !== 'llm' && language === 'ro-RO';
  const noRo = (x: ProviderInfo) => (ro && lacksRomanian(x, stage) ? 1 : 0);
  return [...usable].sort((a, b) => rank(a) - rank(b) || noRo(a) - noRo(b));
}

/** The provider a cloud picker switches to when its current one is not offered, or null to keep it. */
export function fallbackProvider(offered: ProviderInfo[], kind: Kind, current: string): string | null {
  if (kind !== 'cloud' || offered.length === 0 || offered.some((x) => x.id === current)) return null;
  const first = offered.find((x) => x.configured && !x.coming_soon) ?? offered.find((x) => !x.coming_soon);
  return first?.id ?? null;
}

/** Where the separator "Not configured" goes: before the first unconfigured provider that follows a configured one. */
export function separatorBefore(offered: ProviderInfo[]): number {
  return offered.findIndex((x, i) => i > 0 && offered[i - 1].configured && !x.configured && !x.coming_soon);
}

/** The provider a stage runs on: the chosen one in the cloud; locally the one the model belongs to. */
export function effectiveProvider(stage: Stage, kind: Kind, provider: string, model: string): string {
  if (kind === 'cloud') return provider;
  return stage === 'tts' && model ? localTtsProvider(model) : DEFAULT_LOCAL[stage];
}

/** Voices apply to the speaking stage with a model, in the cloud or on a local engine with voices. */
export function voicesApply(stage: Stage, kind: Kind, effective: string, model: string): boolean {
  return stage === 'tts' && model.trim() !== '' && (kind === 'cloud' || effective === 'local_supertonic' || effective === 'local_kokoro');
}

/** "Another model" is checked when asked for, or when the model is not among the loaded rows. */
export function otherModelChecked(manual: boolean, model: string, rows: { id: string }[], loading: boolean): boolean {
  return manual || (model !== '' && !loading && !rows.some((m) => m.id === model));
}

export interface Choice {
  stage: Stage;
  kind: Kind;
  provider: string;
  model: string;
  voice: string;
}

/** The answer a picker gives for its state: provider made effective, model and voice trimmed. */
export function answerOf(c: Choice): StageConfig {
  const effective = effectiveProvider(c.stage, c.kind, c.provider, c.model);
  const voice = voicesApply(c.stage, c.kind, effective, c.model) && c.voice.trim() ? c.voice.trim() : null;
  return { kind: c.kind, provider: effective, model: c.model.trim(), voice };
}

/** A backup that would run exactly what the primary runs. */
export function sameAsPrimary(c: Choice, primary: StageConfig | undefined): boolean {
  if (!primary) return false;
  const a = answerOf(c);
  return primary.provider === a.provider && (primary.model ?? '').trim() === a.model && (primary.voice ?? '').trim() === (a.voice ?? '');
}

export function canSave(c: Choice, info: ProviderInfo | undefined, primary: StageConfig | undefined): boolean {
  const a = answerOf(c);
  if (!a.provider || !a.model) return false;
  if (c.kind === 'cloud' && info?.coming_soon) return false;
  return !sameAsPrimary(c, primary);
}

/** The phone-line advice shows in the main listening picker of an agent with a number that speaks Romanian. */
export function phoneAdvice(stage: Stage, backup: boolean, plain: boolean, hasNumber: boolean, language: string): boolean {
  return stage === 'stt' && !backup && !plain && hasNumber && (language === 'ro-RO' || language === 'auto');
}

// ---- voices ---------------------------------------------------------------------------------

/** The primary language subtag: "ro" for "ro-RO" and "ro_RO"; empty when unknown. */
export const primaryTag = (tag: string | null | undefined): string => (tag ?? '').split(/[-_]/)[0].toLowerCase();

/** The voices with those of the context language first ("auto" keeps the order). */
export function orderVoices(voices: VoiceOption[], language: string): VoiceOption[] {
  if (language === 'auto' || !language) return voices;
  const lang = primaryTag(language);
  const mine = (v: VoiceOption) => primaryTag(v.language) === lang;
  return [...voices.filter(mine), ...voices.filter((v) => !mine(v))];
}

export const FILTER_FROM = 12;
export const RADIO_UP_TO = 40;

export interface VoiceFilter {
  search: string;
  language: string;
  gender: string;
}
export const NO_FILTER: VoiceFilter = { search: '', language: '', gender: '' };

/** The language choices (subtag and name in the interface's locale, sorted by name) and the genders present. */
export function voiceFacets(voices: VoiceOption[], locale: string): { languages: { tag: string; name: string }[]; genders: string[] } {
  const tags = [...new Set(voices.map((v) => primaryTag(v.language)).filter((t) => t !== ''))];
  let names: Intl.DisplayNames | null = null;
  try {
    names = new Intl.DisplayNames([locale], { type: 'language' });
  } catch {
    names = null;
  }
  const nameOf = (t: string) => {
    try {
      return names?.of(t) ?? t;
    } catch {
      return t;
    }
  };
  const languages = tags.map((tag) => ({ tag, name: nameOf(tag) })).sort((a, b) => a.name.localeCompare(b.name, locale));
  const genders = [...new Set(voices.map((v) => v.gender ?? '').filter((g) => g !== ''))];
  return { languages, genders };
}

export function filterVoices(voices: VoiceOption[], f: VoiceFilter): VoiceOption[] {
  const q = f.search.trim().toLowerCase();
  return voices.filter(
    (v) => (!q || v.name.toLowerCase().includes(q) || v.id.toLowerCase().includes(q)) && (!f.language || primaryTag(v.language) === f.language) && (!f.gender || (v.gender ?? '') === f.gender),
  );
}

/** A speed in the interface's locale with one or two decimals, e.g. "1,25×" in Romanian. */
export function formatSpeed(speed: number, locale: string): string {
  return `${new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 2 }).format(speed)}×`;
}
