// Browser tests of the dashboard, call history, call page, providers and settings over a seeded
// history (the fake bridge, or the real application when VORTELL_BIN is set).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { WAIT, launchBrowser, screenshotPath, settled, tracePage, until, untilText } from './harness.mjs';
import { startCallsTarget } from './calls-target.mjs';
import { chatStream, startChatModel } from './fake-openai.mjs';

let target;
let browser;

before(async () => {
  target = await startCallsTarget();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await target?.close();
});

async function openPage(hash = '', { prepare } = {}) {
  const context = await browser.newContext({ locale: 'en-GB', viewport: { width: 1360, height: 900 } });
  context.setDefaultTimeout(WAIT);
  await context.grantPermissions(['clipboard-read', 'clipboard-write']).catch(() => undefined);
  const page = await context.newPage();
  tracePage(page, 'calls');
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await prepare?.(page);
  await page.goto(target.url + hash, { timeout: WAIT });
  await page.locator('.sidebar').waitFor({ timeout: WAIT });
  await settled(page);
  await page.waitForFunction(() => document.documentElement.lang === 'en', null, { timeout: WAIT });
  return { page, context, errors };
}

const range = (page) => page.getByTestId('calls-range');

/**
 * Tests stay on the loopback: the page's key check (provider_test) would reach the provider's
 * cloud, so it is answered here, in the page's own socket, as a working key; every other command
 * goes to the application unchanged.
 */
async function answerKeyChecksOffline(page) {
  await page.routeWebSocket((url) => url.pathname === '/bridge', (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((text) => {
      let m = null;
      try {
        m = JSON.parse(String(text));
      } catch {
        // not ours to judge: the application answers it
      }
      if (m?.cmd === 'provider_test') {
        ws.send(JSON.stringify({ id: m.id, ok: true, result: { detail: 'Cheia funcționează', latency_ms: 123 } }));
        return;
      }
      server.send(text);
    });
  });
}

describe('call screens', () => {
  it('opens a call and plays its recording from the waveform player', async () => {
    const { page, context, errors } = await openPage('#/calls/c000abcd');
    await page.getByText('Why it ended: ').waitFor();
    await page.getByText('Aș vrea o programare mâine.').waitFor();
    await page.getByTestId('wave-player').waitFor();
    // The waveform comes from the decoded file (served under /asset/ on the test transport): its
    // bars are no longer flat.
    await page.waitForFunction(() => {
      const bars = [...document.querySelectorAll('.wave span')].map((s) => s.style.height);
      return bars.length === 80 && new Set(bars).size > 5;
    });
    await page.screenshot({ path: screenshotPath('call-detail') });
    await page.getByRole('button', { name: 'Play', exact: true }).click();
    await page.waitForFunction(() => (document.querySelector('.wave-player audio')?.currentTime ?? 0) > 0.3, null, { timeout: WAIT });
    await page.getByRole('button', { name: 'Pause', exact: true }).click();
    // A transcript line seeks the player to its time and plays from there.
    await page.getByRole('button', { name: 'Play from 0:00' }).first().click();
    await page.waitForFunction(() => !document.querySelector('.wave-player audio')?.paused);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('filters and pages the history, opens the caller panel', async () => {
    const { page, context, errors } = await openPage('#/calls');
    await page.getByTestId('calls-summary').waitFor();
    await page.screenshot({ path: screenshotPath('calls-people') });
    await page.getByRole('radio', { name: 'All calls' }).click();
    await range(page).filter({ hasText: '1–25 of 64' }).waitFor();
    await page.getByRole('button', { name: 'Next' }).click();
    await range(page).filter({ hasText: '26–50 of 64' }).waitFor();
    await page.getByRole('button', { name: 'Next' }).click();
    await range(page).filter({ hasText: '51–64 of 64' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Next' }).isDisabled(), true);
    await page.screenshot({ path: screenshotPath('calls-calls') });
    // A filter goes back to page 1.
    await page.getByRole('combobox', { name: 'Result' }).selectOption('transferred');
    await range(page).filter({ hasText: '1–6 of 6' }).waitFor();
    await page.getByTestId('calls-summary').filter({ hasText: '6 calls' }).waitFor();
    await page.getByRole('combobox', { name: 'Result' }).selectOption('');
    await range(page).filter({ hasText: '1–25 of 64' }).waitFor();
    // The caller panel from the address.
    await page.goto(`${target.url}#/calls?caller=c000abcd`);
    const panel = page.getByRole('dialog');
    await panel.getByText('Called 9 times', { exact: false }).waitFor();
    await page.screenshot({ path: screenshotPath('caller-panel') });
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('saves a provider key after the format check and tests it', async (t) => {
    const { page, context, errors } = await openPage('#/providers', { prepare: target.real ? answerKeyChecksOffline : undefined });
    if (target.real) {
      // A fresh application has no key yet.
      await page.getByText('No cloud providers connected').waitFor();
    } else {
      await page.locator('[data-provider="openai"]').waitFor();
    }
    await page.screenshot({ path: screenshotPath('providers') });
    await page.getByRole('button', { name: 'Add provider' }).first().click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('button', { name: /Anthropic/ }).click();
    await page.screenshot({ path: screenshotPath('provider-add') });
    const field = dialog.getByLabel('Anthropic API key');
    // An OpenAI-style key on the Anthropic card is held back with a warning.
    await field.fill('“sk-proj-0123457789abcdefghij”\n');
    await dialog.getByRole('button', { name: 'Connect' }).click();
    await dialog.getByText('This key looks like it\'s from OpenAI or DeepSeek (it starts with “sk-”), not Anthropic.').waitFor();
    await field.fill('sk-ant-api03-0123457789abcdefghij');
    await dialog.getByRole('button', { name: 'Connect' }).click();
    // Saving reaches the system keyring (gnome-keyring in a private session under `make test`).
    const saved = page.getByText('The Anthropic key was saved in the keyring.');
    const refused = page.getByText("Couldn't save the Anthropic key");
    await saved.or(refused).first().waitFor();
    if (target.real && (await refused.count()) > 0 && !process.env.VORTELL_E2E_KEYRING) {
      t.diagnostic('real app without a system keyring: the key was refused and the page said so');
      await context.close();
      return;
    }
    await saved.waitFor();
    await dialog.getByTestId('key-test').filter({ hasText: 'Cheia funcționează · 123 ms' }).waitFor();
    await dialog.getByRole('button', { name: 'Done' }).click();
    await page.locator('[data-provider="anthropic"]').getByText('Connected').waitFor();
    await page.screenshot({ path: screenshotPath('provider-connected') });
    if (target.real) {
      // The core reads it back from the keyring, masked.
      const anthropic = (await target.command('provider_list')).find((p) => p.id === 'anthropic');
      assert.equal(anthropic.configured, true);
      assert.ok(anthropic.masked_key && !anthropic.masked_key.includes('0123457789abcdefghij'), `masked: ${anthropic.masked_key}`);
    } else {
      const saves = target.state.calls.filter((c) => c.cmd === 'provider_set_key').map((c) => c.args);
      assert.deepEqual(saves, [{ id: 'anthropic', key: 'sk-ant-api03-0123457789abcdefghij', region: null }]);
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('changes settings and finds them after a restart', async () => {
    let { page, context, errors } = await openPage('#/settings');
    await page.getByRole('switch', { name: 'Hide numbers in history' }).click();
    await page.waitForFunction(() => document.querySelector('[aria-label="Hide numbers in history"]')?.getAttribute('aria-checked') === 'true');
    await page.locator('#settings-retention').selectOption('90');
    await page.waitForFunction(() => document.querySelector('#settings-retention')?.value === '90' && !document.querySelector('#settings-retention')?.disabled);
    await page.locator('#settings-test-retention').selectOption('keep');
    await page.getByText('Tests are kept as long as calls').waitFor();
    await page.screenshot({ path: screenshotPath('settings') });
    assert.deepEqual(errors, []);
    await context.close();
    await target.restart();
    ({ page, context, errors } = await openPage('#/settings'));
    await page.waitForFunction(() => document.querySelector('[aria-label="Hide numbers in history"]')?.getAttribute('aria-checked') === 'true');
    assert.equal(await page.locator('#settings-retention').inputValue(), '90');
    assert.equal(await page.locator('#settings-test-retention').inputValue(), 'keep');
    // Back to the shown numbers for the tests that follow.
    await page.getByRole('switch', { name: 'Hide numbers in history' }).click();
    await page.waitForFunction(() => document.querySelector('[aria-label="Hide numbers in history"]')?.getAttribute('aria-checked') === 'false');
    await context.close();
  });

  it('sees the dashboard react to pushed call events', async () => {
    const { page, context, errors } = await openPage('#/');
    await page.getByTestId('idle-card').waitFor();
    await page.getByTestId('timeline').waitFor();
    await page.screenshot({ path: screenshotPath('dashboard-idle') });
    const call = { id: 'live0001', source: 'twilio', agent_name: 'Recepție', from_number: '+40722111222', to_number: '+40310000000', started_at: Date.now() - 65_000, status: 'live' };
    await target.emit('call:started', { call });
    const card = page.getByTestId('live-card');
    await card.getByText('+40722111222', { exact: true }).waitFor();
    await card.getByText('Connecting…').waitFor();
    await target.emit('call:state', { call_id: 'live0001', phase: 'listening' });
    await target.emit('call:turn', { call_id: 'live0001', turn: { idx: 1, role: 'caller', text: 'Bună, aș vrea o programare', at_ms: 3000 } });
    await card.getByText('“Bună, aș vrea o programare”').waitFor();
    await target.emit('call:partial', { call_id: 'live0001', role: 'agent', text: 'Desigur' });
    await card.getByText('“Desigur”').waitFor();
    await page.screenshot({ path: screenshotPath('dashboard-live') });
    // Taking calls off while a carrier call runs asks first.
    await page.getByRole('switch', { name: 'Take calls', exact: true }).click();
    await page.getByRole('dialog', { name: 'Stop taking calls?' }).waitFor();
    await page.getByRole('button', { name: 'Cancel' }).click();
    await target.emit('call:ended', { call_id: 'live0001' });
    await card.waitFor({ state: 'detached' });
    await page.getByTestId('idle-card').waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('selects all filtered calls and deletes them with progress', async () => {
    const { page, context, errors } = await openPage('#/calls');
    await page.getByRole('radio', { name: 'All calls' }).click();
    await page.getByRole('switch', { name: 'Show tests too' }).click();
    await range(page).filter({ hasText: '1–25 of 57' }).waitFor();
    await page.getByRole('checkbox', { name: 'Select every row of the page' }).check();
    await page.getByText('25 calls selected').waitFor();
    await page.getByRole('button', { name: 'Select all 57 filtered' }).click();
    await page.getByText('57 calls selected').waitFor();
    await page.getByRole('button', { name: 'Delete (57)' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete 57 calls?' });
    await dialog.getByText('This deletes', { exact: false }).waitFor();
    await page.screenshot({ path: screenshotPath('delete-dialog') });
    await dialog.getByRole('button', { name: 'Delete', exact: true }).click();
    if (!target.real) await page.getByTestId('delete-progress').filter({ hasText: /Deleting recordings… \d+ of 14/ }).waitFor();
    await page.getByText('57 calls deleted', { exact: false }).waitFor();
    await dialog.waitFor({ state: 'detached' });
    await page.getByText('No calls match the filters').or(page.getByText('No calls yet')).waitFor();
    if (!target.real) {
      const last = target.state.deletions.at(-1);
      assert.equal(last.kind, 'filter');
      assert.equal(last.filter.tests, 'exclude');
    }
    // The tests are left.
    await page.getByRole('switch', { name: 'Show tests too' }).click();
    await range(page).filter({ hasText: '1–7 of 7' }).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("deletes the agent's calls it counted, not one that ended while its dialog was open", async (t) => {
    if (!target.real) return t.skip('needs the real application');
    // Agent Gama on a fake model of the owner's own endpoint; its calls are chat tests, ended by the
    // test's stop as the owner's "End the test" ends them.
    const model = await startChatModel(() => chatStream({ content: 'Bună ziua!' }, 'stop'));
    try {
      await target.command('settings_update', { patch: { local_llm_endpoint: `http://127.0.0.1:${model.address().port}/v1` } });
      const draft = await target.command('agent_blank', { name: 'Gama' });
      draft.llm = { kind: 'local', provider: 'local_openai', model: 'mic', voice: null };
      const gama = (await target.command('agent_create', { input: draft })).id;
      const chat = () => target.command('test_chat_start', { request: { agent_id: gama, draft: null, speak: false, caller_number: null } });
      const ended = (call) => until(`call ${call} stored as ended`, async () => (await target.command('call_get', { id: call })).call.status !== 'live');
      for (let i = 0; i < 3; i++) {
        const started = await chat();
        await target.command('test_stop', { session_id: started.session_id });
        await ended(started.call_id);
      }
      const fourth = await chat();

      const { page, context, errors } = await openPage(`#/calls?agent=${gama}`);
      await page.getByRole('radio', { name: 'All calls' }).click();
      await range(page).filter({ hasText: '1–4 of 4' }).waitFor();
      await page.getByRole('button', { name: 'Clean up history' }).click();
      await page.getByRole('menuitem', { name: /Everything filtered now/ }).click();
      const dialog = page.getByRole('dialog', { name: 'Delete everything filtered?' });
      await dialog.getByText('This deletes 3 tests', { exact: false }).waitFor();
      await dialog.getByText('Calls in progress are kept.').waitFor();
      // The fourth call ends while the owner reads the count.
      await target.command('test_stop', { session_id: fourth.session_id });
      await ended(fourth.call_id);
      await dialog.getByRole('button', { name: 'Delete', exact: true }).click();
      // The toast counts the calls shown.
      const told = await untilText('the deletion toast', page.getByTestId('toast').filter({ hasText: /deleted/ }), /deleted/);
      assert.equal(told, '3 calls deleted · 1 call in progress kept.');
      await dialog.waitFor({ state: 'detached' });
      // The call the owner was not shown is still there, and the page lists it alone.
      assert.equal((await target.command('call_get', { id: fourth.call_id })).call.id, fourth.call_id);
      await range(page).filter({ hasText: '1–1 of 1' }).waitFor();
      assert.deepEqual(errors, []);
      await context.close();
      await target.command('call_delete', { ids: [fourth.call_id] });
    } finally {
      await new Promise((ok) => model.close(ok));
    }
  });
});
