// @vitest-environment jsdom
// The test panel's lifecycle: a chat test is stopped when the panel goes, whatever the status of
// its first draw, and a start that answers after the panel went is stopped too; the voice test
// ends with the status and error of the server's "ended".
import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountScreen, resetScreen, settle } from '../../testing/screen';
import type { Transport } from '../../bridge/transport';
import type { VoiceAudioEvents } from '../../audio/voiceSession';
import { TestPanel } from './TestPanel';
import type { AgentInput } from './types';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// The visualiser draws nothing here (jsdom has no canvas).
HTMLCanvasElement.prototype.getContext = (() => null) as typeof HTMLCanvasElement.prototype.getContext;

// The voice test's audio, without a microphone: the events it reports are kept for the test.
const audio = vi.hoisted(() => ({ events: null as VoiceAudioEvents | null }));
vi.mock('../../audio/voiceSession', async (original) => {
  const real = await original<typeof import('../../audio/voiceSession')>();
  class FakeSession {
    static async open(_mic: string, _out: unknown, events: VoiceAudioEvents) {
      audio.events = events;
      return new FakeSession();
    }
    connect() {
      return Promise.resolve();
    }
    useMic() {
      return Promise.resolve();
    }
    stop() {}
    dispose() {}
    resume() {
      return Promise.resolve();
    }
  }
  return { ...real, VoiceAudioSession: FakeSession };
});

/** The core as the panel talks to it: the start commands answer when the test says so. */
class FakeCore implements Transport {
  sent: { cmd: string; args: Record<string, unknown> }[] = [];
  private held: (() => void)[] = [];
  hold = false;
  invoke(cmd: string, args: Record<string, unknown>) {
    this.sent.push({ cmd, args });
    const answer = (v: unknown) =>
      new Promise((ok) => {
        if (this.hold) this.held.push(() => ok(v));
        else ok(v);
      });
    if (cmd === 'test_chat_start') return answer({ session_id: 's-chat', call_id: 'c-chat' });
    if (cmd === 'test_voice_start') return answer({ session_id: 's-voice', call_id: 'c-voice', ws_url: 'ws://127.0.0.1:1/local/voice', token: 't', sample_rate: 16000 });
    return Promise.resolve(null);
  }
  release() {
    for (const f of this.held.splice(0)) f();
  }
  stops() {
    return this.sent.filter((s) => s.cmd === 'test_stop').map((s) => s.args.session_id);
  }
}

const draft = { name: 'Ana', advanced: { vad_custom: false, vad_sensitivity: 0.5 } } as unknown as AgentInput;
let core: FakeCore;
let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  ({ core, host, root } = mountScreen(() => new FakeCore()));
  audio.events = null;
});
afterEach(resetScreen);

const button = (name: string) => [...host.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === name || b.getAttribute('aria-label') === name)!;
const click = (name: string) => act(async () => button(name).click());
const show = async () => {
  await act(async () => root.render(<TestPanel agentId="a1" draft={draft} autoStart={false} />));
  await settle();
};

describe('test panel', () => {
  it('stops a running chat when the panel goes', async () => {
    await show();
    await click('Chat');
    await click('Start the conversation');
    await settle();
    expect(button('End the test')).toBeTruthy();
    await act(async () => root.render(<div />));
    await settle();
    expect(core.stops()).toEqual(['s-chat']);
    expect(core.sent.some((s) => s.cmd === 'call_test_discard')).toBe(true);
  });

  it('stops a chat whose start answers after the panel went', async () => {
    await show();
    await click('Chat');
    core.hold = true;
    await click('Start the conversation');
    await act(async () => root.render(<div />));
    expect(core.stops()).toEqual([]);
    await act(async () => core.release());
    await settle();
    expect(core.stops()).toEqual(['s-chat']);
  });

  it("ends the voice test with the server's status and error", async () => {
    await show();
    await click('Start the voice test');
    await settle();
    expect(button('Stop the voice test')).toBeTruthy();
    await act(async () => audio.events!.ended('error', 'The speech provider stopped answering.'));
    await settle();
    expect(host.querySelector('[data-testid="voice-error"]')?.textContent).toBe('The speech provider stopped answering.');
    expect(host.querySelector('[data-testid="test-status"]')?.textContent).toBe('The test has ended');
    expect(button('Start the voice test')).toBeTruthy();
  });
});
