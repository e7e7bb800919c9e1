// Browser tests of the agent engine against the settings: a further language whose voice cannot
// be used shows its problem on the language card, the row and the profile; a price entered in
// the settings changes the engine's cost per minute; the voice filter narrows the voices; the
// settings sections for audio, alerts, prices and updates answer as their commands do; a text pasted
// past its field's bound is kept whole, named at the field with its count, and not saved.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { WAIT, launchBrowser, screenshotPath, startTarget, tracePage, until } from './harness.mjs';

let target;
let browser;
let context;
let page;
let agentId;

before(async () => {
  target = await startTarget();
  browser = await launchBrowser();
  context = await browser.newContext({ locale: 'en-GB', viewport: { width: 1360, height: 900 } });
  context.setDefaultTimeout(WAIT);
  page = await context.newPage();
  tracePage(page, 'editor-settings');
  await page.goto(target.url + '#/settings', { timeout: WAIT });
  await page.waitForFunction(() => document.documentElement.lang === 'en', null, { timeout: WAIT });

  // An agent that listens in the cloud, thinks locally and speaks with OpenAI, with an Italian
  // profile whose voice is on a provider without a key.
  const draft = await target.command('agent_blank', { name: 'Engine check' });
  const cloud = (provider, model, voice = null) => ({ kind: 'cloud', provider, model, voice });
  const italian = {
    language: 'it-IT',
    tts: cloud('cartesia', 'sonic-3', 'voice-it'),
    stt: cloud('deepgram', 'nova-3'),
    first_message: 'Buongiorno!',
    goodbye_message: '',
    filler_phrases: [],
    tool_filler_phrases: [],
    prompt: '',
  };
  const input = { ...draft, language: 'en-US', languages: [italian], stt: cloud('deepgram', 'nova-3'), llm: { kind: 'local', provider: 'local_openai', model: 'gemma3:4b', voice: null }, tts: cloud('openai', 'gpt-4o-mini-tts', 'coral') };
  agentId = (await target.command('agent_create', { input })).id;
});

after(async () => {
  await context?.close();
  await browser?.close();
  await target?.close();
});

const dialog = () => page.getByRole('dialog').last();
const toastWith = (text) => page.getByTestId('toast').filter({ hasText: text }).first();
const openAgent = async () => {
  await page.goto(`${target.url}#/agents/${agentId}`);
  await page.getByRole('region', { name: 'Agent engine' }).waitFor();
};
const cost = () => page.locator('[data-cost]');
const pricing = () => page.locator('#settings-pricing');

describe('agent engine and settings', () => {
  it('shows the problem of a further language whose voice cannot be used', async () => {
    await openAgent();
    const card = page.getByRole('button', { name: /^Change Language, not working: English \+ Italiano \(can't be used right now: Italiano: .+\)$/ });
    await card.waitFor();
    assert.equal(await card.locator('.flag').innerText(), 'not working');
    await card.click();
    const editor = dialog();
    const row = editor.locator('[data-language="it-IT"]');
    await row.locator('[data-problem]').first().waitFor();
    assert.match(await row.innerText(), /not working/);
    await row.getByRole('button', { name: 'Edit Italiano' }).click();
    await dialog().locator('.note-warning[data-problem]').first().waitFor();
    await page.screenshot({ path: screenshotPath('agent-language-problem') });
    await dialog().getByRole('button', { name: 'Cancel' }).click();
    await editor.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
  });

  it('narrows the voices with the filter', async () => {
    await page.getByRole('button', { name: /^Change Speaks \(TTS\)(, not working)?: / }).click();
    const d = dialog();
    const search = d.getByRole('textbox', { name: 'Search voices' });
    await search.waitFor();
    assert.equal(await search.getAttribute('placeholder'), 'Search 13 voices');
    assert.equal(await d.locator('[data-voice]').count(), 13);
    await search.fill(' CO ');
    await d.locator('[data-voice]').first().waitFor();
    assert.deepEqual(await d.locator('[data-voice]').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-voice'))), ['coral']);
    await search.fill('zzz');
    await d.getByText('No voice matches the filter.').waitFor();
    // The stored voice stays chosen and typed in the voice field whatever the filter shows.
    assert.equal(await d.getByRole('textbox', { name: 'Voice ID' }).inputValue(), 'coral');
    await page.screenshot({ path: screenshotPath('stage-picker-voice-filter') });
    await d.getByRole('button', { name: 'Cancel' }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
  });

  it('uses the prices entered in the settings for the cost per minute', async () => {
    assert.equal(await cost().innerText(), '—/min');

    await page.goto(`${target.url}#/settings`);
    await pricing().waitFor();
    await pricing().getByRole('button', { name: 'Add rate' }).click();
    await pricing().getByRole('button', { name: 'Add rate' }).click();
    const fillRow = async (n, provider, model, stage, price) => {
      await pricing().getByLabel(`Provider ${n}`).fill(provider);
      await pricing().getByLabel(`Model ${n}`).fill(model);
      await pricing().getByLabel(`Stage ${n}`).selectOption(stage);
      await pricing().getByLabel(`Unit ${n}`).selectOption('minute');
      await pricing().getByLabel(`Price ${n}`).fill(price);
    };
    await fillRow(1, 'deepgram', 'nova-3', 'stt', '0,01');
    await fillRow(2, 'openai', '*', 'tts', '');
    // An empty price keeps the table from being saved and says why.
    const saveRates = pricing().getByRole('button', { name: 'Save rates' });
    await pricing().getByText('Fill in the provider, the model and a price ≥ 0 on every row.').waitFor();
    assert.equal(await saveRates.isDisabled(), true);
    await pricing().getByLabel('Price 2').fill('0.02');
    await saveRates.click();
    await toastWith('The rates were saved.').waitFor();
    await page.waitForFunction(() => document.querySelector('#settings-pricing button.btn-primary')?.disabled === true, null, { timeout: WAIT });
    await pricing().screenshot({ path: screenshotPath('settings-pricing') });

    await openAgent();
    await page.waitForFunction(() => document.querySelector('[data-cost]')?.textContent === '$0.030/min', null, { timeout: WAIT });
  });

  it('shows the audio, alert, privacy and update rows with what their commands answer', async () => {
    await page.goto(`${target.url}#/settings`);
    const retention = page.locator('#settings-retention');
    await retention.waitFor();
    assert.ok((await retention.locator('option').allInnerTexts()).includes('1 year'));
    const zone = (await page.locator('#settings-timezone option').first().innerText()).trim();
    assert.match(zone, /^Automatic( \(.+\))?$/);

    const audio = page.locator('#settings-audio');
    assert.equal(await audio.locator('#settings-mic option').first().innerText(), 'Default (system)');
    await audio.getByRole('button', { name: 'Test microphone' }).click();
    // Headless, the microphone either starts or is refused with a text; never silently. The button
    // reads "Stop test" already while the permission is asked, so the test waits for either end.
    const micTest = audio.locator('.mic-test');
    await audio.locator('.mic-test[data-mic-test="running"]').or(audio.getByRole('alert')).first().waitFor();
    if ((await micTest.getAttribute('data-mic-test')) === 'running') {
      await micTest.getByRole('button', { name: 'Stop test' }).click();
      await audio.locator('.mic-test[data-mic-test="idle"]').waitFor();
    } else {
      assert.equal(await micTest.getAttribute('data-mic-test'), 'idle', 'a refused microphone ends its test');
      await micTest.getByRole('button', { name: 'Test microphone' }).waitFor();
    }

    const alerts = page.locator('#settings-alerts');
    await alerts.getByRole('textbox', { name: 'Your phone number' }).fill('+40 711 222 333');
    await alerts.getByRole('textbox', { name: 'Your phone number' }).press('Enter');
    await toastWith('The number was saved.').waitFor();
    assert.equal(await alerts.getByRole('button', { name: 'Save', exact: true }).isDisabled(), true);
    await alerts.getByText('Create a bot with @BotFather').waitFor();
    await alerts.getByRole('button', { name: 'Send a test alert' }).click();
    const answer = alerts.locator('[data-alert-note], [data-alert-results]').first();
    await answer.waitFor();
    assert.ok((await answer.innerText()).trim().length > 0, 'the check says what the channels answered');

    const license = page.locator('#settings-license');
    await license.locator('[data-updates] button').waitFor();
    // A build from source carries no update feed and key: the block says so and offers no check.
    await license.getByText('This build has no updates configured.').waitFor();
    assert.equal(await license.getByRole('button', { name: 'Check for updates' }).isDisabled(), true);
    await page.screenshot({ path: screenshotPath('settings-sections-light'), fullPage: true });
    await target.command('settings_update', { patch: { theme: 'dark' } });
    await page.reload();
    await page.locator('#settings-pricing').waitFor();
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark', null, { timeout: WAIT });
    await page.screenshot({ path: screenshotPath('settings-sections-dark'), fullPage: true });
    await target.command('settings_update', { patch: { theme: 'light' } });
  });

  it("keeps a text pasted past its field's bound whole, names it at the field with its count, and does not save it", async () => {
    // A real paste (Ctrl+V) of what the clipboard holds into the field `field` gives.
    const origin = new URL(target.url).origin;
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    const paste = async (field, text) => {
      await page.evaluate((t) => navigator.clipboard.writeText(t), text);
      await field.click();
      await field.press('ControlOrMeta+a');
      await field.press('ControlOrMeta+v');
    };
    // What the field shows once pasted: its whole value, aria-invalid, and the texts it is described by.
    const state = (field) =>
      field.evaluate((el) => ({
        value: el.value,
        invalid: el.getAttribute('aria-invalid'),
        notes: (el.getAttribute('aria-describedby') ?? '').split(' ').filter(Boolean).map((id) => document.getElementById(id)?.textContent ?? `(no element ${id})`),
      }));
    const faults = [];
    const check = async (what, field, text, bound) => {
      await paste(field, text);
      const got = await state(field);
      const n = [...text].length.toLocaleString('en-GB');
      const want = `At most ${bound.toLocaleString('en-GB')} characters: this has ${n}. Nothing was cut; shorten it to save it.`;
      if (got.value !== text) faults.push(`${what}: keeps ${[...got.value].length} characters of ${n}${got.value.endsWith(text.slice(-8)) ? '' : `, losing its end "${text.slice(-8)}"`}`);
      if (got.invalid !== 'true') faults.push(`${what}: not marked invalid (aria-invalid ${got.invalid})`);
      if (!got.notes.includes(want)) faults.push(`${what}: described by ${JSON.stringify(got.notes)}, not by "${want}"`);
    };

    // The agent: a webhook address, its description, its first line, an HTTP tool's description
    // and the after-call instruction, each past the bound the agent's rules keep.
    await openAgent();
    const tab = (name) => page.getByRole('tablist').first().getByRole('tab', { name, exact: true }).click();
    const webhook = `https://hooks.example.com/calls/${'w'.repeat(2100 - 40)}?id=END1`;
    await tab('Webhooks');
    await check('the post-call webhook', page.getByRole('textbox', { name: 'Data at the end of the call' }), webhook, 2048);
    await tab('General');
    await check('the description', page.locator('#agent-description'), `${'Recepția clinicii, '.repeat(31)}END2`, 500);
    await check('the fallback first line', page.locator('#agent-first'), `${'Bună ziua! '.repeat(373)}END3`, 4000);
    await tab('After the call');
    const after = page.getByTestId('after-call-section');
    await after.getByRole('switch', { name: 'Run after every call' }).click();
    await check('the after-call instruction', after.getByRole('textbox'), `${'Note the booking. '.repeat(450)}END4`, 8000);
    await tab('Tools');
    await page.getByRole('button', { name: '+ HTTP tool' }).click();
    const editor = dialog();
    await check("the HTTP tool's description", editor.getByRole('textbox', { name: 'Description' }), `${'Creates a request. '.repeat(106)}END5`, 2000);
    // The tool is not handed on with it.
    await editor.getByRole('textbox', { name: 'Name', exact: true }).fill('cerere');
    await editor.getByRole('textbox', { name: 'URL' }).fill('https://api.example.com/requests');
    await editor.getByRole('button', { name: 'Save tool' }).click();
    await editor.getByText('“Description” is too long: shorten it to save.').first().waitFor();
    await page.keyboard.press('Escape');
    await editor.waitFor({ state: 'detached' });
    // Saving the agent is refused, naming the first field past its bound; the stored agent is as it was.
    const bar = page.getByRole('region', { name: 'Unsaved changes' });
    await bar.getByRole('button', { name: 'Save' }).click();
    await toastWith('is too long: shorten it to save.').waitFor();
    const stored = await target.command('agent_get', { id: agentId });
    if (stored.description !== '' || stored.webhooks.post_call_url !== null) faults.push(`the agent was saved: ${JSON.stringify({ description: stored.description.slice(0, 40), post: stored.webhooks.post_call_url?.slice(0, 40) })}`);
    await bar.getByRole('button', { name: 'Cancel' }).click();
    await bar.waitFor({ state: 'detached' });

    // The settings: the public address (whose end a cut would lose) and a price's provider and model.
    await page.goto(`${target.url}#/settings`);
    const url = page.locator('.server-url input');
    await check('the public address', url, `https://programari.example.org/${'u'.repeat(2138 - 31 - 8)}?id=END6`, 2048);
    if (!(await page.locator('#settings-webhooks').getByRole('button', { name: 'Save', exact: true }).last().isDisabled())) faults.push('the public address past its bound can be saved');
    if ((await pricing().getByLabel('Provider 1').count()) === 0) await pricing().getByRole('button', { name: 'Add rate' }).click();
    await check("a price's provider", pricing().getByLabel('Provider 1'), 'p'.repeat(64 + 90), 64);
    await check("a price's model", pricing().getByLabel('Model 1'), 'm'.repeat(200 + 90), 200);
    assert.equal((await target.command('settings_get')).public_url, null);
    assert.deepEqual(faults, [], faults.join('\n  '));
  });
});
