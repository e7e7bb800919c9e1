// @vitest-environment jsdom
// Settings sections against a scripted core: the alert block when its status cannot be read, the
// Telegram wait (one connect at a time, 3 s after each answer), and the microphone test when the
// permission comes after the owner pressed Stop or left the page.
import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountScreen, resetScreen, unmountScreen, settleFaked as settle } from '../../testing/screen';
import { deferred } from '../../testing/deferred';
import { CATALOGS } from '../../i18n';
import type { Transport } from '../../bridge/transport';
import type { Settings } from '../../stores/settings';
import { AlertsSection } from './AlertsSection';
import { AudioSection } from './AudioSection';

const en = CATALOGS.en.settings;

const PENDING_TOKEN = { telegram: { has_token: true, bot: 'vortell_test_bot', chat_name: null }, web2sms: { configured: false, api_key: null, sender: null } };
const LINKED = { ...PENDING_TOKEN, telegram: { ...PENDING_TOKEN.telegram, chat_name: 'Ana' } };

class FakeCore implements Transport {
  sent: { cmd: string; args: Record<string, unknown> }[] = [];
  status: () => Promise<unknown> = () => Promise.resolve(PENDING_TOKEN);
  /** The answers of the connects, in order; each one is settled by the test. */
  connects: ReturnType<typeof deferred<unknown>>[] = [];
  invoke(cmd: string, args: Record<string, unknown>) {
    this.sent.push({ cmd, args });
    if (cmd === 'alerts_status') return this.status();
    if (cmd === 'alerts_telegram_connect') {
      const d = deferred<unknown>();
      this.connects.push(d);
      return d.promise;
    }
    return Promise.reject({ code: 'internal', message: `unexpected ${cmd}` });
  }
  count(cmd: string) {
    return this.sent.filter((s) => s.cmd === cmd).length;
  }
}

let core: FakeCore;
let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  vi.useFakeTimers();
  ({ core, host, root } = mountScreen(() => new FakeCore()));
});
afterEach(async () => {
  await resetScreen();
  vi.unstubAllGlobals();
});

const settings = { alert_phone: null, audio_input_device: null, audio_output_device: null } as unknown as Settings;
const advance = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
const text = () => host.textContent ?? '';
const button = (name: string) => [...host.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === name)!;
const click = (el: HTMLElement) => act(async () => el.click());

describe('alerts', () => {
  const show = async () => {
    await act(async () => root.render(<AlertsSection settings={settings} pending={new Set()} save={() => Promise.resolve()} />));
    await settle();
  };

  it('a status that cannot be read leaves the unconfigured texts and no error', async () => {
    core.status = () => Promise.reject({ code: 'secrets', message: 'The keyring is locked.' });
    await show();
    expect(text()).toContain(en.alerts.web2smsOff);
    expect(text()).toContain(en.alerts.telegramHintSetup);
    expect(text()).not.toContain('The keyring is locked.');
    expect(host.querySelector('[data-alert-note]')).toBeNull();
  });

  it('the Telegram wait asks again 3 s after each answer, never with two connects in flight', async () => {
    await show();
    await click(button('Connect'));
    expect(core.count('alerts_telegram_connect')).toBe(1);
    await act(async () => core.connects[0].resolve(PENDING_TOKEN));
    await settle();
    expect(text()).toContain('Send any message to the bot vortell_test_bot');

    await advance(3000);
    expect(core.count('alerts_telegram_connect')).toBe(2);
    // A slow answer: nothing more goes out while it runs.
    await advance(20_000);
    expect(core.count('alerts_telegram_connect')).toBe(2);
    await act(async () => core.connects[1].resolve(PENDING_TOKEN));
    await advance(2999);
    expect(core.count('alerts_telegram_connect')).toBe(2);
    await advance(1);
    expect(core.count('alerts_telegram_connect')).toBe(3);
    // A failed ask is ignored and the wait goes on.
    await act(async () => core.connects[2].reject({ code: 'network', message: 'offline' }));
    await advance(3000);
    expect(core.count('alerts_telegram_connect')).toBe(4);
    await act(async () => core.connects[3].resolve(LINKED));
    await settle();
    expect(text()).toContain('Telegram connected: Ana.');
    await advance(60_000);
    expect(core.count('alerts_telegram_connect')).toBe(4);
    // The wait asks with no token: the stored one is used.
    expect(core.sent.filter((s) => s.cmd === 'alerts_telegram_connect').map((s) => s.args.token)).toEqual([null, null, null, null]);
  });

  it('the wait ends silently 180 s after it began and drops an answer that comes after the page closed', async () => {
    await show();
    await click(button('Connect'));
    await act(async () => core.connects[0].resolve(PENDING_TOKEN));
    // Answered at once every time: asks at 3 s, 6 s, … 177 s after the wait began, then none.
    for (let i = 1; i < 100; i++) {
      await advance(3000);
      if (core.connects.length <= i) break;
      await act(async () => core.connects[i].resolve(PENDING_TOKEN));
    }
    const asked = core.count('alerts_telegram_connect');
    expect(asked).toBe(1 + 59);
    await advance(30_000);
    expect(core.count('alerts_telegram_connect')).toBe(asked);
    expect(text()).toContain(en.alerts.telegramHintPending);

    // A new wait, left with its connect in flight: the late answer changes nothing.
    await click(button('Connect'));
    const n = core.connects.length;
    await act(async () => core.connects[n - 1].resolve(PENDING_TOKEN));
    await advance(3000);
    expect(core.connects.length).toBe(n + 1);
    await unmountScreen();
    await act(async () => core.connects[n].resolve(LINKED));
    await advance(30_000);
    expect(core.connects.length).toBe(n + 1);
  });
});

describe('microphone test', () => {
  /** A microphone whose permission the test grants when it wants; tracks and contexts are counted. */
  function fakeAudio() {
    const state = { permission: deferred<MediaStream>(), stopped: 0, contexts: 0, closed: 0 };
    const track = { stop: () => void state.stopped++ };
    const stream = { getTracks: () => [track] } as unknown as MediaStream;
    vi.stubGlobal('navigator', { mediaDevices: { getUserMedia: () => state.permission.promise, enumerateDevices: () => Promise.resolve([]) } });
    class FakeContext {
      constructor() {
        state.contexts++;
      }
      createAnalyser() {
        return { fftSize: 0, getFloatTimeDomainData: () => undefined };
      }
      createMediaStreamSource() {
        return { connect: () => undefined };
      }
      close() {
        state.closed++;
        return Promise.resolve();
      }
    }
    vi.stubGlobal('AudioContext', FakeContext);
    vi.stubGlobal('requestAnimationFrame', () => 1);
    vi.stubGlobal('cancelAnimationFrame', () => undefined);
    return { state, stream };
  }
  const show = async () => {
    await act(async () => root.render(<AudioSection settings={settings} pending={new Set()} save={() => Promise.resolve()} />));
    await settle();
  };

  it('a permission granted after the owner left the page is closed at once', async () => {
    const { state, stream } = fakeAudio();
    await show();
    await click(button(en.audio.micTest));
    await unmountScreen();
    await act(async () => state.permission.resolve(stream));
    await settle();
    expect(state.stopped).toBe(1);
    expect(state.contexts).toBe(state.closed);
  });

  it('Stop while the permission is asked closes what comes later; a granted test runs until Stop', async () => {
    const { state, stream } = fakeAudio();
    await show();
    await click(button(en.audio.micTest));
    // The test can be given up before the permission comes.
    await click(button(en.audio.micTestStop));
    await act(async () => state.permission.resolve(stream));
    await settle();
    expect(state.stopped).toBe(1);
    expect(state.contexts).toBe(0);
    expect(button(en.audio.micTest)).toBeTruthy();

    state.permission = deferred<MediaStream>();
    await click(button(en.audio.micTest));
    await act(async () => state.permission.resolve(stream));
    await settle();
    expect(state.contexts).toBe(1);
    expect(state.stopped).toBe(1);
    await click(button(en.audio.micTestStop));
    expect(state.stopped).toBe(2);
    expect(state.closed).toBe(1);
  });
});
