// Browser test of the Settings alerts section in the real application, against a fake Telegram
// Bot API and a fake Web2SMS on 127.0.0.1 (reached through the test-mode overrides "telegram" and
// "web2sms"): the owner saves the alert phone, adds the Web2SMS account, links a Telegram bot
// whose chat is found at once, and sends a test alert that arrives on both channels. Needs the
// real application and a keyring, so it runs under `make test` and is skipped elsewhere.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { launchBrowser, openEnglishPage, screenshotPath, startTarget } from './harness.mjs';

const REAL = !!process.env.VORTELL_BIN && !!process.env.VORTELL_E2E_KEYRING;
const TOKEN = '123456:ABCdefE2E';
const TEST_TEXT = "Vortell: test alert. This is how you'll find out if calls are failing.";

function listen(handler) {
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => handler(req, res, body));
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}
const json = (res, status, value) => {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(value));
};

/** The bot: `getMe`, one waiting message from Ana, and the messages it was asked to send. */
async function startFakeTelegram() {
  const sent = [];
  let updates = [{ update_id: 41, message: { chat: { id: 9001, first_name: 'Ana', last_name: 'Pop' } } }];
  const server = await listen((req, res, raw) => {
    const prefix = `/bot${TOKEN}/`;
    if (!req.url.startsWith(prefix)) return json(res, 401, { ok: false, description: 'Unauthorized' });
    const body = raw ? JSON.parse(raw) : {};
    switch (req.url.slice(prefix.length)) {
      case 'getMe':
        return json(res, 200, { ok: true, result: { id: 1, username: 'shop_alerts_bot' } });
      case 'getUpdates':
        if (body.offset !== undefined) updates = [];
        return json(res, 200, { ok: true, result: body.offset !== undefined ? true : updates });
      case 'sendMessage':
        sent.push(body);
        return json(res, 200, { ok: true, result: { message_id: sent.length } });
      default:
        return json(res, 404, { ok: false, description: 'Not Found' });
    }
  });
  return { base: `http://127.0.0.1:${server.address().port}`, sent, close: () => new Promise((ok) => server.close(ok)) };
}

async function startFakeWeb2Sms() {
  const sent = [];
  const server = await listen((req, res, raw) => {
    if (req.method !== 'POST' || req.url !== '/prepaid/message') return json(res, 404, {});
    sent.push({ auth: req.headers.authorization ?? '', ...JSON.parse(raw) });
    return json(res, 200, { error: { code: 0, message: '' }, id: `m${sent.length}` });
  });
  return { base: `http://127.0.0.1:${server.address().port}`, sent, close: () => new Promise((ok) => server.close(ok)) };
}

let telegram;
let web2sms;
let target;
let browser;
let context;
let page;
const errors = [];

before(async () => {
  if (!REAL) return;
  telegram = await startFakeTelegram();
  web2sms = await startFakeWeb2Sms();
  target = await startTarget({ env: { VORTELL_TEST_PROVIDER_BASE: `telegram=${telegram.base},web2sms=${web2sms.base}` } });
  browser = await launchBrowser();
  ({ context, page } = await openEnglishPage(browser, target, { name: 'alerts', route: '#/settings', errors }));
});

after(async () => {
  // The keyring is shared by every browser test: leave no alert channel behind for the next ones.
  if (target) {
    await target.command('alerts_telegram_disconnect').catch(() => undefined);
    await target.command('alerts_web2sms_remove').catch(() => undefined);
  }
  await context?.close();
  await browser?.close();
  await target?.close();
  await telegram?.close();
  await web2sms?.close();
});

describe('Settings alerts', { skip: REAL ? false : 'needs the real application (VORTELL_BIN) and a keyring' }, () => {
  it('a phone number the core refuses is marked at its field, with the reason tied to it', async () => {
    const section = page.locator('#settings-alerts');
    await section.scrollIntoViewIfNeeded();
    const field = section.getByLabel('Your phone number');
    await field.fill('0712 345 678');
    await section.getByRole('button', { name: 'Save' }).first().click();
    await page.waitForFunction(() => document.querySelector('#settings-alerts input[type="tel"]')?.getAttribute('aria-invalid') === 'true');
    const note = await field.evaluate((el) => document.getElementById(el.getAttribute('aria-describedby') ?? '')?.textContent ?? '');
    assert.equal(note, 'Write the phone number with the country code, for example +40 7xx xxx xxx.');
    assert.ok(await section.getByText(note).isVisible());
    // Said once, at the field, not in a toast as well.
    assert.equal(await page.getByTestId('toast').filter({ hasText: note }).count(), 0);
    assert.equal((await target.command('settings_get', {})).alert_phone ?? null, null);
    // Typing again clears the mark.
    await field.fill('+40 712');
    assert.equal(await field.getAttribute('aria-invalid'), null);
    await field.fill('');
  });

  it('links the channels and sends a test alert on both', async () => {
    const section = page.locator('#settings-alerts');
    await section.scrollIntoViewIfNeeded();

    // No channel yet: the check says what to do.
    await section.getByRole('button', { name: 'Send a test alert' }).click();
    await section.getByText('Fill in your phone number or connect Telegram, then try again.').waitFor();

    await section.getByLabel('Your phone number').fill('+40 712 345 678');
    await section.getByRole('button', { name: 'Save' }).first().click();
    await page.getByText('The number was saved.').first().waitFor();

    await section.getByRole('button', { name: 'Add' }).click();
    const form = section.locator('[data-form="web2sms"]');
    await form.getByLabel('API key').fill('w2s-key-0123456789');
    await form.getByLabel('Secret key').fill('w2s-secret-0123456789');
    await form.getByLabel('Sender').fill('Shop');
    await form.getByRole('button', { name: 'Save' }).click();
    await section.getByText('Web2SMS was saved. SMS messages now go out via Web2SMS.').waitFor();
    await section.getByText(/SMS messages go out via Web2SMS, sender Shop \(key /).waitFor();
    // The key is never shown whole.
    assert.equal(await section.getByText('w2s-key-0123456789').count(), 0);

    await section.getByLabel('Bot token').fill(TOKEN);
    await section.getByRole('button', { name: 'Connect' }).click();
    await section.getByText('Telegram connected: Ana Pop.').waitFor();
    await section.getByText('Connected: alerts go to the chat with Ana Pop.').waitFor();
    assert.deepEqual(telegram.sent.map((m) => m.text), ['Vortell is connected. You\'ll get call alerts here.']);

    await section.getByRole('button', { name: 'Send a test alert' }).click();
    const results = section.locator('[data-alert-results]');
    await results.getByText('SMS sent via Web2SMS to +40 712 *** 678.').waitFor();
    await results.getByText('Telegram message sent to Ana Pop.').waitFor();
    await page.screenshot({ path: screenshotPath('alerts-test') });

    assert.deepEqual(telegram.sent.at(-1), { chat_id: 9001, text: TEST_TEXT, disable_web_page_preview: true });
    assert.equal(web2sms.sent.length, 1);
    const sms = web2sms.sent[0];
    assert.equal(sms.recipient, '+40712345678');
    assert.equal(sms.sender, 'Shop');
    assert.equal(sms.message, TEST_TEXT);
    assert.match(sms.auth, /^Basic /);
    assert.deepEqual(errors, []);
  });
});
