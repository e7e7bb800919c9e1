// Browser tests of the cloud speech providers in the real application, against fake services on
// 127.0.0.1 that the application reaches through its test-mode provider addresses
// (VORTELL_TEST_PROVIDER_BASE): the providers page tests the key of each one, and the agent
// editor plays a voice sample of each. They need the real application and a keyring (the keys
// are really saved), so they run under `make test` and are skipped elsewhere.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { WAIT, launchBrowser, openEnglishPage, screenshotPath, startTarget } from './harness.mjs';
import { SPEECH_KEYS, startFakeSpeech } from './fake-speech.mjs';

const REAL = !!process.env.VORTELL_BIN && !!process.env.VORTELL_E2E_KEYRING;
const NAMES = {
  deepgram: 'Deepgram',
  elevenlabs: 'ElevenLabs',
  gemini: 'Google Gemini',
  cartesia: 'Cartesia',
  azure_speech: 'Azure Speech',
  rime: 'Rime',
  sarvam: 'Sarvam AI',
};
/** What each key check reports from the fakes' answers. */
const DETAILS = {
  deepgram: 'The key works · 1 project',
  elevenlabs: 'The key works · 1 model available',
  gemini: 'The key works · 1 model available',
  cartesia: 'The key works · voices in 44 languages, including Romanian',
  azure_speech: 'The key works in region westeurope · 1 Romanian voices (out of 2 in the region)',
  rime: 'The key works (checked with a 5-character synthesis) · Rime has no Romanian voices',
  sarvam: "The key works (checked with a one-character synthesis) · Sarvam doesn't support Romanian",
};

/** The first model each provider's list offers (the fakes' lists merged with the built-in ones). */
const FIRST_MODEL = {
  deepgram: /^Thalia/,
  elevenlabs: /^Flash v2\.5/,
  gemini: /^gemini-3\.8-flash-lite-tts/,
  cartesia: /^sonic-3\.6/,
  azure_speech: /^neural/,
  rime: /^coda/,
  sarvam: /^bulbul:v3/,
};

let fakes;
let target;
let browser;
let context;
let page;
const errors = [];

before(async () => {
  if (!REAL) return;
  fakes = await startFakeSpeech();
  target = await startTarget({ env: { VORTELL_TEST_PROVIDER_BASE: fakes.override } });
  browser = await launchBrowser();
  ({ context, page } = await openEnglishPage(browser, target, { name: 'speech', route: '#/providers', errors }));
});

after(async () => {
  await context?.close();
  await browser?.close();
  await target?.close();
  await fakes?.close();
});

const dialog = () => page.getByRole('dialog').last();

describe('cloud speech providers', { skip: REAL ? false : 'needs the real application (VORTELL_BIN) and a keyring' }, () => {
  it('connects and tests the key of every speech provider', async () => {
    for (const [id, name] of Object.entries(NAMES)) {
      await page.getByRole('button', { name: 'Add provider' }).first().click();
      const d = dialog();
      await d.getByRole('button', { name: new RegExp(name) }).first().click();
      await d.getByLabel(`${name} API key`).fill(SPEECH_KEYS[id]);
      await d.getByRole('button', { name: 'Connect' }).click();
      await page.getByText(`The ${name} key was saved in the keyring.`).first().waitFor();
      // The check runs at once against the fake service, with the key the fake expects.
      await d.getByTestId('key-test').filter({ hasText: DETAILS[id] }).waitFor();
      await d.getByRole('button', { name: 'Done' }).click();
      await page.locator(`[data-provider="${id}"]`).getByText('Connected').waitFor();
    }
    await page.screenshot({ path: screenshotPath('speech-providers'), fullPage: true });
    // Every check reached its own fake, with its key (a wrong key would have been a 401).
    const checked = new Set(fakes.calls.map((c) => c.provider));
    for (const id of Object.keys(NAMES)) assert.ok(checked.has(id), `no request reached the fake ${id}`);
    // The test button checks again.
    const card = page.locator('[data-provider="rime"]');
    await card.getByRole('button', { name: 'Test' }).click();
    await card.getByTestId('key-test').filter({ hasText: DETAILS.rime }).waitFor();
    assert.deepEqual(errors, []);
  });

  it('plays a voice sample of every speech provider in the agent editor', async () => {
    await page.goto(target.url + '#/agents', { timeout: WAIT });
    const tile = page.locator('[data-template="receptionist"]');
    const more = page.getByRole('button', { name: 'More options: blank agent or from a template' });
    await tile.or(more).first().waitFor();
    if (await tile.count()) await tile.click();
    else {
      await more.click();
      await page.getByRole('menuitem').nth(1).click();
    }
    await page.getByRole('region', { name: 'Agent engine' }).waitFor();
    for (const id of Object.keys(NAMES)) {
      await page.getByRole('button', { name: /^Change Speaks \(TTS\)/ }).click();
      const d = dialog();
      await d.getByRole('radio', { name: /^Cloud/ }).check();
      await d.getByRole('combobox', { name: 'Provider' }).selectOption(id);
      // The provider's own list, once it has come.
      await d.getByRole('radio', { name: FIRST_MODEL[id] }).check();
      const listen = d.getByRole('button', { name: /^Listen to / }).first();
      await listen.waitFor();
      await listen.click();
      // The sample came back from the fake service, whole, and plays.
      await d.getByText(/First sound in \d+\.\d s · 0\.4 s of speech/).waitFor();
      await d.getByRole('button', { name: /^Stop / }).first().waitFor();
      if (id === 'gemini') await page.screenshot({ path: screenshotPath('speech-voice-sample') });
      await d.getByRole('button', { name: 'Cancel', exact: true }).click();
      await d.waitFor({ state: 'detached' });
    }
    const spoken = new Set(fakes.calls.filter((c) => c.method === 'POST').map((c) => c.provider));
    for (const id of Object.keys(NAMES)) assert.ok(spoken.has(id), `no synthesis reached the fake ${id}`);
    assert.deepEqual(errors, []);
  });
});
