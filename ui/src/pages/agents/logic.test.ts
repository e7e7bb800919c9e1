import { describe, expect, it } from 'vitest';
import { CATALOGS, fill } from '../../i18n';
import { addTerms, agentMatches, costClass, deepgramWarning, priceLabel, greetingMismatch, chartTicks, barWidth, checkDraft, costPerMinute, firstProblem, labelEvery, MASK, requestSummary, successRate, suggestTerms, tipPlacement, toolProblem, visibleProblems, type SttTerm } from './logic';
import { thresholdMs } from './AdvancedSection';
import type { AgentInput, ToolDef } from './types';

const v = CATALOGS.ro.editor.validation;
const g = CATALOGS.ro.agents.general;
const tooLongOf = (field: string) => CATALOGS.ro.common.bounds.field.replace('{field}', field);

function draft(patch: Partial<AgentInput> = {}): AgentInput {
  const stage = { kind: 'cloud' as const, provider: 'openai', model: 'm', voice: null };
  return {
    name: 'Recepție',
    description: '',
    status: 'active',
    color: 'blue',
    first_message: '',
    prompt: '',
    language: 'ro-RO',
    languages: [],
    stt: stage,
    llm: stage,
    tts: stage,
    fallback_local: false,
    fallbacks: null,
    tools: [],
    webhooks: { pre_call_url: null, post_call_url: null, fields: { transcript: true, summary: true, extracted: true, recording: false, duration: true, cost: true } },
    advanced: { max_duration_s: 3600, silence_timeout_s: 300, transfer_enabled: false, transfer_number: null } as unknown as AgentInput['advanced'],
    privacy: { record: true, retention_days: null, no_personal_data: false, redact_sensitive: false },
    knowledge_doc_ids: [],
    knowledge_access: [],
    mcp_servers: [],
    after_call: { enabled: false, instructions: '' },
    ...patch,
  };
}

const tool = (p: Partial<ToolDef>): ToolDef => ({ id: '', kind: 'http', name: 'x', description: '', enabled: true, method: 'POST', url: 'https://a.example/x', headers: [], params: [], timeout_ms: 10000, ...p });

describe('draft checks', () => {
  it.each([
    ['empty name', { name: '  ' }, 'name', v.nameRequired],
    // The bound passed and the count, as the field and the core say them.
    ['long name', { name: 'a'.repeat(81) }, 'name', fill(v.nameTooLong, { n: '80', count: '81' })],
    ['a name of 81 letters made with combining accents', { name: 'e\u0301'.repeat(81) }, 'name', fill(v.nameTooLong, { n: '80', count: '81' })],
    ['a name of 60 letters and 641 characters', { name: `${`e${'\u0301'.repeat(9)}`.repeat(59)}a${'\u0301'.repeat(50)}` }, 'name', fill(v.nameTooLong, { n: '640', count: '641' })],
    ['a name of only a byte-order mark', { name: '\uFEFF ' }, 'name', v.nameRequired],
    ['a name of zero-width characters alone', { name: '\u200B\u200D\u2060' }, 'name', v.nameRequired],
    ['stage without model', { llm: { kind: 'cloud', provider: 'openai', model: ' ' } }, 'llm', v.stageRequired],
    ['duration 0', { advanced: { ...draft().advanced, max_duration_s: 0 } }, 'max_duration_s', v.maxDuration],
    ['duration above a day', { advanced: { ...draft().advanced, max_duration_s: 86401 } }, 'max_duration_s', v.maxDuration],
    ['silence 0', { advanced: { ...draft().advanced, silence_timeout_s: 0 } }, 'silence_timeout_s', v.silenceTimeout],
    ['transfer without number', { advanced: { ...draft().advanced, transfer_enabled: true, transfer_number: null } }, 'transfer_number', v.transferNumber],
    ['pre-call address without http', { webhooks: { ...draft().webhooks, pre_call_url: 'crm.example.com' } }, 'pre_call_url', v.httpUrl],
    ['post-call address with a blank', { webhooks: { ...draft().webhooks, post_call_url: 'https://a b' } }, 'post_call_url', v.httpUrl],
    ['after-call without instructions', { after_call: { enabled: true, instructions: ' ' } }, 'after_call', v.afterCallInstructions],
    // What the agent's rules would cut on save is refused, naming the field.
    ['description past 500', { description: 'd'.repeat(501) }, 'texts', tooLongOf(g.description)],
    ['greeting past 4,000', { first_message: 'g'.repeat(4001) }, 'texts', tooLongOf(g.first)],
    ['nine closing phrases', { advanced: { ...draft().advanced, closing_phrases: 'abcdefghi'.split('') } }, 'texts', tooLongOf(g.closing)],
    ['a filler past 80', { advanced: { ...draft().advanced, conversation: { filler_phrases: ['f'.repeat(81)], tool_filler_phrases: [] } as unknown as AgentInput['advanced']['conversation'] } }, 'conversation', tooLongOf(CATALOGS.ro.agents.advanced.fillerPhrases)],
    ['a webhook past 2,048, whatever its form', { webhooks: { ...draft().webhooks, post_call_url: `https://h.example/${'a'.repeat(2040)}` } }, 'post_call_url', tooLongOf(CATALOGS.ro.agents.webhooks.post)],
    ['after-call instructions past 8,000', { after_call: { enabled: true, instructions: 'i'.repeat(8001) } }, 'after_call', tooLongOf(CATALOGS.ro.afterCall.instruction)],
    ['a tool description past 2,000', { tools: [tool({ description: 't'.repeat(2001) })] }, 'tools', tooLongOf(CATALOGS.ro.agents.toolEditor.description)],
  ] as [string, Partial<AgentInput>, string, string][])('%s', (_n, patch, key, message) => {
    expect(checkDraft(draft(patch))).toEqual({ [key]: message });
  });

  it('accepts a sound draft and an upper-case scheme', () => {
    expect(checkDraft(draft({ webhooks: { ...draft().webhooks, pre_call_url: 'HTTPS://crm.example.com/?n={numar}' } }))).toEqual({});
  });

  // The command trims the name and counts its letters: the form lets through what it takes.
  it.each([
    ['80 letters and a space', `${'a'.repeat(80)} `],
    ['80 letters and a no-break space', `${'a'.repeat(80)}\u00A0`],
    ['80 letters and a byte-order mark', `\uFEFF${'a'.repeat(80)}\uFEFF`],
    ['80 letters written with combining accents', 'e\u0301'.repeat(80)],
  ])('takes a name of %s', (_n, name) => {
    expect(checkDraft(draft({ name }))).toEqual({});
  });

  it.each([
    ['capital letter', [tool({ name: 'Cauta' })], v.toolName.replace('{name}', 'Cauta')],
    ['empty name reads unnamed', [tool({ name: '' })], v.toolName.replace('{name}', v.noName)],
    ['reserved', [tool({ name: 'cauta_in_documente' })], v.toolReserved.replace('{name}', 'cauta_in_documente')],
    ['duplicate after trimming', [tool({ name: 'x' }), tool({ name: ' x' })], v.toolDuplicate.replace('{name}', 'x')],
    ['enabled without url', [tool({ url: '' })], v.toolUrl.replace('{name}', 'x')],
    ['bad parameter', [tool({ params: [{ name: 'Oras', type: 'string', description: '', required: true, enum_values: [] }] })], v.paramName.replace('{param}', 'Oras').replace('{name}', 'x')],
    ['header without a name', [tool({ headers: [{ name: ' ', value: 'v', secret: false }] })], v.headerName.replace('{name}', 'x')],
    ['mask left in a header that is no longer secret', [tool({ headers: [{ name: 'Authorization', value: `${MASK}abcd`, secret: false }] })], v.headerMasked.replace('{header}', 'Authorization').replace('{name}', 'x')],
  ] as [string, ToolDef[], string][])('tools: %s', (_n, tools, message) => {
    expect(checkDraft(draft({ tools })).tools).toBe(message);
  });

  it('a disabled tool without an address passes the draft checks but not the editor', () => {
    const t = tool({ enabled: false, url: '' });
    expect(checkDraft(draft({ tools: [t] }))).toEqual({});
    expect(toolProblem(t, new Set(), true)).toBe(v.toolUrl.replace('{name}', 'x'));
  });

  it('a secret header keeps its masked value', () => {
    expect(checkDraft(draft({ tools: [tool({ headers: [{ name: 'Authorization', value: `${MASK}abcd`, secret: true }] })] }))).toEqual({});
  });

  it('stages come before tools; only address problems show before the first save', () => {
    const p = checkDraft(draft({ name: '', stt: { kind: 'cloud', provider: '', model: '' }, tools: [tool({ name: 'X' })], webhooks: { ...draft().webhooks, post_call_url: 'x' } }));
    expect(firstProblem(p)).toBe('name');
    delete p.name;
    expect(firstProblem(p)).toBe('stt');
    expect(Object.keys(visibleProblems(p, false, ''))).toEqual(['post_call_url']);
    expect(Object.keys(visibleProblems({ name: 'n' }, false, 'a'))).toEqual(['name']);
  });
});

describe('search', () => {
  const a = { name: 'Recepție Ștefan', description: 'Programări la service', mode: 'cloud' as const };
  it.each([
    ['s', 'all', true],
    ['stefan', 'all', true],
    ['SERVICE', 'all', true],
    ['stefan', 'local', false],
    ['', 'cloud', true],
    ['xyz', 'all', false],
  ])('%s in %s', (q, mode, hit) => expect(agentMatches(a, mode, q)).toBe(hit));
});

describe('words to recognise', () => {
  const list = (n: number): SttTerm[] => Array.from({ length: n }, (_, i) => ({ text: `termen${i}`, boost: null }));

  it('splits at commas, semicolons and lines and skips duplicates by comparison form', () => {
    const r = addTerms([], 'Ștefan cel Mare; Brașov,  Dacia\nŞtefan  cel mare');
    expect(r.list.map((t) => t.text)).toEqual(['Ștefan cel Mare', 'Brașov', 'Dacia']);
    expect(addTerms(r.list, 'stefan cel mare').list).toHaveLength(3);
  });

  it('stops at the limit and keeps the message', () => {
    const r = addTerms(list(90), Array.from({ length: 30 }, (_, i) => `nou${i}`).join(','));
    expect(r.list).toHaveLength(100);
    expect(r.error).toBe(CATALOGS.ro.editor.stt.tooMany.replace('{max}', '100'));
  });

  it('adds nothing when one piece is too long', () => {
    const long = 'x'.repeat(61);
    const r = addTerms([], `bun, ${long}`);
    expect(r.list).toEqual([]);
    expect(r.error).toContain('x'.repeat(20) + '…');
  });

  it.each([
    ['name with capitals', 'Clinica Dental Nord', '', ['Clinica Dental Nord']],
    ['name beginning with Agent nou', 'Agent nou', '', []],
    ['business name after a stop word at sentence start', '', 'Firma Auto Expert repară mașini.', ['Auto Expert']],
    ['single word at sentence start skipped, mid-sentence kept', '', 'Brașov este aproape. Mergem la Sibiu azi.', ['Sibiu']],
    ['acronym at sentence start kept', '', 'ITP se face aici.', ['ITP']],
    ['quoted phrase', '', 'Spune „oferta de vară” când e cazul.', ['oferta de vară']],
    ['headings and variables give nothing', '', '# Reguli Importante\nSalut {{Nume Agent}} aici.', []],
  ] as [string, string, string, string[]][])('suggests: %s', (_n, name, prompt, expected) => {
    expect(suggestTerms(name, prompt, [])).toEqual(expected);
  });

  it('never suggests a listed term and gives at most 8', () => {
    expect(suggestTerms('', 'Mergem la Sibiu.', [{ text: 'sibiu', boost: null }])).toEqual([]);
    const many = Array.from({ length: 12 }, (_, i) => `vedem Oras${String.fromCharCode(65 + i)}x`).join(' ');
    expect(suggestTerms('', many, [])).toHaveLength(8);
  });
});

describe('chart scale', () => {
  it.each([
    [0, [0, 1]],
    [3, [0, 1, 2, 3]],
    [37, [0, 10, 20, 30, 40]],
    [1, [0, 1]],
    [250, [0, 100, 200, 300]],
  ])('max %d', (m, ticks) => expect(chartTicks(m)).toEqual(ticks));

  it('labels every M-th bucket and keeps bars between 1 and 40 px', () => {
    expect(labelEvery(2.5)).toBe(26);
    expect(labelEvery(100)).toBe(1);
    expect(barWidth(2)).toBe(1);
    expect(barWidth(21)).toBe(15);
    expect(barWidth(11)).toBe(5.5);
    expect(barWidth(0.5)).toBe(1);
    expect(barWidth(150)).toBe(40);
  });

  it('success rate leaves out calls without a conversation', () => {
    expect(successRate({ total: 4, resolved: 0, no_conversation: 4 })).toBeNull();
    expect(successRate({ total: 5, resolved: 2, no_conversation: 1 })).toBe(50);
  });
});

describe('engine and tools', () => {
  const rate = (provider: string, model: string, stage: string, unit: string, usd: number) => ({ provider, model, stage, unit, usd });
  it('cost per minute is unknown when a cloud stage is priced only per token', () => {
    const d = { stt: { kind: 'cloud' as const, provider: 'deepgram', model: 'nova-3' }, llm: { kind: 'cloud' as const, provider: 'openai', model: 'gpt' }, tts: { kind: 'local' as const, provider: 'local_piper', model: 'p' } };
    const pricing = [rate('deepgram', 'nova-3', 'stt', 'minute', 0.0043), rate('openai', 'gpt', 'llm', 'input_mtok', 2)];
    expect(costPerMinute(d, pricing)).toBeNull();
    expect(costPerMinute({ ...d, llm: { kind: 'cloud', provider: 'chatgpt', model: 'x' } }, pricing)).toBe(0.0043);
  });

  it('cost per minute takes a rate for every model ("*") unless one names the model, as the core does', () => {
    const d = { stt: { kind: 'cloud' as const, provider: 'deepgram', model: 'nova-3' }, llm: { kind: 'local' as const, provider: 'local_openai', model: 'g' }, tts: { kind: 'cloud' as const, provider: 'openai', model: 'tts-1' } };
    const star = [rate('deepgram', '*', 'stt', 'minute', 0.01), rate('openai', '*', 'tts', 'minute', 0.02)];
    expect(costPerMinute(d, star)).toBeCloseTo(0.03);
    expect(costPerMinute(d, [...star, rate('deepgram', 'nova-3', 'stt', 'minute', 0.005)])).toBeCloseTo(0.025);
    expect(costPerMinute(d, [rate('deepgram', 'nova-2', 'stt', 'minute', 0.01), star[1]])).toBeNull();
  });

  it.each([
    ['https://api.example.com:8443/', 'GET api.example.com:8443'],
    ['https://api.example.com/v1/x?y=1', 'GET api.example.com/v1/x'],
    ['api/relative', 'GET api/relative'],
  ])('request summary of %s', (url, text) => expect(requestSummary({ method: 'GET', url })).toBe(text));

  it.each([
    ['1,5', 1500],
    ['10', 6000],
    ['0.1', 800],
    ['', 800],
    ['2.25s', 2250],
  ])('filler threshold %s', (text, ms) => expect(thresholdMs(text, 2000)).toBe(ms));
});

describe('greeting and Deepgram notes', () => {
  it.each([
    ['quoted greeting and another first line', 'Spune: „Bună ziua, aici firma X!” la început.', 'Hello', 'Bună ziua, aici firma X!'],
    ['same greeting without diacritics', 'Spune „Bună ziua, aici firma X!”', 'buna ziua aici firma x', null],
    ['no greeting word', 'Spune „Doar atât de scurt”', 'Hello', null],
    ['Spanish with an inverted mark', 'Di "¡Hola, soy Ana!"', 'Hello', '¡Hola, soy Ana!'],
  ])('%s', (_n, prompt, first, found) => expect(greetingMismatch(prompt, first)).toBe(found));

  it.each([
    ['nova-3', 'ro-RO', null],
    ['flux-general-en', 'ro-RO', 'roEnglishOnly'],
    ['nova-2-phonecall', 'it-IT', 'itEnglishOnly'],
    ['flux-general-multi', 'ro-RO', 'roUnsupported'],
    ['flux-general-multi', 'it-IT', null],
    ['enhanced', 'es-ES', 'esUnsupported'],
    ['nova-2-phonecall', 'en-US', null],
    ['base', 'auto', null],
  ])('Deepgram %s for %s', (model, lang, key) => {
    const text = deepgramWarning('deepgram', model, lang);
    expect(text).toBe(key ? (CATALOGS.ro.editor.deepgram as Record<string, string>)[key].replace('{model}', model) : null);
  });
});

describe('price labels and cost classes', () => {
  const rate = (usd: number, unit: string) => ({ provider: 'deepgram', model: 'nova-3', stage: 'stt', unit, usd });
  it.each([
    [[rate(0.0043, 'minute')], '$0.0043/min'],
    [[rate(0.05, 'minute')], '$0.05/min'],
    [[rate(2.5, 'input_mtok'), rate(10, 'output_mtok')], '$2.50/M tokeni intrare · $10.00/M tokeni ieșire'],
    [[], ''],
  ])('%j', (rates, text) => expect(priceLabel(rates, 'deepgram', 'nova-3', 'stt')).toBe(text));

  it.each([
    ['local_piper', 'gratuit, local'],
    ['openai', 'ieftin'],
    ['elevenlabs', 'scump'],
    ['groq', ''],
  ])('%s', (id, text) => expect(costClass(id)).toBe(text));
});

describe('the chart tooltip beside its column', () => {
  const clear = (p: { left: number; width: number }, left: number, right: number) => p.left + p.width <= left - 4 || p.left >= right + 4;
  it.each([
    // width, column left, column right, side
    [700, 34, 55, 'right'],
    [700, 640, 661, 'left'],
    [700, 330, 351, 'right'],
    // A narrow chart: the roomier side, narrower.
    [400, 250, 300, 'left'],
    [400, 100, 150, 'right'],
    // No room beside: above the chart.
    [260, 100, 160, 'above'],
  ] as const)('%d px wide, the column at %d-%d: %s', (width, left, right, side) => {
    const p = tipPlacement(width, left, right);
    expect(p.side).toBe(side);
    expect(p.left).toBeGreaterThanOrEqual(0);
    expect(p.left + p.width).toBeLessThanOrEqual(width);
    if (side !== 'above') {
      expect(clear(p, left, right)).toBe(true);
      expect(p.width).toBeGreaterThanOrEqual(150);
    }
  });
});
