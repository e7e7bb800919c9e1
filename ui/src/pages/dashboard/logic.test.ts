import { describe, expect, it } from 'vitest';
import { listenAction, stackLine, timelineDot } from './logic';

describe('dashboard decisions', () => {
  it('timeline dots: the outcome when it counts (resolved or hangup), else the status', () => {
    const cases: [{ status: string; outcome?: string | null }, string][] = [
      [{ status: 'resolved', outcome: 'achieved' }, 'success'],
      [{ status: 'resolved', outcome: 'partial' }, 'violet'],
      [{ status: 'hangup', outcome: 'not_achieved' }, 'danger'],
      [{ status: 'hangup', outcome: 'no_conversation' }, 'disabled'],
      [{ status: 'transferred', outcome: 'achieved' }, 'warning'],
      [{ status: 'error', outcome: 'partial' }, 'danger'],
      [{ status: 'live' }, 'accent'],
      [{ status: 'resolved', outcome: null }, 'success'],
      [{ status: 'hangup' }, 'disabled'],
    ];
    for (const [call, tone] of cases) expect(timelineDot(call), JSON.stringify(call)).toBe(tone);
  });

  it('model line: catalogue names, ids, "—" for a stage without a model', () => {
    const names = { 'piper-ro-mihai': 'Piper · Mihai' };
    expect(stackLine({ stt: { model: 'nova-3' }, llm: { model: '  ' }, tts: { model: 'piper-ro-mihai' } }, names)).toBe('nova-3 · — · Piper · Mihai');
    expect(stackLine({}, names)).toBe('— · — · —');
  });

  it('Listen: a link for tests, a monitor toggle for phone calls', () => {
    const idle = { status: 'idle' as const, callId: null };
    expect(listenAction({ id: 'a b', source: 'test_chat' }, idle)).toEqual({ kind: 'link', to: '/calls/a%20b' });
    expect(listenAction({ id: 'c', source: 'twilio' }, idle)).toEqual({ kind: 'listen' });
    expect(listenAction({ id: 'c', source: 'sip' }, { status: 'blocked', callId: 'c' })).toEqual({ kind: 'stop' });
    expect(listenAction({ id: 'c', source: 'sip' }, { status: 'error', callId: 'c' })).toEqual({ kind: 'listen' });
  });
});
