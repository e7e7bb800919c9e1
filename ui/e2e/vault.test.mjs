// Browser test of this data folder's vault in the real application, with the real keyring: an
// older version run on the folder after the upgrade (its item written as it writes one: the
// attributes service and account, no folder; its index row in the database) leaves a key; back on
// this version the Cloud providers page keeps showing the folder's own key, lists the one the older
// version left, and takes it when asked. Then the folder's identity is damaged: the providers and
// Numbers pages say the keys can't be read and why, instead of masks. Needs the real application
// and a keyring, so it runs under `make test` and is skipped elsewhere.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { launchBrowser, openEnglishPage, screenshotPath, startTarget } from './harness.mjs';

const REAL = !!process.env.VORTELL_BIN && !!process.env.VORTELL_E2E_KEYRING;
const OWN_KEY = 'sk-this-folder-key-0123AAAA';
const OLDER_KEY = 'sk-older-version-key-0123OLD3';

let target;
let browser;
let context;
let page;
const errors = [];

const dbPath = () => join(target.home, 'data', 'vortell', 'vortell.sqlite');
const sql = (text) => execFileSync('/usr/bin/sqlite3', ['-cmd', '.timeout 5000', dbPath(), text], { encoding: 'utf8' }).trim();
const identity = () => JSON.parse(sql("SELECT value FROM settings WHERE key = 'secrets.folder_id'"));

/** What an older version does when its owner saves a key on this folder. */
function olderVersionSaves(key) {
  const vault = JSON.stringify({ v: 1, secrets: { 'provider:openai': key } });
  execFileSync('secret-tool', ['store', '--label=Vortell: vault', 'service', 'ro.vortell.app', 'account', 'vault'], { input: vault });
  const index = JSON.stringify({ 'provider:openai': `••••${key.slice(-4)}` }).replaceAll("'", "''");
  sql(`INSERT INTO settings (key, value) VALUES ('secrets.index', '${index}') ON CONFLICT(key) DO UPDATE SET value = excluded.value;`);
}

const olderItem = () => {
  try {
    return execFileSync('secret-tool', ['lookup', 'service', 'ro.vortell.app', 'account', 'vault'], { encoding: 'utf8' });
  } catch {
    return null;
  }
};

before(async () => {
  if (!REAL) return;
  target = await startTarget();
  // Saving an OpenAI key stores the settings whole (the knowledge base's model may have come), so
  // the page's language is chosen first.
  await target.command('settings_update', { patch: { language: 'en' } });
  await target.command('provider_set_key', { id: 'openai', key: OWN_KEY });
  browser = await launchBrowser();
});

after(async () => {
  await context?.close();
  await browser?.close();
  // The keyring is shared by every browser test: nothing of an older form may stay for the next.
  // (`clear` ends with status 1 when there was nothing to delete.)
  if (REAL) spawnSync('secret-tool', ['clear', 'service', 'ro.vortell.app'], { stdio: 'ignore' });
  await target?.close();
});

describe('the vault on the pages that show keys', { skip: !REAL && 'needs VORTELL_BIN and a keyring' }, () => {
  it('lists the key an older version left beside its own and takes it when asked', async () => {
    olderVersionSaves(OLDER_KEY);
    await target.restart();
    ({ context, page } = await openEnglishPage(browser, target, { name: 'vault', route: '#/providers', errors }));
    const notice = page.getByTestId('vault-left');
    await notice.getByText('An older version left keys in the keyring').waitFor();
    assert.equal(await notice.locator('li[data-account="provider:openai"]').innerText(), 'The OpenAI API key ••••OLD3');
    const own = page.getByRole('textbox', { name: 'OpenAI API key' });
    assert.equal(await own.inputValue(), '••••AAAA');
    await page.screenshot({ path: screenshotPath('vault-left') });

    await notice.getByRole('button', { name: 'Use them in this folder' }).click();
    const confirm = page.getByRole('dialog', { name: "Use the older version's keys?" });
    await confirm.getByRole('button', { name: 'Use them in this folder' }).click();
    await page.getByText("The older version's keys are now this folder's.").waitFor();
    await notice.waitFor({ state: 'detached' });
    await page.waitForFunction(
      () => [...document.querySelectorAll('input[aria-label="OpenAI API key"]')].some((i) => i.value === '••••OLD3'),
    );
    assert.equal(olderItem(), null, 'the older item was deleted once taken');
  });

  it('says the keys cannot be read when the identity is damaged, and shows no masks', async () => {
    const own = identity();
    await context?.close();
    context = null;
    sql("UPDATE settings SET value = 'damaged by another program' WHERE key = 'secrets.folder_id'");
    await target.restart();
    try {
      ({ context, page } = await openEnglishPage(browser, target, { name: 'vault-unreadable', route: '#/providers', errors }));
      for (const route of ['#/providers', '#/numbers']) {
        await page.goto(target.url + route);
        const alert = page.getByTestId('vault-unreadable');
        await alert.getByText("This data folder's keys can't be read").waitFor();
        assert.match(await alert.innerText(), /secrets\.folder_id/);
        if (route === '#/providers') {
          assert.equal(await page.getByRole('textbox', { name: 'OpenAI API key' }).count(), 0, 'no mask of a key that cannot be read');
          await page.screenshot({ path: screenshotPath('vault-unreadable') });
        }
      }
      assert.equal(sql("SELECT value FROM settings WHERE key = 'secrets.folder_id'"), 'damaged by another program');
    } finally {
      sql(`UPDATE settings SET value = json_quote('${own}') WHERE key = 'secrets.folder_id'`);
    }
    assert.deepEqual(errors, []);
  });
});
