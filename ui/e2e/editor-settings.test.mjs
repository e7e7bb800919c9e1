// Browser tests of the agent engine against the settings: a further language whose voice cannot
// be used shows its problem on the language card, the row and the profile; a price entered in
// the settings changes the engine's cost per minute; the voice filter narrows the voices; the
// settings sections for audio, alerts, prices and updates answer as their commands do; a text pasted
// past its field's bound stops at the bound its command takes.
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

  it("stops a text pasted past its field's bound at the bound its command takes", async () => {
    // A paste of 2,138 characters into the public URL is cut to the 2,048 that public_url_set
    // takes, and saves; the other fields stop at their commands' bounds (spelled here).
    const url = `https://programari.example.org/${'u'.repeat(2138 - 31)}`;
    await page.goto(`${target.url}#/settings`);
    const field = page.locator('.server-url input');
    await field.fill(url);
    assert.equal((await field.inputValue()).length, 2048);
    await field.press('Enter');
    await until('the public URL saved', async () => (await target.command('settings_get')).public_url === url.slice(0, 2048));
    await target.command('settings_update', { patch: { public_url: null } });
    const cases = [
      ['#/settings', () => pricing().getByLabel('Provider 1'), 64],
      ['#/settings', () => pricing().getByLabel('Model 1'), 200],
      [`#/agents/${agentId}`, () => page.locator('#agent-description'), 500],
    ];
    const faults = [];
    for (const [route, field, bound] of cases) {
      await page.goto(`${target.url}${route}`);
      await field().fill('x'.repeat(bound + 90));
      const kept = (await field().inputValue()).length;
      if (kept !== bound) faults.push(`${route} ${await field().evaluate((el) => el.id || el.getAttribute('aria-label'))}: ${kept} characters kept, not ${bound}`);
    }
    assert.deepEqual(faults, []);
  });
});
