import { describe, expect, it } from 'vitest';
import { applyEvent, liveClock, liveQuote, mergeActive, orderedEntries, visualiser, type LiveCall, type LiveMap } from './live';

const call = (id: string, started_at: number): LiveCall => ({ id, source: 'sip', agent_name: 'A', from_number: '+40', to_number: null, started_at });

describe('live call entries', () => {
  it('events build and end an entry; unknown calls are ignored', () => {
    let m: LiveMap = {};
    m = applyEvent(m, { event: 'call:state', payload: { call_id: 'x', phase: 'speaking' } }, 0);
    expect(m).toEqual({});
    m = applyEvent(m, { event: 'call:started', payload: { call: call('a', 5) } }, 0);
    expect(m.a.phase).toBe('connecting');
    m = applyEvent(m, { event: 'call:partial', payload: { call_id: 'a', role: 'caller', text: 'bun' } }, 0);
    m = applyEvent(m, { event: 'call:turn', payload: { call_id: 'a', turn: { role: 'caller', text: 'bună ziua' } } }, 0);
    expect(m.a.partial).toBeNull();
    expect(m.a.last_caller_text).toBe('bună ziua');
    m = applyEvent(m, { event: 'call:level', payload: { call_id: 'a', caller: 0.2, agent: 0.1 } }, 1000);
    expect(m.a.level).toEqual({ caller: 0.2, agent: 0.1, at: 1000 });
    expect(applyEvent(m, { event: 'call:ended', payload: { call_id: 'a' } }, 0)).toEqual({});
  });

  it('active_calls keeps partial and level of known entries and drops the rest', () => {
    let m: LiveMap = {};
    m = applyEvent(m, { event: 'call:started', payload: { call: call('a', 5) } }, 0);
    m = applyEvent(m, { event: 'call:started', payload: { call: call('b', 1) } }, 0);
    m = applyEvent(m, { event: 'call:partial', payload: { call_id: 'a', role: 'agent', text: 'Vă' } }, 0);
    m = mergeActive(m, [
      { call: call('a', 5), phase: 'speaking', last_caller_text: null, last_agent_text: 'Salut' },
      { call: call('c', 3), phase: 'listening', last_caller_text: null, last_agent_text: null },
    ]);
    expect(Object.keys(m).sort()).toEqual(['a', 'c']);
    expect(m.a.partial?.text).toBe('Vă');
    expect(orderedEntries(m).map((e) => e.call.id)).toEqual(['c', 'a']);
  });

  it('quote, visualiser and clock', () => {
    const base = mergeActive({}, [{ call: call('a', 0), phase: 'listening', last_caller_text: 'client', last_agent_text: 'bot' }]).a;
    expect(liveQuote(base)).toEqual({ text: 'client', role: 'caller' });
    expect(liveQuote({ ...base, phase: 'speaking' })).toEqual({ text: 'bot', role: 'agent' });
    expect(liveQuote({ ...base, last_caller_text: null, last_agent_text: null })).toBeNull();
    const lv = { ...base, level: { caller: 0.1, agent: 0.5, at: 1000 } };
    expect(visualiser(lv, 1500)).toEqual({ mode: 'speaking', level: 0.5 });
    expect(visualiser(lv, 1700)).toEqual({ mode: 'speaking', level: 0 });
    expect(visualiser({ ...lv, phase: 'tool' }, 1500).mode).toBe('thinking');
    expect(liveClock(425_000)).toBe('07:05');
    expect(liveClock(4_025_000)).toBe('1:07:05');
  });
});
