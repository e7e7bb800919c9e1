// Accessibility of the screens people fill in most: axe-core (see axe.mjs) finds no control without
// a name in the agent editor (every section, with the fields that appear only when switched on,
// the preview window and the test panel), the Numbers page (its table, the number editor with the
// schedule grid and the forwarding rules), the call history (both views, with their selection
// boxes) and the settings page. And the keys of the composite controls move only their focus: at
// the window's smallest size, Home and End on the agent's statistics chart (in both themes) and on
// the schedule's grid leave the main area and the dialog where they stand, the focused item (and
// the chart's tooltip) in view. Runs over the seeded history of calls-target.mjs.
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

/**
 * The scroll offsets of every box that scrolls the focused element (the page's own as well), each
 * named by its tag and class.
 */
const scrollsOfFocus = (page) =>
  page.evaluate(() => {
    const out = [];
    for (let el = document.activeElement; el; el = el.parentElement) {
      if (el.scrollHeight > el.clientHeight || el.scrollWidth > el.clientWidth) out.push(`${el.tagName.toLowerCase()}.${el.classList[0] ?? ''} at ${el.scrollLeft},${el.scrollTop}`);
    }
    return out;
  });

/**
 * What of `parts` (a name for each, the focused element's ":focus") lies outside the window or
 * outside a box around it that clips it (the main area, the dialog's body): one line for each.
 */
const outOfView = (page, parts) =>
  page.evaluate((parts) => {
    const faults = [];
    const box = (r) => `${Math.round(r.left)},${Math.round(r.top)} to ${Math.round(r.right)},${Math.round(r.bottom)}`;
    for (const [name, sel] of Object.entries(parts)) {
      const el = sel === ':focus' ? document.activeElement : document.querySelector(sel);
      if (!el || el === document.body) {
        faults.push(`${name}: not on the page`);
        continue;
      }
      const r = el.getBoundingClientRect();
      const around = [['the window', { left: 0, top: 0, right: innerWidth, bottom: innerHeight }]];
      for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
        if (getComputedStyle(a).overflow !== 'visible') around.push([`${a.tagName.toLowerCase()}.${a.classList[0] ?? ''}`, a.getBoundingClientRect()]);
      }
      for (const [who, b] of around) {
        if (r.left < b.left - 0.5 || r.top < b.top - 0.5 || r.right > b.right + 0.5 || r.bottom > b.bottom + 0.5) faults.push(`${name} at ${box(r)}, outside ${who} at ${box(b)}`);
      }
    }
    return faults;
  }, parts);

/** Three frames drawn: a scroll the key began (smoothly, as Chromium scrolls for keys) has moved by then. */
const frames = (page) => page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(ok)))));

describe('keys of the composite controls', () => {
  let keys;
  before(async () => {
    // The window's smallest size, where the pages scroll most.
    keys = await browser.newContext({ locale: 'en-GB', viewport: { width: 1024, height: 680 } });
    keys.setDefaultTimeout(WAIT);
  });
  after(async () => keys?.close());

  /**
   * Presses each of `steps` ([key, where the focus must land: a page function, its argument and
   * what it is, the parts to keep in view]) on the focused element of `page` and returns what went
   * wrong: the focus elsewhere, a box around it scrolled, a part out of view. The key's handlers
   * have run when the press returns (the browser answers it once the page has handled it).
   */
  async function press(page, steps) {
    const faults = [];
    for (const [key, [landed, arg, what], parts] of steps) {
      const before = await scrollsOfFocus(page);
      await page.keyboard.press(key);
      await frames(page);
      if (!(await page.evaluate(landed, arg))) faults.push(`${key}: the focus is not on ${what}`);
      const now = await scrollsOfFocus(page);
      if (now.join() !== before.join()) faults.push(`${key}: scrolled from ${before.join('; ')} to ${now.join('; ')}`);
      faults.push(...(await outOfView(page, parts)).map((f) => `${key}: ${f}`));
    }
    return faults;
  }

  it("Home and End on the statistics chart move its focus and tooltip, never the agent's page", async () => {
    const agent = await target.command('agent_create_from_template', { template: 'receptionist' });
    const page = await keys.newPage();
    tracePage(page, 'a11y-keys');
    await page.goto(`${target.url}#/agents/${agent.id}?tab=stats`);
    const stop = page.locator('.chart [data-bucket][tabindex="0"]');
    await stop.waitFor();
    // The page drawn whole first: a note for each stage the core finds unusable comes in above the
    // chart once the engine's statuses are in, and moves what is under it.
    const statuses = await target.command('agent_stage_status', { engine: { stt: agent.stt, llm: agent.llm, tts: agent.tts }, language: agent.language });
    const notes = statuses.filter((s) => !s.usable && agent[s.stage].provider && agent[s.stage].model).length;
    await page.waitForFunction((n) => document.querySelectorAll('.engine .engine-fix').length === n, notes);
    const columns = await page.locator('.chart [data-bucket]').count();
    const on = (i) => [(i) => document.activeElement?.dataset?.bucket === String(i) && !!document.querySelector('.chart [role="tooltip"]'), i, `column ${i} with its tooltip`];
    const parts = { 'the focused column': ':focus', 'its tooltip': '.chart [role="tooltip"]' };
    const faults = [];
    for (const theme of ['light', 'dark']) {
      await page.evaluate((t) => (document.documentElement.dataset.theme = t), theme);
      // The chart where a user reading it has it: the whole of it on the screen, the main area
      // scrolled down to it (Home and End would scroll it back to its top or on to its end).
      await stop.focus();
      await page.locator('.chart').evaluate((c) => c.scrollIntoView({ block: 'center' }));
      assert.deepEqual(await outOfView(page, parts), [], `${theme}: the chart before the keys`);
      const steps = [
        ['Home', on(0), parts],
        ['End', on(columns - 1), parts],
        ['Home', on(0), parts],
      ];
      faults.push(...(await press(page, steps)).map((f) => `${theme}: ${f}`));
    }
    assert.deepEqual(faults, []);
    await page.close();
  });

  it('the schedule grid: its keys move the cursor, the dialog and the page stay where they are', async (t) => {
    if (!target.real || !process.env.VORTELL_E2E_KEYRING) return t.skip('needs the real application and a keyring');
    await addIdleTrunk(target, { label: 'Front desk PBX', did: '+40213009988', numberLabel: 'Front desk', password: 'a11y-Keys-2' });
    const page = await keys.newPage();
    tracePage(page, 'a11y-keys-grid');
    await page.goto(`${target.url}#/numbers`);
    await page.getByRole('button', { name: 'Edit +40213009988' }).click();
    const d = page.getByRole('dialog').last();
    await d.getByRole('button', { name: 'Business hours' }).click();
    const grid = d.getByRole('grid');
    await grid.focus();
    // The grid in the middle of the dialog's body, which scrolls at this size.
    await grid.evaluate((g) => g.scrollIntoView({ block: 'center' }));
    const at = (label) => [(label) => document.getElementById(document.activeElement?.getAttribute('aria-activedescendant'))?.getAttribute('aria-label') === label, label, label];
    const cell = { 'the cursor cell': '[role="dialog"] .schedule-cell.cursor' };
    const faults = await press(page, [
      ['End', at('Monday 23:00–24:00'), cell],
      ['Home', at('Monday 00:00–01:00'), cell],
      ['Control+End', at('Sunday 23:00–24:00'), cell],
      ['Control+Home', at('Monday 00:00–01:00'), cell],
    ]);
    assert.deepEqual(faults, []);
    await page.close();
  });
});
