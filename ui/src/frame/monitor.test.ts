import { describe, expect, it } from 'vitest';
import { setLanguage } from '../i18n';
import {
  applyActive,
  applyMonitorEvent,
  applyStoredTurns,
  chipText,
  dropExpired,
  ENDED_KEEP_MS,
  initialMonitor,
  listeningDelay,
  logArrival,
  mergeTurns,
  storedVolume,
  toolVerdict,
  type MonitorCall,
  type MonitorEvent,
  type MonitorState,
} from './monitorLogic';

setLanguage('en');

const call = (id: string, source = 'sip', started_at = 0): MonitorCall => ({ id, source, from_number: '+40712', to_number: '+40213', started_at });
const ev = (name: MonitorEvent['name'], payload: Record<string, unknown>) => ({ name, payload }) as MonitorEvent;
const clock = (ms: number) => `${Math.floor(ms / 1000)}s`;

function run(events: MonitorEvent[], start: MonitorState = initialMonitor(), showEvery = true): MonitorState {
  return events.reduce((s, e, i) => applyMonitorEvent(s, e, 1000 + i, showEvery), start);
}

describe('live monitor entries', () => {
  it('covers phone calls only; voice tests are counted as local tests until they end', () => {
    let s = run([ev('call:started', { call: call('t1', 'test_voice') }), ev('call:started', { call: call('c1', 'test_chat') })]);
    expect(Object.keys(s.entries)).toEqual([]);
    expect(s.localTests).toEqual(['t1']);
    s = run([ev('call:ended', { call_id: 't1', status: 'hangup', duration_ms: 5 })], s);
    expect(s.localTests).toEqual([]);
  });

  it('selects a new call unless a live one is shown in the open panel', () => {
    let s = run([ev('call:started', { call: call('a') })]);
    expect(s.selected).toBe('a');
    expect(s.expanded).toBe(true);
    s = run([ev('call:started', { call: call('b') })], s);
    expect(s.selected).toBe('a');
    expect(Object.keys(s.entries)).toEqual(['a', 'b']);
    // Collapsed: the newest call is taken.
    s = run([ev('call:started', { call: call('c') })], { ...s, expanded: false }, false);
    expect(s.selected).toBe('c');
    expect(s.expanded).toBe(false);
  });

  it('follows a call through its events and keeps it 8 s after the end unless hovered', () => {
    let s = run([
      ev('call:started', { call: call('a') }),
      ev('call:state', { call_id: 'a', phase: 'speaking' }),
      ev('call:partial', { call_id: 'a', role: 'agent', text: 'Bună' }),
      ev('call:turn', { call_id: 'a', turn: { idx: 1, role: 'agent', text: 'Bună ziua', at_ms: 5 } }),
      ev('call:level', { call_id: 'a', caller: 0.1, agent: 0.4 }),
      ev('call:ended', { call_id: 'a', status: 'resolved', duration_ms: 61_000, end_reason: { kind: 'agent_hangup' } }),
      ev('call:state', { call_id: 'a', phase: 'listening' }),
    ]);
    const e = s.entries.a;
    expect(e.phase).toBe('ending');
    expect(e.partial).toBeNull();
    expect(e.turns.map((t) => t.text)).toEqual(['Bună ziua']);
    expect(e.level.agent).toBe(0.4);
    expect(e.ended).toMatchObject({ status: 'resolved', duration_ms: 61_000 });
    expect(chipText(s, 99_999, clock)).toBe('Ended · Resolved');
    const endedAt = e.ended!.at;
    expect(dropExpired({ ...s, hover: true }, endedAt + ENDED_KEEP_MS).entries.a).toBeDefined();
    expect(dropExpired(s, endedAt + ENDED_KEEP_MS - 1).entries.a).toBeDefined();
    s = dropExpired(s, endedAt + ENDED_KEEP_MS);
    expect(s.entries.a).toBeUndefined();
    expect(s.selected).toBeNull();
    expect(s.expanded).toBe(false);
  });

  it('merges stored turns before received ones, by identity', () => {
    const received = [
      { idx: 2, role: 'agent', text: 'B', at_ms: 20 },
      { idx: 0, role: 'caller', text: 'x', at_ms: 30 },
    ];
    const stored = [
      { idx: 1, role: 'caller', text: 'A', at_ms: 10 },
      { idx: 2, role: 'agent', text: 'B stored', at_ms: 20 },
    ];
    expect(mergeTurns(stored, received).map((t) => t.text)).toEqual(['A', 'B stored', 'x']);
    expect(mergeTurns(received, [{ idx: 0, role: 'caller', text: 'x', at_ms: 30 }])).toHaveLength(2);

    let s = applyActive(initialMonitor(), [{ call: call('a'), phase: 'thinking' }, { call: call('v', 'test_voice'), phase: 'listening' }], 5);
    expect(s.entries.a.phase).toBe('thinking');
    expect(s.localTests).toEqual(['v']);
    expect(s.selected).toBe('a');
    s = applyStoredTurns(s, 'a', stored);
    expect(s.entries.a.turns).toHaveLength(2);
  });

  it('names a tool result only once it is known', () => {
    expect([true, false, null, undefined].map(toolVerdict)).toEqual(['succeeded', 'failed', null, null]);
  });

  it('writes the chip for one call and for several', () => {
    const s = run([ev('call:started', { call: call('a', 'sip', 0) }), ev('call:started', { call: call('b', 'twilio', 0) })]);
    expect(chipText(s, 65_000, clock)).toBe('2 calls · 65s');
    const one = run([ev('call:started', { call: call('a', 'sip', 0) })]);
    expect(chipText(one, 5_000, clock)).toBe('On a call · 5s');
  });
});

describe('listening', () => {
  it('reads the stored volume', () => {
    expect(storedVolume(null)).toBe(0.8);
    expect(storedVolume('abc')).toBe(0.8);
    expect(storedVolume('')).toBe(0.8);
    expect(storedVolume('1.7')).toBe(1);
    expect(storedVolume('-2')).toBe(0);
    expect(storedVolume('0.25')).toBe(0.25);
  });

  it('computes the delay from the first arrival beyond the played position', () => {
    let log: [number, number][] = [];
    log = logArrival(log, 320, 1000);
    log = logArrival(log, 640, 1020);
    expect(listeningDelay(log, 300, 1100, 10)).toBe(110);
    expect(listeningDelay(log, 320, 1100, 10)).toBe(90);
    expect(listeningDelay(log, 640, 1100, 10)).toBeNull();
    for (let i = 0; i < 400; i++) log = logArrival(log, 1000 + i, 2000 + i);
    expect(log.length).toBeLessThanOrEqual(400);
    expect(log[log.length - 1]).toEqual([1399, 2399]);
  });
});
