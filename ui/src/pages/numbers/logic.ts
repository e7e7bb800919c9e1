// The Numbers page's rules without the views: reading typed numbers, forwarding-rule problems,
// the weekly grid and its summary, connection texts, the trunk form's values and the live
// registration statuses.
import { BOUNDS, overrun } from '../../bridge/bounds';
import { CATALOGS, fill, plural, tr } from '../../i18n';
import { countryOf } from '../../i18n/format';
import type {
  AgentRef,
  Codec,
  ForwardRules,
  NumberPatch,
  NumberRoute,
  PhoneNumber,
  ProvisionReport,
  RegStatus,
  Schedule,
  ScheduleInterval,
  SipAccount,
  SipConfig,
} from './types';

// ---- typed numbers ---------------------------------------------------------------------------

/** Drops whitespace (no-break space included), parentheses, dots and hyphens; a leading 00 becomes +. */
export function cleanDialled(text: string): string {
  const s = text.replace(/[\s\u00a0().-]/g, '');
  return s.startsWith('00') ? '+' + s.slice(2) : s;
}

export const isInternational = (s: string): boolean => /^\+[1-9]\d{7,14}$/.test(s);

const TWO_DIGIT_CODES = new Set(
  '20 27 30 31 32 33 34 36 39 40 41 43 44 45 46 47 48 49 51 52 53 54 55 56 57 58 60 61 62 63 64 65 66 81 82 84 86 90 91 92 93 94 95 98'.split(' '),
);

/** The country calling code of a number, or null. */
export function countryCodeOf(number: string): string | null {
  const s = cleanDialled(number);
  if (!/^\+\d{4,}$/.test(s)) return null;
  const d = s.slice(1);
  if (d[0] === '1' || d[0] === '7') return d[0];
  if (TWO_DIGIT_CODES.has(d.slice(0, 2))) return d.slice(0, 2);
  return d.slice(0, 3);
}

/** A typed number in international form, read in the country of `context`; null when it can't be. */
export function toInternational(text: string, context: string): string | null {
  const s = cleanDialled(text);
  if (s.startsWith('+')) return isInternational(s) ? s : null;
  if (!/^\d+$/.test(s)) return null;
  const cc = countryCodeOf(context);
  if (!cc) return null;
  let out: string | null = null;
  if (s.startsWith('0')) out = '+' + cc + s.slice(1);
  else if (s.startsWith(cc) && s.length - cc.length >= 8) out = '+' + s;
  return out && isInternational(out) ? out : null;
}

/** A fallback number is invalid when, cleaned up, it is non-empty and not international. */
export function fallbackInvalid(text: string): boolean {
  const s = cleanDialled(text);
  return s !== '' && !isInternational(s);
}

// ---- agents ----------------------------------------------------------------------------------

export interface AgentLabel {
  label: string;
  problem: string | null;
}

export function agentLabel(id: string, agents: AgentRef[] | undefined): AgentLabel {
  const t = tr().numbers;
  if (!agents) return { label: '…', problem: null };
  const a = agents.find((x) => x.id === id);
  if (!a) return { label: t.shared.agentDeleted, problem: t.forward.agentDeleted };
  if (a.status === 'paused') return { label: fill(t.shared.agentPaused, { name: a.name }), problem: t.forward.agentPaused };
  return { label: a.name, problem: null };
}

/** Every agent by name, plus "Deleted agent" for a current value that is no longer listed. */
export function agentChoices(agents: AgentRef[] | undefined, current: string | null): { value: string; label: string }[] {
  const t = tr().numbers.shared;
  const list = (agents ?? []).map((a) => ({ value: a.id, label: a.status === 'paused' ? fill(t.agentPaused, { name: a.name }) : a.name }));
  if (agents && current && !agents.some((a) => a.id === current)) list.push({ value: current, label: t.agentDeleted });
  return list;
}

// ---- forwarding rules ------------------------------------------------------------------------

/** One problem (or null) per rule, in order. */
export function forwardRuleProblems(rules: ForwardRules['rules'], context: string): (string | null)[] {
  const p = tr().numbers.forward.problems;
  const forms: (string | null)[] = [];
  return rules.map((r) => {
    const form = r.from.trim() === '' ? null : toInternational(r.from, context);
    forms.push(form);
    if (r.from.trim() === '') return p.fillNumber;
    if (!form) return countryCodeOf(context) ? p.invalidNumber : p.writeInternational;
    const first = forms.findIndex((f, i) => i < forms.length - 1 && f === form);
    if (first >= 0) return fill(p.duplicate, { n: first + 1 });
    if (!r.agent_id) return p.chooseAgent;
    return null;
  });
}

// ---- schedule --------------------------------------------------------------------------------

export type Grid = boolean[][];

export function scheduleGrid(s: Schedule): Grid {
  const grid = Array.from({ length: 7 }, () => Array<boolean>(24).fill(s.always_on));
  if (s.always_on) return grid;
  for (const iv of s.intervals) {
    if (iv.day < 0 || iv.day > 6) continue;
    for (let h = 0; h < 24; h++) {
      const m = h * 60 + 30;
      if (iv.start_min <= m && m < iv.end_min) grid[iv.day][h] = true;
    }
  }
  return grid;
}

export function gridToIntervals(grid: Grid): ScheduleInterval[] {
  const out: ScheduleInterval[] = [];
  for (let day = 0; day < 7; day++) {
    let h = 0;
    while (h < 24) {
      if (!grid[day][h]) {
        h++;
        continue;
      }
      const a = h;
      while (h < 24 && grid[day][h]) h++;
      out.push({ day, start_min: a * 60, end_min: h * 60 });
    }
  }
  return out;
}

export type PresetId = 'always' | 'night' | 'work';
export const PRESET_IDS: PresetId[] = ['always', 'night', 'work'];

export function preset(id: PresetId): Schedule {
  const label = tr().numbers.schedule.presets[id];
  const days = (n: number) => Array.from({ length: n }, (_, d) => d);
  switch (id) {
    case 'always':
      return { always_on: true, name: label, intervals: [] };
    case 'night':
      return {
        always_on: false,
        name: label,
        intervals: days(7).flatMap((day) => [
          { day, start_min: 0, end_min: 480 },
          { day, start_min: 1200, end_min: 1440 },
        ]),
      };
    case 'work':
      return { always_on: false, name: label, intervals: days(5).map((day) => ({ day, start_min: 540, end_min: 1080 })) };
  }
}

export function sameSchedule(a: Schedule, b: Schedule): boolean {
  return (
    a.always_on === b.always_on &&
    a.name === b.name &&
    a.intervals.length === b.intervals.length &&
    a.intervals.every((x, i) => x.day === b.intervals[i].day && x.start_min === b.intervals[i].start_min && x.end_min === b.intervals[i].end_min)
  );
}

// Spanish labels are deliberately not recognised as preset names.
const NAMED_LANGS = ['ro', 'en', 'it'] as const;
export const isPresetName = (name: string): boolean =>
  NAMED_LANGS.some((l) => Object.values(CATALOGS[l].numbers.schedule.presets).includes(name));
export const is247Name = (name: string): boolean => NAMED_LANGS.some((l) => CATALOGS[l].numbers.schedule.presets.always === name);

/** The schedule with one hour set; unchanged while always on or when the hour already has the value. */
export function setHour(s: Schedule, day: number, hour: number, value: boolean): Schedule {
  if (s.always_on) return s;
  const grid = scheduleGrid(s);
  if (grid[day][hour] === value) return s;
  grid[day][hour] = value;
  return { ...s, intervals: gridToIntervals(grid), name: isPresetName(s.name) ? tr().numbers.schedule.custom : s.name };
}

export function setAlwaysOn(s: Schedule, on: boolean): Schedule {
  const t = tr().numbers.schedule;
  if (on) return { ...s, always_on: true, name: t.presets.always };
  return { ...s, always_on: false, name: is247Name(s.name) ? t.custom : s.name };
}

const hhmm = (min: number) => `${String(Math.floor(min / 60)).padStart(2, '0')}:${String(min % 60).padStart(2, '0')}`;

function dayText(ivs: ScheduleInterval[]): string {
  if (ivs.length === 2) {
    const late = ivs.find((x) => x.end_min === 1440 && x.start_min > 0);
    const early = ivs.find((x) => x.start_min === 0 && x.end_min < 1440);
    if (late && early) return `${hhmm(late.start_min)}–${hhmm(early.end_min)}`;
  }
  return [...ivs]
    .sort((a, b) => a.start_min - b.start_min)
    .map((x) => `${hhmm(x.start_min)}–${hhmm(x.end_min)}`)
    .join(', ');
}

export function scheduleSummary(s: Schedule, withName = true): string {
  const t = tr().numbers.schedule;
  let text: string;
  if (s.always_on) text = t.presets.always;
  else if (s.intervals.length === 0) text = t.noIntervals;
  else {
    const days = Array.from({ length: 7 }, (_, d) => dayText(s.intervals.filter((x) => x.day === d)));
    if (days.every((d) => d === days[0])) text = fill(t.daily, { hours: days[0] });
    else if (days.slice(0, 5).every((d) => d !== '' && d === days[0]) && days[5] === '' && days[6] === '') text = fill(t.weekdays, { hours: days[0] });
    else text = plural(t.daysPerWeek, days.filter((d) => d !== '').length);
  }
  const name = s.name.trim();
  return withName && name !== '' && !is247Name(name) ? fill(t.withName, { name, text }) : text;
}

// ---- the number editor -----------------------------------------------------------------------

export interface Draft {
  agent_id: string;
  route: NumberRoute;
  schedule: Schedule;
  fallback: string;
  forward_rules: ForwardRules;
}

export const draftOf = (n: PhoneNumber): Draft => ({
  agent_id: n.agent_id ?? '',
  route: n.route,
  schedule: structuredClone(n.schedule),
  fallback: n.fallback_number ?? '',
  forward_rules: structuredClone(n.forward_rules),
});

const sameRules = (a: ForwardRules, b: ForwardRules) =>
  (a.unknown_agent_id ?? null) === (b.unknown_agent_id ?? null) &&
  a.rules.length === b.rules.length &&
  a.rules.every((r, i) => r.from === b.rules[i].from && r.agent_id === b.rules[i].agent_id);

/** The keys that changed, ready for number_update, and whether the Twilio route changed. */
export function editorChanges(n: PhoneNumber, d: Draft): { patch: NumberPatch; routeChanged: boolean } {
  const patch: NumberPatch = {};
  if (d.agent_id !== (n.agent_id ?? '')) patch.agent_id = d.agent_id === '' ? null : d.agent_id;
  if (!sameSchedule(d.schedule, n.schedule)) {
    const name = d.schedule.name.trim();
    patch.schedule = { ...d.schedule, name: name === '' ? tr().numbers.edit.defaultScheduleName : name };
  }
  if (n.provider !== 'sip' && d.fallback.trim() !== (n.fallback_number ?? '')) patch.fallback_number = d.fallback.trim() === '' ? null : d.fallback.trim();
  if (!sameRules(d.forward_rules, n.forward_rules)) patch.forward_rules = d.forward_rules;
  return { patch, routeChanged: n.provider === 'twilio' && d.route !== n.route };
}

export function editorInvalid(n: PhoneNumber, d: Draft): boolean {
  if (!d.schedule.always_on && d.schedule.intervals.length === 0) return true;
  if (overrun(d.schedule.name, BOUNDS.label)) return true;
  if (n.provider !== 'sip' && fallbackInvalid(d.fallback)) return true;
  return forwardRuleProblems(d.forward_rules.rules, n.e164).some((p) => p !== null);
}

// ---- how a number is shown ---------------------------------------------------------------------

export const displayNumber = (e164: string): string => (e164 === '*' ? tr().numbers.shared.anyNumber : e164);

export function connectionText(n: PhoneNumber, accounts: SipAccount[]): string {
  const t = tr().numbers;
  switch (n.provider) {
    case 'sip':
      return 'SIP · ' + (accounts.find((a) => a.id === n.sip_account_id)?.label ?? t.shared.connectionDeleted);
    case 'telnyx':
      return 'Telnyx · SIP';
    case 'zadarma':
      return 'Zadarma · SIP';
    default:
      return n.route === 'sip' ? 'Twilio · SIP' : t.page.viaTunnel;
  }
}

export function countryTag(n: PhoneNumber): string {
  if (n.e164 === '*') return '*';
  return countryOf(n.e164) ?? (n.provider === 'sip' ? 'SIP' : '—');
}

// ---- SIP trunks --------------------------------------------------------------------------------

export const defaultPort = (transport: string): number => (transport === 'tls' ? 5061 : 5060);

export function defaultConfig(): SipConfig {
  return {
    mode: 'register',
    server: '',
    port: null,
    transport: 'udp',
    username: '',
    auth_username: null,
    realm: null,
    outbound_proxy: null,
    register_expires: 600,
    keepalive: true,
    keepalive_interval_s: 25,
    codecs: ['g722', 'pcmu', 'pcma'],
    dtmf_mode: 'rfc4733',
    transfer_mode: 'refer',
    did_source: 'to',
    did_header: null,
    tls_verify: true,
    max_calls: 4,
    twilio_edge: null,
    twilio: null,
    telnyx: null,
  };
}

export function hostLine(c: Pick<SipConfig, 'server' | 'port' | 'transport'>): string {
  return `sip:${c.server || '—'}:${c.port ?? defaultPort(c.transport)} · ${c.transport.toUpperCase()}`;
}

/** G.722 goes first when ticked, any other codec last; unticking removes it. */
export function toggleCodec(codecs: Codec[], codec: Codec, on: boolean): Codec[] {
  const rest = codecs.filter((c) => c !== codec);
  if (!on) return rest;
  return codec === 'g722' ? [codec, ...rest] : [...rest, codec];
}

export const digitsOnly = (text: string): string => text.replace(/\D/g, '');

export type RegTone = 'neutral' | 'success' | 'danger' | 'warning';

export function regBadge(status: RegStatus | null | undefined, enabled: boolean): { tone: RegTone; text: string; spinner: boolean } {
  const t = tr();
  if (!enabled || !status) return { tone: 'neutral', text: t.common.state.off, spinner: false };
  switch (status.state) {
    case 'registered':
      return { tone: 'success', text: t.numbers.sip.regRegistered, spinner: false };
    case 'error':
      return { tone: 'danger', text: t.common.state.error, spinner: false };
    case 'registering':
      return { tone: 'warning', text: t.numbers.sip.regRegistering, spinner: true };
    default:
      return { tone: 'neutral', text: t.common.state.off, spinner: false };
  }
}

export function regDetail(status: RegStatus | null | undefined): { text: string; error: boolean } | null {
  const t = tr().numbers;
  if (!status) return null;
  if (status.state === 'error') return { text: status.error || t.sip.regError, error: true };
  if (status.state !== 'registered') return null;
  const parts: string[] = [];
  if (status.expires_s != null) parts.push(fill(t.sip.renewAt, { s: Math.round(status.expires_s / 2) }));
  if (status.public_addr) parts.push(fill(t.shared.seenAs, { addr: status.public_addr }));
  if (status.active_calls > 0) parts.push(plural(t.sip.activeCalls, status.active_calls));
  return parts.length ? { text: parts.join(' · '), error: false } : null;
}

/** The kept statuses after a list load: each account's status unless a newer one is kept. */
export function mergeStatuses(kept: Record<string, RegStatus>, accounts: SipAccount[]): Record<string, RegStatus> {
  const out = { ...kept };
  for (const a of accounts) {
    if (!a.status) continue;
    const k = out[a.id];
    if (!k || k.since <= a.status.since) out[a.id] = a.status;
  }
  return out;
}

export interface TrunkForm {
  label: string;
  enabled: boolean;
  config: SipConfig;
  password: string;
}

export function trunkComplete(f: TrunkForm, isNew: boolean): boolean {
  return f.label.trim() !== '' && !overrun(f.label, BOUNDS.label) && f.config.server.trim() !== '' && f.config.username.trim() !== '' && f.config.codecs.length > 0 && (!isNew || f.password !== '');
}

export const trunkInput = (f: TrunkForm) => ({
  label: f.label.trim(),
  enabled: f.enabled,
  config: f.config,
  password: f.password === '' ? null : f.password,
});

// ---- carriers and the public address ------------------------------------------------------------

/** Seconds before the n-th automatic re-check (n from 0): 30, 60, 120, 240, then 300. */
export const recheckDelayS = (n: number): number => Math.min(300, 30 * 2 ** n);

/** The text a report that isn't ok shows: its first failed step's detail, else the fallback. */
export function reportFailure(report: ProvisionReport, fallback: string): string {
  return report.steps.find((s) => !s.ok)?.detail || fallback;
}

export const ZADARMA_REGISTRARS = { sip: 'sip.zadarma.com', pbx: 'pbx.zadarma.com' } as const;
export const zadarmaRegistrar = (login: string): string => (/^\d+-\d+$/.test(login.trim()) ? ZADARMA_REGISTRARS.pbx : ZADARMA_REGISTRARS.sip);

export const manualUrlValid = (text: string): boolean => text.trim() === '' || /^https:\/\/\S+$/i.test(text.trim());

export function regWord(status: RegStatus | null | undefined): { text: string; tone: 'ok' | 'warn' | 'error' } {
  const t = tr().numbers.twilio;
  switch (status?.state) {
    case 'registered':
      return { text: t.regRegistered, tone: 'ok' };
    case 'registering':
      return { text: t.regRegistering, tone: 'warn' };
    case 'error':
      return { text: status.error || t.regError, tone: 'error' };
    default:
      return { text: t.regStopped, tone: 'warn' };
  }
}
