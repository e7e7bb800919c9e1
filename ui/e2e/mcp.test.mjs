// Browser test of the tool servers against the real application: a local server (the npm
// server-everything, over stdio) is added in Settings → MCP servers, its command confirmed before
// anything runs, tested, reconnected, attached to an agent with one tool allowed, and deleted.
// Accessibility of the section, the editor, the confirmation and the agent's block is checked.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { WAIT, launchBrowser, startTarget, tracePage } from './harness.mjs';
import { assertNamedControls } from './axe.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const EVERYTHING = resolve(here, '..', '..', 'tests', 'peers', 'mcp-servers', 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');
const REAL = !!process.env.VORTELL_BIN;
const skip = !REAL ? 'needs the real application (VORTELL_BIN)' : !existsSync(EVERYTHING) ? 'run scripts/bootstrap (tests/peers/mcp-servers)' : false;

describe('tool servers', { skip }, () => {
  let target;
  let browser;
  let page;

  before(async () => {
    target = await startTarget();
    browser = await launchBrowser();
    const context = await browser.newContext({ locale: 'en-GB', viewport: { width: 1400, height: 900 } });
    context.setDefaultTimeout(WAIT);
    page = await context.newPage();
    tracePage(page, 'mcp');
    await page.goto(target.url + '#/settings', { timeout: WAIT });
    await page.waitForFunction(() => document.documentElement.lang === 'en', null, { timeout: WAIT });
  });

  after(async () => {
    await browser?.close();
    await target?.close();
  });

  const section = () => page.getByTestId('mcp-section');
  const dialog = () => page.getByRole('dialog').last();

  it('adds a local server only after its command is confirmed, and tests it', async () => {
    await section().getByText('No MCP servers').waitFor();
    await section().getByRole('button', { name: 'MCP server' }).click();
    const editor = dialog();
    await editor.getByText('New MCP server').waitFor();
    // OAuth is shown among the authentication choices, but cannot be chosen yet.
    const oauth = editor.getByLabel('Authentication').locator('option', { hasText: 'OAuth 2.1 (coming soon)' });
    assert.equal(await oauth.isDisabled(), true);
    await editor.getByLabel('Name').fill('Everything');
    await editor.getByLabel('Type').selectOption({ label: 'Local (stdio)' });
    await editor.getByLabel('Command').fill('node');
    await editor.getByLabel('Arguments').fill(`${EVERYTHING}\nstdio`);
    await editor.getByTestId('mcp-will-run').getByText(`node ${EVERYTHING} stdio`).waitFor();
    await assertNamedControls(page, 'the server editor');

    // Testing asks first; cancelling runs nothing.
    await editor.getByRole('button', { name: 'Test connection' }).click();
    const ask = dialog();
    await ask.getByText('Run this command on your computer?').waitFor();
    await ask.getByTestId('mcp-confirm-line').getByText(`node ${EVERYTHING} stdio`).waitFor();
    await assertNamedControls(page, 'the command confirmation');
    await ask.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await page.getByTestId('mcp-test-result').count(), 0);

    await editor.getByRole('button', { name: 'Test connection' }).click();
    await dialog().getByRole('button', { name: 'Yes, run it' }).click();
    const result = page.getByTestId('mcp-test-result');
    await result.getByText(/Connected to .* via Local \(stdio\)/).waitFor({ timeout: 60_000 });
    await result.getByText('get-sum', { exact: true }).waitFor();
    // The command confirmed in this dialog is not asked for again.
    await editor.getByRole('button', { name: 'Add server' }).click();
    await page.getByText('The server was added.').waitFor();
    const row = section().locator('[data-server="Everything"]');
    await row.getByText('Not connected').waitFor();
    await row.getByText('not used by agents').waitFor();
    await assertNamedControls(page, 'the MCP servers section');
  });

  it('reconnects the server and lists its tools', async () => {
    const row = section().locator('[data-server="Everything"]');
    await row.getByRole('button', { name: 'Reconnect' }).click();
    await page.getByText(/“Everything”: \d+ tools\./).waitFor({ timeout: 60_000 });
    await row.locator('[data-state="connected"]').waitFor();
  });

  it("attaches the server to an agent and allows one of its tools", async () => {
    const agent = await target.command('agent_blank', { name: 'Ana' });
    const created = await target.command('agent_create', { input: agent });
    await page.goto(`${target.url}#/agents/${created.id}`);
    await page.getByRole('tablist', { name: 'Agent sections' }).getByRole('tab', { name: 'Tools' }).click();
    await page.getByRole('button', { name: '+ MCP server' }).click();
    const picker = dialog();
    await picker.getByText('Attach an MCP server').waitFor();
    await picker.getByRole('button', { name: /Everything · Local \(stdio\)/ }).click();
    const block = page.locator('[data-attached="Everything"]');
    await block.locator('[data-tool="echo"]').waitFor();
    await block.getByRole('switch', { name: 'Allow echo' }).click();
    await block.getByText(/1 of \d+ tools on/).waitFor();
    await assertNamedControls(page, "the agent's tool servers");
    await page.getByRole('region', { name: 'Unsaved changes' }).getByRole('button', { name: 'Save' }).click();
    await page.getByText('● Unsaved changes').waitFor({ state: 'detached' });
    const stored = await target.command('agent_get', { id: created.id });
    assert.deepEqual(stored.mcp_servers.map((m) => m.allowed_tools), [['echo']]);
  });

  it('deletes the server, which leaves the agent', async () => {
    await page.goto(`${target.url}#/settings`);
    const row = section().locator('[data-server="Everything"]');
    await row.getByText('used by Ana').waitFor();
    await row.getByRole('button', { name: 'Delete the server Everything' }).click();
    await dialog().getByText('Delete the server “Everything”?').waitFor();
    await dialog().getByRole('button', { name: 'Delete' }).click();
    await page.getByText('The server “Everything” was deleted.').waitFor();
    await section().getByText('No MCP servers').waitFor();
    const agents = await target.command('agent_list', {});
    for (const a of agents) assert.deepEqual(a.mcp_servers ?? [], []);
  });
});
