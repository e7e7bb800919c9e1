import { describe, expect, it } from 'vitest';
import { addList, checkKey, cleanKey, type ProviderInfo } from './keys';

const LONG = 'x'.repeat(40);

describe('key clean-up', () => {
  it.each([
    ['“sk-abc”\n', 'sk-abc'],
    ['\u200Bsk-abc\uFEFF', 'sk-abc'],
    ['\u00A0 «gsk_abc» ', 'gsk_abc'],
    ['"\'sk-abc\'"', 'sk-abc'],
  ])('%j becomes %j', (raw, clean) => {
    expect(cleanKey(raw)).toBe(clean);
  });
});

describe('key format check', () => {
  it.each([
    ['https://platform.openai.com/keys', 'openai', 'looksLikeUrl'],
    ['api.example.com/v1', 'groq', 'looksLikeUrl'],
    [`sk-${LONG} extra`, 'openai', 'hasSpaces'],
    [`abc/${LONG}`, 'mistral', 'hasSlash'],
    [`sk-ant-${LONG}`, 'openai', 'otherProvider'],
    [`sk-ant-${LONG}`, 'anthropic', null],
    [`sk-${LONG}`, 'deepseek', null],
    [`sk-${LONG}`, 'groq', 'otherProvider'],
    [`sk_car_${LONG}`, 'elevenlabs', 'otherProvider'],
    [`sk_${LONG}`, 'elevenlabs', null],
    [`zz${LONG}`, 'gemini', 'unexpectedPrefix'],
    ['sk-ant-123456789012', 'anthropic', 'tooShort'],
    [LONG, 'mistral', null],
  ])('%s on %s: %s', (key, provider, kind) => {
    expect(checkKey(key, provider)?.kind ?? null).toBe(kind);
  });

  it('names the provider a foreign key belongs to, the shared prefix by flag', () => {
    expect(checkKey(`sk-ant-${LONG}`, 'openai')).toEqual({ kind: 'otherProvider', other: 'Anthropic', prefix: 'sk-ant-', shared: false });
    expect(checkKey(`sk-${LONG}`, 'groq')).toMatchObject({ kind: 'otherProvider', prefix: 'sk-', shared: true });
    expect(checkKey(`zz${LONG}`, 'gemini')).toEqual({ kind: 'unexpectedPrefix', example: 'AIza…' });
  });
});

describe('add dialog list', () => {
  const p = (id: string, name: string, caps: Partial<ProviderInfo['capabilities']>, extra: Partial<ProviderInfo> = {}): ProviderInfo => ({
    id,
    name,
    description: '',
    group: 'llm',
    auth: 'api_key',
    capabilities: { llm: false, stt: false, tts: false, ...caps },
    coming_soon: false,
    requires_key: true,
    configured: false,
    masked_key: null,
    used_by_agents: 0,
    key_url: null,
    region: null,
    without_romanian: [],
    ...extra,
  });
  const all = [
    p('soon', 'Soon', { llm: true }, { coming_soon: true }),
    p('noro', 'NoRo', { tts: true }, { without_romanian: ['tts'] }),
    p('eleven', 'ElevenLabs', { tts: true, stt: true }),
    p('groq', 'Groq', { llm: true }),
  ];
  it('orders by rank then list order, filters by role and folded search', () => {
    expect(addList(all, 'all', '').map((x) => x.id)).toEqual(['eleven', 'groq', 'noro', 'soon']);
    expect(addList(all, 'llm', '').map((x) => x.id)).toEqual(['groq', 'soon']);
    expect(addList(all, 'all', 'ÉLEVEN').map((x) => x.id)).toEqual(['eleven']);
  });
});
