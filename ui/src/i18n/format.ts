// Locale-aware formatting of numbers, money, sizes, durations, dates and call labels.
// Screens use these and never format such values themselves.
import { currentLocale, fill, ordinal, plural, tr } from './index';

export const DASH = '—';

const isNum = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export function formatNumber(n: number): string {
  return new Intl.NumberFormat(currentLocale()).format(n);
}

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatSize(bytes: number | null | undefined, fractionDigits = 1): string {
  if (!isNum(bytes)) return DASH;
  let v = bytes;
  let u = 0;
  while (Math.abs(v) >= 1024 && u < SIZE_UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  const digits = u === 0 || Math.abs(v) >= 100 ? 0 : fractionDigits;
  const text = new Intl.NumberFormat(currentLocale(), { maximumFractionDigits: digits, minimumFractionDigits: 0 }).format(v);
  return `${text} ${SIZE_UNITS[u]}`;
}

export function formatMoney(usd: number | null | undefined): string {
  if (usd == null || !Number.isFinite(usd)) return DASH;
  const digits = usd !== 0 && Math.abs(usd) < 0.1 ? 3 : 2;
  return new Intl.NumberFormat(currentLocale(), {
    style: 'currency',
    currency: 'USD',
    currencyDisplay: 'narrowSymbol',
    minimumFractionDigits: digits,
    maximumFractionDigits: digits,
  }).format(usd);
}

export function formatPercent(value: number | null | undefined, fractionDigits = 0): string {
  if (!isNum(value)) return DASH;
  const text = new Intl.NumberFormat(currentLocale(), {
    minimumFractionDigits: fractionDigits,
    maximumFractionDigits: fractionDigits,
  }).format(value);
  return `${text}%`;
}

const two = (n: number) => String(n).padStart(2, '0');

export function formatDuration(ms: number | null | undefined): string {
  if (!isNum(ms)) return DASH;
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m ${two(s % 60)}s`;
  return `${Math.floor(m / 60)}h ${two(m % 60)}m`;
}

function clockParts(ms: number): [number, number, number] {
  const total = Math.max(0, Math.floor((isNum(ms) ? ms : 0) / 1000));
  return [Math.floor(total / 3600), Math.floor((total % 3600) / 60), total % 60];
}

export function formatClock(ms: number): string {
  const [h, m, s] = clockParts(ms);
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

export function formatClockPadded(ms: number): string {
  const [h, m, s] = clockParts(ms);
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${two(m)}:${two(s)}`;
}

export function formatTimeOfDay(t: number): string {
  const d = new Date(t);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

const sameDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

export function formatWhen(t: number, now: number = Date.now(), { seconds = false }: { seconds?: boolean } = {}): string {
  const d = new Date(t);
  const n = new Date(now);
  const time = new Intl.DateTimeFormat(currentLocale(), { hour: '2-digit', minute: '2-digit', ...(seconds ? { second: '2-digit' } : {}), hour12: false }).format(d);
  if (sameDay(d, n)) return fill(tr().common.time.today, { time });
  const y = new Date(n.getFullYear(), n.getMonth(), n.getDate() - 1);
  if (sameDay(d, y)) return fill(tr().common.time.yesterday, { time });
  const opts: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'short' };
  if (d.getFullYear() !== n.getFullYear()) opts.year = 'numeric';
  const date = new Intl.DateTimeFormat(currentLocale(), opts).format(d);
  return fill(tr().common.time.dateTime, { date, time });
}

export function formatAgo(t: number, now: number = Date.now()): string {
  const c = tr().common.time;
  const minutes = Math.max(0, Math.round((now - t) / 60000));
  if (minutes === 0) return c.secondsAgo;
  if (minutes === 1) return c.minuteAgo;
  if (minutes < 60) return fill(c.minutesAgo, { n: formatNumber(minutes) });
  const hours = Math.floor(minutes / 60);
  if (hours === 1) return c.hourAgo;
  if (hours <= 5) return fill(c.hoursAgo, { n: formatNumber(hours) });
  return formatWhen(t, now);
}

export function formatDayHeading(day: Date = new Date()): string {
  const text = new Intl.DateTimeFormat(currentLocale(), { weekday: 'long', day: 'numeric', month: 'long' }).format(day);
  return text.charAt(0).toLocaleUpperCase(currentLocale()) + text.slice(1);
}

/** Month and year written out (January 2025), in `timeZone` when given, else the local zone. */
export function formatMonthYear(t: number, timeZone?: string): string {
  return new Intl.DateTimeFormat(currentLocale(), { month: 'long', year: 'numeric', timeZone }).format(t);
}

/** Day, short month and year (5 Jan 2025 in English), in `timeZone` when given. */
export function formatDate(t: number, timeZone?: string): string {
  return new Intl.DateTimeFormat(currentLocale(), { day: 'numeric', month: 'short', year: 'numeric', timeZone }).format(t);
}

/** Two dates as one range of days in the locale's form (5–7 Jan 2025), in `timeZone` when given. */
export function formatDateRange(from: number, to: number, timeZone?: string): string {
  return new Intl.DateTimeFormat(currentLocale(), { day: 'numeric', month: 'short', year: 'numeric', timeZone }).formatRange(from, to);
}

/** Day, month written out and year (5 January 2025 in English). */
export function formatLongDate(t: number): string {
  return new Intl.DateTimeFormat(currentLocale(), { day: 'numeric', month: 'long', year: 'numeric' }).format(t);
}

/** Day, month written out, year, and the time as two-digit hour and minute (5 January 2025, 14:05 in English). */
export function formatLongDateTime(t: number): string {
  return new Intl.DateTimeFormat(currentLocale(), {
    day: 'numeric',
    month: 'long',
    year: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    hour12: false,
  }).format(t);
}

/** The local calendar day as YYYY-MM-DD (file names; not the UTC day, which differs near midnight). */
export function localDayStamp(t: number = Date.now()): string {
  const d = new Date(t);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

// ---- calls and callers ----------------------------------------------------------------------

export interface CallLike {
  source?: string;
  from_number?: string | null;
  trunk?: string | null;
  status?: string;
  outcome?: string | null;
}

export const isTelephone = (source: string | undefined): boolean => source === 'twilio' || source === 'sip';

/**
 * Whether a caller's text is a telephone number, as dialled, written or masked ("+40 721 *** 919"):
 * digits with "+", "*", "#", spaces, dots, dashes, slashes and brackets, at least three digits and
 * at most 32 characters. A number is shown whole on one line (the `phone` class); anything else a
 * carrier gives as the caller (a SIP user's name) wraps like other text.
 */
export function isPhoneText(text: string | null | undefined): boolean {
  if (!text || text.length > 32 || !/^[-+*#\s()./\d]+$/.test(text)) return false;
  return (text.match(/\d/g)?.length ?? 0) >= 3;
}

export function sourceLabel(call: CallLike): string {
  if (call.source === 'sip') return call.trunk ? `SIP · ${call.trunk}` : 'SIP';
  const labels = tr().common.labels.source as Record<string, string>;
  return (call.source && labels[call.source]) || call.source || DASH;
}

export function callerLabel(call: CallLike): string {
  if (isTelephone(call.source)) return call.from_number ? call.from_number : tr().common.labels.hiddenNumber;
  return sourceLabel(call);
}

export function callerLine(call: CallLike): string {
  if (!isTelephone(call.source) && call.from_number) {
    return fill(tr().common.callers.sourceAndNumber, { source: sourceLabel(call), number: call.from_number });
  }
  return callerLabel(call);
}

export interface EndReason {
  kind: string;
  detail?: string | null;
}

export function endReasonLabel(reason: EndReason | null | undefined): string {
  const l = tr().common;
  if (!reason) return l.state.unknown;
  const kinds = l.labels.endReason as Record<string, string>;
  const label = kinds[reason.kind] ?? reason.kind;
  return reason.detail ? fill(l.labels.endReasonDetail, { reason: label, detail: reason.detail }) : label;
}

export function shownOutcome(call: CallLike): string | null {
  return call.status === 'resolved' || call.status === 'hangup' ? (call.outcome ?? null) : null;
}

export interface StageChoice {
  provider?: string | null;
  model?: string | null;
  voice?: string | null;
}

export function stageLabel(stage: StageChoice | null | undefined, modelNames: Record<string, string> = {}): string {
  if (!stage) return DASH;
  let text = (stage.model && modelNames[stage.model]) || stage.model || DASH;
  const voice = stage.voice;
  if (voice) {
    if (stage.provider === 'local_supertonic' && /^[0-9]$/.test(voice)) {
      const v = Number(voice);
      const tmpl = v <= 4 ? tr().common.labels.voiceFemale : tr().common.labels.voiceMale;
      text += ` · ${fill(tmpl, { n: (v % 5) + 1 })}`;
    } else {
      text += ` · ${voice}`;
    }
  }
  return text;
}

export const callsFromLink = (callId: string): string => `/calls?caller=${encodeURIComponent(callId)}`;

const COUNTRY_PREFIXES: [string, string][] = [
  ['+40', 'RO'], ['+373', 'MD'], ['+44', 'UK'], ['+49', 'DE'], ['+33', 'FR'], ['+39', 'IT'], ['+34', 'ES'],
  ['+43', 'AT'], ['+36', 'HU'], ['+359', 'BG'], ['+31', 'NL'], ['+32', 'BE'], ['+48', 'PL'], ['+1', 'US'],
];

export function countryOf(number: string | null | undefined): string | null {
  if (!number) return null;
  let best: [string, string] | null = null;
  for (const p of COUNTRY_PREFIXES) if (number.startsWith(p[0]) && (!best || p[0].length > best[0].length)) best = p;
  return best ? best[1] : null;
}

export const searchKey = (text: string): string => text.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();

export function callsCount(calls: number, people?: number | null): string {
  const c = tr().common.counts;
  const callsText = plural(c.calls, calls);
  if (people != null && people > 0 && people < calls) {
    return fill(c.callsAndPeople, { calls: callsText, people: plural(c.people, people) });
  }
  return callsText;
}

export const timesText = (n: number): string => plural(tr().common.callers.times, n);
export const ordinalText = (n: number): string => ordinal(tr().common.callers.ordinal, n);

export interface CallerInfo {
  grouped?: boolean;
  seq?: number;
  total?: number;
  previous_at?: number | null;
}

export function repeatCallerLine(info: CallerInfo | null | undefined, now: number = Date.now()): string | null {
  if (!info || !info.grouped || !info.seq || info.seq <= 1) return null;
  const c = tr().common.callers;
  let text = fill(c.calledAgain, { times: timesText(info.seq - 1) });
  if (info.previous_at != null) text += fill(c.lastTime, { ago: formatAgo(info.previous_at, now) });
  return text;
}

export function callerSequence(info: CallerInfo): string {
  return fill(tr().common.callers.seq, { ordinal: ordinalText(info.seq ?? 0), total: formatNumber(info.total ?? 0) });
}

export interface TurnLike {
  at_ms: number;
  idx: number;
}
export const turnOrder = (a: TurnLike, b: TurnLike): number => a.at_ms - b.at_ms || a.idx - b.idx;

const DOC_KINDS: Record<string, string> = { pdf: 'PDF', docx: 'DOCX', txt: 'TXT', csv: 'CSV', md: 'MD', url: 'URL' };
export const docKindLabel = (kind: string): string => DOC_KINDS[kind] ?? kind.toUpperCase();

// ---- label maps that always read the current catalogue --------------------------------------

function labelMap(get: () => Record<string, string>): Record<string, string> {
  return new Proxy({} as Record<string, string>, {
    get: (_t, key) => (typeof key === 'string' ? get()[key] : undefined),
    has: (_t, key) => typeof key === 'string' && key in get(),
    ownKeys: () => Reflect.ownKeys(get()),
    getOwnPropertyDescriptor: (_t, key) =>
      typeof key === 'string' && key in get() ? { enumerable: true, configurable: true, value: get()[key] } : undefined,
  });
}

export const modeLabels = labelMap(() => tr().common.labels.mode);
export const callStatusLabels = labelMap(() => tr().common.labels.callStatus);
export const callOutcomeLabels = labelMap(() => tr().common.labels.callOutcome);
export const endReasonLabels = labelMap(() => tr().common.labels.endReason);
export const sourceLabels = labelMap(() => tr().common.labels.source);
export const phaseLabels = labelMap(() => tr().common.labels.phase);
export const stageLabels = labelMap(() => tr().common.labels.stage);
