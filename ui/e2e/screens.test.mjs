// What a demanding owner sees first, against the real application at 1280×800, in Romanian and in
// English: a toast raised from a dialog is drawn above it; a focused field has one ring; after a
// switch of language no model name stays in the previous one; a dialog longer than the window
// (the after-call tools of the npm reference tool server) keeps its title and its "Done" in view;
// the agent page's side column never slides over itself and nothing ends under the dock; and
// axe-core finds no serious violation on the agent page, the run view, the run history and the
// backup screen.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { WAIT, launchBrowser, screenshotPath, startTarget, tracePage, until } from './harness.mjs';
import { chatTestWithRun, startAfterCallModel } from './fake-openai.mjs';
import { assertNoSeriousViolations } from './axe.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const EVERYTHING = resolve(here, '..', '..', 'tests', 'peers', 'mcp-servers', 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');
const skip = !process.env.VORTELL_BIN ? 'needs the real application (VORTELL_BIN)' : !existsSync(EVERYTHING) ? 'run scripts/bootstrap (tests/peers/mcp-servers)' : false;

const ANSWER = 'Nothing to do: the caller only asked for the opening hours.';
const MIHAI = 'piper-ro_RO-mihai-medium';
const VIEW = { width: 1280, height: 800 };

describe('screens', { skip }, () => {
  let target;
  let model;
  let browser;
  let context;
  let page;
  let agentId;
  let callId;

  before(async () => {
    target = await startTarget();
    model = await startAfterCallModel(ANSWER);
    await target.command('settings_update', { patch: { local_llm_endpoint: `http://127.0.0.1:${model.address().port}/v1`, language: 'ro' } });
    // The npm reference tool server (stdio): more tools than a dialog of 800 px shows at once.
    const server = await target.command('mcp_server_save', {
      id: null,
      input: { name: 'Everything', transport: 'stdio', url: '', command: 'node', args: [EVERYTHING, 'stdio'], cwd: null, env: [], auth: 'none', bearer_token: '', headers: [], timeout_ms: 8000, enabled: true },
      confirm_command: true,
    });
    const draft = await target.command('agent_blank', { name: 'Recepție' });
    draft.llm = { kind: 'local', provider: 'local_openai', model: 'mic', voice: null };
    draft.tts = { kind: 'local', provider: 'local_piper', model: MIHAI, voice: null };
    draft.after_call = { enabled: true, instructions: 'If the caller booked something, note it.', mcp_servers: [{ server_id: server.id, enabled: true, allowed_tools: ['echo'], preamble: { mode: 'flexible', phrases: [] } }] };
    agentId = (await target.command('agent_create', { input: draft })).id;
    callId = await chatTestWithRun(target, agentId, 'Când aveți deschis?', { until, limit: WAIT * 3 });

    browser = await launchBrowser();
    context = await browser.newContext({ locale: 'ro-RO', viewport: VIEW });
    context.setDefaultTimeout(WAIT);
    await context.grantPermissions(['clipboard-read', 'clipboard-write']).catch(() => undefined);
    page = await context.newPage();
    tracePage(page, 'screens');
    await page.goto(target.url + '#/', { timeout: WAIT });
    await page.waitForFunction(() => document.documentElement.lang === 'ro', null, { timeout: WAIT });
  });

  after(async () => {
    await context?.close();
    await browser?.close();
    model?.close();
    await target?.close();
  });

  const dialog = () => page.getByRole('dialog').last();
  /** Whether the middle of `locator` is inside the view and drawn by it (nothing lies over it). */
  const onTop = (locator) =>
    locator.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      const inView = r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
      const hit = document.elementFromPoint(x, y);
      return inView && !!hit && el.contains(hit);
    });
  const shot = (name) => page.screenshot({ path: screenshotPath(name) }).catch(() => undefined);
  const setLanguage = async (label, lang) => {
    await page.goto(`${target.url}#/settings`);
    await page.locator('#settings-language').selectOption({ label });
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
  };

  it('a long dialog keeps its title and its "Gata" in view; the side column and the dock cover nothing', async () => {
    try {
      await page.goto(`${target.url}#/agents/${agentId}?tab=after`);
      const row = page.getByTestId('after-call-section').locator('[data-attached="Everything"]');
      await row.getByRole('button', { name: 'Instrumente', exact: true }).click();
      const d = dialog();
      const tools = d.getByTestId('mcp-after-tools');
      const connect = tools.getByRole('button', { name: 'Conectează și listează' });
      if (await connect.isVisible().catch(() => false)) await connect.click();
      await tools.locator('[data-tool="echo"]').waitFor({ timeout: 60_000 });
      const count = await tools.locator('[data-tool]').count();
      assert.ok(count >= 13, `${count} tools`);
      // Longer than the window: the body scrolls, the head and the footer stay.
      const body = d.locator('.dialog-body');
      assert.ok(await body.evaluate((b) => b.scrollHeight > b.clientHeight), 'the tool list fits without scrolling');
      await body.evaluate((b) => b.scrollTo(0, b.scrollHeight / 2));
      assert.ok(await onTop(d.getByRole('heading', { name: /Instrumente permise după apel · Everything/ })), 'the title is out of view');
      const done = d.getByRole('button', { name: 'Gata' });
      assert.ok(await onTop(done), '"Gata" is out of view');
      await shot('screens-long-dialog');
      await done.click();

      // The side column moves as one: the test panel never lies over the knowledge card.
      const panel = page.getByTestId('test-panel');
      const knowledge = page.getByTestId('agent-knowledge');
      await knowledge.waitFor();
      const scroller = page.locator('main.content');
      for (const to of [200, 600, 100_000]) {
        await scroller.evaluate((m, y) => m.scrollTo(0, y), to);
        const [a, b] = [await panel.boundingBox(), await knowledge.boundingBox()];
        assert.ok(a.y + a.height <= b.y + 1, `at ${to}: the test panel (${a.y}+${a.height}) covers the knowledge card (${b.y})`);
      }
      // At the end of the page, its last parts are above the availability pill.
      const pill = await page.getByTestId('availability-pill').boundingBox();
      const card = await knowledge.boundingBox();
      const main = await page.locator('.agent-main').boundingBox();
      assert.ok(card.y + card.height <= pill.y, `the knowledge card ends at ${card.y + card.height}, under the pill at ${pill.y}`);
      assert.ok(main.y + main.height <= pill.y, `the section ends at ${main.y + main.height}, under the pill at ${pill.y}`);
      await shot('screens-agent-bottom');

      // In a window tall enough for the whole column it stays in view as one block.
      await page.setViewportSize({ width: VIEW.width, height: 1300 });
      try {
        await page.goto(`${target.url}#/agents/${agentId}`);
        const side = page.getByTestId('agent-side');
        await page.waitForFunction(() => document.querySelector('[data-testid="agent-side"]')?.classList.contains('sticky'));
        await scroller.evaluate((m) => m.scrollTo(0, m.scrollHeight / 2));
        await page.waitForFunction(() => Math.abs(document.querySelector('[data-testid="agent-side"]').getBoundingClientRect().top - 16) < 2);
        const [a, b] = [await panel.boundingBox(), await knowledge.boundingBox()];
        assert.ok(a.y + a.height <= b.y + 1, 'the test panel covers the knowledge card');
        assert.ok((await side.boundingBox()).y >= 0);
      } finally {
        await page.setViewportSize(VIEW);
      }
    } catch (err) {
      await shot('screens-long-dialog-failed');
      throw err;
    }
  });

  it('a focused text field shows one ring, drawn by its box', async () => {
    await page.goto(`${target.url}#/agents/${agentId}`);
    const field = page.locator('.input input').first();
    await field.focus();
    const rings = await field.evaluate((el) => [getComputedStyle(el).outlineStyle, getComputedStyle(el.closest('.input')).outlineStyle]);
    assert.deepEqual(rings, ['none', 'solid']);
  });

  it('a toast raised from a dialog is drawn above it', async () => {
    try {
      await page.goto(`${target.url}#/calls/${callId}`);
      await page.getByTestId('ac-card').getByRole('button', { name: 'Vezi toată rularea' }).click();
      const view = dialog().getByTestId('ac-run');
      await view.waitFor();
      await view.getByRole('button', { name: 'Copiază tot' }).click();
      const toast = page.getByTestId('toast').last();
      await toast.waitFor();
      assert.ok(await onTop(toast.locator('.toast-message')), 'the toast lies under the dialog');
      assert.ok(await onTop(toast.getByRole('button')), "the toast's close button lies under the dialog");
      await shot('screens-toast-over-dialog');
      await dialog().getByRole('button', { name: 'Închide' }).first().click();
    } catch (err) {
      await shot('screens-toast-failed');
      throw err;
    }
  });

  it('after a switch to English no Romanian model name remains on the agent page', async () => {
    const names = async () => Object.fromEntries((await target.command('local_catalog', {})).models.map((m) => [m.id, m.name]));
    const ro = await names();
    await page.goto(`${target.url}#/agents/${agentId}`);
    const engine = page.getByRole('region', { name: /motor/i });
    await engine.getByText(ro[MIHAI]).first().waitFor();

    await setLanguage('English', 'en');
    const en = await names();
    assert.notEqual(en[MIHAI], ro[MIHAI]);
    await page.goto(`${target.url}#/agents/${agentId}`);
    await page.getByRole('region', { name: 'Agent engine' }).getByText(en[MIHAI]).first().waitFor();
    const text = await page.locator('main').innerText();
    const left = Object.keys(ro).filter((id) => ro[id] !== en[id] && text.includes(ro[id]));
    assert.deepEqual(left.map((id) => ro[id]), []);
  });

  for (const [lang, label] of [['en', 'English'], ['ro', 'Română']]) {
    it(`axe finds no serious violation on the agent page, the run view, the history and the backup screen (${lang})`, async () => {
      const w = lang === 'en'
        ? { general: 'General', after: 'After the call', view: 'View', run: 'See the full run', close: 'Close' }
        : { general: 'General', after: 'După apel', view: 'Vezi', run: 'Vezi toată rularea', close: 'Închide' };
      try {
        await setLanguage(label, lang);
        await page.goto(`${target.url}#/agents/${agentId}`);
        await page.getByTestId('test-panel').waitFor();
        await page.getByRole('tab', { name: w.general, exact: true }).waitFor();
        await assertNoSeriousViolations(page, `agent page (${lang})`);
        await page.getByRole('tab', { name: w.after, exact: true }).click();
        await page.getByTestId('ac-history-line').waitFor();
        await assertNoSeriousViolations(page, `agent page, after the call (${lang})`);

        await page.getByTestId('ac-history-line').getByRole('button', { name: w.view }).click();
        const history = page.getByTestId('ac-history');
        await history.getByTestId('ac-run').waitFor();
        await assertNoSeriousViolations(page, `run history (${lang})`);
        await dialog().getByRole('button', { name: w.close }).first().click();

        await page.goto(`${target.url}#/calls/${callId}`);
        await page.getByTestId('ac-card').getByRole('button', { name: w.run }).click();
        await dialog().getByTestId('ac-run').waitFor();
        await assertNoSeriousViolations(page, `run view (${lang})`);
        await dialog().getByRole('button', { name: w.close }).first().click();

        await page.goto(`${target.url}#/settings`);
        const backup = page.getByTestId('transfer-section');
        await backup.getByTestId('transfer-estimate').waitFor();
        await backup.scrollIntoViewIfNeeded();
        await assertNoSeriousViolations(page, `backup screen (${lang})`, { include: '[data-testid="transfer-section"]' });
      } catch (err) {
        await shot(`screens-axe-${lang}`);
        throw err;
      }
    });
  }
});
