// Browser test of after-call processing against the real application: a chat test's call ends,
// its after-call run is executed by the application with a fake OpenAI-compatible model on the
// loopback, and the owner sees it in the call's detail (the after-call card with the answer) and
// in the agent editor ("After the call" tab: the history line, the run history window and the
// run's decision). Only against the real application (the fake bridge runs no after-call work).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { WAIT, launchBrowser, openEnglishPage, screenshotPath, startTarget, until } from './harness.mjs';
import { chatTestWithRun, startAfterCallModel } from './fake-openai.mjs';

const ANSWER = 'Nothing to do: the caller only asked for the opening hours.';

let target;
let model;
let browser;
let callId;
let agentId;

before(async () => {
  target = await startTarget();
  if (!target.real) return;
  model = await startAfterCallModel(ANSWER);
  browser = await launchBrowser();
  await target.command('settings_update', { patch: { local_llm_endpoint: `http://127.0.0.1:${model.address().port}/v1`, language: 'en' } });
  const draft = await target.command('agent_blank', { name: 'After-call agent' });
  draft.llm = { kind: 'local', provider: 'local_openai', model: 'mic', voice: null };
  draft.after_call = { enabled: true, instructions: 'If the caller booked something, note it.' };
  agentId = (await target.command('agent_create', { input: draft })).id;
  callId = await chatTestWithRun(target, agentId, 'When are you open?', { until, limit: WAIT * 2 });
});

after(async () => {
  await browser?.close();
  model?.close();
  await target?.close();
});

describe('after the call', () => {
  it('shows the run in the call detail and in the agent history', async (t) => {
    if (!target.real) return t.skip('needs the real application');
    const { context, page } = await openEnglishPage(browser, target, { name: 'after-call', route: `#/calls/${callId}` });
    try {
      const card = page.getByTestId('ac-card');
      await card.waitFor();
      assert.match(await page.getByTestId('ac-card-title').innerText(), /After the call\s+Trial\s+Done/);
      assert.match(await card.innerText(), new RegExp(ANSWER.replace(/[.:]/g, '\\$&')));
      assert.match(await card.innerText(), /No tool was called\.|No tool was offered/);

      await page.goto(`${target.url}#/agents/${agentId}`);
      await page.getByRole('tab', { name: 'After the call' }).click();
      const section = page.getByTestId('after-call-section');
      await section.waitFor();
      const line = page.getByTestId('ac-history-line');
      await line.waitFor();
      assert.match(await line.innerText(), /History · 1 run · last /);
      await line.getByRole('button', { name: 'View' }).click();
      const history = page.getByTestId('ac-history');
      await history.waitFor();
      await history.getByTestId('ac-history-item').first().waitFor();
      assert.equal(await history.getByTestId('ac-history-item').count(), 1);
      const run = history.getByTestId('ac-run');
      await run.getByText(ANSWER).first().waitFor();
      assert.match(await run.innerText(), /Decision/);
      // A filter that matches nothing empties the list.
      await history.getByRole('radio', { name: 'With a tool' }).click();
      await history.getByText('No run matches.').waitFor();
    } catch (err) {
      await page.screenshot({ path: screenshotPath('after-call') }).catch(() => undefined);
      throw err;
    } finally {
      await context.close();
    }
  });
});
