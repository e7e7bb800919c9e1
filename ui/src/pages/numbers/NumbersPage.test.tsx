// @vitest-environment jsdom
import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { mountScreen, resetScreen, settle } from '../../testing/screen';
import { deliverEventText, type Transport } from '../../bridge/transport';
import { NumbersPage } from './NumbersPage';
import type { PhoneNumber, RegStatus, SipAccount } from './types';
import { defaultConfig } from './logic';
import { numberFixture } from './fixtures';
import { toastStore } from '../../components/toast';

const SOON = { code: 'coming_soon', message: 'Not in this version yet.' };
const reg = (state: RegStatus['state'], since: number): RegStatus => ({ state, error: null, status_code: 200, expires_s: 120, public_addr: '198.51.100.7:5060', since, active_calls: 0 });
const trunk: SipAccount = {
  id: 's1',
  kind: 'generic',
  label: 'Office',
  enabled: true,
  config: { ...defaultConfig(), server: 'pbx.lan', username: '100' },
  password_masked: '••••77',
  number_count: 1,
  status: reg('registered', 100),
};
const number = (over: Partial<PhoneNumber> = {}) => numberFixture({ label: 'Reception', ...over });

class FakeCore implements Transport {
  sent: { cmd: string; args: Record<string, unknown> }[] = [];
  numbers: PhoneNumber[] = [number()];
  invoke(cmd: string, args: Record<string, unknown>) {
    this.sent.push({ cmd, args });
    const answers: Record<string, unknown> = {
      number_list: this.numbers,
      agent_list: [
        { id: 'a1', name: 'Ana', status: 'active' },
        { id: 'a2', name: 'Bob', status: 'paused' },
      ],
      sip_account_list: [trunk],
      number_update: this.numbers[0],
      number_set_route: this.numbers[0],
    };
    return cmd in answers ? Promise.resolve(answers[cmd]) : Promise.reject(SOON);
  }
}

let core: FakeCore;
let root: Root;
beforeEach(() => {
  ({ core, root } = mountScreen(() => new FakeCore()));
});
afterEach(resetScreen);

async function show() {
  await act(async () => root.render(<NumbersPage />));
  await settle();
  await settle();
}
const text = () => document.body.textContent ?? '';
const byLabel = (label: string) => document.querySelector<HTMLElement>(`[aria-label="${label}"]`)!;
const button = (name: string) => [...document.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === name)!;
const click = (el: HTMLElement) => act(async () => el.click());
/** Sets a field the way typing does, so React's change handler runs. */
async function change(el: HTMLInputElement | HTMLSelectElement, value: string) {
  const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(el, value);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
  });
}
const sentOf = (cmd: string) => core.sent.filter((s) => s.cmd === cmd);

describe('numbers page', () => {
  it('lists the numbers and the trunk, and keeps the newest registration status', async () => {
    await show();
    expect(text()).toContain('SIP · Office');
    expect(text()).toContain('No agent');
    expect(text()).toContain('sip:pbx.lan:5060 · UDP · 100');
    expect(text()).toContain('renews every 60 s · seen as 198.51.100.7:5060');
    // The carriers whose commands are missing say so; the page stays usable.
    expect(text()).toContain('Not in this version yet.');
    const event = (status: RegStatus) => act(async () => deliverEventText(JSON.stringify({ event: 'sip:status', payload: { account_id: 's1', status } })));
    await event({ ...reg('error', 200), error: 'Wrong password (403)' });
    expect(text()).toContain('Wrong password (403)');
    // A reload answering with the older listed status does not hide the live one.
    await act(async () => deliverEventText(JSON.stringify({ event: 'data:changed', payload: { entity: 'numbers' } })));
    await settle();
    expect(text()).toContain('Wrong password (403)');
  });

  it('saves an agent, hours and a forwarding rule in one update', async () => {
    await show();
    await click(byLabel('Edit +40213001122'));
    await change(document.getElementById('number-agent') as HTMLSelectElement, 'a1');
    await click(button('Night'));
    expect(text()).toContain('Night · daily 20:00–08:00');
    await click(button('Forwarded calls'));
    await click(button('Add rule'));
    await change(byLabel('Rule 1 number') as HTMLInputElement, '0721 000 000');
    expect(text()).toContain('Choose the agent.');
    expect(button('Save').disabled).toBe(true);
    const agentSelect = document.querySelector<HTMLSelectElement>('select[aria-label="Rule 1 agent"]')!;
    await change(agentSelect, 'a2');
    // A paused agent is allowed but flagged; the international form is shown.
    expect(text()).toContain('The agent is paused: calls for this rule go to the default agent.');
    await change(agentSelect, 'a1');
    expect(text()).toContain('Saved as +40721000000');
    await click(button('Save'));
    await settle();
    const [update] = sentOf('number_update');
    expect(update.args.id).toBe('n1');
    const patch = update.args.patch as Record<string, unknown>;
    expect(Object.keys(patch).sort()).toEqual(['agent_id', 'forward_rules', 'schedule']);
    expect(patch.agent_id).toBe('a1');
    expect((patch.schedule as { name: string }).name).toBe('Night');
    expect(patch.forward_rules).toEqual({ rules: [{ from: '0721 000 000', agent_id: 'a1' }], unknown_agent_id: null });
    expect(sentOf('number_set_route')).toEqual([]);
    expect(toastStore.get().toasts.map((t) => t.message)).toContain('+40213001122 saved.');
  });

  it('sends only the route when only a Twilio number’s path changed', async () => {
    core.numbers = [number({ provider: 'twilio', route: 'sip', sip_account_id: null })];
    await show();
    await click(byLabel('Edit +40213001122'));
    await click([...document.querySelectorAll<HTMLButtonElement>('[role="radio"]')].find((b) => b.textContent === 'Tunnel')!);
    await click(button('Save'));
    await settle();
    expect(sentOf('number_update')).toEqual([]);
    expect(sentOf('number_set_route').map((s) => s.args)).toEqual([{ id: 'n1', route: 'stream' }]);
  });
});

describe('connection dialog', () => {
  it('picks the Zadarma registrar from the login until one is chosen by hand, and wants both API keys or none', async () => {
    await show();
    await click(button('Add connection'));
    await click([...document.querySelectorAll<HTMLButtonElement>('.conn-choice')].find((b) => b.textContent?.includes('Zadarma'))!);
    const server = document.getElementById('zadarma-server') as HTMLSelectElement;
    const input = (id: string) => document.getElementById(id) as HTMLInputElement;
    await change(input('zadarma-login'), '1234-100');
    expect(server.value).toMatch(/^pbx\./);
    await change(input('zadarma-login'), '123456');
    expect(server.value).toMatch(/^sip\./);
    await change(input('zadarma-password'), 'pw');
    expect(button('Connect').disabled).toBe(false);
    await change(input('zadarma-key'), 'key-only');
    expect(button('Connect').disabled).toBe(true);
    await change(input('zadarma-secret'), 'secret');
    expect(button('Connect').disabled).toBe(false);
    await change(server, 'pbx.zadarma.com');
    await change(input('zadarma-login'), '777777');
    expect(server.value).toBe('pbx.zadarma.com');
    await click(button('Connect'));
    await settle();
    expect(sentOf('zadarma_connect').map((s) => s.args)).toEqual([
      { server: 'pbx.zadarma.com', sip_login: '777777', sip_password: 'pw', api_key: 'key-only', api_secret: 'secret' },
    ]);
    // The missing command's answer reaches the owner; the dialog keeps what was typed.
    expect(toastStore.get().toasts.at(-1)).toMatchObject({ title: 'Connecting to Zadarma failed', message: 'Not in this version yet.' });
    expect(input('zadarma-login').value).toBe('777777');
  });
});
