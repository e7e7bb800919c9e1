// @vitest-environment jsdom
import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { mountScreen, resetScreen, settle } from '../../testing/screen';
import { deliverEventText, type Transport } from '../../bridge/transport';
import { settingsStore } from '../../stores/settings';
import { PublicUrlPanel } from './PublicUrl';

class FakeCore implements Transport {
  sent: { cmd: string; args: Record<string, unknown> }[] = [];
  tunnel: unknown = { state: 'stopped', url: null, download_progress: null, error: null };
  invoke(cmd: string, args: Record<string, unknown>) {
    this.sent.push({ cmd, args });
    if (cmd === 'tunnel_status') return this.tunnel instanceof Error ? Promise.reject({ code: 'io', message: this.tunnel.message }) : Promise.resolve(this.tunnel);
    if (cmd === 'public_url_set') return Promise.resolve({ url: args.url, source: 'manual', synced: [{ number_id: 'n1', e164: '+40213001122', ok: false, error: 'Twilio refused' }] });
    if (cmd === 'settings_init_language') return Promise.resolve({ theme: 'light', language: 'en', auto_answer: true, public_url: args.url ?? null });
    return Promise.reject({ code: 'coming_soon', message: 'no' });
  }
}

let core: FakeCore;
let host: HTMLDivElement;
let root: Root;
beforeEach(() => {
  ({ core, host, root } = mountScreen(() => new FakeCore()));
  settingsStore.set({ settings: { theme: 'light', language: 'en', auto_answer: true, monitor_calls: false, monitor_auto_listen: false, public_url: null }, error: null });
});
afterEach(async () => {
  await resetScreen();
  settingsStore.set({ settings: null, error: null });
});

const show = async () => {
  await act(async () => root.render(<PublicUrlPanel />));
  await settle();
};
const text = () => host.textContent ?? '';
const field = () => host.querySelector<HTMLInputElement>('#public-url-manual')!;
const button = (name: string) => [...host.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === name)!;
async function type(value: string) {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(field(), value);
    field().dispatchEvent(new Event('input', { bubbles: true }));
  });
}
const emit = (payload: unknown) => act(async () => deliverEventText(JSON.stringify({ event: 'tunnel:status', payload })));

describe('public address panel', () => {
  it('follows the tunnel events, with the download progress', async () => {
    await show();
    expect(text()).toContain('Stopped. Start it to receive calls without any network setup.');
    expect(text()).toContain("No public URL: Twilio calls can't reach the app.");
    await emit({ state: 'downloading', url: null, download_progress: 0.4, error: null });
    expect(host.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow')).toBe('40');
    expect(button('Stop').disabled).toBe(false);
    await emit({ state: 'running', url: 'https://a-b.trycloudflare.com', download_progress: null, error: null, program: { path: '/usr/bin/cloudflared', source: 'system' } });
    expect(text()).toContain('https://a-b.trycloudflare.com');
    expect(text()).toContain("Running cloudflared from the system's package manager (/usr/bin/cloudflared).");
    await emit({ state: 'error', url: null, download_progress: null, error: null });
    expect(text()).toContain('Error: unknown');
  });

  it('keeps the panel usable when the status cannot be read', async () => {
    core.tunnel = new Error('no tunnel here');
    await show();
    expect(text()).toContain('Tunnel status unavailable: no tunnel here');
    expect(button('Start tunnel').disabled).toBe(true);
    await emit({ state: 'stopped', url: null, download_progress: null, error: null });
    expect(button('Start tunnel').disabled).toBe(false);
  });

  it('accepts only https addresses and shows the webhook results', async () => {
    await show();
    await type('http://calls.example.com');
    expect(text()).toContain('The URL must start with https://.');
    expect(button('Save').disabled).toBe(true);
    await type(' HTTPS://calls.example.com ');
    expect(button('Save').disabled).toBe(false);
    await act(async () => button('Save').click());
    await settle();
    expect(core.sent.find((s) => s.cmd === 'public_url_set')?.args).toEqual({ url: 'HTTPS://calls.example.com' });
    expect(text()).toContain('+40213001122: Twilio refused');
    // With a manual address the tunnel is not used and cannot be started.
    await act(async () => settingsStore.set({ settings: { ...settingsStore.get().settings!, public_url: 'https://calls.example.com' } }));
    expect(text()).toContain('Not used: you have a manual URL.');
    expect(button('Start tunnel').disabled).toBe(true);
  });
});
