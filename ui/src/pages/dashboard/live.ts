// The dashboard's live call entries: one per call in progress, fed by active_calls and the call
// events. Pure functions over a map keyed by call id.
import type { LiveCall, ActiveCall } from '../../bridge/records';
import { formatClockPadded } from '../../i18n/format';
export type { LiveCall, ActiveCall } from '../../bridge/records';


export interface LiveEntry {
  call: LiveCall;
  phase: string;
  last_caller_text: string | null;
  last_agent_text: string | null;
  partial: { role: string; text: string } | null;
  level: { caller: number; agent: number; at: number };
}


export type LiveMap = Record<string, LiveEntry>;

const fresh = (a: ActiveCall): LiveEntry => ({ ...a, partial: null, level: { caller: 0, agent: 0, at: 0 } });

/** The answer of active_calls: present entries keep partial and level, absent ones go. */
export function mergeActive(map: LiveMap, list: ActiveCall[]): LiveMap {
  const out: LiveMap = {};
  for (const a of list) {
    const old = map[a.call.id];
    out[a.call.id] = old ? { ...old, call: a.call, phase: a.phase, last_caller_text: a.last_caller_text, last_agent_text: a.last_agent_text } : fresh(a);
  }
  return out;
}

export type LiveEvent =
  | { event: 'call:started'; payload: { call: LiveCall } }
  | { event: 'call:state'; payload: { call_id: string; phase: string } }
  | { event: 'call:partial'; payload: { call_id: string; role: string; text: string } }
  | { event: 'call:turn'; payload: { call_id: string; turn: { role: string; text: string } } }
  | { event: 'call:level'; payload: { call_id: string; caller: number; agent: number } }
  | { event: 'call:ended'; payload: { call_id: string } };

/** One event applied; events for calls without an entry are ignored, except "call:started". */
export function applyEvent(map: LiveMap, ev: LiveEvent, now: number): LiveMap {
  if (ev.event === 'call:started') {
    const call = ev.payload?.call;
    if (!call?.id) return map;
    return { ...map, [call.id]: fresh({ call, phase: 'connecting', last_caller_text: null, last_agent_text: null }) };
  }
  const id = ev.payload?.call_id;
  const e = id ? map[id] : undefined;
  if (!e) return map;
  switch (ev.event) {
    case 'call:state':
      return { ...map, [id]: { ...e, phase: ev.payload.phase } };
    case 'call:partial':
      return { ...map, [id]: { ...e, partial: { role: ev.payload.role, text: ev.payload.text } } };
    case 'call:turn': {
      const t = ev.payload.turn;
      const next = { ...e, partial: null };
      if (t?.role === 'caller') next.last_caller_text = t.text;
      else if (t?.role === 'agent') next.last_agent_text = t.text;
      return { ...map, [id]: next };
    }
    case 'call:level':
      return { ...map, [id]: { ...e, level: { caller: ev.payload.caller, agent: ev.payload.agent, at: now } } };
    case 'call:ended': {
      const { [id]: _gone, ...rest } = map;
      return rest;
    }
  }
  return map;
}

export const orderedEntries = (map: LiveMap): LiveEntry[] => Object.values(map).sort((a, b) => a.call.started_at - b.call.started_at);

/** The quote of a card: its text and who said it, or null without any text. */
export function liveQuote(e: LiveEntry): { text: string; role: 'caller' | 'agent' } | null {
  if (e.partial?.text) return { text: e.partial.text, role: e.partial.role === 'caller' ? 'caller' : 'agent' };
  const callerFirst = e.phase === 'listening' || e.phase === 'connecting';
  const order: ['caller' | 'agent', string | null][] = callerFirst
    ? [['caller', e.last_caller_text], ['agent', e.last_agent_text]]
    : [['agent', e.last_agent_text], ['caller', e.last_caller_text]];
  for (const [role, text] of order) if (text) return { text, role };
  return null;
}

/** The visualiser's mode and level of a card. */
export function visualiser(e: LiveEntry, now: number): { mode: 'thinking' | 'speaking' | 'listening'; level: number } {
  const stale = now - e.level.at > 600;
  if (e.phase === 'thinking' || e.phase === 'tool' || e.phase === 'connecting') return { mode: 'thinking', level: stale ? 0 : e.level.agent };
  const agentSpeaking = e.phase === 'speaking' || e.level.agent > 1.5 * e.level.caller;
  return { mode: agentSpeaking ? 'speaking' : 'listening', level: stale ? 0 : agentSpeaking ? e.level.agent : e.level.caller };
}

/** The call clock of a card: 07:05, and from one hour on 1:07:05. */
export function liveClock(ms: number): string {
  // The monitor shows the same call's clock in the same form.
  return formatClockPadded(ms);
}
