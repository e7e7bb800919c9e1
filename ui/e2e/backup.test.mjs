// Browser test of Settings → Backup & move against the real application: a backup without keys is
// exported and imported back through the preview; a password-protected one refuses a short or
// repeated-wrong password at export, and at import asks for the password, refuses a wrong one and
// opens with the right one. Files are chosen through the test mode's dialog answers.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { WAIT, answerNextDialog, launchBrowser, startTarget, tracePage } from './harness.mjs';

const REAL = !!process.env.VORTELL_BIN;

describe('backup and move', { skip: !REAL ? 'needs the real application (VORTELL_BIN)' : false }, () => {
  let target;
  let browser;
  let page;
  let out;

  before(async () => {
    target = await startTarget();
    out = join(target.home, 'exports');
    mkdirSync(out, { recursive: true });
    browser = await launchBrowser();
    const context = await browser.newContext({ locale: 'en-GB', viewport: { width: 1400, height: 900 } });
    context.setDefaultTimeout(WAIT);
    page = await context.newPage();
    tracePage(page, 'backup');
    await page.goto(target.url + '#/settings', { timeout: WAIT });
    await page.waitForFunction(() => document.documentElement.lang === 'en', null, { timeout: WAIT });
  });

  after(async () => {
    await browser?.close();
    await target?.close();
  });

  const section = () => page.getByTestId('transfer-section');
  const dialog = () => page.getByRole('dialog').last();

  it('exports without keys and imports the file back through the preview', async () => {
    await section().scrollIntoViewIfNeeded();
    await section().getByLabel('Without keys').check();
    const file = join(out, 'plain.vortell');
    await answerNextDialog(target, file);
    await section().getByRole('button', { name: 'Export…' }).click();
    await section().getByText('Backup ready, without keys').waitFor();
    assert.ok(existsSync(file));
    assert.equal(statSync(file).mode & 0o777, 0o600);

    await answerNextDialog(target, file);
    await section().getByRole('button', { name: 'Choose file…' }).click();
    const preview = dialog();
    await preview.getByText('What will be imported').waitFor();
    await preview.getByRole('button', { name: 'Replace and import' }).click();
    const result = dialog();
    await result.getByText('Import complete').waitFor();
    await result.getByText('Backup of the previous data:').waitFor();
    await result.getByRole('button', { name: 'Close' }).last().click();
    const info = await target.command('backups_info', {});
    assert.equal(info.count, 1);
  });

  it('protects a file with keys by a password and asks for it at import', async () => {
    await section().getByLabel('With keys and passwords (password-protected)').check();
    const pw = section().getByLabel('File password');
    await pw.fill('abc');
    await section().getByText('At least 8 characters.').waitFor();
    assert.ok(await section().getByRole('button', { name: 'Export…' }).isDisabled());
    await pw.fill('parola-buna');
    await section().getByLabel('Enter the password again').fill('parola-rea');
    await section().getByText("The passwords don't match.").waitFor();
    await section().getByLabel('Enter the password again').fill('parola-buna');
    const file = join(out, 'keys.vortell');
    await answerNextDialog(target, file);
    await section().getByRole('button', { name: 'Export…' }).click();
    await section().getByText('Backup ready, password-protected').waitFor();

    await answerNextDialog(target, file);
    await section().getByRole('button', { name: 'Choose file…' }).click();
    await section().getByText('password-protected', { exact: false }).first().waitFor();
    const field = section().getByLabel('File password').last();
    await field.fill('Parola-buna');
    await section().getByRole('button', { name: 'Open', exact: true }).click();
    await section().getByText("The password isn't correct. Check upper- and lowercase letters and try again.").waitFor();
    await field.fill('parola-buna');
    await section().getByRole('button', { name: 'Open', exact: true }).click();
    const preview = dialog();
    await preview.getByText('What will be imported').waitFor();
    await preview.getByRole('button', { name: 'Cancel' }).click();
    await preview.waitFor({ state: 'detached' });
  });
});
