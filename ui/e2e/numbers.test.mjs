// Browser tests of the Numbers & SIP page in the real application: a SIP trunk added with its
// password (kept in the keyring, shown masked after a reload), tested and registered against sipp
// acting as a digest registrar on 127.0.0.1, a number on it with opening hours and forwarding
// rules, the take-calls switch, the trunk's deletion, the Twilio account connected against a fake
// Twilio on 127.0.0.1 (its numbers listed, one imported and removed again) and the screens in both
// themes. They need the real application and a keyring, so they run under `make test` and are
// skipped elsewhere.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { existsSync, mkdirSync, createWriteStream, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { TWILIO_NAME, TWILIO_NUMBERS, TWILIO_SID, TWILIO_TOKEN, startFakeTwilio } from './fake-twilio.mjs';
import { LOGS, WAIT, launchBrowser, screenshotPath, startTarget, tracePage, until } from './harness.mjs';

const REAL = !!process.env.VORTELL_BIN && !!process.env.VORTELL_E2E_KEYRING;
const SIPP = '/usr/bin/sipp';
// The password the registrar checks (see sip-registrar.xml).
const PASSWORD = 'e2e-Secret-77';
const SCENARIO = fileURLToPath(new URL('./sip-registrar.xml', import.meta.url));

let target;
let browser;
let context;
let page;
let registrar;
let port;
let agent;
let twilio;
const errors = [];

/** A UDP port free on 127.0.0.1 right now. */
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

/** sipp as a registrar on 127.0.0.1; ended by `stop` (bounded by its own 10-minute limit too). */
async function startRegistrar() {
  const p = await freeUdpPort();
  mkdirSync(LOGS, { recursive: true });
  const child = spawn(SIPP, ['-sf', SCENARIO, '-i', '127.0.0.1', '-p', String(p), '-bg', '-nostdin', '-timeout', '600s', '-trace_err', '-error_file', join(LOGS, 'sipp-registrar.err')], {
    stdio: ['ignore', 'pipe', 'pipe'],
    cwd: LOGS,
  });
  const log = createWriteStream(join(LOGS, 'sipp-registrar.log'));
  child.stdout.pipe(log);
  child.stderr.pipe(log);
  // With -bg sipp forks and prints the child's pid; the parent ends at once.
  const pid = await new Promise((ok, fail) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
    });
    child.on('exit', () => {
      const m = out.match(/PID=\[(\d+)\]/);
      if (m) ok(Number(m[1]));
      else fail(new Error(`sipp did not start: ${out}`));
    });
  });
  // Until sipp holds its socket (the kernel's table of UDP sockets lists the port, in hex).
  const hex = `:${p.toString(16).toUpperCase().padStart(4, '0')} `;
  await until('sipp to bind its port', () => readFileSync('/proc/net/udp', 'utf8').includes(`0100007F${hex}`));
  return {
    port: p,
    stop() {
      try {
        process.kill(pid, 'SIGTERM');
      } catch {
        // Already gone.
      }
    },
  };
}

before(async () => {
  if (!REAL) return;
  if (!existsSync(SIPP)) throw new Error('sipp (Debian sip-tester) is missing: run scripts/bootstrap');
  registrar = await startRegistrar();
  port = registrar.port;
  twilio = await startFakeTwilio();
  target = await startTarget({ env: { VORTELL_TEST_PROVIDER_BASE: `twilio=${twilio.base}` } });
  agent = await target.command('agent_create_from_template', { template: 'receptionist' });
  browser = await launchBrowser();
  context = await browser.newContext({ locale: 'en-GB', viewport: { width: 1360, height: 900 } });
  context.setDefaultTimeout(WAIT);
  page = await context.newPage();
  tracePage(page, 'numbers');
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(target.url + '#/numbers', { timeout: WAIT });
  await page.waitForFunction(() => document.documentElement.lang === 'en', null, { timeout: WAIT });
});

after(async () => {
  await context?.close();
  await browser?.close();
  await target?.close();
  await twilio?.close();
  registrar?.stop();
});

const dialog = () => page.getByRole('dialog').last();
const toastWith = (text) => page.getByTestId('toast').filter({ hasText: text }).first();
const trunkRow = () => page.getByRole('group', { name: 'Office PBX' });
const waitTheme = (theme) => page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme, { timeout: WAIT });

describe('numbers and SIP', { skip: REAL ? false : 'needs the real application (VORTELL_BIN), a keyring and sipp' }, () => {
  it('connects the Twilio account, shows it and lists its numbers', async () => {
    await page.getByRole('button', { name: 'Add connection' }).first().click();
    await dialog().getByRole('button', { name: /^API Twilio/ }).click();
    let d = dialog();
    // A wrong token: Twilio refuses it, the form stays filled.
    await d.getByLabel('Account SID').fill(TWILIO_SID);
    await d.getByLabel('Auth token').fill('not-the-token-0123');
    await d.getByRole('button', { name: 'Connect' }).click();
    await toastWith("Couldn't connect to Twilio").waitFor();
    assert.equal(await d.getByLabel('Account SID').inputValue(), TWILIO_SID);
    // Back to the choices and in again with the right token.
    await d.getByRole('button', { name: 'Back' }).click();
    await dialog().getByRole('button', { name: /^SIP SIP trunk/ }).waitFor();
    await dialog().getByRole('button', { name: /^API Twilio/ }).click();
    d = dialog();
    await d.getByLabel('Account SID').fill(TWILIO_SID);
    await d.getByLabel('Auth token').fill(TWILIO_TOKEN);
    await page.screenshot({ path: screenshotPath('numbers-connect-twilio-light') });
    await d.getByRole('button', { name: 'Connect' }).click();
    await toastWith(`The Twilio account “${TWILIO_NAME}” is connected.`).waitFor();

    // The import dialog opens on the account's numbers, as Twilio lists them.
    const imp = dialog();
    await imp.getByRole('heading', { name: 'Import numbers from Twilio' }).waitFor();
    await imp.getByText('Front desk · voice: https://old.example.com/voice').waitFor();
    await imp.getByText('(031) 234-5602 · no voice webhook').waitFor();
    for (const n of TWILIO_NUMBERS) await imp.getByText(n.phone_number, { exact: true }).waitFor();
    await page.screenshot({ path: screenshotPath('numbers-import-twilio-light') });
    const first = imp.locator('li', { hasText: TWILIO_NUMBERS[0].phone_number });
    await first.getByRole('button', { name: 'Import' }).click();
    await toastWith(`${TWILIO_NUMBERS[0].phone_number} was imported.`).waitFor();
    await first.getByText('Imported').waitFor();
    await imp.getByRole('button', { name: 'Done' }).click();

    // The account on its row, the number in the table.
    const card = page.getByRole('group', { name: 'Twilio' });
    await card.waitFor();
    await card.getByText(`Twilio · ${TWILIO_NAME}`).waitFor();
    await card.getByText('AC01…cdef').waitFor();
    await card.getByText('Connected', { exact: true }).waitFor();
    await card.getByText('1 number', { exact: true }).waitFor();
    const row = page.getByRole('row', { name: new RegExp(TWILIO_NUMBERS[0].phone_number.replace('+', '\\+')) });
    await row.getByText('No agent').waitFor();
    const [stored] = await target.command('number_list');
    assert.equal(stored.provider, 'twilio');
    assert.equal(stored.sid, TWILIO_NUMBERS[0].sid);
    assert.equal(stored.label, 'Front desk');

    // Removed from the app: Twilio gets the number's earlier voice address back.
    await row.getByRole('button', { name: /^Actions for / }).click();
    await page.getByRole('menuitem', { name: 'Remove from app' }).click();
    await dialog().getByRole('button', { name: 'Remove number' }).click();
    await toastWith('was removed from the app.').waitFor();
    await row.waitFor({ state: 'detached' });
    const updates = twilio.requests.filter((r) => r.method === 'POST');
    assert.equal(updates.length, 1, JSON.stringify(twilio.requests));
    assert.equal(updates[0].path.endsWith(`/IncomingPhoneNumbers/${TWILIO_NUMBERS[0].sid}.json`), true);
    assert.equal(updates[0].form.VoiceUrl, 'https://old.example.com/voice');
    assert.deepEqual(await target.command('number_list'), []);
    await card.getByText('0 numbers', { exact: true }).waitFor();
  });

  it('adds a SIP trunk, tests it against the registrar and sees it registered', async () => {
    await page.getByRole('button', { name: 'Add connection' }).first().click();
    await dialog().getByRole('button', { name: /^SIP SIP trunk/ }).click();
    const d = dialog();
    await d.getByRole('heading', { name: 'SIP trunk' }).waitFor();
    const save = d.getByRole('button', { name: 'Save' });
    await d.getByLabel('Name', { exact: true }).fill('Office PBX');
    await d.getByLabel('SIP server').fill('127.0.0.1');
    await d.getByLabel('Port', { exact: true }).fill(`x${port}`);
    assert.equal(await d.getByLabel('Port', { exact: true }).inputValue(), String(port));
    await d.getByLabel('User (extension)').fill('100');
    // A new trunk cannot be saved without its password.
    assert.equal(await save.isDisabled(), true);
    await d.getByLabel('Password', { exact: true }).fill(PASSWORD);
    assert.equal(await save.isDisabled(), false);
    // TLS changes the port hint and offers the certificate switch.
    await d.getByLabel('Port', { exact: true }).fill('');
    await d.getByLabel('Transport', { exact: true }).selectOption('tls');
    await d.getByText('Empty = 5061').waitFor();
    await d.getByRole('switch', { name: 'Verify the server certificate' }).waitFor();
    await d.getByLabel('Transport', { exact: true }).selectOption('udp');
    await d.getByLabel('Port', { exact: true }).fill(String(port));
    // Codec order follows the ticks; none disables testing and saving.
    await d.getByRole('button', { name: 'Advanced options' }).click();
    for (const c of ['G.722 (HD)', 'PCMU (G.711 μ)', 'PCMA (G.711 A)']) await d.getByLabel(c).uncheck();
    await d.getByText('Choose at least one').waitFor();
    assert.equal(await d.getByRole('button', { name: 'Test registration' }).isDisabled(), true);
    await d.getByLabel('PCMA (G.711 A)').check();
    await d.getByLabel('G.722 (HD)').check();
    await d.getByText('G722 → PCMA').waitFor();
    await page.screenshot({ path: screenshotPath('numbers-trunk-form-light') });

    await d.getByRole('button', { name: 'Test registration' }).click();
    const result = d.getByTestId('sip-test-result');
    await result.waitFor();
    const text = await result.innerText();
    assert.match(text, /seen as 198\.51\.100\.7/, text);
    assert.match(text, / ms$/, text);

    await save.click();
    await toastWith('“Office PBX” added. Add the numbers it answers.').waitFor();
    // The add-number dialog opens for the new trunk.
    const did = dialog();
    await did.getByRole('heading', { name: 'Number on “Office PBX”' }).waitFor();
    // A number of 33 digits is refused by the command, and the refusal stands at its field.
    const number = did.getByLabel('Dialed number');
    await number.fill(`+${'4'.repeat(33)}`);
    await did.getByRole('button', { name: 'Add' }).click();
    await until('the refusal at the number', async () => (await number.getAttribute('aria-invalid')) === 'true');
    const refusal = await number.evaluate((el) => (el.getAttribute('aria-describedby') ?? '').split(' ').map((id) => document.getElementById(id)?.textContent ?? '').join(' | '));
    assert.match(refusal, /32 digits/, refusal);
    assert.equal(await number.inputValue(), `+${'4'.repeat(33)}`);
    await did.getByLabel('Dialed number').fill('+40 21 300 1122');
    assert.equal(await number.getAttribute('aria-invalid'), null);
    await did.getByLabel('Label', { exact: true }).fill('Reception');
    await did.getByRole('button', { name: 'Add' }).click();
    await toastWith('+40 21 300 1122 on “Office PBX”. Choose the agent that answers.').waitFor();

    // The running user agent registers with the password from the keyring.
    await trunkRow().getByText('Registered').waitFor();
    await trunkRow().getByText(/renews every 60 s · seen as 198\.51\.100\.7/).waitFor();
    await trunkRow().getByText('1 number · 4 channels').waitFor();
    const row = page.getByRole('row', { name: /\+40213001122/ });
    await row.getByText('SIP · Office PBX').waitFor();
    await row.getByText('No agent').waitFor();
  });

  it('keeps the password in the keyring and shows it only masked after a reload', async () => {
    await page.reload();
    await trunkRow().waitFor();
    await trunkRow().getByRole('button', { name: 'Actions for Office PBX' }).click();
    await page.getByRole('menuitem', { name: 'Edit' }).click();
    const d = dialog();
    await d.getByRole('heading', { name: 'Edit “Office PBX”' }).waitFor();
    const hint = await d.getByText(/^Saved \(.+\); empty = keep$/).innerText();
    assert.ok(!hint.includes(PASSWORD), hint);
    assert.equal(await d.getByLabel('Password', { exact: true }).inputValue(), '');
    // The stored password is not in the database either.
    const listed = JSON.stringify(await target.command('sip_account_list'));
    assert.ok(!listed.includes(PASSWORD));
    // Saving without typing it keeps it: the registrar still accepts the trunk.
    await d.getByRole('button', { name: 'Save' }).click();
    await toastWith('“Office PBX” saved.').waitFor();
    await trunkRow().getByText('Registered').waitFor();
  });

  it('gives the number an agent, opening hours and forwarding rules', async () => {
    await page.getByRole('button', { name: 'Edit +40213001122' }).click();
    const d = dialog();
    await d.getByRole('heading', { name: 'Edit +40213001122' }).waitFor();
    await d.getByLabel('Answering agent').selectOption(agent.id);
    await d.getByRole('button', { name: 'Business hours' }).click();
    await d.getByText('Business hours · Mon–Fri 09:00–18:00').waitFor();
    // Saturday 10:00 marked by keyboard: the name becomes Custom.
    const grid = d.getByRole('grid');
    await grid.focus();
    for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowDown');
    for (let i = 0; i < 2; i++) await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Space');
    await d.getByText('Custom · 6 days a week').waitFor();
    // A trunk number has no fallback number: outside the hours the PBX decides.
    await d.getByText(/Outside the schedule Vortell rejects the call \(480\)/).waitFor();

    await d.getByRole('button', { name: /Forwarded calls/ }).click();
    await d.getByRole('button', { name: 'Add rule' }).click();
    await d.getByLabel('Rule 1 number').fill('0721 000 000');
    await d.getByText('Choose the agent.').waitFor();
    assert.equal(await d.getByRole('button', { name: 'Save' }).isDisabled(), true);
    await d.getByLabel('Rule 1 agent').selectOption(agent.id);
    await d.getByText('Saved as +40721000000').waitFor();
    await d.getByRole('button', { name: 'Add rule' }).click();
    await d.getByLabel('Rule 2 number').fill('+40 721 000 000');
    await d.getByText('Same number as rule 1.').waitFor();
    await d.getByRole('button', { name: 'Delete rule 2' }).click();
    await page.screenshot({ path: screenshotPath('numbers-editor-light') });
    await d.getByRole('button', { name: 'Save' }).click();
    await toastWith('+40213001122 saved.').waitFor();

    // The table shows the agent and the hours; the core stored what the editor showed.
    const row = page.getByRole('row', { name: /\+40213001122/ });
    await row.getByText(agent.name).waitFor();
    await row.getByText('6 days a week').waitFor();
    const [stored] = await target.command('number_list');
    assert.equal(stored.agent_id, agent.id);
    assert.equal(stored.schedule.name, 'Custom');
    assert.deepEqual(stored.schedule.intervals, [
      ...[0, 1, 2, 3, 4].map((day) => ({ day, start_min: 540, end_min: 1080 })),
      { day: 5, start_min: 600, end_min: 660 },
    ]);
    assert.deepEqual(stored.forward_rules, { rules: [{ from: '+40721000000', agent_id: agent.id }], unknown_agent_id: null });
  });

  it("keeps a schedule's name past the bound its command takes whole, says so at the field and does not save it", async () => {
    await page.getByRole('button', { name: 'Edit +40213001122' }).click();
    const d = dialog();
    const field = d.locator('#schedule-name');
    await field.fill('S'.repeat(200));
    assert.equal((await field.inputValue()).length, 200);
    assert.equal(await field.getAttribute('aria-invalid'), 'true');
    const note = await field.evaluate((el) => document.getElementById((el.getAttribute('aria-describedby') ?? '').split(' ')[0])?.textContent);
    assert.equal(note, 'At most 120 characters: this has 200. Nothing was cut; shorten it to save it.');
    assert.equal(await d.getByRole('button', { name: 'Save' }).isDisabled(), true);
    await page.keyboard.press('Escape');
    await d.waitFor({ state: 'detached' });
  });

  it('follows the take-calls switch', async () => {
    await page.locator('[data-nav="/"]').click();
    await page.locator('[data-page="dashboard"]').getByRole('switch', { name: 'Take calls' }).click();
    await page.locator('[data-page="dashboard"]').getByRole('switch', { name: 'Take calls', checked: false }).waitFor();
    await page.locator('[data-nav="/numbers"]').click();
    // A trunk started while calls are off does not register.
    await trunkRow().getByRole('button', { name: 'Actions for Office PBX' }).click();
    await page.getByRole('menuitem', { name: 'Edit' }).click();
    await dialog().getByRole('button', { name: 'Save' }).click();
    await toastWith('“Office PBX” saved.').waitFor();
    await trunkRow().getByText('Off', { exact: true }).waitFor();

    await page.locator('[data-nav="/"]').click();
    await page.locator('[data-page="dashboard"]').getByRole('switch', { name: 'Take calls' }).click();
    await page.locator('[data-page="dashboard"]').getByRole('switch', { name: 'Take calls', checked: true }).waitFor();
    await page.locator('[data-nav="/numbers"]').click();
    await trunkRow().getByRole('button', { name: 'Actions for Office PBX' }).click();
    await page.getByRole('menuitem', { name: 'Edit' }).click();
    await dialog().getByRole('button', { name: 'Save' }).click();
    await trunkRow().getByText('Registered').waitFor();
  });

  it('draws the page in both themes', async () => {
    await page.screenshot({ path: screenshotPath('numbers-page-light'), fullPage: true });
    await page.locator('[data-nav="/settings"]').click();
    await page.getByRole('radio', { name: 'Dark' }).click();
    await waitTheme('dark');
    await page.locator('[data-nav="/numbers"]').click();
    await trunkRow().getByText('Registered').waitFor();
    await page.screenshot({ path: screenshotPath('numbers-page-dark'), fullPage: true });
    await page.getByRole('button', { name: 'Edit +40213001122' }).click();
    await dialog().getByRole('grid').waitFor();
    await page.screenshot({ path: screenshotPath('numbers-editor-dark') });
    await page.keyboard.press('Escape');
    // The Twilio account's numbers, from its row's menu.
    await page.getByRole('group', { name: 'Twilio' }).getByRole('button', { name: 'Twilio actions' }).click();
    await page.getByRole('menuitem', { name: 'Import numbers' }).click();
    await dialog().getByText('Front desk · voice: https://old.example.com/voice').waitFor();
    await page.screenshot({ path: screenshotPath('numbers-import-twilio-dark') });
    await dialog().getByRole('button', { name: 'Done' }).click();
    await trunkRow().getByRole('button', { name: 'Actions for Office PBX' }).click();
    await page.getByRole('menuitem', { name: 'Edit' }).click();
    await dialog().getByRole('button', { name: 'Advanced options' }).click();
    await page.screenshot({ path: screenshotPath('numbers-trunk-form-dark') });
    await page.keyboard.press('Escape');
    await page.locator('[data-nav="/settings"]').click();
    await page.getByRole('radio', { name: 'Light' }).click();
    await waitTheme('light');
    await page.locator('[data-nav="/numbers"]').click();
  });

  it('deletes the trunk with its numbers', async () => {
    await trunkRow().getByRole('button', { name: 'Actions for Office PBX' }).click();
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    const d = dialog();
    await d.getByRole('heading', { name: 'Delete “Office PBX”?' }).waitFor();
    await d.getByRole('button', { name: 'Delete connection' }).click();
    await toastWith('“Office PBX” was deleted.').waitFor();
    await trunkRow().waitFor({ state: 'detached' });
    // Its numbers went with it; the Twilio account is still connected, so the table stays and
    // says it is empty (without any connection the page shows its "Add a connection" state).
    await page.getByText('No numbers yet').waitFor();
    assert.deepEqual(await target.command('number_list'), []);
    assert.deepEqual(await target.command('sip_account_list'), []);
    assert.deepEqual(errors, []);
  });
});
