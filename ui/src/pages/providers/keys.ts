// Clean-up and format check of a pasted API key. The check only warns: the owner may save anyway.
import type { ProviderInfo } from '../../bridge/records';
export type { ProviderInfo } from '../../bridge/records';

const INVISIBLE = /[\u200B-\u200D\u2060\uFEFF\u00A0\u202F]/g;
const QUOTES = `"'\`„“”«»`;
const LEADING_QUOTES = new RegExp(`^[${QUOTES}]+`);
const TRAILING_QUOTES = new RegExp(`[${QUOTES}]+$`);

export function cleanKey(raw: string): string {
  return raw.replace(INVISIBLE, '').trim().replace(LEADING_QUOTES, '').replace(TRAILING_QUOTES, '').trim();
}

/**
 * The beginnings vendors publish for their keys, longest-specific first where one extends
 * another (Anthropic and OpenRouter extend the OpenAI one, Cartesia the ElevenLabs one).
 */
export const KNOWN_PREFIXES: { prefix: string; name: string; provider: string }[] = [
  { prefix: 'sk-ant-', name: 'Anthropic', provider: 'anthropic' },
  { prefix: 'sk-or-', name: 'OpenRouter', provider: 'openrouter' },
  { prefix: 'gsk_', name: 'Groq', provider: 'groq' },
  { prefix: 'xai-', name: 'xAI (Grok)', provider: 'xai' },
  { prefix: 'AIza', name: 'Google Gemini', provider: 'gemini' },
  { prefix: 'sk_car_', name: 'Cartesia', provider: 'cartesia' },
  { prefix: 'sk_', name: 'ElevenLabs', provider: 'elevenlabs' },
  // Shared by OpenAI and DeepSeek; its name comes from the catalogue.
  { prefix: 'sk-', name: '', provider: 'openai' },
];

export const EXPECTED_PREFIXES: Record<string, string[]> = {
  openai: ['sk-'],
  deepseek: ['sk-'],
  anthropic: ['sk-ant-'],
  groq: ['gsk_'],
  gemini: ['AIza'],
  cartesia: ['sk_car_'],
};

export type KeyWarning =
  | { kind: 'looksLikeUrl' }
  | { kind: 'hasSpaces' }
  | { kind: 'hasSlash' }
  | { kind: 'otherProvider'; other: string; prefix: string; shared: boolean }
  | { kind: 'unexpectedPrefix'; example: string }
  | { kind: 'tooShort' };

/** The first problem that applies to a cleaned key for the given provider, or null. */
export function checkKey(key: string, provider: string): KeyWarning | null {
  if (/^https?:\/\//i.test(key) || /\.(com|io|ai|org|net)(\/|$)/i.test(key)) return { kind: 'looksLikeUrl' };
  if (/\s/.test(key)) return { kind: 'hasSpaces' };
  if (key.includes('/')) return { kind: 'hasSlash' };
  const expected = EXPECTED_PREFIXES[provider] ?? [];
  const known = KNOWN_PREFIXES.find((p) => key.startsWith(p.prefix));
  if (known && known.provider !== provider) {
    const own = expected.filter((e) => key.startsWith(e)).some((e) => e.length >= known.prefix.length);
    if (!own) return { kind: 'otherProvider', other: known.name, prefix: known.prefix, shared: known.name === '' };
  }
  if (expected.length > 0 && !expected.some((e) => key.startsWith(e))) {
    return { kind: 'unexpectedPrefix', example: `${expected[0]}…` };
  }
  if (key.length < 20) return { kind: 'tooShort' };
  return null;
}

/** Folding for the add dialog's search: accents dropped, lower case. */
export const fold = (s: string): string => s.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();


export const ROLES = ['llm', 'stt', 'tts'] as const;
export type Role = (typeof ROLES)[number];
/** Whether a provider plays a role; capabilities are {llm, stt, tts} flags, a list of roles is read too. */
export function hasRole(p: Pick<ProviderInfo, 'capabilities'>, r: Role): boolean {
  const c = p.capabilities as unknown;
  return Array.isArray(c) ? c.includes(r) : Boolean((c as Record<string, unknown> | null)?.[r]);
}
export const rolesOf = (p: ProviderInfo): Role[] => ROLES.filter((r) => hasRole(p, r));

/** The add dialog's list: unconnected candidates of the role matching the search, by rank. */
export function addList(candidates: ProviderInfo[], role: Role | 'all', search: string): ProviderInfo[] {
  const q = fold(search.trim());
  const rank = (p: ProviderInfo) => (p.coming_soon ? 2 : p.without_romanian?.length ? 1 : 0);
  return candidates
    .map((p, i) => ({ p, i }))
    .filter(({ p }) => (role === 'all' || hasRole(p, role)) && (q === '' || fold(`${p.name} ${p.description}`).includes(q)))
    .sort((a, b) => rank(a.p) - rank(b.p) || a.i - b.i)
    .map(({ p }) => p);
}
