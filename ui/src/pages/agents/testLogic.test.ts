import { describe, expect, it } from 'vitest';
import { setLanguage } from '../../i18n';
import { socketUrl, micErrorText, pcmFromBase64, evenBytes } from '../../audio/voiceSession';
import {
  applyTestEvent,
  callerArg,
  elapsedText,
  emptyTranscript,
  endedText,
  pendingSent,
  problemKind,
  SignalMonitor,
  TestEventRouter,
  voiceDisplay,
  voiceFloor,
  WAITING_LIMIT,
  type CallEvent,
  type Transcript,
  type VoiceDisplayInput,
} from './testLogic';

setLanguage('en');

const turn = (idx: number, role: string, text: string, at_ms = idx * 10) => ({ idx, role, text, at_ms });
const ev = (name: CallEvent['name'], payload: Record<string, unknown>) => ({ name, payload }) as CallEvent;

describe('test transcript', () => {
  it('keeps turns once, in time order, and clears the partial of the same role', () => {
    let t: Transcript = emptyTranscript();
    t = applyTestEvent(t, ev('call:partial', { call_id: 'c', role: 'agent', text: 'Bun' }));
    t = applyTestEvent(t, ev('call:turn', { call_id: 'c', turn: turn(2, 'agent', 'Bună ziua', 50) }));
    t = applyTestEvent(t, ev('call:turn', { call_id: 'c', turn: turn(1, 'caller', 'Alo', 20) }));
    t = applyTestEvent(t, ev('call:turn', { call_id: 'c', turn: turn(2, 'agent', 'duplicate', 50) }));
    expect(t.turns.map((x) => x.text)).toEqual(['Alo', 'Bună ziua']);
    expect(t.partial).toBeNull();
    t = applyTestEvent(t, ev('call:partial', { call_id: 'c', role: 'caller', text: 'aș vrea' }));
    t = applyTestEvent(t, ev('call:turn', { call_id: 'c', turn: turn(3, 'agent', 'Da', 60) }));
    expect(t.partial).toEqual({ role: 'caller', text: 'aș vrea' });
    t = applyTestEvent(t, ev('call:state', { call_id: 'c', phase: 'tool', detail: 'cauta' }));
    expect(t.phase).toEqual({ phase: 'tool', detail: 'cauta' });
    t = applyTestEvent(t, ev('call:ended', { call_id: 'c', status: 'resolved', end_reason: { kind: 'test_stopped' } }));
    expect(t.partial).toBeNull();
    expect(t.phase).toBeNull();
    expect(endedText(t.ended!)).toBe('The test has ended · Resolved · Test stopped.');
    expect(endedText({ status: null })).toBe('The test has ended.');
  });

  it('holds events until the start names the call, then applies only that call', () => {
    const applied: CallEvent[] = [];
    const r = new TestEventRouter((e) => applied.push(e));
    r.push(ev('call:turn', { call_id: 'early', turn: turn(1, 'agent', 'x') }));
    expect(applied).toHaveLength(0);
    r.begin();
    r.push(ev('call:turn', { call_id: 'other', turn: turn(1, 'agent', 'not ours') }));
    r.push(ev('call:turn', { call_id: 'mine', turn: turn(1, 'agent', 'greeting') }));
    r.push(ev('call:state', { call_id: 'mine', phase: 'listening' }));
    expect(applied).toHaveLength(0);
    r.attach('mine');
    expect(applied.map((e) => e.name)).toEqual(['call:turn', 'call:state']);
    r.push(ev('call:partial', { call_id: 'other', role: 'agent', text: 'no' }));
    r.push(ev('call:partial', { call_id: 'mine', role: 'agent', text: 'yes' }));
    expect(applied).toHaveLength(3);

    // The queue is bounded, and a failed start drops it.
    const bounded: CallEvent[] = [];
    const b = new TestEventRouter((e) => bounded.push(e));
    b.begin();
    for (let i = 0; i < WAITING_LIMIT + 20; i++) b.push(ev('call:state', { call_id: 'z', phase: 'thinking' }));
    b.attach('z');
    expect(bounded).toHaveLength(WAITING_LIMIT);
    const dropped: CallEvent[] = [];
    const d = new TestEventRouter((e) => dropped.push(e));
    d.begin();
    d.push(ev('call:state', { call_id: 'q', phase: 'thinking' }));
    d.abandon();
    d.attach('q');
    expect(dropped).toHaveLength(0);
  });

  it('shows sent texts as pending until their caller turns arrive', () => {
    expect(pendingSent(['a', 'b', 'c'], [turn(1, 'agent', 'hi'), turn(2, 'caller', 'a')] as never)).toEqual(['b', 'c']);
    expect(pendingSent(['a'], [turn(2, 'caller', 'a')] as never)).toEqual([]);
  });

  it('sends the caller number trimmed, or null', () => {
    expect(callerArg('  +40 712  ')).toBe('+40 712');
    expect(callerArg('   ')).toBeNull();
    expect(callerArg('')).toBeNull();
  });

  it('writes the elapsed time with hours only from one hour on', () => {
    expect(elapsedText(65_000)).toBe('01:05');
    expect(elapsedText(3_725_000)).toBe('1:02:05');
    expect(elapsedText(-5)).toBe('00:00');
  });
});

describe('microphone signal', () => {
  it('derives the floor from the sensitivity', () => {
    expect(voiceFloor(null)).toBeCloseTo(0.00562, 4);
    expect(voiceFloor({ vad_custom: true, vad_sensitivity: 1 })).toBeCloseTo(0.01, 5);
    expect(voiceFloor({ vad_custom: true, vad_sensitivity: 9 })).toBeCloseTo(0.01, 5);
    expect(voiceFloor({ vad_custom: false, vad_sensitivity: 1 })).toBeCloseTo(0.00562, 4);
  });

  it('reports no signal 2.5 s after the last one, and a weak voice after 1.2 s of it', () => {
    const m = new SignalMonitor();
    m.reset(0, voiceFloor(null));
    expect(m.noSignal(2500)).toBe(false);
    expect(m.noSignal(2501)).toBe(true);
    m.frame(0.01, 3000);
    expect(m.noSignal(5000)).toBe(false);
    // Frames between 0.0025 and the floor add 20 ms each: 61 frames pass 1,200.
    for (let i = 0; i < 60; i++) m.frame(0.004, 3000 + i * 20);
    expect(m.weak).toBe(false);
    m.frame(0.004, 4300);
    expect(m.weak).toBe(true);
    m.frame(0.02, 4320);
    expect(m.weak).toBe(false);
  });
});

describe('voice display', () => {
  const base: VoiceDisplayInput = {
    status: 'live', error: null, audioSuspended: false, agentSpeaking: false, agentLevel: 0.3, micLevel: 0.1,
    phase: 'listening', lastCallerText: null, partialCaller: null, noSignal: false, weak: false, floor: 0.005, hadTest: false,
  };
  it('picks the first state that applies', () => {
    expect(voiceDisplay({ ...base, audioSuspended: true, agentSpeaking: true }).resume).toBe(true);
    expect(voiceDisplay({ ...base, agentSpeaking: true })).toMatchObject({ mode: 'speaking', level: 0.3, subtitle: 'You can interrupt me anytime.' });
    expect(voiceDisplay({ ...base, phase: 'thinking', lastCallerText: 'Alo' })).toMatchObject({ mode: 'thinking', subtitle: '“Alo”' });
    expect(voiceDisplay({ ...base, phase: null }).title).toBe('Connecting…');
    expect(voiceDisplay({ ...base, noSignal: true }).mode).toBe('problem');
    expect(voiceDisplay({ ...base, weak: true })).toMatchObject({ mode: 'listening', threshold: 0.005 });
    expect(voiceDisplay({ ...base, status: 'starting' }).mode).toBe('thinking');
    expect(voiceDisplay({ ...base, status: 'idle', error: 'The call engine isn\u2019t available in this version yet.' })).toMatchObject({ mode: 'problem', title: "The test couldn't start" });
    expect(voiceDisplay({ ...base, status: 'ended', hadTest: true })).toMatchObject({ mode: 'idle', title: 'The test has ended' });
  });

  it('tells problems apart by their words', () => {
    expect(problemKind('Accesul la microfon a fost refuzat')).toBe('micDenied');
    expect(problemKind('Microphone access was denied')).toBe('micDenied');
    expect(problemKind('Microfonul nu a putut fi pornit: x')).toBe('mic');
    expect(problemKind("Couldn't connect to the local server")).toBe('connection');
    expect(problemKind('La connessione è stata interrotta')).toBe('connection');
    expect(problemKind('Serverul local nu rulează')).toBe('other');
  });
});

describe('voice socket helpers', () => {
  it('appends the token as a query parameter', () => {
    expect(socketUrl('ws://127.0.0.1:8787/local/voice', 'a b+c')).toBe('ws://127.0.0.1:8787/local/voice?token=a%20b%2Bc');
    expect(socketUrl('ws://127.0.0.1:8787/local/voice?x=1', 't')).toBe('ws://127.0.0.1:8787/local/voice?x=1&token=t');
  });

  it('maps microphone failures, the unknown ones in Romanian', () => {
    expect(micErrorText({ name: 'NotAllowedError' })).toMatch(/denied/);
    expect(micErrorText({ name: 'OverconstrainedError' })).toMatch(/No microphone/);
    expect(micErrorText({ name: 'NotReadableError' })).toMatch(/in use/);
    expect(micErrorText({ name: 'AbortError', message: 'boom' })).toBe('Microfonul nu a putut fi pornit: boom');
  });

  it('drops an odd last byte of audio', () => {
    expect(new Uint8Array(pcmFromBase64(btoa('\x01\x02\x03')))).toEqual(new Uint8Array([1, 2]));
    expect(evenBytes(new ArrayBuffer(1))).toBeNull();
    expect(evenBytes(new ArrayBuffer(7), 4)!.byteLength).toBe(4);
  });
});
