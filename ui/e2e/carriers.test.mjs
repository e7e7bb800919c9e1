// Browser tests of the Telnyx and Zadarma cards of the Numbers & SIP page in the real application,
// against fake Telnyx and Zadarma APIs on 127.0.0.1 (fake-carriers.mjs, reached through the
// test-mode overrides): each account connected (a refused key first for Telnyx), a number
// imported and pointed at the application's line, the Zadarma fallback number carried to the
// login's forwarding, and each account disconnected with its numbers given back. The carriers'
// registrar is the owner's own setting on the loopback, so no SIP leaves this machine. They need
// the real application and a keyring, so they run under `make test` and are skipped elsewhere.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { join } from 'node:path';
import {
  TELNYX_KEY,
  TELNYX_NUMBERS,
  ZADARMA_KEY,
  ZADARMA_LOGIN,
  ZADARMA_NUMBERS,
  ZADARMA_SECRET,
  startFakeTelnyx,
  startFakeZadarma,
} from './fake-carriers.mjs';
import { WAIT, launchBrowser, screenshotPath, startTarget, tracePage } from './harness.mjs';

const REAL = !!process.env.VORTELL_BIN && !!process.env.VORTELL_E2E_KEYRING;

let target;
let browser;
let context;
let page;
let telnyx;
let zadarma;
const errors = [];

/** A UDP port nothing listens on right now, on 127.0.0.1: the carriers' registrar in this test. */
function freeUdpPort() {
  return new Promise((ok, fail) => {
    const s = createSocket('udp4');
    s.once('error', fail);
    s.bind(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => ok(p));
    });
  });
}

/** The owner's registrar settings, written as the owner would: straight into the database. */
function setRegistrars(port) {
  const db = join(target.home, 'data', 'vortell', 'vortell.sqlite');
  const value = JSON.stringify(`127.0.0.1:${port}`).replaceAll("'", "''");
  const sql = ['telnyx.sip_server', 'zadarma.sip_server']
    .map((key) => `INSERT INTO settings (key, value) VALUES ('${key}', '${value}') ON CONFLICT(key) DO UPDATE SET value = excluded.value;`)
    .join('');
  execFileSync('/usr/bin/sqlite3', ['-cmd', '.timeout 5000', db, sql]);
}

before(async () => {
  if (!REAL) return;
  telnyx = await startFakeTelnyx();
  zadarma = await startFakeZadarma();
  target = await startTarget({ env: { VORTELL_TEST_PROVIDER_BASE: `telnyx=${telnyx.base},zadarma=${zadarma.base}` } });
  setRegistrars(await freeUdpPort());
  browser = await launchBrowser();
  context = await browser.newContext({ locale: 'en-GB', viewport: { width: 1360, height: 900 } });
  context.setDefaultTimeout(WAIT);
  page = await context.newPage();
  tracePage(page, 'carriers');
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(target.url + '#/numbers', { timeout: WAIT });
  await page.waitForFunction(() => document.documentElement.lang === 'en', null, { timeout: WAIT });
});

after(async () => {
  await context?.close();
  await browser?.close();
  await target?.close();
  await telnyx?.close();
  await zadarma?.close();
});

const dialog = () => page.getByRole('dialog').last();
const toastWith = (text) => page.getByTestId('toast').filter({ hasText: text }).first();
const rowOf = (e164) => page.getByRole('row', { name: new RegExp(e164.replace('+', '\\+')) });

describe('Telnyx and Zadarma', { skip: REAL ? false : 'needs the real application (VORTELL_BIN) and a keyring' }, () => {
  it('connects Telnyx, imports a number onto its line and disconnects it', async () => {
    await page.getByRole('button', { name: 'Add connection' }).first().click();
    await dialog().getByRole('button', { name: /^API Telnyx/ }).click();
    let d = dialog();
    await d.getByRole('heading', { name: 'Connect your Telnyx account' }).waitFor();
    // A key Telnyx refuses: the dialog stays open, nothing is stored.
    await d.getByLabel('API key').fill('KEYnot-the-right-one-0123');
    await d.getByRole('button', { name: 'Connect' }).click();
    await toastWith('Connecting to Telnyx failed').waitFor();
    assert.equal((await target.command('telnyx_status')).connected, false);
    await d.getByLabel('API key').fill(TELNYX_KEY);
    await page.screenshot({ path: screenshotPath('numbers-connect-telnyx-light') });
    await d.getByRole('button', { name: 'Connect' }).click();
    await toastWith('Telnyx is connected. Import the numbers your agents answer.').waitFor();

    // The import dialog lists the account's numbers with the connection each is on.
    d = dialog();
    await d.getByRole('heading', { name: 'Import numbers from Telnyx' }).waitFor();
    await d.getByText('currently on: Office PBX').waitFor();
    await d.getByText('not on any connection').waitFor();
    await page.screenshot({ path: screenshotPath('numbers-import-telnyx-light') });
    const first = d.locator('li', { hasText: TELNYX_NUMBERS[0].phone_number });
    await first.getByRole('button', { name: 'Import' }).click();
    await toastWith(`${TELNYX_NUMBERS[0].phone_number} was imported.`).waitFor();
    await first.getByText('Imported').waitFor();
    await d.getByRole('button', { name: 'Done' }).click();

    // The card, the number on the application's connection, the owner's connection remembered.
    const card = page.getByRole('group', { name: 'Telnyx' });
    await card.getByText('1 number', { exact: true }).waitFor();
    await card.getByText('Connected', { exact: true }).waitFor();
    await rowOf(TELNYX_NUMBERS[0].phone_number).getByText('No agent').waitFor();
    const [made] = [...telnyx.connections.values()];
    assert.match(made.connection_name, /^Vortell vortell[0-9a-f]{10}$/);
    assert.equal(telnyx.numbers.get('tn-1').connection_id, made.id);
    const [stored] = await target.command('number_list');
    assert.equal(stored.provider, 'telnyx');
    assert.equal(stored.sid, 'tn-1');
    assert.equal(stored.route, 'sip');
    await page.screenshot({ path: screenshotPath('numbers-telnyx-card-light') });

    await card.getByRole('button', { name: 'Telnyx actions' }).click();
    await page.getByRole('menuitem', { name: 'Disconnect' }).click();
    await dialog().getByRole('heading', { name: 'Disconnect Telnyx?' }).waitFor();
    await dialog().getByRole('button', { name: 'Disconnect' }).click();
    await toastWith('Telnyx was disconnected; the numbers went back to their previous connection in Telnyx.').waitFor();
    await card.waitFor({ state: 'detached' });
    assert.equal(telnyx.numbers.get('tn-1').connection_id, 'owner-conn');
    assert.equal(telnyx.connections.size, 0);
    assert.deepEqual(await target.command('number_list'), []);
    assert.deepEqual(await target.command('sip_account_list'), []);
  });

  it('connects Zadarma, imports a number, carries its fallback and disconnects it', async () => {
    await page.getByRole('button', { name: 'Add connection' }).first().click();
    await dialog().getByRole('button', { name: /^API Zadarma/ }).click();
    let d = dialog();
    await d.getByRole('heading', { name: 'Connect Zadarma' }).waitFor();
    await d.getByLabel('Login').fill(ZADARMA_LOGIN);
    await d.getByLabel('Password', { exact: true }).fill('e2e-zadarma-pass');
    await d.getByLabel('API key').fill(ZADARMA_KEY);
    await d.getByLabel('API secret').fill(ZADARMA_SECRET);
    await page.screenshot({ path: screenshotPath('numbers-connect-zadarma-light') });
    await d.getByRole('button', { name: 'Connect' }).click();
    await toastWith('Zadarma is connected.').waitFor();

    d = dialog();
    await d.getByRole('heading', { name: 'Import numbers from Zadarma' }).waitFor();
    await d.getByText('currently on: Old phone').waitFor();
    const e164 = `+${ZADARMA_NUMBERS[0].number}`;
    const first = d.locator('li', { hasText: e164 });
    await first.getByRole('button', { name: 'Import' }).click();
    await toastWith(`${e164} was imported.`).waitFor();
    await d.getByRole('button', { name: 'Done' }).click();

    const card = page.getByRole('group', { name: 'Zadarma' });
    await card.getByText('1 number', { exact: true }).waitFor();
    await card.getByText(new RegExp(`^${ZADARMA_LOGIN}@127\\.0\\.0\\.1`)).waitFor();
    await rowOf(e164).getByText('No agent').waitFor();
    assert.equal(zadarma.numbers.get(ZADARMA_NUMBERS[0].number).sip, ZADARMA_LOGIN);
    // Every request carried the signature the fake computed itself.
    assert.ok(zadarma.requests.length > 0);
    await page.screenshot({ path: screenshotPath('numbers-zadarma-card-light') });

    // The fallback number becomes the login's forwarding.
    const [stored] = await target.command('number_list');
    await target.command('number_update', { id: stored.id, patch: { fallback_number: '+40 722 000 111' } });
    assert.equal(zadarma.redirection.destination_value, '40722000111');
    assert.equal(zadarma.redirection.condition, 'unavailable');

    await card.getByRole('button', { name: 'Zadarma actions' }).click();
    await page.getByRole('menuitem', { name: 'Disconnect' }).click();
    await dialog().getByRole('heading', { name: 'Disconnect Zadarma?' }).waitFor();
    await dialog().getByRole('button', { name: 'Disconnect' }).click();
    await toastWith('Zadarma was disconnected.').waitFor();
    await card.waitFor({ state: 'detached' });
    assert.equal(zadarma.numbers.get(ZADARMA_NUMBERS[0].number).sip, '999');
    assert.equal(zadarma.redirection.destination_value, '40700000001');
    assert.equal(zadarma.redirection.condition, 'always');
    assert.deepEqual(await target.command('number_list'), []);
    assert.deepEqual(errors, []);
  });
});
