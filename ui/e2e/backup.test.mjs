// Browser test of Settings → Backup & move against the real application: a backup without keys is
// exported and imported back through the preview; a password-protected one refuses a short or
// repeated-wrong password at export, and at import asks for the password, refuses a wrong one and
// opens with the right one; the export summary, the grouped preview with its notes, and the result
// dialog's "Download" (through local_download, pointed at a closed port on the loopback) and
// Cloud providers buttons; an import killed once its data is saved (the test mode's hook), whose
// next start's window lists the key that never reached the keyring. Files are chosen through the
// test mode's dialog answers.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  WAIT, answerNextDialog, bridgeClient, launchApp, launchBrowser, realTarget, screenshotPath, startTarget, tracePage,
} from './harness.mjs';
import { assertNoSeriousViolations } from './axe.mjs';

const REAL = !!process.env.VORTELL_BIN;

describe('backup and move', { skip: !REAL ? 'needs the real application (VORTELL_BIN)' : false }, () => {
  let target;
  let browser;
  let page;
  let out;

  before(async () => {
    // Model downloads go to a closed port here, never out of the machine.
    target = await startTarget({ env: { VORTELL_TEST_PROVIDER_BASE: 'model_host=http://127.0.0.1:9' } });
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
  const modelDir = () => join(target.home, 'data', 'vortell', 'models', 'whisper-base');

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
    await result.getByRole('button', { name: 'Done' }).click();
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
    // The export's "Backup ready, password-protected" is on the screen already: wait for the
    // chosen file's own line, or the password would go into the export's field.
    await section().getByTestId('transfer-file').getByText('password-protected', { exact: false }).waitFor();
    await section().getByRole('button', { name: 'Open', exact: true }).waitFor();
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

  it('shows the summary, the grouped preview with its notes and the result with its buttons', async () => {
    // This computer: a second agent thinking with ChatGPT, a Deepgram key, a downloaded Whisper model.
    const agent = await target.command('agent_blank', { name: 'Bianca' });
    agent.llm = { kind: 'cloud', provider: 'chatgpt', model: 'gpt-5' };
    await target.command('agent_create', { input: agent });
    await target.command('provider_set_key', { id: 'deepgram', key: 'dg-test-0123456789abcdef', region: null });
    mkdirSync(modelDir(), { recursive: true });
    writeFileSync(join(modelDir(), '.ready.json'), JSON.stringify({
      id: 'whisper-base', kind: 'stt', engine: 'whisper', name: 'Whisper base', size_bytes: 1000, imported: false, language: null,
    }));
    await page.reload();
    await page.waitForFunction(() => document.documentElement.lang === 'en', null, { timeout: WAIT });
    await section().scrollIntoViewIfNeeded();

    await section().screenshot({ path: screenshotPath('backup-cards') });
    const summary = section().getByTestId('transfer-estimate');
    await summary.getByText('Not included:').waitFor();
    const text = await summary.innerText();
    assert.match(text, /Included: \d+ agents? · 0 numbers · 0 SIP connections · 0 MCP servers · 0 documents, settings and rates\./);
    assert.match(text, /Not included: local models \(1, downloaded again there\), the ChatGPT session, logs\./);
    await section().getByText(/^\d+ keys? in the encrypted file; on the new computer everything works right away\.$/).waitFor();

    await section().getByLabel('Without keys').check();
    const file = join(out, 'moving.vortell');
    await answerNextDialog(target, file);
    await section().getByRole('button', { name: 'Export…' }).click();
    await section().getByText('Backup ready, without keys').waitFor();

    // The other computer lacks the model and the key.
    rmSync(modelDir(), { recursive: true, force: true });
    await target.command('provider_delete_key', { id: 'deepgram' });

    await answerNextDialog(target, file);
    await section().getByRole('button', { name: 'Choose file…' }).click();
    const preview = dialog();
    await preview.getByText('What will be imported').waitFor();
    await preview.getByText(/^moving\.vortell · created \d{1,2} [A-Z][a-z]+ \d{4}.*\d{2}:\d{2} with Vortell /).waitFor();
    const counts = preview.getByTestId('transfer-counts');
    const agentsCount = Number(await counts.locator('[data-count="agents"] .transfer-count-value').innerText());
    assert.equal(await counts.locator('[data-count="agents"] .transfer-count-label').innerText(), agentsCount === 1 ? 'agent' : 'agents');
    assert.equal(await counts.locator('[data-count="keys"] .transfer-count-label').innerText(), 'keys and passwords');
    await preview.getByText("The file has no keys. You'll need to enter again: The Deepgram API key.").waitFor();
    await preview.getByText('reconnect it in Cloud providers after importing', { exact: false }).waitFor();
    await preview.getByText('Local models to download here after importing: Whisper base.').waitFor();
    await preview.getByText('To check on this computer').waitFor();

    // The full list starts collapsed, grouped by kind, with a coloured badge per action.
    const list = preview.getByTestId('transfer-items');
    assert.equal(await list.getAttribute('open'), null);
    await list.getByText(/^Full list \(\d+ items?\)$/).click();
    const agents = list.locator('[data-kind="agent"]');
    await agents.getByRole('heading', { name: 'Agents' }).waitFor();
    const bianca = agents.locator('li', { hasText: 'Bianca' });
    await bianca.locator('.badge-neutral', { hasText: 'Unchanged' }).waitFor();
    await page.screenshot({ path: screenshotPath('backup-preview'), fullPage: true });
    // The preview's outline: its title, then the groups' headings one level below.
    await assertNoSeriousViolations(page, 'import preview', { include: '[role="dialog"]' });

    await preview.getByRole('button', { name: 'Replace and import' }).click();
    const result = dialog();
    await result.getByText('Import complete').waitFor();
    await result.getByText(/^\d+ agents? · 0 numbers · 0 documents$/).waitFor();
    await page.screenshot({ path: screenshotPath('backup-result') });
    await assertNoSeriousViolations(page, 'import result', { include: '[role="dialog"]' });
    const todo = result.getByTestId('transfer-result');
    const model = todo.locator('li', { hasText: 'Download the local model “Whisper base” (Local models).' });
    const download = model.getByRole('button', { name: 'Download' });
    await download.click();
    await page.getByText('Download started (see Local models).').waitFor();
    assert.ok(await download.isDisabled());
    const key = todo.locator('li', { hasText: 'Enter again: The Deepgram API key.' });
    await key.getByRole('button', { name: 'Cloud providers' }).click();
    await result.waitFor({ state: 'detached' });
    await page.waitForFunction(() => location.hash.startsWith('#/providers'), null, { timeout: WAIT });
  });

  it('the preview and the result in Romanian: no serious axe finding, and Escape gives the focus back', async () => {
    await target.command('settings_update', { patch: { language: 'ro' } });
    try {
      await page.goto(target.url + '#/settings');
      await page.waitForFunction(() => document.documentElement.lang === 'ro', null, { timeout: WAIT });
      await section().scrollIntoViewIfNeeded();
      // Made in Romanian: importing it sets the language it holds.
      const file = join(out, 'romana.vortell');
      await section().getByLabel('Fără chei').check();
      await answerNextDialog(target, file);
      await section().getByRole('button', { name: 'Exportă…' }).click();
      await section().getByText('Copie gata, fără chei').waitFor();
      await answerNextDialog(target, file);
      const pick = section().getByRole('button', { name: 'Alege fișierul…' });
      await pick.click();
      const preview = dialog();
      await preview.getByText('Ce se importă').waitFor();
      await preview.getByTestId('transfer-items').getByText(/^Lista completă \(\d+ /).click();
      await assertNoSeriousViolations(page, 'import preview (ro)', { include: '[role="dialog"]' });
      // Escape closes the preview (nothing is imported) and the focus is back on the button that opened it.
      await page.keyboard.press('Escape');
      await preview.waitFor({ state: 'detached' });
      assert.ok(await pick.evaluate((el) => el === document.activeElement), 'the focus did not return to the file button');

      await answerNextDialog(target, file);
      await pick.click();
      await dialog().getByRole('button', { name: 'Înlocuiește și importă' }).click();
      const result = dialog();
      await result.getByText('Import încheiat').waitFor();
      await assertNoSeriousViolations(page, 'import result (ro)', { include: '[role="dialog"]' });
      await page.keyboard.press('Escape');
      await result.waitFor({ state: 'detached' });
    } finally {
      await target.command('settings_update', { patch: { language: 'en' } });
    }
  });
  it('after an import killed once its data was saved, the next window lists the key that did not arrive', async () => {
    await target.command('provider_set_key', { id: 'openai', key: 'sk-file-0123456789abcdef', region: null });
    const file = join(out, 'cut.vortell');
    await target.command('transfer_export', {
      path: file, options: { with_secrets: true, password: 'parola-buna', with_calls: false, with_recordings: false },
    });
    // Another computer, whose import the test hook kills right after the commit, before the keys go
    // into the keyring (the console reports that stop, which the harness did not ask for).
    const bin = process.env.VORTELL_BIN;
    const home = mkdtempSync(join(tmpdir(), 'vortell-e2e-cut-'));
    const cut = launchApp(bin, home, { VORTELL_TEST_IMPORT_CRASH_AFTER: 'committed' });
    const url = await cut.url;
    const client = bridgeClient(() => url);
    const preview = await client.call('transfer_inspect', { path: file, password: 'parola-buna' });
    await assert.rejects(client.call('transfer_import', { token: preview.token, options: { mode: 'merge', take_calls: false } }));
    client.close();
    await assert.rejects(cut.stop(), /signal SIGKILL/);

    const next = await realTarget(bin, home);
    const context = await browser.newContext({ locale: 'en-GB', viewport: { width: 1400, height: 900 } });
    try {
      context.setDefaultTimeout(WAIT);
      const shown = await context.newPage();
      tracePage(shown, 'backup-interrupted');
      await shown.goto(next.url + '#/', { timeout: WAIT });
      await shown.waitForFunction(() => document.documentElement.lang === 'en', null, { timeout: WAIT });
      const notice = shown.getByRole('dialog');
      await notice.getByText('The last import was interrupted').waitFor();
      const key = notice.getByTestId('transfer-interrupted').locator('li', { hasText: 'Enter again: The OpenAI API key.' });
      await key.getByRole('button', { name: 'Cloud providers' }).waitFor();
      await shown.screenshot({ path: screenshotPath('backup-interrupted') });
      await assertNoSeriousViolations(shown, 'interrupted import', { include: '[role="dialog"]' });
      await notice.getByRole('button', { name: 'Done' }).click();
      await notice.waitFor({ state: 'detached' });
      assert.equal(await next.command('transfer_interrupted', {}), null);
    } finally {
      await context.close();
      await next.close();
      // The keyring is shared by the whole run: the key this test saved must not reach later files.
      await target.command('provider_delete_key', { id: 'openai' }).catch(() => undefined);
    }
  });
});
