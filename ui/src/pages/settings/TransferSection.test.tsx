// @vitest-environment jsdom
// The backup screen against a scripted core: the keys choice follows what the estimate counted (no
// key to carry asks for no password and recommends nothing), every radio group moves with the
// arrow keys (one name per group), the saved file's path wraps after its separators, and the
// Romanian texts of the screen speak to the owner in one form of address.
import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { mountScreen, resetScreen, settle } from '../../testing/screen';
import type { Transport } from '../../bridge/transport';
import { CATALOGS } from '../../i18n';
import { keysOffer, type Estimate } from './transferLogic';
import { TransferSection } from './TransferSection';

const ESTIMATE: Estimate = {
  agents: 1, numbers: 0, sip_accounts: 0, mcp_servers: 0, documents: 0, documents_bytes: 0,
  calls: 2, recordings: 0, recordings_bytes: 0, secrets: 3, twilio_connected: false, chatgpt_connected: false, local_models: [],
};
const SAVED = '/home/ana/Documents/Backups of the office computer/Vortell-2025-06-10.vortell';

class FakeCore implements Transport {
  sent: { cmd: string; args: Record<string, unknown> }[] = [];
  constructor(public estimate: Estimate) {}
  invoke(cmd: string, args: Record<string, unknown>) {
    this.sent.push({ cmd, args });
    if (cmd === 'transfer_estimate') return Promise.resolve(this.estimate);
    if (cmd === 'shell_save_dialog') return Promise.resolve(SAVED);
    if (cmd === 'transfer_export') return Promise.resolve({ path: SAVED, bytes: 2048, encrypted: !!(args.options as { with_secrets: boolean }).with_secrets });
    return Promise.reject({ code: 'internal', message: `unexpected ${cmd}` });
  }
}

let core: FakeCore;
let host: HTMLDivElement;
let root: Root;
let estimate = ESTIMATE;
beforeEach(() => {
  ({ core, host, root } = mountScreen(() => new FakeCore(estimate)));
});
afterEach(async () => {
  await resetScreen();
  estimate = ESTIMATE;
});

const show = async () => {
  await act(async () => root.render(<TransferSection />));
  await settle();
};
const radio = (label: string) =>
  [...host.querySelectorAll<HTMLLabelElement>('label.transfer-radio')].find((l) => l.querySelector('.transfer-radio-label')?.textContent?.startsWith(label))!;
const exportButton = () => [...host.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent === 'Export…')!;
const passwordFields = () => host.querySelectorAll('input[type="password"]').length;

describe('backup screen', () => {
  it('with keys on this computer: recommended, counted, and a password before exporting', async () => {
    await show();
    const keys = radio('With keys and passwords');
    expect(keys.querySelector('input')!.checked).toBe(true);
    expect(keys.textContent).toContain('Recommended');
    expect(keys.textContent).toContain('3 keys in the encrypted file');
    expect(passwordFields()).toBe(2);
    expect(exportButton().disabled).toBe(true);
  });

  it('with no key at all: no password asked, nothing recommended, and the choice still open', async () => {
    estimate = { ...ESTIMATE, secrets: 0 };
    core.estimate = estimate;
    await show();
    const keys = radio('With keys and passwords');
    const none = radio('Without keys');
    expect(none.querySelector('input')!.checked).toBe(true);
    expect(host.textContent).not.toContain('Recommended');
    expect(host.textContent).not.toMatch(/0 keys/);
    expect(keys.textContent).toContain('There are no keys or passwords here yet');
    expect(none.textContent).toContain('there are no keys to enter again');
    expect(passwordFields()).toBe(0);
    expect(exportButton().disabled).toBe(false);
    // The owner may still protect the file (with its call history) by a password.
    await act(async () => keys.querySelector('input')!.click());
    expect(passwordFields()).toBe(2);
    expect(exportButton().disabled).toBe(true);
  });

  it('gives each radio group its own name, so the arrow keys move within it', async () => {
    await show();
    const radios = [...host.querySelectorAll<HTMLInputElement>('input[type="radio"]')];
    expect(radios).toHaveLength(2);
    expect(radios[0].name).not.toBe('');
    expect(radios[1].name).toBe(radios[0].name);
  });

  it('shows the saved path whole, breaking only after its separators', async () => {
    estimate = { ...ESTIMATE, secrets: 0 };
    core.estimate = estimate;
    await show();
    await act(async () => exportButton().click());
    await settle();
    const path = host.querySelector('[data-testid="transfer-done"] .transfer-path')!;
    expect(path.textContent).toBe(SAVED);
    // A break opportunity after every "/" and nowhere else.
    const pieces = [...path.children].map((c) => c.textContent);
    expect(pieces.slice(0, 3)).toEqual(['/', 'home/', 'ana/']);
    expect(path.querySelectorAll('wbr')).toHaveLength(SAVED.split('/').length - 1);
    expect(core.sent.find((s) => s.cmd === 'transfer_export')?.args.options).toMatchObject({ with_secrets: false, password: null });
  });
});

describe('the keys offer', () => {
  it.each([
    ['an estimate with keys', 2, true, '2 keys in the encrypted file; on the new computer everything works right away.'],
    ['no estimate yet', null, true, 'Provider keys and passwords travel encrypted; on the new computer everything works right away.'],
    ['no keys', 0, false, "There are no keys or passwords here yet: the password only protects what the file holds."],
  ] as [string, number | null, boolean, string][])('%s', (_what, secrets, withKeys, text) => {
    const offer = keysOffer(secrets === null ? null : { secrets });
    expect([offer.withKeys, offer.recommended, offer.withKeysText]).toEqual([withKeys, withKeys, text]);
  });
});

describe('Romanian texts of the backup screen', () => {
  it('speak to the owner informally, as the rest of the Romanian interface does', () => {
    const texts: string[] = [];
    const walk = (v: unknown) => {
      if (typeof v === 'string') texts.push(v);
      else if (v && typeof v === 'object') Object.values(v).forEach(walk);
    };
    walk(CATALOGS.ro.backup);
    walk(CATALOGS.ro.settings.transfer);
    // Second-person plural verbs ("Mutați", "păstrați", "alegeți") and the polite pronouns.
    const formal = texts.filter((t) => /\p{L}(ați|eți|iți|ăți|âți)(?!\p{L})|dumneavoastră|(?<!\p{L})vă(?!\p{L})/iu.test(t));
    expect(formal).toEqual([]);
  });
});
