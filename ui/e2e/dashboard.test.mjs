// The dashboard with a live phone call, against the real application: sipp registers a SIP
// account of the application on 127.0.0.1 and then calls its number (PCMA, a silent caller), the
// agent answers on a fake OpenAI, and the call's card on the dashboard starts and stops the live
// monitor with its Listen button. The line's label is one long word: beside it the monitor's call
// clock stands on one line at the window's smallest size and on a wide screen, and axe finds
// nothing serious in the open monitor. It needs the real application, a keyring and sipp, so it
// runs under `make test` and is skipped elsewhere.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { createWriteStream, existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { fakeOpenAiAgentDraft, startFakeOpenAi } from './fake-openai.mjs';
import { LOGS, launchBrowser, openEnglishPage, screenshotPath, startTarget, until, untilText } from './harness.mjs';
import { seriousViolations } from './axe.mjs';
import { monitorClockReport, overflowReport } from './layout-checks.mjs';
import { LONG_LABEL } from './office-target.mjs';

const REAL = !!process.env.VORTELL_BIN && !!process.env.VORTELL_E2E_KEYRING;
const SIPP = '/usr/bin/sipp';
const SCENARIO = fileURLToPath(new URL('./sip-live-call.xml', import.meta.url));
const DID = '+40213000000';
const CALLER = '+40722123456';
const GREETING = 'Bună ziua! Cu ce vă pot ajuta?';

let target;
let browser;
let context;
let page;
let openai;
let rtp;
let phone;

/** A UDP socket on 127.0.0.1 that takes (and drops) the agent's RTP. */
function rtpSink() {
  return new Promise((ok, fail) => {
    const s = createSocket('udp4');
    s.once('error', fail);
    s.on('message', () => undefined);
    s.bind(0, '127.0.0.1', () => ok(s));
  });
}

async function freeUdpPort() {
  const s = await rtpSink();
  const { port } = s.address();
  await new Promise((ok) => s.close(ok));
  return port;
}

/**
 * sipp playing the phone line (see sip-live-call.xml), in the foreground: `ended` resolves with its
 * exit status once the call is over; `stop` ends it early.
 */
async function startLine(rtpPort) {
  const port = await freeUdpPort();
  mkdirSync(LOGS, { recursive: true });
  const args = ['-sf', SCENARIO, '-i', '127.0.0.1', '-p', String(port), '-m', '1', '-nostdin', '-timeout', '200s', '-timeout_error',
    '-key', 'rtp_port', String(rtpPort), '-trace_err', '-error_file', join(LOGS, 'sipp-live-call.err'), '-trace_msg', '-message_file', join(LOGS, 'sipp-live-call.msg')];
  const child = spawn(SIPP, args, { stdio: ['ignore', 'pipe', 'pipe'], cwd: LOGS });
  const log = createWriteStream(join(LOGS, 'sipp-live-call.log'));
  child.stdout.pipe(log);
  child.stderr.pipe(log);
  const ended = new Promise((ok) => child.on('exit', (code, signal) => ok({ code, signal })));
  return {
    port,
    ended,
    stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    },
  };
}

before(async () => {
  if (!REAL) return;
  if (!existsSync(SIPP)) throw new Error('sipp (Debian sip-tester) is missing: run scripts/bootstrap');
  openai = await startFakeOpenAi({ transcript: 'Alo?', reply: 'Vă ascult.' });
  target = await startTarget({ env: { VORTELL_TEST_PROVIDER_BASE: `openai=${openai.base}` } });
  browser = await launchBrowser();
  ({ context, page } = await openEnglishPage(browser, target, { name: 'dashboard-live-call', width: 1400 }));
});

after(async () => {
  // The keyring is shared by every browser test: leave no provider key behind for the next ones.
  await target?.command('provider_delete_key', { id: 'openai' }).catch(() => undefined);
  phone?.stop();
  await context?.close();
  await browser?.close();
  await target?.close();
  await openai?.close();
  rtp?.close();
});

/** The agent: on the fake OpenAI, and no prompt of its own when the line is silent. */
async function makeAgent() {
  await target.command('provider_set_key', { id: 'openai', key: 'sk-test-dashboard-000000000000000' });
  const draft = await fakeOpenAiAgentDraft(target, { name: 'Recepție', greeting: GREETING });
  draft.advanced.inactivity_prompt = false;
  return target.command('agent_create', { input: draft });
}

/**
 * A generic SIP account registering to the line, saved switched off until its number leads to the
 * agent (`whileOff` runs then): the line calls as soon as the account registers.
 */
async function connectLine(agent, whileOff) {
  const input = {
    label: LONG_LABEL,
    enabled: false,
    password: 'e2e-line-secret',
    config: { mode: 'register', server: '127.0.0.1', port: phone.port, transport: 'udp', username: '100', codecs: ['pcma'], keepalive: false, register_expires: 3600, max_calls: 2 },
  };
  const account = await target.command('sip_account_save', { id: null, input });
  const number = await target.command('sip_number_add', { account_id: account.id, did: DID, label: 'Recepție' });
  await target.command('number_update', { id: number.id, patch: { agent_id: agent.id } });
  await whileOff();
  await target.command('sip_account_save', { id: account.id, input: { ...input, enabled: true } });
}

describe('dashboard with a live phone call', { skip: REAL ? false : 'needs the real application (VORTELL_BIN), a keyring and sipp' }, () => {
  it("the call's Listen starts the live monitor and Stop ends it", async () => {
    const agent = await makeAgent();
    rtp = await rtpSink();
    phone = await startLine(rtp.address().port);
    await page.goto(target.url + '#/');
    // The header counts the numbers that can take a call now, as the availability pill does: the
    // number of a switched-off trunk is stored, not connected.
    const subtitle = page.locator('.page-subtitle');
    await connectLine(agent, async () => {
      await until('the number known to the availability', async () => (await target.command('availability_status')).numbers.length === 1);
      await page.getByTestId('idle-card').getByText(/1 number/).waitFor();
      await subtitle.filter({ hasText: / · no numbers connected$/ }).waitFor();
    });

    // The call reaches the agent and shows on the dashboard.
    const card = page.getByTestId('live-card').filter({ hasText: CALLER });
    await card.waitFor({ timeout: 60_000 });
    // The line is answered once the agent's session runs (a call still connecting cannot be
    // listened to yet); the card then quotes the greeting.
    const [live] = await until(
      'the call answered',
      async () => {
        const list = (await target.command('active_calls')).filter((c) => c.call.source === 'sip' && c.phase !== 'connecting');
        return list.length > 0 ? list : null;
      },
      60_000,
    );
    assert.equal(live.call.from_number, CALLER);
    await subtitle.filter({ hasText: / · 1 number connected$/ }).waitFor();
    await card.getByText(/Bună ziua/).waitFor({ timeout: 60_000 });
    const listen = card.getByRole('button', { name: 'Listen', exact: true });
    await listen.click();

    // The monitor plays this call: its panel shows the call and the sound runs.
    const panel = page.getByTestId('monitor-panel');
    await panel.waitFor();
    const status = panel.getByTestId('monitor-audio-status');
    await untilText('the monitor playing the call', status, /^Playing/);
    await card.getByRole('button', { name: 'Stop', exact: true }).waitFor();
    assert.equal(await panel.getByRole('button', { name: 'Stop listening' }).count(), 1);
    await page.screenshot({ path: screenshotPath('dashboard-live-call-listening'), fullPage: true });

    // The open monitor beside the line's one-word label, at the window's smallest size and wide.
    const faults = [];
    for (const size of [{ width: 1024, height: 680 }, { width: 1920, height: 1080 }]) {
      await page.setViewportSize(size);
      await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
      const where = `${size.width}×${size.height}`;
      for (const f of [...(await page.evaluate(monitorClockReport)), ...(await page.evaluate(overflowReport))]) faults.push(`${where}: ${f}`);
      for (const v of await seriousViolations(page, { include: '[data-testid="monitor-panel"]' })) faults.push(`${where}: axe ${v.rule} [${v.impact}] (${v.help}): ${v.targets.join(' | ')}`);
      await page.screenshot({ path: screenshotPath(`dashboard-live-call-monitor-${size.width}`) });
    }
    assert.deepEqual(faults, [], faults.join('\n  '));
    await page.setViewportSize({ width: 1400, height: 900 });

    // Stop on the card ends the listening; the call goes on.
    await card.getByRole('button', { name: 'Stop', exact: true }).click();
    await listen.waitFor();
    await panel.getByRole('button', { name: 'Listen to the call' }).waitFor();
    assert.equal(await status.count(), 0);
    assert.equal((await target.command('active_calls')).filter((c) => c.call.id === live.call.id).length, 1);

    // Listening again works too, then the owner hangs up and the line sees the BYE.
    await listen.click();
    await untilText('the monitor playing the call again', status, /^Playing/);
    await target.command('call_hangup', { call_id: live.call.id });
    await card.waitFor({ state: 'detached', timeout: 60_000 });
    const { code } = await phone.ended;
    assert.equal(code, 0, 'sipp saw the whole call (see test-results/logs/sipp-live-call.*)');
    assert.ok(openai.asked.speech.some((s) => s.includes('Bună ziua')), `spoken: ${JSON.stringify(openai.asked.speech)}`);
  });
});
