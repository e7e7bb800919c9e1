// Browser test of the local models page against the real application: a fake Ollama server on
// 127.0.0.1 (tests/peers/model_host.py under Debian's Python) answers the server checks and the
// pull, whose NDJSON progress the page shows while it runs; then the model is on disk, and deleted
// again.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { WAIT, launchBrowser, screenshotPath, startTarget, tracePage } from './harness.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const PEER = resolve(here, '..', '..', 'tests', 'peers', 'model_host.py');
const REAL = !!process.env.VORTELL_BIN;

/** model_host.py in its own process group, resolved once it prints its port. */
function startOllama(dir) {
  return new Promise((ok, fail) => {
    const child = spawn('/usr/bin/python3', [PEER, '--dir', dir], { detached: true, stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    const timer = setTimeout(() => fail(new Error('fake Ollama did not start')), 10000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/port (\d+)/);
      if (m) {
        clearTimeout(timer);
        ok({ base: `http://127.0.0.1:${m[1]}`, close: () => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } } });
      }
    });
    child.on('error', fail);
  });
}

describe('local models page', { skip: REAL ? false : 'needs the real application (VORTELL_BIN)' }, () => {
  let dir;
  let ollama;
  let target;
  let browser;
  let page;

  before(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vortell-ollama-'));
    // Slow enough that the page shows the pull while it runs.
    writeFileSync(join(dir, 'pull_ms'), '400');
    writeFileSync(join(dir, 'tags.json'), JSON.stringify({ models: [{ name: 'gemma3:4b', size: 3350272403, details: { family: 'gemma3' } }] }));
    ollama = await startOllama(dir);
    target = await startTarget();
    browser = await launchBrowser();
    const context = await browser.newContext({ locale: 'en-GB', viewport: { width: 1400, height: 900 } });
    context.setDefaultTimeout(WAIT);
    page = await context.newPage();
    tracePage(page, 'local-models');
    await page.goto(target.url + '#/local-models', { timeout: WAIT });
    await page.waitForFunction(() => document.documentElement.lang === 'en', null, { timeout: WAIT });
    // After the first page load, which takes the browser's language on a fresh installation.
    await target.command('local_llm_set_endpoint', { url: ` ${ollama.base}/v1/ ` });
  });

  after(async () => {
    await browser?.close();
    await target?.close();
    ollama?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it('lists the catalogue per category and says which models this version cannot run yet', async () => {
    await page.getByRole('tab', { name: 'Speech recognition' }).waitFor();
    const turbo = page.locator('[data-model="whisper-large-v3-turbo"]');
    await turbo.getByText('Recommended').waitFor();
    await turbo.getByRole('button', { name: 'Download' }).waitFor();
    await page.getByRole('tab', { name: 'Voice (TTS)' }).click();
    // Every local voice this version runs can be downloaded; only the announced ones are to come.
    await page.locator('[data-model="piper-ro_RO-mihai-medium"]').getByRole('button', { name: 'Download' }).waitFor();
    await page.locator('[data-model="xtts-v2"]').getByText('Coming soon').waitFor();
  });

  it('shows the server, pulls a model with its progress, then deletes it', async () => {
    // The catalogue loads when the page is entered: enter it again now that the address is set.
    await page.goto(target.url + '#/', { timeout: WAIT });
    await page.goto(target.url + '#/local-models', { timeout: WAIT });
    await page.getByRole('tab', { name: /^Language \(LLM\)/ }).click();
    await page.getByTestId('llm-status').getByText('Ollama is responding · 1 model').waitFor();
    assert.equal(await page.getByRole('textbox', { name: 'Local LLM server address' }).inputValue(), `${ollama.base}/v1`);
    const gemma = page.locator('[data-model="ollama:gemma3:4b"]');
    await gemma.getByText('Downloaded').waitFor();

    const qwen = page.locator('[data-model="ollama:qwen3.5:4b"]');
    await qwen.getByRole('button', { name: 'Download' }).click();
    // The progress of the pull as it arrives: a percentage, then the layers' bytes.
    await qwen.getByTestId('progress-text').getByText(/^Downloading \d+%$/).waitFor();
    await qwen.getByRole('progressbar', { name: 'Download progress' }).waitFor();
    await qwen.getByText(/ \/ /).waitFor();
    await page.screenshot({ path: screenshotPath('local-models-pull'), fullPage: true });
    await qwen.getByText('Downloaded').waitFor({ timeout: 30000 });
    await page.getByText('Download complete.').waitFor();
    await page.getByRole('tab', { name: 'Language (LLM) · 2' }).waitFor();

    await qwen.getByRole('button', { name: 'Delete Qwen 3.5 4B' }).click();
    await page.getByRole('button', { name: 'Delete model' }).click();
    await page.getByText('Qwen 3.5 4B was deleted from disk.').waitFor();
    await qwen.getByRole('button', { name: 'Download' }).waitFor();
  });

  it('refuses an address that is not http or https', async () => {
    const field = page.getByRole('textbox', { name: 'Local LLM server address' });
    await field.fill('ftp://127.0.0.1:1');
    assert.equal(await page.locator('.llm-address').getByRole('button', { name: 'Save' }).isDisabled(), true);
    await field.fill(`${ollama.base}/v1`);
  });
});
