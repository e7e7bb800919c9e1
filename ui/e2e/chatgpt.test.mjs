// Browser test of the ChatGPT account in the real application, against a fake account service
// and a fake model service on 127.0.0.1 (VORTELL_TEST_PROVIDER_BASE "chatgpt_auth" and "chatgpt"):
// the providers page connects the account (the test plays the owner's browser: it opens the
// sign-in link, which the fake answers with a redirect to the application's own loopback
// listener carrying code and state), the welcome dialog, the account's facts and key test, a chat
// test of an agent that thinks with the account, the sign-out, and a second sign-in with the same
// e-mail (no welcome the second time). Needs the real application and a keyring.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { WAIT, launchBrowser, openEnglishPage, screenshotPath, startChatTest, startTarget } from './harness.mjs';
import { REPLY_TEXT, startFakeChatGpt } from './fake-chatgpt.mjs';

const REAL = !!process.env.VORTELL_BIN && !!process.env.VORTELL_E2E_KEYRING;

let fake;
let target;
let browser;
let context;
let page;
const errors = [];

before(async () => {
  if (!REAL) return;
  fake = await startFakeChatGpt();
  target = await startTarget({ env: { VORTELL_TEST_PROVIDER_BASE: fake.override } });
  browser = await launchBrowser();
  ({ context, page } = await openEnglishPage(browser, target, { name: 'chatgpt', route: '#/providers', errors }));
});

after(async () => {
  await context?.close();
  await browser?.close();
  await target?.close();
  await fake?.close();
});

/** The owner's browser: opens the sign-in link and follows the redirect to the application. */
async function signInInTheBrowser(link) {
  const res = await fetch(link, { redirect: 'follow', signal: AbortSignal.timeout(WAIT) });
  return { status: res.status, page: await res.text() };
}

/** Starts connecting from the add dialog and returns the sign-in link the card shows. */
async function connectFromTheDialog() {
  await page.getByRole('button', { name: 'Add provider' }).first().click();
  const d = page.getByRole('dialog').last();
  await d.getByRole('button', { name: /ChatGPT/ }).first().click();
  const card = d.locator('[data-provider="chatgpt"]');
  await card.getByRole('button', { name: 'Connect with ChatGPT' }).click();
  await card.getByText('Connecting', { exact: true }).waitFor();
  const field = card.getByLabel('Sign-in link');
  await field.waitFor();
  // Without a display no browser opens: the card asks the owner to open the link.
  await card.getByText("The browser couldn't open automatically.", { exact: false }).waitFor();
  return field.inputValue();
}

describe('ChatGPT account', { skip: REAL ? false : 'needs the real application (VORTELL_BIN) and a keyring' }, () => {
  it('signs in through the browser, welcomes once, tests the account and thinks with it', async () => {
    const link = await connectFromTheDialog();
    assert.match(link, /\/api\/accounts\/authorize\?client_id=dynamic_agent_client&response_type=code&redirect_uri=http%3A%2F%2F127\.0\.0\.1%3A\d+%2Fauth%2Fcallback&/);
    await page.screenshot({ path: screenshotPath('chatgpt-pending') });

    const back = await signInInTheBrowser(link);
    assert.equal(back.status, 200);
    assert.match(back.page, /<h1>Done<\/h1>/);

    // The connection closes the add dialog and welcomes the account.
    const welcome = page.getByRole('dialog', { name: "You're using your ChatGPT plan" });
    await welcome.getByText('Vortell is connected with ana@example.com.', { exact: false }).waitFor();
    await page.screenshot({ path: screenshotPath('chatgpt-welcome') });
    await welcome.getByRole('button', { name: 'Got it' }).click();
    await welcome.waitFor({ state: 'detached' });

    const card = page.locator('[data-provider="chatgpt"]');
    await card.getByText('Connected', { exact: true }).waitFor();
    await card.getByTestId('chatgpt-email').filter({ hasText: 'ana@example.com' }).waitFor();
    await card.getByText(/expires on .* if unused/).waitFor();
    await card.getByRole('button', { name: 'Test' }).click();
    await card.getByTestId('key-test').filter({ hasText: 'Connected as ana@example.com' }).waitFor();
    await page.screenshot({ path: screenshotPath('chatgpt-connected'), fullPage: true });

    // An agent that thinks with the account answers in the chat test with the account's token.
    const draft = await target.command('agent_blank', { name: 'Ana' });
    draft.llm = { kind: 'cloud', provider: 'chatgpt', model: 'gpt-6-luna' };
    const agent = await target.command('agent_create', { input: draft });
    const panel = await startChatTest(page, target, agent.id);
    // A blank agent's greeting is the model's: its reply comes first, and the answer to the
    // caller is the second.
    const replies = panel.locator('.bubble-agent', { hasText: REPLY_TEXT });
    await replies.first().waitFor();
    await panel.getByLabel('Message').fill('Salut, aș vrea o programare.');
    await panel.getByRole('button', { name: 'Send' }).click();
    await replies.nth(1).waitFor();
    const asked = fake.calls.filter((c) => c.path === '/responses');
    assert.ok(asked.length > 0, 'the model service was asked');
    assert.equal(asked[0].headers.authorization, 'Bearer at-1');
    assert.ok(asked.some((c) => c.body.includes('aș vrea o programare')), 'the model heard the caller');
    await panel.getByRole('button', { name: 'End the test' }).click();
    await panel.getByRole('button', { name: 'New conversation' }).waitFor();
    assert.deepEqual(errors, []);
  });

  it('signs out with revocation, and a second sign-in of the same account is not welcomed again', async () => {
    await page.goto(target.url + '#/providers');
    const card = page.locator('[data-provider="chatgpt"]');
    await card.getByRole('button', { name: 'Disconnect' }).click();
    const confirm = page.getByRole('dialog', { name: 'Disconnect from ChatGPT?' });
    await confirm.getByRole('button', { name: 'Disconnect' }).click();
    await page.getByText("You're disconnected from ChatGPT. The session was revoked at OpenAI.").first().waitFor();
    assert.equal(fake.calls.filter((c) => c.path === '/api/accounts/oauth/revoke').length, 1);
    // Signed out, its card leaves the page (other files' providers may stay in the shared
    // keyring) and the account is offered by the add dialog again.
    await page.locator('[data-provider="chatgpt"]').waitFor({ state: 'detached' });

    const link = await connectFromTheDialog();
    // The installation's registration is reused: its client and the account's e-mail as hint.
    assert.match(link, /client_id=client-ana&/);
    assert.match(link, /login_hint=ana%40example\.com/);
    await signInInTheBrowser(link);
    await page.getByText('ChatGPT is connected.').first().waitFor();
    assert.equal(await page.getByRole('dialog', { name: "You're using your ChatGPT plan" }).count(), 0);
    await page.locator('[data-provider="chatgpt"]').getByText('Connected', { exact: true }).waitFor();
    assert.deepEqual(errors, []);
  });
});
