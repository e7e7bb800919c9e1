// Accessibility of the screens people fill in most: axe-core (see axe.mjs) finds no control without
// a name in the agent editor (every section, with the fields that appear only when switched on,
// the preview window and the test panel), the Numbers page (its table, the number editor with the
// schedule grid and the forwarding rules), the call history (both views, with their selection
// boxes) and the settings page. Runs over the seeded history of calls-target.mjs.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { WAIT, addIdleTrunk, launchBrowser, tracePage } from './harness.mjs';
import { startCallsTarget } from './calls-target.mjs';
import { assertNamedControls, axeViolations } from './axe.mjs';

let target;
let browser;
let context;
let page;

before(async () => {
  target = await startCallsTarget();
  browser = await launchBrowser();
  context = await browser.newContext({ locale: 'en-GB', viewport: { width: 1360, height: 900 } });
  context.setDefaultTimeout(WAIT);
  page = await context.newPage();
  tracePage(page, 'a11y');
  await page.goto(target.url + '#/', { timeout: WAIT });
  await page.waitForFunction(() => document.documentElement.lang === 'en', null, { timeout: WAIT });
});

after(async () => {
  await context?.close();
  await browser?.close();
  await target?.close();
});

const dialog = () => page.getByRole('dialog').last();
const tab = (name) => page.getByRole('tablist', { name: 'Agent sections' }).getByRole('tab', { name });

/** Turns a switch on (a click when it is off). */
async function switchOn(name) {
  const s = page.getByRole('switch', { name, exact: true });
  if ((await s.getAttribute('aria-checked')) !== 'true') await s.click();
  await page.getByRole('switch', { name, exact: true, checked: true }).waitFor();
}

describe('accessible names', () => {
  it('the check itself finds unnamed fields (a placeholder is no name) and a button without text', async () => {
    await page.evaluate(() => {
      const probe = document.createElement('div');
      probe.id = 'a11y-probe';
      probe.innerHTML = '<input type="text"><textarea placeholder="Only an example"></textarea><button type="button"></button>';
      document.body.append(probe);
    });
    try {
      const found = await axeViolations(page, { include: '#a11y-probe' });
      assert.deepEqual(found.map((v) => [v.rule, v.targets.length]).sort(), [['button-name', 1], ['label', 2]]);
    } finally {
      await page.evaluate(() => document.getElementById('a11y-probe')?.remove());
    }
  });

  it('agent editor: every section, the fields switched on, the preview window and the test panel', async () => {
    const agent = await target.command('agent_create_from_template', { template: 'receptionist' });
    await page.goto(`${target.url}#/agents/${agent.id}`);
    await page.getByRole('region', { name: 'Agent engine' }).waitFor();
    await page.getByTestId('test-panel').waitFor();

    await tab('General').click();
    await switchOn('Agent can end the call');
    await switchOn('Transfer to a person');
    // Named by their labels, which the shared field ties to them.
    await page.getByRole('textbox', { name: 'When to hang up (optional)' }).waitFor();
    await page.getByRole('textbox', { name: 'Closing phrases (optional, one per line)' }).waitFor();
    await assertNamedControls(page, 'agent editor, General');

    await page.getByRole('button', { name: 'How it looks now' }).click();
    const preview = dialog();
    await preview.getByLabel("Call time (this computer's clock)").waitFor();
    await preview.getByTestId('preview-texts').or(preview.locator('.note-danger')).first().waitFor();
    await assertNamedControls(page, 'the preview window');
    await preview.getByRole('button', { name: 'Close' }).last().click();
    await preview.waitFor({ state: 'detached' });

    await tab('Advanced').click();
    await page.getByRole('combobox', { name: 'Time window' }).selectOption('custom');
    await switchOn('Filler when the reply is slow');
    await switchOn('Filler for slow tools');
    for (const name of ['Hours back (1–720)', 'Fillers (one per line)', 'Tool fillers', 'Threshold (0.8–6 s)']) await page.getByRole('textbox', { name }).waitFor();
    await assertNamedControls(page, 'agent editor, Advanced');

    for (const name of ['Tools', 'Webhooks', 'After the call', 'Privacy', 'Statistics']) {
      await tab(name).click();
      await page.getByRole('tabpanel', { name }).waitFor();
      await assertNamedControls(page, `agent editor, ${name}`);
    }
    await page.getByTestId('test-panel').getByRole('tab', { name: 'Chat' }).click();
    await assertNamedControls(page, 'agent editor, the chat test');
  });

  it('numbers page: the table, the number editor, its schedule grid and forwarding rules', async (t) => {
    if (!target.real || !process.env.VORTELL_E2E_KEYRING) return t.skip('needs the real application and a keyring');
    // A trunk switched off (it never registers) with one number on it; its password goes to the keyring.
    await addIdleTrunk(target, { label: 'Office PBX', did: '+40213001122', numberLabel: 'Reception', password: 'a11y-Secret-1' });
    await page.goto(`${target.url}#/numbers`);
    await page.getByRole('button', { name: 'Edit +40213001122' }).waitFor();
    await assertNamedControls(page, 'numbers page');

    await page.getByRole('button', { name: 'Edit +40213001122' }).click();
    const d = dialog();
    await d.getByRole('button', { name: 'Business hours' }).click();
    // The grid keeps the focus and points at the cursor's cell, which a screen reader announces.
    const grid = d.getByRole('grid');
    await grid.focus();
    await grid.press('ArrowRight');
    const cursor = () => grid.evaluate((g) => document.getElementById(g.getAttribute('aria-activedescendant'))?.getAttribute('aria-label'));
    assert.equal(await cursor(), 'Monday 09:00–10:00');
    await grid.press('ArrowDown');
    assert.equal(await cursor(), 'Tuesday 09:00–10:00');
    await d.getByRole('button', { name: 'Forwarded calls' }).click();
    await d.getByRole('button', { name: 'Add rule' }).click();
    await d.getByRole('textbox', { name: 'Rule 1 number' }).waitFor();
    await assertNamedControls(page, 'number editor');
    await d.getByRole('button', { name: 'Cancel' }).click();
  });

  it('call history: both views, each selection box named after its own row', async () => {
    await page.goto(`${target.url}#/calls`);
    for (const view of ['By person', 'All calls']) {
      await page.getByRole('radio', { name: view }).click();
      const boxes = page.locator('tbody').getByRole('checkbox');
      await boxes.first().waitFor();
      const names = await boxes.evaluateAll((list) => list.map((b) => b.getAttribute('aria-label')));
      assert.ok(names.length > 1, `${view}: ${names.length} rows`);
      assert.equal(new Set(names).size, names.length, `${view}: ${names.join(' | ')}`);
      await assertNamedControls(page, `call history, ${view}`);
    }
  });

  it('settings: every section, the local server block among them', async () => {
    await page.goto(`${target.url}#/settings`);
    await page.locator('#settings-webhooks').getByRole('textbox', { name: 'Local server port' }).waitFor();
    await page.locator('#settings-webhooks').getByTestId('server-status').locator('.dot').waitFor();
    await assertNamedControls(page, 'settings');
  });
});
