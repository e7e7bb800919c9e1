// The live monitor's state, as pure functions: the entries of the phone calls in progress (and
// just ended), fed by the call events; which call the panel shows; the chip's text; and the
// listening delay computed from the monitor worklet's statistics.
import { fill, plural, tr } from '../i18n';
import { callStatusLabels, turnOrder } from '../i18n/format';

export interface MonitorCall {
  id: string;
  source: string;
  agent_name?: string | null;
  from_number: string | null;
  to_number: string | null;
  forwarded_from?: string | null;
  trunk?: string | null;
  started_at: number;
  [field: string]: unknown;
}

export interface MonitorTurn {
  idx: number;
  role: string;
  text: string;
  at_ms: number;
  meta?: { tool_name?: string | null; tool_ok?: boolean | null; tool_result?: string | null; interrupted?: boolean } | null;
}

/** A tool turn's verdict: "error" or "ok" when the result is known, nothing while it is not. */
export function toolVerdict(ok: boolean | null | undefined): string | null {
  const m = tr().layout.monitor;
  return ok === true ? m.toolOk : ok === false ? m.toolError : null;
}

export interface MonitorEntry {
  call: MonitorCall;
  phase: string;
  turns: MonitorTurn[];
  partial: { role: string; text: string } | null;
  level: { caller: number; agent: number; at: number };
  created: number;
  ended: { status: string; duration_ms: number; end_reason: { kind?: string } | null; at: number } | null;
}

export interface MonitorState {
  entries: Record<string, MonitorEntry>;
  localTests: string[];
  expanded: boolean;
  selected: string | null;
  hover: boolean;
}

export const initialMonitor = (): MonitorState => ({ entries: {}, localTests: [], expanded: false, selected: null, hover: false });

const isPhoneCall = (source: string | undefined) => source === 'twilio' || source === 'sip';

/** Of two turns with the same identity the one already present wins; ordered by time, then idx. */
export function mergeTurns(present: MonitorTurn[], incoming: MonitorTurn[]): MonitorTurn[] {
  const key = (t: MonitorTurn) => (t.idx > 0 ? `#${t.idx}` : `${t.role}|${t.at_ms}|${t.text}`);
  const seen = new Set(present.map(key));
  const out = [...present];
  for (const t of incoming) {
    const k = key(t);
    if (seen.has(k)) continue;
    seen.add(k);
    out.push(t);
  }
  return out.sort(turnOrder);
}

export const inProgress = (e: MonitorEntry): boolean => e.ended === null;

/** Entries oldest first. */
export const orderedEntries = (s: MonitorState): MonitorEntry[] => Object.values(s.entries).sort((a, b) => a.created - b.created || a.call.started_at - b.call.started_at);

function freshEntry(call: MonitorCall, phase: string, now: number): MonitorEntry {
  return { call, phase, turns: [], partial: null, level: { caller: 0, agent: 0, at: 0 }, created: now, ended: null };
}

/** A new phone call: selected when nothing live is selected or the panel is collapsed. */
function selectNew(s: MonitorState, id: string, showEvery: boolean): MonitorState {
  const current = s.selected ? s.entries[s.selected] : undefined;
  const take = !current || current.ended !== null || !s.expanded;
  return { ...s, selected: take ? id : s.selected, expanded: s.expanded || showEvery };
}

/** The selection always names an entry: the first call in progress, else the last entry. */
export function ensureSelection(s: MonitorState): MonitorState {
  if (s.selected && s.entries[s.selected]) return s;
  const list = orderedEntries(s);
  if (list.length === 0) return { ...s, selected: null, expanded: false, hover: false };
  const pick = list.find(inProgress) ?? list[list.length - 1];
  return { ...s, selected: pick.call.id };
}

/** A call chosen elsewhere (the dashboard's Listen): the panel shows it, expanded. */
export function focusCall(s: MonitorState, id: string): MonitorState {
  return s.entries[id] ? { ...s, selected: id, expanded: true } : s;
}

export type MonitorEvent =
  | { name: 'call:started'; payload: { call: MonitorCall } }
  | { name: 'call:state'; payload: { call_id: string; phase: string } }
  | { name: 'call:partial'; payload: { call_id: string; role: string; text: string } }
  | { name: 'call:turn'; payload: { call_id: string; turn: MonitorTurn } }
  | { name: 'call:level'; payload: { call_id: string; caller: number; agent: number } }
  | { name: 'call:ended'; payload: { call_id: string; status: string; duration_ms: number; end_reason?: { kind?: string } | null } };

export const MONITOR_EVENTS = ['call:started', 'call:state', 'call:partial', 'call:turn', 'call:level', 'call:ended'] as const;

export function applyMonitorEvent(s: MonitorState, ev: MonitorEvent, now: number, showEvery: boolean): MonitorState {
  if (ev.name === 'call:started') {
    const call = ev.payload?.call;
    if (!call?.id) return s;
    if (call.source === 'test_voice') return s.localTests.includes(call.id) ? s : { ...s, localTests: [...s.localTests, call.id] };
    if (!isPhoneCall(call.source)) return s;
    const next = { ...s, entries: { ...s.entries, [call.id]: freshEntry(call, 'connecting', now) } };
    return ensureSelection(selectNew(next, call.id, showEvery));
  }
  const id = ev.payload?.call_id;
  if (ev.name === 'call:ended' && id) s = s.localTests.includes(id) ? { ...s, localTests: s.localTests.filter((x) => x !== id) } : s;
  const e = id ? s.entries[id] : undefined;
  if (!e) return s;
  let next: MonitorEntry = e;
  switch (ev.name) {
    case 'call:state':
      if (e.ended) return s;
      next = { ...e, phase: ev.payload.phase };
      break;
    case 'call:partial':
      next = { ...e, partial: ev.payload.text ? { role: ev.payload.role, text: ev.payload.text } : null };
      break;
    case 'call:turn': {
      const t = ev.payload.turn;
      if (!t) return s;
      next = { ...e, turns: mergeTurns(e.turns, [t]), partial: e.partial?.role === t.role ? null : e.partial };
      break;
    }
    case 'call:level':
      next = { ...e, level: { caller: ev.payload.caller, agent: ev.payload.agent, at: now } };
      break;
    case 'call:ended':
      next = {
        ...e,
        partial: null,
        phase: 'ending',
        ended: {
          status: ev.payload.status ?? 'hangup',
          duration_ms: ev.payload.duration_ms ?? Math.max(0, now - e.call.started_at),
          end_reason: ev.payload.end_reason ?? null,
          at: now,
        },
      };
      break;
  }
  return { ...s, entries: { ...s.entries, [id!]: next } };
}

/** The first answer of active_calls: phone calls become entries, tests join the local tests. */
export function applyActive(s: MonitorState, list: { call: MonitorCall; phase: string }[], now: number): MonitorState {
  const entries = { ...s.entries };
  const localTests = [...s.localTests];
  let last: string | null = null;
  for (const a of list) {
    if (a.call.source === 'test_voice') {
      if (!localTests.includes(a.call.id)) localTests.push(a.call.id);
      continue;
    }
    if (!isPhoneCall(a.call.source)) continue;
    const old = entries[a.call.id];
    entries[a.call.id] = old ? { ...old, call: a.call, phase: a.phase } : freshEntry(a.call, a.phase, now);
    last = a.call.id;
  }
  return ensureSelection({ ...s, entries, localTests, selected: last ?? s.selected });
}

/** Stored turns of a call, merged before the ones already received. */
export function applyStoredTurns(s: MonitorState, id: string, stored: MonitorTurn[]): MonitorState {
  const e = s.entries[id];
  if (!e) return s;
  return { ...s, entries: { ...s.entries, [id]: { ...e, turns: mergeTurns(stored, e.turns) } } };
}

/** Ended entries go 8 s after they ended, unless the pointer is over the panel. */
export const ENDED_KEEP_MS = 8000;
export function dropExpired(s: MonitorState, now: number): MonitorState {
  if (s.hover) return s;
  const gone = Object.values(s.entries).filter((e) => e.ended && now - e.ended.at >= ENDED_KEEP_MS);
  if (gone.length === 0) return s;
  const entries = { ...s.entries };
  for (const e of gone) delete entries[e.call.id];
  return ensureSelection({ ...s, entries });
}

/** The call the chip describes: the selected one, else the first in progress, else the first. */
export function chipCall(s: MonitorState): MonitorEntry | null {
  const list = orderedEntries(s);
  return (s.selected ? s.entries[s.selected] : undefined) ?? list.find(inProgress) ?? list[0] ?? null;
}

export function durationOf(e: MonitorEntry, now: number): number {
  return e.ended ? e.ended.duration_ms : Math.max(0, now - e.call.started_at);
}

export function chipText(s: MonitorState, now: number, clock: (ms: number) => string): string {
  const m = tr().layout.monitor;
  const e = chipCall(s);
  if (!e) return '';
  const live = orderedEntries(s).filter(inProgress).length;
  const time = clock(durationOf(e, now));
  if (live === 0) return fill(m.pillEnded, { status: callStatusLabels[e.ended?.status ?? ''] ?? e.ended?.status ?? '' });
  if (live === 1) return fill(m.pillLive, { time });
  return fill(m.pillMany, { calls: plural(tr().common.counts.calls, live), time });
}

// ---- listening ----------------------------------------------------------------------------------

/** Stored volume: a number clamped to 0..1, 0.8 when missing or invalid. */
export function storedVolume(raw: string | null): number {
  const v = raw === null || raw.trim() === '' ? NaN : Number(raw);
  return Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0.8;
}

/** The arrival log of received frames: (frames received so far, arrival time); cut to its last 200 past 400. */
export function logArrival(log: [number, number][], received: number, at: number): [number, number][] {
  const next = [...log, [received, at] as [number, number]];
  return next.length > 400 ? next.slice(-200) : next;
}

/** Listening delay: time since the first arrival beyond the played position, plus output latency. */
export function listeningDelay(log: [number, number][], played: number, now: number, latencyMs: number): number | null {
  const first = log.find(([received]) => received > played);
  if (!first) return null;
  return Math.max(0, now - first[1] + latencyMs);
}
