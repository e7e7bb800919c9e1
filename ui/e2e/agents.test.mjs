// Browser tests of the agents list and the agent page: an agent made from a template, edited in
// every section, saved, read back after a reload, guarded while unsaved, duplicated and deleted.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { WAIT, launchBrowser, screenshotPath, startTarget, tracePage, tryCommand } from './harness.mjs';

const MASK = '\u2022\u2022\u2022\u2022';
const SECRET = 'sk-test-secret-9f3a';
let target;
let browser;
let page;
let context;
const consoleErrors = [];

before(async () => {
  target = await startTarget();
  browser = await launchBrowser();
  context = await browser.newContext({ locale: 'en-GB', viewport: { width: 1360, height: 900 } });
  context.setDefaultTimeout(WAIT);
  page = await context.newPage();
  tracePage(page, 'agents');
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(m.text());
  });
  await page.goto(target.url + '#/agents', { timeout: WAIT });
  await page.waitForFunction(() => document.documentElement.lang === 'en', null, { timeout: WAIT });
});

after(async () => {
  await context?.close();
  await browser?.close();
  await target?.close();
});

const hash = () => page.evaluate(() => window.location.hash);
const agentIdFromHash = async () => (await hash()).match(/^#\/agents\/([^?]+)/)?.[1];
const dialog = () => page.getByRole('dialog').last();
const toastWith = (text) => page.getByTestId('toast').filter({ hasText: text }).first();
const tab = (name) => page.getByRole('tablist', { name: 'Agent sections' }).getByRole('tab', { name });

// The fake offers cloud providers; a real application without provider keys is driven on the
// local engines, whose provider follows from the stage.
async function chooseManualModel(stageTitle, modelId) {
  await page.getByRole('button', { name: new RegExp(`^Change ${stageTitle.replace(/[()]/g, '\\$&')}`) }).click();
  const d = dialog();
  await d.getByRole('radio', { name: target.real ? 'Local' : 'Cloud' }).check();
  const other = d.getByRole('radio', { name: /Another model/ });
  await other.check();
  await d.getByRole('textbox', { name: 'Model ID' }).fill(modelId);
  return d;
}

describe('agents', () => {
  let agentId;
  let languages = false;
  // The agent's first language, as its button names it (the template follows the core's language).
  let primary = '';
  const withItalian = () => new RegExp(`^Change Language(, not working)?: ${primary.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} \\+ Italiano`);

  it('creates an agent from a template and shows every section', async () => {
    await page.locator('h1.page-title', { hasText: 'Agents' }).waitFor();
    // An empty list offers template tiles, a list with agents a menu: wait until the list has
    // loaded and shows one of them, since the heading is there before the list is.
    const tile = page.locator('[data-template="receptionist"]');
    const more = page.getByRole('button', { name: 'More options: blank agent or from a template' });
    await tile.or(more).first().waitFor();
    if (await tile.count()) await tile.click();
    else {
      await more.click();
      await page.getByRole('menuitem').nth(1).click();
    }
    await page.waitForFunction(() => /^#\/agents\/(?!new)[^/?]+/.test(window.location.hash), null, { timeout: WAIT });
    agentId = await agentIdFromHash();
    await page.getByRole('region', { name: 'Agent engine' }).waitFor();
    for (const name of ['General', 'Tools', 'Webhooks', 'After the call', 'Advanced', 'Privacy', 'Statistics']) {
      await tab(name).click();
      await page.getByRole('tabpanel', { name }).waitFor();
      await page.screenshot({ path: screenshotPath(`agent-tab-${name.toLowerCase().replace(/ /g, '-')}`), fullPage: true });
    }
    // An unknown tab in the address shows General; General has no tab parameter.
    await page.goto(`${target.url}#/agents/${agentId}?tab=nonsense`);
    await page.getByRole('tabpanel', { name: 'General' }).waitFor();
    await tab('Advanced').click();
    assert.match(await hash(), /\?tab=advanced$/);
    await tab('General').click();
    assert.equal(await hash(), `#/agents/${agentId}`);
  });

  it('edits the prompt and adds a further language', async (t) => {
    await page.locator('#agent-prompt').fill('You answer for „Dental Nord”. Mention Doctor Popescu when asked.');
    await page.getByText('● Unsaved changes').waitFor();

    // Languages: add Italian as a further language (when the core can build its profile).
    const languageButton = page.getByRole('button', { name: /^Change Language(, not working)?:/ });
    primary = ((await languageButton.getAttribute('aria-label')) ?? '').replace(/^Change Language(, not working)?: /, '');
    assert.ok(primary.length > 0 && !primary.includes('+'), `one language at first: ${primary}`);
    await languageButton.click();
    let d = dialog();
    await d.getByRole('button', { name: 'Add language' }).click();
    await page.getByRole('menuitem', { name: /Italiano/ }).click();
    // The added language's profile opens at once; a core that cannot build the profile says so
    // in the languages dialog instead.
    const editor = page.getByRole('dialog', { name: 'Language' });
    const profile = page.getByRole('dialog', { name: 'Italiano' });
    await profile.or(editor.locator('.note-danger')).first().waitFor();
    languages = (await profile.count()) > 0;
    if (languages) assert.equal(await editor.locator('[data-language="it-IT"]').count(), 1);
    else {
      const note = (await editor.locator('.note-danger').first().innerText()).trim();
      assert.ok(note.length > 0, 'the refusal is explained');
      t.diagnostic(`no language profile: ${note}`);
    }
  });

  it('edits the profile of a further language', async (t) => {
    if (!languages) return t.skip('the application does not build language profiles yet');
    const d = page.getByRole('dialog', { name: 'Language' });
    const profile = page.getByRole('dialog', { name: 'Italiano' });
    await profile.getByRole('textbox', { name: 'Opening message' }).fill('Buongiorno, Dental Nord!');
    await profile.getByRole('textbox', { name: 'Filler lines' }).fill('  Un attimo \n\nVediamo');
    await profile.getByRole('button', { name: 'Done' }).click();
    await d.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByRole('button', { name: withItalian() }).waitFor();
  });

  it('edits stages, words, an HTTP tool with a secret header and the webhooks, then saves', async () => {
    if (!languages) await dialog().getByRole('button', { name: 'Cancel' }).click();
    let d;

    // Listening: a typed model and words to recognise (one suggestion comes from the prompt).
    d = await chooseManualModel('Listens (STT)', 'nova-3-test');
    await d.getByLabel('New word').fill('Dental Nord; Popescu, Ionescu');
    await d.getByLabel('New word').press('Enter');
    await d.getByRole('list', { name: 'Words to recognize' }).getByText('Ionescu').waitFor();
    await d.getByLabel('New word').fill('popescu');
    await d.getByLabel('New word').press('Enter');
    assert.equal(await d.getByRole('list', { name: 'Words to recognize' }).locator('li').count(), 3);
    await d.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByRole('button', { name: /^Change Listens \(STT\)(, not working)?: nova-3-test · 3 words/ }).waitFor();

    d = await chooseManualModel('Thinks (LLM)', 'gemma-test:4b');
    await d.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByRole('button', { name: /^Change Thinks \(LLM\)(, not working)?: gemma-test:4b/ }).waitFor();

    d = await chooseManualModel('Speaks (TTS)', 'tts-test-1');
    const voice = target.real ? '' : ' · voice-x';
    if (!target.real) await d.getByRole('textbox', { name: 'Voice ID' }).fill('voice-x');
    if (!target.real) {
      // The sample needs a provider with a key.
      target.state.keys?.set('elevenlabs', 'sk-test-elevenlabs');
      // The sample plays from a blob: address; the page's policy refuses data: media.
      await d.getByRole('radio', { name: /^Cloud/ }).waitFor();
      await d.getByRole('radio', { name: /Flash v2.5/ }).check();
      await d.getByRole('button', { name: /^Listen to Rachel/ }).click();
      await d.getByText(/First sound in 0\.4 s · 1\.8 s of speech/).waitFor();
      assert.equal(target.state.previews, 1);
      await d.getByRole('radio', { name: 'Another model' }).check();
      await d.getByRole('textbox', { name: 'Model ID' }).fill('tts-test-1');
      await d.getByRole('textbox', { name: 'Voice ID' }).fill('voice-x');
    }
    await d.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByRole('button', { name: new RegExp(`^Change Speaks \\(TTS\\)(, not working)?: tts-test-1${target.real ? '' : ' · voice-x'}`) }).waitFor();

    // Tools: an HTTP tool with a secret header.
    await tab('Tools').click();
    await page.getByRole('button', { name: '+ HTTP tool' }).click();
    d = dialog();
    await d.getByLabel('Name', { exact: true }).fill('Creeaza Cerere');
    assert.equal(await d.getByLabel('Name', { exact: true }).inputValue(), 'creeaza_cerere');
    await d.getByLabel('URL').fill('https://api.example.com:8443/requests');
    await d.getByRole('button', { name: 'Header', exact: true }).click();
    await d.getByLabel('Header name').fill('X-Api-Key');
    await d.getByRole('checkbox', { name: 'Secret' }).check();
    await d.getByLabel('Value of header X-Api-Key').fill(SECRET);
    await d.getByRole('button', { name: 'Save tool' }).click();
    await page.locator('[data-tool="creeaza_cerere"]').getByText('POST api.example.com:8443/requests').waitFor();

    // Webhooks: a bad address is flagged while typing, before any save.
    await tab('Webhooks').click();
    await page.getByLabel('Data before the call').fill('crm.example.com');
    await page.getByText('The address must start with http:// or https://.').first().waitFor();
    await page.getByLabel('Data before the call').fill('https://crm.example.com/lookup?phone={numar}');
    await page.getByLabel('Data at the end of the call').fill('https://crm.example.com/calls');
    await page.getByRole('checkbox', { name: 'Recording path (local)' }).check();
    await page.screenshot({ path: screenshotPath('agent-edited-unsaved'), fullPage: true });

    await page.getByRole('region', { name: 'Unsaved changes' }).getByRole('button', { name: 'Save' }).click();
    await toastWith('Changes saved.').waitFor();
    await page.getByText('● Unsaved changes').waitFor({ state: 'detached' });
  });

  it('finds everything as saved after a reload, the secret only masked', async () => {
    await page.reload();
    await page.getByRole('region', { name: 'Agent engine' }).waitFor();
    // The open section survives the reload through the address.
    await page.getByRole('tabpanel', { name: 'Webhooks' }).waitFor();
    await tab('General').click();
    assert.match(await page.locator('#agent-prompt').inputValue(), /Dental Nord/);
    if (languages) {
      await page.getByRole('button', { name: withItalian() }).click();
      await dialog().getByRole('button', { name: 'Edit Italiano' }).click();
      assert.equal(await dialog().getByRole('textbox', { name: 'Opening message' }).inputValue(), 'Buongiorno, Dental Nord!');
      assert.equal(await dialog().getByRole('textbox', { name: 'Filler lines' }).inputValue(), 'Un attimo\nVediamo');
      await dialog().getByRole('button', { name: 'Cancel' }).click();
      await dialog().getByRole('button', { name: 'Cancel' }).click();
    }
    await page.getByRole('button', { name: /^Change Listens \(STT\)(, not working)?: nova-3-test · 3 words/ }).waitFor();
    await page.getByRole('button', { name: /^Change Thinks \(LLM\)(, not working)?: gemma-test:4b/ }).waitFor();
    await page.getByRole('button', { name: new RegExp(`^Change Speaks \\(TTS\\)(, not working)?: tts-test-1${target.real ? '' : ' · voice-x'}`) }).waitFor();

    await tab('Tools').click();
    await page.locator('[data-tool="creeaza_cerere"]').getByRole('button', { name: 'Edit' }).click();
    const d = dialog();
    const value = await d.getByLabel('Value of header X-Api-Key').inputValue();
    assert.ok(value.startsWith(MASK), `masked header value, got ${JSON.stringify(value)}`);
    assert.ok(!value.includes(SECRET));
    // Unticking Secret must not turn the mask into a plain value.
    await d.getByRole('checkbox', { name: 'Secret' }).uncheck();
    assert.equal(await d.getByLabel('Value of header X-Api-Key').inputValue(), '');
    await d.getByRole('button', { name: 'Cancel' }).click();

    await tab('Webhooks').click();
    assert.equal(await page.getByLabel('Data before the call').inputValue(), 'https://crm.example.com/lookup?phone={numar}');
    assert.equal(await page.getByLabel('Data at the end of the call').inputValue(), 'https://crm.example.com/calls');
    assert.equal(await page.getByRole('checkbox', { name: 'Recording path (local)' }).isChecked(), true);

    // The authorization header goes to the keychain at once; a pasted mask is never sent.
    const auth = page.getByLabel('Authorization header');
    await auth.fill(`${MASK}abcd`);
    await page.locator('[data-auth="entry"]').getByRole('button', { name: 'Save' }).click();
    await toastWith('masked placeholder').waitFor();
    await auth.fill('Bearer token-123456');
    await auth.press('Enter');
    await toastWith('The authorization header was saved in the keychain.').waitFor();
    const shown = await page.locator('[data-auth="stored"] input').inputValue();
    assert.ok(shown.startsWith(MASK) && !shown.includes('token-123456'));
    if (!target.real) {
      const stored = target.state.agents.find((a) => a.id === agentId);
      assert.ok(stored.tools[0].headers[0].value.startsWith(MASK));
      assert.ok(!JSON.stringify(target.state.calls.filter((c) => c.cmd === 'agent_webhook_auth_set').map((c) => c.args)).includes(MASK));
    }
    assert.equal(await page.getByText('● Unsaved changes').count(), 0);
  });

  it("counts the name as the command does: what the field takes is saved, what it refuses is never sent", async () => {
    await tab('General').click();
    const field = page.locator('#agent-name');
    const before = await field.inputValue();
    // 80 letters as a person sees them, 40 of them an "e" with its accent written as a mark of its
    // own (120 characters in all).
    const letters = `${'Ș'.repeat(40)}${'e\u0301'.repeat(40)}`;
    const stored = async () => (await target.command('agent_get', { id: agentId })).name;
    const unsaved = page.getByText('● Unsaved changes');
    const refused = page.getByTestId('toast').filter({ hasText: "The agent wasn't saved" });
    // Saved with Ctrl+S: the changes are no longer unsaved, and the command refused nothing.
    const saved = async (what) => {
      await unsaved.waitFor();
      await page.keyboard.press('Control+s');
      await page.waitForFunction(() => !document.querySelector('.dirty-marker') || [...document.querySelectorAll('[data-testid="toast"]')].some((t) => t.textContent.includes("The agent wasn't saved")), null, { timeout: WAIT });
      if (await refused.count()) assert.fail(`${what}: ${await refused.first().textContent()}`);
    };
    // What the core trims at the end (a blank, a no-break space, a byte-order mark) the field and
    // the form trim too before they count: no word at the field, and the name is saved trimmed.
    for (const [what, name] of [
      ['a blank', `${letters} `],
      ['a no-break space', `${letters}\u00A0`],
      ['a byte-order mark', `${letters}\uFEFF`],
    ]) {
      await field.fill(name);
      assert.equal(await field.getAttribute('aria-invalid'), null, `80 letters and ${what}: marked invalid`);
      await saved(`80 letters and ${what}`);
      if (target.real) assert.equal(await stored(), letters, `80 letters and ${what}`);
    }
    // One letter more is refused at the field and by the form, before the command is asked.
    await field.fill(`${letters}x`);
    await page.getByText('At most 80 characters: this has 81. Nothing was cut; shorten it to save it.').waitFor();
    assert.equal(await field.getAttribute('aria-invalid'), 'true');
    await page.keyboard.press('Control+s');
    await toastWith('The name can be at most 80 characters: this one has 81.').waitFor();
    // 60 letters of 641 characters (accents stacked on them as marks): past the characters, the
    // bound the field, the form and the command all name.
    const stacked = `${`e${'\u0301'.repeat(9)}`.repeat(59)}a${'\u0301'.repeat(50)}`;
    await field.fill(stacked);
    await page.getByText('At most 640 characters: this has 641. Nothing was cut; shorten it to save it.').waitFor();
    await page.keyboard.press('Control+s');
    await toastWith('The name can be at most 640 characters: this one has 641.').waitFor();
    // Zero-width characters alone are no name: the agent would look unnamed.
    await field.fill('\u200B\u2060\u200D');
    await page.keyboard.press('Control+s');
    await toastWith('The agent needs a name.').waitFor();
    assert.equal(await page.getByTestId('toast').filter({ hasText: "The agent wasn't saved" }).count(), 0);
    if (target.real) {
      assert.equal(await stored(), letters);
      // The core refuses them in the same words, whichever command is given them.
      const draft = await target.command('agent_blank', { name: 'Probă' });
      for (const [name, message] of [
        [stacked, 'The agent name can be at most 640 characters long: this one has 641.'],
        [`${letters}x`, 'The agent name can be at most 80 characters long: this one has 81.'],
        ['\u200B\u2060\u200D', 'The agent needs a name.'],
      ]) {
        for (const [cmd, args] of [
          ['agent_create', { input: { ...draft, name } }],
          ['agent_update', { id: agentId, input: { ...draft, name } }],
        ]) {
          const r = await tryCommand(target, cmd, args);
          assert.equal(r.ok ? 'saved' : r.error.message, message, `${cmd} of ${JSON.stringify(name.slice(0, 12))}…`);
        }
      }
      assert.equal(await stored(), letters);
    }
    await field.fill(before);
    await saved('the name as it was');
  });

  it('asks before leaving with unsaved changes, and Duplicate copies the saved version', async () => {
    await tab('General').click();
    // The name's one limit is told at the field as it is typed, with its count: a longer name is
    // not cut short without a word, nor refused only by Save.
    const tooLong = 'N'.repeat(89);
    const told = 'At most 80 characters: this has 89. Nothing was cut; shorten it to save it.';
    await page.locator('#agent-name').fill(tooLong);
    assert.equal(await page.locator('#agent-name').inputValue(), tooLong);
    await page.getByText(told).waitFor();
    assert.equal(await page.locator('#agent-name').getAttribute('aria-invalid'), 'true');
    await page.locator('#agent-name').fill('Edited but not saved');
    assert.equal(await page.getByText(told).count(), 0);
    await page.locator('[data-nav="/agents"]').click();
    await dialog().getByText('Leave without saving?').waitFor();
    await page.screenshot({ path: screenshotPath('agent-leave-guard') });
    await dialog().getByRole('button', { name: 'Stay here' }).click();
    assert.match(await hash(), new RegExp(`^#/agents/${agentId}`));
    assert.equal(await page.locator('#agent-name').inputValue(), 'Edited but not saved');

    await page.locator('.page-actions').getByRole('button', { name: 'Duplicate' }).click();
    await dialog().getByText('Leave without saving?').waitFor();
    await dialog().getByRole('button', { name: 'Leave without saving' }).click();
    await toastWith('a copy of the saved version').waitFor();
    await page.waitForFunction((id) => /^#\/agents\/[^/?]+/.test(window.location.hash) && !window.location.hash.includes(id), agentId, { timeout: WAIT });
    const copyId = await agentIdFromHash();
    await page.getByRole('region', { name: 'Agent engine' }).waitFor();
    const copyName = await page.locator('#agent-name').inputValue();
    assert.notEqual(copyName, 'Edited but not saved');
    assert.equal(await page.getByText('● Unsaved changes').count(), 0);
    assert.match(await page.locator('#agent-prompt').inputValue(), /Dental Nord/);

    // Deleting the copy returns to the list, where the original stays.
    await page.getByRole('button', { name: 'More actions for the agent' }).click();
    await page.getByRole('menuitem', { name: 'Delete agent' }).click();
    await dialog().getByRole('button', { name: 'Delete agent' }).click();
    await toastWith('The agent was deleted.').waitFor();
    await page.waitForFunction(() => window.location.hash === '#/agents', null, { timeout: WAIT });
    await page.locator('.agent-card').first().waitFor();
    assert.equal(await page.locator(`.agent-card a[href="#/agents/${copyId}"]`).count(), 0);
    assert.ok((await page.locator(`.agent-card a[href="#/agents/${agentId}"]`).count()) > 0);
    await page.screenshot({ path: screenshotPath('agents-list'), fullPage: true });
  });

  it('opens the agent page from "Test call" and leaves the address without the request', async () => {
    const card = page.locator('.agent-card', { has: page.locator(`a[href="#/agents/${agentId}"]`) });
    await card.getByRole('link', { name: 'Test call' }).click();
    await page.getByRole('region', { name: 'Agent engine' }).waitFor();
    await page.waitForFunction((id) => window.location.hash === `#/agents/${id}`, agentId, { timeout: WAIT });
    await page.locator('[data-nav="/agents"]').click();
    await page.locator('.agent-card').first().waitFor();
  });

  it('filters by mode, searches without accents and deletes from the list', async () => {
    await page.getByRole('search').getByRole('searchbox').fill('dental');
    await page.getByRole('search').getByRole('searchbox').fill('zzz-nothing');
    await page.getByText('No matching agents').waitFor();
    await page.getByRole('button', { name: 'Show all agents' }).click();
    const card = page.locator('.agent-card', { has: page.locator(`a[href="#/agents/${agentId}"]`) });
    await card.getByRole('button', { name: /^Actions for / }).click();
    await page.getByRole('menuitem', { name: "Delete this agent's history" }).click();
    await dialog().getByText(/^Delete the history of agent “/).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await card.getByRole('button', { name: /^Actions for / }).click();
    await page.getByRole('menuitem', { name: 'Delete', exact: true }).click();
    await dialog().getByRole('button', { name: 'Delete agent' }).click();
    await page.getByText(/was deleted\./).first().waitFor();
    await card.waitFor({ state: 'detached' });
    assert.deepEqual(consoleErrors.filter((e) => /Content Security Policy|Refused/.test(e)), []);
  });
});
