// @vitest-environment jsdom
// The dashboard against a scripted core: an active agent's model line read from an agent record as
// the application sends it, the live cards' Listen button, which toggles the live monitor for a
// phone call and opens the call's page for a test, and the header's count of connected numbers,
// which is what the availability pill counts.
import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountScreen, resetScreen, settle } from '../../testing/screen';
import { deliverEventText, type Transport } from '../../bridge/transport';
import * as listener from '../../audio/listener';
import { LiveMonitor, monitorStore } from '../../frame/Monitor';
import { applyMonitorEvent, initialMonitor } from '../../frame/monitorLogic';
import { DashboardPage } from './DashboardPage';
// One agent as `agent_list` answers it, saved from the application (agent_blank, three stages set,
// agent_create, agent_list).
import agentRecord from './agent-record.json';

const now = Date.now();
const PHONE = { id: 'C-phone', source: 'sip', agent_name: 'Recepție', from_number: '+40712345678', to_number: '+40213000000', trunk: null, started_at: now - 5000, status: 'live' };
const TEST = { id: 'C-test', source: 'test_voice', agent_name: 'Recepție', from_number: null, to_number: null, started_at: now - 3000, status: 'live' };
const active = (call: object) => ({ call, phase: 'listening', last_caller_text: null, last_agent_text: null });

const line = (number_id: string, state: string) => ({ number_id, e164: '+40213000000', label: '', agent_id: 'a', agent_name: 'Ana', path: 'sip', path_label: 'SIP · Office', state, reason: '', action: null });
const availability = (states: string[]) => ({
  level: 'offline', reason: '', action: null, intentional: false, active_calls: 0, numbers: states.map((s, i) => line(`n${i}`, s)),
  checked_at: 0, takes_calls: true, other_devices: 0,
});

class FakeCore implements Transport {
  sent: { cmd: string; args: Record<string, unknown> }[] = [];
  // Three numbers stored, their trunk switched off.
  availability = availability(['down', 'down', 'down']);
  listenAnswer: ((e: unknown) => void) | null = null;
  invoke(cmd: string, args: Record<string, unknown>) {
    this.sent.push({ cmd, args });
    const answers: Record<string, unknown> = {
      agent_list: [agentRecord, { ...agentRecord, id: 'paused-one', name: 'Pauză', status: 'paused' }],
      local_catalog: { models: [{ id: agentRecord.tts.model, name: 'Mihai (română)' }] },
      active_calls: [active(PHONE), active(TEST)],
      call_list: { items: [], total: 0 },
      call_caller_info: [],
      number_list: [],
      availability_status: this.availability,
    };
    if (cmd === 'call_monitor_listen') return new Promise((_, fail) => (this.listenAnswer = fail));
    return cmd in answers ? Promise.resolve(answers[cmd]) : Promise.reject({ code: 'internal', message: `unexpected ${cmd}` });
  }
}

/** Just enough of Web Audio for the listening controller to start. */
class FakeAudioContext {
  state = 'running';
  currentTime = 0;
  destination = {};
  onstatechange: (() => void) | null = null;
  audioWorklet = { addModule: () => Promise.resolve() };
  resume() {
    return Promise.resolve();
  }
  createGain() {
    return { gain: { value: 0, setTargetAtTime: () => undefined }, connect: () => undefined };
  }
}

let core: FakeCore;
let host: HTMLDivElement;
let root: Root;
beforeAll(() => vi.stubGlobal('AudioContext', FakeAudioContext));
afterAll(() => vi.unstubAllGlobals());
beforeEach(() => {
  ({ core, host, root } = mountScreen(() => new FakeCore()));
  listener.stop();
  monitorStore.set(applyMonitorEvent(initialMonitor(), { name: 'call:started', payload: { call: PHONE } }, now, false));
});
afterEach(async () => {
  await resetScreen();
  listener.stop();
});

async function show() {
  await act(async () => root.render(<DashboardPage />));
  await settle();
  await settle();
}
const card = (title: string) => host.querySelector<HTMLElement>(`[data-testid="live-card"][aria-label="Call in progress: ${title}"]`)!;
const listenOf = (title: string) => [...card(title).querySelectorAll<HTMLElement>('.live-actions a, .live-actions button')][0];
const setListening = (patch: Partial<listener.ListenState>) => act(async () => listener.listenStore.set({ ...listener.listenStore.get(), ...patch }));

describe('dashboard', () => {
  it("an active agent's line names its three models from the record's stages", async () => {
    await show();
    const rows = [...host.querySelectorAll('.agent-row')];
    expect(rows).toHaveLength(1);
    expect(rows[0].textContent).toContain(agentRecord.name);
    expect(rows[0].querySelector('.agent-row-text .muted')?.textContent).toBe(`${agentRecord.stt.model} · ${agentRecord.llm.model} · Mihai (română)`);
  });

  it("a phone call's Listen toggles the live monitor; a test's opens the call", async () => {
    await show();
    const test = listenOf('Voice test');
    expect(test.tagName).toBe('A');
    expect(test.getAttribute('href')).toBe('#/calls/C-test');

    const phone = () => listenOf(PHONE.from_number);
    expect(phone().tagName).toBe('BUTTON');
    expect(phone().textContent).toBe('Listen');
    // Busy with this call: Stop, whatever the sound does; idle again or in error: Listen.
    for (const status of ['connecting', 'playing', 'blocked'] as const) {
      await setListening({ status, callId: PHONE.id });
      expect(phone().textContent, status).toBe('Stop');
    }
    await setListening({ status: 'error', callId: PHONE.id, error: 'refused' });
    expect(phone().textContent).toBe('Listen');
    await setListening({ status: 'playing', callId: 'another-call' });
    expect(phone().textContent).toBe('Listen');

    // Stop ends the listening.
    await setListening({ status: 'playing', callId: PHONE.id });
    await act(async () => phone().click());
    expect(listener.listenStore.get()).toMatchObject({ status: 'idle', callId: null });
    expect(phone().textContent).toBe('Listen');

    // Listen starts it for this call and shows the call in the monitor panel.
    await act(async () => monitorStore.set({ ...monitorStore.get(), selected: null, expanded: false }));
    await act(async () => phone().click());
    await settle();
    expect(core.sent.filter((s) => s.cmd === 'call_monitor_listen').map((s) => s.args)).toEqual([{ call_id: PHONE.id }]);
    expect(listener.listenStore.get()).toMatchObject({ status: 'connecting', callId: PHONE.id });
    expect(monitorStore.get()).toMatchObject({ selected: PHONE.id, expanded: true });
    expect(phone().textContent).toBe('Stop');
    // The server refuses: the controller is in error and the button offers Listen again.
    await act(async () => core.listenAnswer?.({ code: 'not_found', message: 'The call has ended.' }));
    await settle();
    expect(listener.listenStore.get()).toMatchObject({ status: 'error', error: 'The call has ended.' });
    expect(phone().textContent).toBe('Listen');
  });

  it("folding the monitor gives the focus to its chip, and its clock reads as the card's", async () => {
    await show();
    await act(async () => root.render(<><DashboardPage /><LiveMonitor availabilityOpen={false} onPanelChange={() => undefined} /></>));
    await settle();
    await act(async () => monitorStore.set({ ...monitorStore.get(), selected: PHONE.id, expanded: true }));
    const panel = host.querySelector<HTMLElement>('[data-testid="monitor-panel"]')!;
    const clock = panel.querySelector('.monitor-clock')!.textContent!;
    expect(clock).toMatch(/^\d\d:\d\d$/);
    expect(card(PHONE.from_number).textContent).toContain(clock);
    for (const fold of ['Escape', 'minimise'] as const) {
      await act(async () => monitorStore.set({ ...monitorStore.get(), expanded: true }));
      const inside = host.querySelector<HTMLElement>('[data-testid="monitor-panel"] .monitor-transcript')!;
      inside.focus();
      await act(async () => {
        if (fold === 'Escape') inside.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
        else host.querySelector<HTMLElement>('[data-testid="monitor-panel"] .monitor-head .icon-btn')!.click();
      });
      expect(host.querySelector('[data-testid="monitor-panel"]'), fold).toBeNull();
      expect(document.activeElement, fold).toBe(host.querySelector('[data-testid="monitor-chip"]'));
    }
  });

  it('the header counts the numbers that can take a call now, as the availability pill does', async () => {
    await show();
    const subtitle = () => host.querySelector('.page-subtitle')?.textContent ?? '';
    expect(subtitle()).toMatch(/ · no numbers connected$/);
    await act(async () => deliverEventText(JSON.stringify({ event: 'availability:status', payload: availability(['ready', 'down', 'paused']) })));
    expect(subtitle()).toMatch(/ · 1 number connected$/);
    await act(async () => deliverEventText(JSON.stringify({ event: 'availability:status', payload: availability(['ready', 'ready', 'no_agent']) })));
    expect(subtitle()).toMatch(/ · 2 numbers connected$/);
  });
});
