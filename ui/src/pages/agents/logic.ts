// Pure rules of the agent screens: the draft checks, search normalisation, words-to-recognise
// editing and suggestions, chart scale, cost and request summaries. No view code here, so the
// rules are tested on their own.
import { BOUNDS, invisibleText, overrun, trimText, type Bound } from '../../bridge/bounds';
import { fill, tr } from '../../i18n';
import { formatNumber } from '../../i18n/format';
import type { Agent, AgentInput, StageConfig, ToolDef, ToolPreamble } from './types';

// ---- search -------------------------------------------------------------------------------

/** Decomposed, combining marks removed, lower case: "Ștefan" and "stefan" compare equal. */
export const normalise = (text: string): string => text.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();

export function agentMatches(agent: Pick<Agent, 'name' | 'description' | 'mode'>, mode: string, query: string): boolean {
  if (mode !== 'all' && agent.mode !== mode) return false;
  const q = query.trim();
  if (q === '') return true;
  return normalise(`${agent.name} ${agent.description}`).includes(normalise(q));
}

// ---- draft ----------------------------------------------------------------------------------

/** The stored agent's definition: the Agent without id, mode and timestamps, keys kept in order. */
export function inputOf(agent: Agent): AgentInput {
  const rest: Record<string, unknown> = { ...agent };
  for (const k of ['id', 'mode', 'created_at', 'updated_at']) delete rest[k];
  return rest as AgentInput;
}

export const sameDefinition = (a: unknown, b: unknown): boolean => JSON.stringify(a) === JSON.stringify(b);

export const BUILTIN_TOOLS = ['inchide_apelul', 'transfera_apelul', 'cauta_in_documente', 'cauta_localitate'] as const;
export const PROBLEM_KEYS = ['name', 'stt', 'llm', 'tts', 'texts', 'conversation', 'max_duration_s', 'silence_timeout_s', 'transfer_number', 'pre_call_url', 'post_call_url', 'tools', 'after_call'] as const;
export type ProblemKey = (typeof PROBLEM_KEYS)[number];
export type Problems = Partial<Record<ProblemKey, string>>;

export const SECTION_OF: Record<ProblemKey, string> = {
  name: 'general', stt: 'general', llm: 'general', tts: 'general', texts: 'general', conversation: 'advanced',
  max_duration_s: 'advanced', silence_timeout_s: 'advanced', transfer_number: 'general',
  pre_call_url: 'webhooks', post_call_url: 'webhooks', tools: 'tools', after_call: 'after',
};

const NAME_RULE = /^[a-z0-9_]+$/;
export const isHttpUrl = (text: string): boolean => /^https?:\/\/\S+$/i.test(text.trim());

/** A secret's masked form as the core returns it: four bullets first. */
export const MASK = '\u2022\u2022\u2022\u2022';
export const isMasked = (value: string | null | undefined): boolean => typeof value === 'string' && value.startsWith(MASK);

/**
 * The first of `texts` (a field's name and what it holds) that goes past its command's bound, as
 * the message that names the field; null when all are within. The field itself says by how much.
 */
export function tooLong(texts: [field: string, text: string | null | undefined, bound: Bound][]): string | null {
  const hit = texts.find(([, text, bound]) => overrun(text, bound));
  return hit ? fill(tr().common.bounds.field, { field: hit[0] }) : null;
}

/** A preamble's phrases as their field holds them, one to a line. */
export const preambleText = (p: ToolPreamble | null | undefined): string => (p && p.mode !== 'silent' ? p.phrases.join('\n') : '');

/** The first rule a tool breaks against the names of the tools before it, or null. */
export function toolProblem(tool: ToolDef, earlierNames: Set<string>, treatAsEnabled = false): string | null {
  const v = tr().editor.validation;
  const name = tool.name.trim();
  const shown = name || v.noName;
  if (!NAME_RULE.test(name) || name.length > BOUNDS.toolName) return fill(v.toolName, { name: shown });
  if ((BUILTIN_TOOLS as readonly string[]).includes(name)) return fill(v.toolReserved, { name });
  if (earlierNames.has(name)) return fill(v.toolDuplicate, { name });
  if (tool.kind === 'http' && (tool.enabled || treatAsEnabled) && !isHttpUrl(tool.url ?? '')) return fill(v.toolUrl, { name });
  const seen = new Set<string>();
  for (const p of tool.params ?? []) {
    if (!NAME_RULE.test(p.name)) return fill(v.paramName, { param: p.name || v.noName, name });
    if (seen.has(p.name)) return fill(v.paramDuplicate, { name, param: p.name });
    seen.add(p.name);
  }
  const e = tr().agents.toolEditor;
  const long = tooLong([
    [e.description, tool.description, BOUNDS.toolDescription],
    [e.preamble, preambleText(tool.preamble), BOUNDS.preamblePhrases],
    ...(tool.params ?? []).map((p): [string, string, Bound] => [`${e.paramDesc} (${p.name || v.noName})`, p.description, BOUNDS.paramDescription]),
  ]);
  if (long) return long;
  for (const h of tool.headers ?? []) {
    if (h.name.trim() === '') return fill(v.headerName, { name });
    // A mask in a header that is no longer secret would be stored as the literal value.
    if (!h.secret && isMasked(h.value)) return fill(v.headerMasked, { name, header: h.name.trim() });
  }
  return null;
}

export function checkDraft(d: AgentInput): Problems {
  const v = tr().editor.validation;
  const out: Problems = {};
  // Trimmed and counted as the command trims and counts it (bridge/bounds.ts).
  const name = d.name ?? '';
  const long = overrun(name, BOUNDS.agentName);
  if (invisibleText(trimText(name))) out.name = v.nameRequired;
  // The bound it passes, and its count, as the field and the core say them.
  else if (long) out.name = fill(v.nameTooLong, { n: formatNumber(long.max), count: formatNumber(long.count) });
  // What the agent's rules would cut on save: refused here, named at its field.
  const g = tr().agents.general;
  const texts = tooLong([
    [g.description, d.description, BOUNDS.agentDescription],
    [g.prompt, d.prompt, BOUNDS.prompt],
    [g.first, d.first_message, BOUNDS.greeting],
    [g.hangupWhen, d.advanced?.hangup_when, BOUNDS.hangupWhen],
    [g.closing, (d.advanced?.closing_phrases ?? []).join('\n'), BOUNDS.closingPhrases],
  ]);
  if (texts) out.texts = texts;
  const adv = tr().agents.advanced;
  const conv = d.advanced?.conversation;
  const tuning = tooLong([
    [adv.fillerPhrases, (conv?.filler_phrases ?? []).join('\n'), BOUNDS.fillerPhrases],
    [adv.toolFillerPhrases, (conv?.tool_filler_phrases ?? []).join('\n'), BOUNDS.fillerPhrases],
  ]);
  if (tuning) out.conversation = tuning;
  for (const s of ['stt', 'llm', 'tts'] as const) {
    const st = d[s];
    if (!st || (st.provider ?? '').trim() === '' || (st.model ?? '').trim() === '') out[s] = v.stageRequired;
  }
  const a = d.advanced ?? ({} as AgentInput['advanced']);
  const md = a.max_duration_s;
  if (typeof md !== 'number' || !Number.isFinite(md) || md < 1 || md > 86400) out.max_duration_s = v.maxDuration;
  const st = a.silence_timeout_s;
  if (typeof st !== 'number' || !Number.isFinite(st) || st < 1) out.silence_timeout_s = v.silenceTimeout;
  if (a.transfer_enabled && (a.transfer_number ?? '').trim() === '') out.transfer_number = v.transferNumber;
  const w = tr().agents.webhooks;
  for (const k of ['pre_call_url', 'post_call_url'] as const) {
    const url = d.webhooks?.[k];
    const long = tooLong([[k === 'pre_call_url' ? w.pre : w.post, url, BOUNDS.address]]);
    if (long) out[k] = long;
    else if (url && !isHttpUrl(url)) out[k] = v.httpUrl;
  }
  const names = new Set<string>();
  const tools = tr().agents.tools;
  const preambles = tooLong([
    [fill(tools.before, { name: 'cauta_in_documente' }), preambleText(conv?.search_preamble), BOUNDS.preamblePhrases],
    [fill(tools.before, { name: 'cauta_localitate' }), preambleText(conv?.places_preamble), BOUNDS.preamblePhrases],
    ...(d.mcp_servers as { preamble?: ToolPreamble | null }[]).map((m): [string, string, Bound] => [tr().mcp.agent.preamble, preambleText(m?.preamble), BOUNDS.preamblePhrases]),
  ]);
  if (preambles) out.tools = preambles;
  for (const tool of d.tools ?? []) {
    if (out.tools) break;
    const p = toolProblem(tool, names);
    if (p) out.tools = p;
    names.add(tool.name.trim());
  }
  const instructions = tooLong([[tr().afterCall.instruction, d.after_call?.instructions, BOUNDS.afterCallInstructions]]);
  if (instructions) out.after_call = instructions;
  else if (d.after_call?.enabled && (d.after_call.instructions ?? '').trim() === '') out.after_call = v.afterCallInstructions;
  return out;
}

/** What the sections see: before the first save attempt only the address problems and a bad (non-empty) name. */
export function visibleProblems(all: Problems, showAll: boolean, draftName: string): Problems {
  if (showAll) return all;
  const out: Problems = {};
  if (all.pre_call_url) out.pre_call_url = all.pre_call_url;
  if (all.post_call_url) out.post_call_url = all.post_call_url;
  if (all.name && draftName !== '') out.name = all.name;
  return out;
}

export function firstProblem(p: Problems): ProblemKey | null {
  return PROBLEM_KEYS.find((k) => p[k]) ?? null;
}

// ---- tools ----------------------------------------------------------------------------------

export function requestSummary(tool: Pick<ToolDef, 'method' | 'url'>): string {
  const url = (tool.url ?? '').trim();
  try {
    const u = new URL(url);
    if (/^[a-z][a-z0-9+.-]*:$/i.test(u.protocol) && u.host) return `${tool.method} ${u.host}${u.pathname === '/' ? '' : u.pathname}`;
  } catch {
    // not an absolute address
  }
  return url ? `${tool.method} ${tool.url}` : `${tool.method} ${tr().agents.tools.noUrl}`;
}

export const toolNameInput = (text: string): string => text.toLowerCase().replace(/\s+/g, '_');

export function newHttpTool(): ToolDef {
  return { id: '', kind: 'http', name: '', description: '', enabled: true, method: 'POST', url: '', headers: [], params: [], timeout_ms: 10000, preamble: { mode: 'flexible', phrases: [] } };
}

// ---- words to recognise ---------------------------------------------------------------------

export const MAX_TERMS = 100;
export const MAX_TERM_LEN = 60;

export function termKey(text: string): string {
  return text
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .replace(/[şșŞȘ]/g, 's')
    .replace(/[ţțŢȚ]/g, 't')
    .toLowerCase()
    .trim();
}

export interface SttTerm {
  text: string;
  boost: number | null;
}

/** Adds the pieces of a typed text; the error is a message or null. */
export function addTerms(list: SttTerm[], text: string): { list: SttTerm[]; error: string | null; added: boolean } {
  const t = tr().editor.stt;
  const pieces = text
    .split(/[,;\r\n]+/)
    .map((p) => p.replace(/\s+/g, ' ').trim())
    .filter((p) => p !== '');
  if (pieces.length === 0) return { list, error: null, added: false };
  const copy = [...list];
  for (const piece of pieces) {
    if ([...piece].length > MAX_TERM_LEN) {
      return { list, error: fill(t.tooLong, { term: [...piece].slice(0, 20).join(''), max: MAX_TERM_LEN }), added: true };
    }
    if (copy.some((x) => termKey(x.text) === termKey(piece))) continue;
    if (copy.length >= MAX_TERMS) return { list: copy, error: fill(t.tooMany, { max: MAX_TERMS }), added: true };
    copy.push({ text: piece, boost: null });
  }
  return { list: copy, error: null, added: true };
}

const STOP_WORDS = new Set(
  'agent agentul asistent client clientul clienti clientii firma firmei societatea noi tu esti vei daca cand nu da bun buna ziua seara dimineata multumesc important reguli regula exemplu nota romana romania romaniei luni marti miercuri joi vineri sambata duminica ro ok sms email'.split(' '),
);

export function suggestTerms(name: string, prompt: string, list: SttTerm[]): string[] {
  const out: string[] = [];
  const taken = new Set(list.map((x) => termKey(x.text)));
  const offer = (raw: string) => {
    const c = raw.replace(/\s+/g, ' ').trim().replace(/^[-–,.;:]+|[-–,.;:]+$/g, '');
    const len = [...c].length;
    if (len < 2 || len > 60 || /[{}[\]<>]/.test(c)) return;
    const k = termKey(c);
    if (taken.has(k) || STOP_WORDS.has(k)) return;
    taken.add(k);
    out.push(c);
  };
  const n = name.trim();
  if (n && /\p{Lu}/u.test(n) && !/^(agent nou|new agent|nuovo agente|agent)(?![\p{L}])/iu.test(n)) offer(n);

  const text = prompt
    .split('\n')
    .filter((l) => !l.trim().startsWith('#'))
    .join('\n')
    .replace(/\{\{[^}]*\}\}/g, ' ')
    .replace(/\[[^\]]*\]/g, ' ');
  for (const m of text.matchAll(/[„"«“]([^\n"”»“„]{2,40})["”»“]/g)) offer(m[1]);
  const word = "\\p{Lu}[\\p{L}\\p{M}'’-]*";
  const seq = new RegExp(`${word}(?:[ \\t]+(?:(?:de|cel|lui)[ \\t]+)?${word})*`, 'gu');
  for (const m of text.matchAll(seq)) {
    if (out.length >= 8) break;
    const phrase = m[0];
    const before = text.slice(0, m.index).replace(/[ \t]+$/, '');
    const atStart = before === '' || /[.!?:\n•*–-]$/.test(before) || /[.!?]["”»]$/.test(before);
    const words = phrase.split(/[ \t]+/);
    const acronym = /^\p{Lu}{2,6}$/u.test(phrase);
    if (atStart && words.length === 1 && !acronym) continue;
    if (atStart && words.length > 1 && STOP_WORDS.has(termKey(words[0]))) {
      offer(words.slice(1).join(' '));
      continue;
    }
    offer(phrase);
  }
  return out.slice(0, 8);
}

// ---- statistics chart -----------------------------------------------------------------------

export function chartTicks(max: number): number[] {
  if (!(max > 0)) return [0, 1];
  const q = max / 4;
  const o = 10 ** Math.floor(Math.log10(q));
  let step = [1, 2, 5, 10].map((f) => f * o).find((x) => x >= q) ?? 10 * o;
  step = Math.max(1, step);
  const top = Math.ceil(max / step) * step;
  const ticks: number[] = [];
  for (let v = 0; v <= top + 1e-9; v += step) ticks.push(v);
  return ticks;
}

export const labelEvery = (slot: number): number => Math.max(1, Math.ceil(64 / Math.max(slot, 1)));
// A column's bar leaves 3 px on each side of it where the slot allows (its focus ring is drawn
// there, 2 px inside the slot's edge, clear of the bar), half the slot at the least.
export const barWidth = (slot: number): number => Math.max(1, Math.min(40, 0.72 * slot, Math.max(slot - 6, slot / 2)));

/**
 * Where a column's tooltip goes in a chart `width` px wide, the column spanning `left` to `right`:
 * beside it, clear of its focus ring (`ring` px past it) by `gap`, on its right where the tooltip
 * fits at its full `tipWidth`, else on its left, else on the roomier side at `minWidth` or more;
 * with no such room on either side, above the chart, centred on the column. Never over the column
 * or its ring: a keyboard user must see which one has the focus.
 */
export function tipPlacement(
  width: number,
  left: number,
  right: number,
  { tipWidth = 220, minWidth = 150, ring = 4, gap = 8 }: { tipWidth?: number; minWidth?: number; ring?: number; gap?: number } = {},
): { side: 'right' | 'left' | 'above'; left: number; width: number } {
  const roomRight = width - (right + ring + gap);
  const roomLeft = left - ring - gap;
  const onRight = (w: number) => ({ side: 'right' as const, left: right + ring + gap, width: w });
  const onLeft = (w: number) => ({ side: 'left' as const, left: roomLeft - w, width: w });
  if (roomRight >= tipWidth) return onRight(tipWidth);
  if (roomLeft >= tipWidth) return onLeft(tipWidth);
  if (Math.max(roomLeft, roomRight) >= minWidth) return roomRight >= roomLeft ? onRight(roomRight) : onLeft(roomLeft);
  const w = Math.min(tipWidth, width);
  return { side: 'above', left: Math.min(Math.max((left + right) / 2 - w / 2, 0), width - w), width: w };
}

export function successRate(c: { total: number; resolved: number; no_conversation: number }): number | null {
  const d = c.total - c.no_conversation;
  return d > 0 ? (c.resolved * 100) / d : null;
}

// ---- engine ---------------------------------------------------------------------------------

export interface PriceRate {
  provider: string;
  model: string;
  stage: string;
  unit: string;
  usd: number;
}

export function costPerMinute(d: Pick<AgentInput, 'stt' | 'llm' | 'tts'>, pricing: PriceRate[]): number | null {
  let sum = 0;
  for (const s of ['stt', 'llm', 'tts'] as const) {
    const st: StageConfig = d[s];
    if (st.kind === 'local' || st.provider === 'chatgpt') continue;
    // As the core prices a call: a rate naming the model wins over one for every model ("*").
    const same = (r: PriceRate) => r.provider === st.provider && r.stage === s && r.unit === 'minute';
    const rate = pricing.find((r) => same(r) && r.model === st.model) ?? pricing.find((r) => same(r) && (r.model === '*' || r.model === ''));
    if (!rate) return null;
    sum += rate.usd;
  }
  return sum;
}

export const GREETING_TIME = /^([01]?[0-9]|2[0-3]):[0-5][0-9]$/;

export const tokenEstimate = (text: string): number => Math.ceil(text.trim().length / 4);

export const DEFAULT_FIRST: Record<string, string> = {
  'ro-RO': 'Bună ziua! Cu ce vă pot ajuta?',
  'en-US': 'Hello! How can I help you?',
  'it-IT': 'Buongiorno! Come posso aiutarla?',
  'es-ES': '¡Buenos días! ¿En qué puedo ayudarle?',
};

export function openingMode(d: AgentInput): string {
  const a = d.advanced;
  if (a?.opening) return a.opening;
  if (a?.caller_speaks_first) return 'caller_first';
  const f = (d.first_message ?? '').trim();
  return f === '' || Object.values(DEFAULT_FIRST).includes(f) ? 'generated' : 'fixed';
}

export const SPEED_MAX: Record<string, number> = {
  local_piper: 1.6, local_supertonic: 1.6, openai: 1.6, azure_speech: 1.6, elevenlabs: 1.2, gemini: 1.6, local_kokoro: 1.6, cartesia: 1.5, rime: 1.6, sarvam: 1.6,
};

export const DEFAULT_LOCAL: Record<string, string> = { stt: 'local_whisper', llm: 'local_openai', tts: 'local_piper' };

export function localTtsProvider(model: string): string {
  if (model.startsWith('supertonic')) return 'local_supertonic';
  if (model.startsWith('kokoro')) return 'local_kokoro';
  return 'local_piper';
}

/** A WAV in base64 as a blob address (the page's policy admits blob: for media, not data:). */
export function wavBlobUrl(b64: string): string {
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return URL.createObjectURL(new Blob([bytes], { type: 'audio/wav' }));
}

// ---- Deepgram language warning --------------------------------------------------------------

/** The Deepgram warning for a model and an agent language, or null. */
export function deepgramWarning(provider: string, model: string, language: string): string | null {
  if (provider !== 'deepgram' || language === 'auto') return null;
  const code = language === 'ro-RO' ? 'ro' : language === 'it-IT' ? 'it' : language === 'es-ES' ? 'es' : 'en';
  if (code === 'en') return null;
  const m = model.trim().toLowerCase();
  const englishOnly =
    !['nova-3', 'nova-3-general', 'nova-2', 'nova-2-general'].includes(m) &&
    (m.includes('phonecall') || m.startsWith('nova-3-') || m.startsWith('nova-2-') || m === 'nova' || m.startsWith('nova-general') || m === 'flux-general-en');
  const unsupported = m === 'flux-general-multi' ? !['en', 'es', 'fr', 'de', 'hi', 'ru', 'pt', 'ja', 'it', 'nl'].includes(code) : m.startsWith('enhanced') || m.startsWith('base');
  if (!englishOnly && !unsupported) return null;
  const t = tr().editor.deepgram as Record<string, string>;
  return fill(t[`${code}${englishOnly ? 'EnglishOnly' : 'Unsupported'}`], { model: model.trim() });
}

// ---- greeting in the instructions -----------------------------------------------------------

const GREETING_WORDS = 'Bună|Buna|Bun găsit|Salut|Alo|Hello|Good morning|Good afternoon|Good evening|Buongiorno|Buonasera|Buon pomeriggio|Salve|Pronto|Ciao|¡?Buenos días|¡?Buenas tardes|¡?Buenas noches|¡?Hola';
const GREETING = new RegExp(`[\\u201E"\\u201C\\u00AB]((?:${GREETING_WORDS})[^\\n"\\u201D\\u201E\\u201C\\u00AB\\u00BB]{3,200})[\\u201D"\\u201C\\u00BB]`, 'iu');

const comparable = (s: string): string => normalise(s).replace(/[^a-z0-9]+/g, ' ').trim();

/** The quoted greeting of the first 25 lines of the instructions when the first line differs from it. */
export function greetingMismatch(prompt: string, firstMessage: string): string | null {
  const m = prompt.split('\n').slice(0, 25).join('\n').match(GREETING);
  if (!m) return null;
  const greeting = m[1].trim();
  return comparable(greeting) !== comparable(firstMessage) ? greeting : null;
}

/** "$" and the amount per matching rate, joined by " · " (below 0.1 up to four decimals). */
export function priceLabel(pricing: PriceRate[], provider: string, model: string, stage: string): string {
  const units = tr().editor.units as Record<string, string>;
  return pricing
    .filter((r) => r.provider === provider && r.model === model && r.stage === stage)
    .map((r) => `$${r.usd < 0.1 ? String(Number(r.usd.toFixed(4))) : r.usd.toFixed(2)}${units[r.unit] ?? ''}`)
    .join(' · ');
}

export function costClass(provider: string): string {
  const t = tr().editor.cost;
  if (provider.startsWith('local_')) return t.freeLocal;
  if (['azure_speech', 'gemini', 'openai'].includes(provider)) return t.cheap;
  if (['elevenlabs', 'deepgram', 'cartesia', 'rime', 'sarvam'].includes(provider)) return t.expensive;
  return '';
}
