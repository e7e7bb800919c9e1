// The chat and voice tests' logic, free of React and of audio so it can be tested: the transcript
// of one test fed by call events (with the queue that holds events until the start command names
// the call), the microphone signal monitor, and the choice of what the voice display shows.
import { fill, tr } from '../../i18n';
import { callStatusLabels, endReasonLabels, turnOrder } from '../../i18n/format';
import type { Turn } from '../calls/shared';
import { liveClock } from '../dashboard/live';

/** A turn of the test's call, as the call events carry it. */
export type TestTurn = Turn;

export interface EndedInfo {
  call_id?: string;
  status: string | null;
  duration_ms?: number | null;
  error?: string | null;
  end_reason?: { kind?: string; detail?: string | null } | null;
}

export interface Transcript {
  turns: TestTurn[];
  partial: { role: string; text: string } | null;
  phase: { phase: string; detail: string | null } | null;
  ended: EndedInfo | null;
}

export const emptyTranscript = (): Transcript => ({ turns: [], partial: null, phase: null, ended: null });

export type CallEvent =
  | { name: 'call:turn'; payload: { call_id: string; turn: TestTurn } }
  | { name: 'call:partial'; payload: { call_id: string; role: string; text: string } }
  | { name: 'call:state'; payload: { call_id: string; phase: string; detail?: string | null } }
  | { name: 'call:ended'; payload: EndedInfo & { call_id: string } };

export const TEST_EVENTS = ['call:turn', 'call:partial', 'call:state', 'call:ended'] as const;

/** One call event applied to a transcript. */
export function applyTestEvent(t: Transcript, ev: CallEvent): Transcript {
  switch (ev.name) {
    case 'call:turn': {
      const turn = ev.payload.turn;
      if (!turn || t.turns.some((x) => x.idx === turn.idx)) return t;
      const turns = [...t.turns, turn].sort(turnOrder);
      return { ...t, turns, partial: t.partial?.role === turn.role ? null : t.partial };
    }
    case 'call:partial':
      return { ...t, partial: { role: ev.payload.role, text: ev.payload.text } };
    case 'call:state':
      return { ...t, phase: { phase: ev.payload.phase, detail: ev.payload.detail ?? null } };
    case 'call:ended':
      return { ...t, ended: ev.payload, partial: null, phase: null };
  }
  return t;
}

/** At most this many events wait for the start command to name its call. */
export const WAITING_LIMIT = 500;

/**
 * Routes call events to one test: while the test is starting, events of calls not known yet
 * wait (at most 500); once the start answers with the call id, that call's waiting events apply
 * in order and from then on only its events do.
 */
export class TestEventRouter {
  private waiting: CallEvent[] | null = null;
  private callId: string | null = null;

  constructor(private readonly apply: (ev: CallEvent) => void) {}

  /** A new test: forget the call, start waiting. */
  begin(): void {
    this.callId = null;
    this.waiting = [];
  }

  /** The start answered: apply this call's waiting events. */
  attach(callId: string): void {
    const queued = this.waiting ?? [];
    this.waiting = null;
    this.callId = callId;
    for (const ev of queued) if (ev.payload.call_id === callId) this.apply(ev);
  }

  /** The start failed: stop waiting, drop the queue. */
  abandon(): void {
    this.waiting = null;
  }

  push(ev: CallEvent): void {
    if (this.callId !== null) {
      if (ev.payload?.call_id === this.callId) this.apply(ev);
      return;
    }
    if (this.waiting && this.waiting.length < WAITING_LIMIT) this.waiting.push(ev);
  }

  get attachedCall(): string | null {
    return this.callId;
  }
}

/** The ended line of a test: status and end reason, or the plain text without a status. */
export function endedText(ended: EndedInfo): string {
  const t = tr().editor.test;
  if (!ended.status) return t.ended;
  let status = callStatusLabels[ended.status] ?? ended.status;
  if (ended.end_reason?.kind) status += ` · ${endReasonLabels[ended.end_reason.kind] ?? ended.end_reason.kind}`;
  return fill(t.endedWith, { status });
}

/** The elapsed time of a running test: 07:05, and from one hour on 1:07:05. */
export const elapsedText = liveClock;

/** The chat's pending caller bubbles: sent texts beyond the caller turns received. */
export function pendingSent(sent: string[], turns: TestTurn[]): string[] {
  const callerTurns = turns.filter((x) => x.role === 'caller').length;
  return sent.slice(callerTurns);
}

/** The simulated caller number as the start command takes it: trimmed, or null when empty. */
export function callerArg(value: string): string | null {
  const v = value.trim();
  return v === '' ? null : v;
}

// ---- the microphone signal --------------------------------------------------------------------

/** The voice floor of a draft: 10^((−50 + 10·s) / 20) with s its sensitivity (0.5 by default). */
export function voiceFloor(advanced: { vad_custom?: boolean; vad_sensitivity?: number | null } | null | undefined): number {
  let s = advanced?.vad_custom && typeof advanced.vad_sensitivity === 'number' ? advanced.vad_sensitivity : 0.5;
  s = Math.min(1, Math.max(0, s));
  return Math.pow(10, (-50 + 10 * s) / 20);
}

const SIGNAL_RMS = 0.0005;
const NO_SIGNAL_MS = 2500;
const WEAK_LOW = 0.0025;
const WEAK_MAX = 3000;
const WEAK_ABOVE = 1200;

/** Follows the microphone's 20 ms frames: is there a signal at all, and is the voice too weak. */
export class SignalMonitor {
  private start = 0;
  private lastSignal: number | null = null;
  private weakMs = 0;
  floor = voiceFloor(null);

  reset(now: number, floor: number): void {
    this.start = now;
    this.lastSignal = null;
    this.weakMs = 0;
    this.floor = floor;
  }

  frame(rms: number, now: number): void {
    if (rms > SIGNAL_RMS) this.lastSignal = now;
    if (rms > WEAK_LOW && rms < this.floor) this.weakMs = Math.min(WEAK_MAX, this.weakMs + 20);
    else this.weakMs = Math.max(0, this.weakMs - (rms >= this.floor ? 200 : 8));
  }

  noSignal(now: number): boolean {
    return now - Math.max(this.start, this.lastSignal ?? this.start) > NO_SIGNAL_MS;
  }

  get weak(): boolean {
    return this.weakMs > WEAK_ABOVE;
  }
}

// ---- the voice display ------------------------------------------------------------------------

export type DisplayMode = 'idle' | 'listening' | 'thinking' | 'speaking' | 'problem';

export interface VoiceDisplayInput {
  status: 'idle' | 'starting' | 'live' | 'ended';
  error: string | null;
  audioSuspended: boolean;
  agentSpeaking: boolean;
  agentLevel: number;
  micLevel: number;
  phase: string | null;
  lastCallerText: string | null;
  partialCaller: string | null;
  noSignal: boolean;
  weak: boolean;
  floor: number;
  hadTest: boolean;
}

export interface VoiceDisplay {
  mode: DisplayMode;
  level: number;
  threshold?: number;
  title: string;
  subtitle: string;
  resume?: boolean;
}

/** Which problem an error's text describes (microphone refused, microphone, connection, other). */
export function problemKind(text: string): 'micDenied' | 'mic' | 'connection' | 'other' {
  const s = text.toLowerCase();
  const mic = /microfon|microphone|microfono/.test(s);
  if (mic && /refuzat|permi|denied|negat/.test(s)) return 'micDenied';
  if (mic) return 'mic';
  if (/conexiun|conect|connect|conness|connett|interrupt|interrott/.test(s)) return 'connection';
  return 'other';
}

export function voiceDisplay(v: VoiceDisplayInput): VoiceDisplay {
  const t = tr().editor.test;
  const quote = (text: string) => fill(t.quote, { text });
  if (v.status === 'live') {
    if (v.audioSuspended) return { mode: 'problem', level: 0, title: t.audioBlocked, subtitle: t.audioBlockedSub, resume: true };
    if (v.agentSpeaking) return { mode: 'speaking', level: v.agentLevel, title: t.speaking, subtitle: t.speakingSub };
    if (v.phase === 'thinking' || v.phase === 'tool') {
      return { mode: 'thinking', level: 0, title: v.phase === 'tool' ? t.heardTool : t.heardThinking, subtitle: v.lastCallerText ? quote(v.lastCallerText) : '' };
    }
    if (v.phase === null || v.phase === 'connecting') return { mode: 'thinking', level: 0, title: t.state.connecting, subtitle: '' };
    if (v.phase === 'transferring') return { mode: 'thinking', level: 0, title: t.state.transferring, subtitle: '' };
    if (v.phase === 'ending') return { mode: 'thinking', level: 0, title: t.state.ending, subtitle: '' };
    if (v.noSignal) return { mode: 'problem', level: v.micLevel, title: t.noSignal, subtitle: t.noSignalSub };
    const subtitle = v.partialCaller ? quote(v.partialCaller) : v.weak ? t.weak : t.listeningSub;
    return { mode: 'listening', level: v.micLevel, threshold: v.floor, title: t.listening, subtitle };
  }
  if (v.status === 'starting') return { mode: 'thinking', level: 0, title: t.state.connecting, subtitle: t.connectingSub };
  if (v.error) {
    const kind = problemKind(v.error);
    const title = kind === 'micDenied' ? t.problemMicDenied : kind === 'mic' ? t.problemMic : kind === 'connection' ? t.problemConnection : t.problemOther;
    return { mode: 'problem', level: 0, title, subtitle: t.problemSub };
  }
  return { mode: 'idle', level: 0, title: v.hadTest ? t.endedTitle : t.idleTitle, subtitle: t.idleSub };
}
