// Browser tests of the local server and the pages on top of it: the three audio worklets rendered
// in Chromium (OfflineAudioContext), the server's status, port move and its refusal of foreign
// pages, the chat test against a fake OpenAI-compatible model on 127.0.0.1, the voice test (a fake
// microphone speaking an espeak-ng WAV) and the live monitor, which refuses test calls.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer as createHttpServer, request } from 'node:http';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { chatStream, fakeOpenAiAgentDraft, startFakeOpenAi } from './fake-openai.mjs';
import { CHROMIUM, WAIT, launchBrowser, openEnglishPage, screenshotPath, startChatTest, startTarget, tracePage, tryCommand, until } from './harness.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const META = JSON.parse(readFileSync(resolve(here, '..', 'dist.meta.json'), 'utf8'));
const WORKLET = META.script_assets.find((a) => a.includes('voice-worklets'));

let target;
let browser;
let context;
let page;
let workdir;
let wav;
let model;
let openai;

before(async () => {
  workdir = mkdtempSync(join(tmpdir(), 'vortell-voice-'));
  // The fake microphone's speech, made at test time.
  wav = join(workdir, 'caller.wav');
  execFileSync('espeak-ng', ['-v', 'ro', '-s', '150', '-w', wav, 'Bună ziua, aș vrea o programare pentru mâine.']);
  model = await startFakeModel();
  openai = await startFakeOpenAi({ transcript: TRANSCRIPT, reply: REPLY });
  target = await startTarget({ env: { VORTELL_TEST_PROVIDER_BASE: `openai=${openai.base}` } });
  browser = await launchBrowser();
  ({ context, page } = await openEnglishPage(browser, target, { name: 'local-server', width: 1400 }));
});

after(async () => {
  // The keyring is shared by every browser test: leave no provider key behind for the next ones.
  if (target?.real) await target.command('provider_delete_key', { id: 'openai' }).catch(() => undefined);
  await context?.close();
  await browser?.close();
  await target?.close();
  await model?.close();
  await openai?.close();
  if (workdir) rmSync(workdir, { recursive: true, force: true });
});

/**
 * A fake OpenAI-compatible model server on 127.0.0.1: every chat completion is answered as a
 * stream with one sentence (a request made of the caller's line answers "Sigur, vă programez.").
 * Requests are kept for the checks.
 */
async function startFakeModel() {
  const requests = [];
  const server = createHttpServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      let parsed = null;
      try {
        parsed = JSON.parse(body);
      } catch {
        // Not a completion request: answered all the same, kept for the checks.
      }
      requests.push({ path: req.url, body: parsed });
      const caller = parsed?.messages?.some((m) => m.role === 'user' && String(m.content).includes('programare'));
      const text = caller ? 'Sigur, vă programez mâine la zece.' : 'Bună ziua, cu ce vă pot ajuta?';
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.end(chatStream({ content: text }, 'stop'));
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { url: `http://127.0.0.1:${server.address().port}/v1`, requests, close: () => new Promise((ok) => server.close(ok)) };
}

// What the fake OpenAI hears from the microphone and answers.
const TRANSCRIPT = 'Aș vrea o programare pentru mâine dimineață.';
const REPLY = 'Desigur, vă aștept mâine la ora zece.';

/** An agent answering with the fake model (the owner's local model endpoint points at it). */
async function agentOnFakeModel(name) {
  await target.command('settings_update', { patch: { local_llm_endpoint: model.url } });
  const agent = await target.command('agent_blank', { name });
  agent.llm = { kind: 'local', provider: 'local_openai', model: 'mic' };
  return target.command('agent_create', { input: agent });
}

/** A free loopback port (bound, noted, released). */
function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

/** One raw HTTP exchange with the local server: status and body. */
function raw(port, path, headers) {
  return new Promise((ok, fail) => {
    const req = request({ host: '127.0.0.1', port, path, headers, timeout: 5000 }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => ok({ status: res.statusCode, body }));
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      ok({ status: res.statusCode, body: '' });
    });
    req.on('error', fail);
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.end();
  });
}

const upgrade = (host, origin) => ({
  Host: host,
  ...(origin ? { Origin: origin } : {}),
  Connection: 'Upgrade',
  Upgrade: 'websocket',
  'Sec-WebSocket-Version': '13',
  'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
});

describe('audio worklets in Chromium', () => {
  // Each case renders offline and collects what the processor posted (posted messages arrive a
  // moment after rendering ends: they are collected until none came for 300 ms, however long a
  // busy machine takes to hand them over). An offline context hands messages to a processor only
  // where rendering pauses, so data reaches the processors at suspension points (`at`).
  const renderIn = (body) => page.evaluate(body, WORKLET);

  it('capture: 20 ms frames at 16 kHz from 44.1 kHz, with content above the cutoff removed', async () => {
    const r = await renderIn(async (url) => {
      const run = async (freq) => {
        const ctx = new OfflineAudioContext(1, 44100, 44100);
        await ctx.audioWorklet.addModule(url);
        const node = new AudioWorkletNode(ctx, 'vortell-capture', { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1], processorOptions: { targetRate: 16000 } });
        const chunks = [];
        node.port.onmessage = (e) => chunks.push({ bytes: e.data.pcm.byteLength, rms: e.data.rms });
        const osc = new OscillatorNode(ctx, { frequency: freq });
        const gain = new GainNode(ctx, { gain: 0.5 });
        osc.connect(gain).connect(node).connect(ctx.destination);
        osc.start();
        await ctx.startRendering();
        for (let n = -1; n !== chunks.length; ) { n = chunks.length; await new Promise((ok) => setTimeout(ok, 300)); }
        return chunks;
      };
      return { low: await run(1000), high: await run(10000) };
    });
    for (const chunks of [r.low, r.high]) {
      assert.ok(chunks.length >= 48 && chunks.length <= 50, `chunks: ${chunks.length}`);
      assert.ok(chunks.every((c) => c.bytes === 640));
    }
    const steady = (chunks) => chunks.slice(3).map((c) => c.rms);
    for (const rms of steady(r.low)) assert.ok(Math.abs(rms - 0.5 / Math.SQRT2) < 0.01, `1 kHz rms ${rms}`);
    for (const rms of steady(r.high)) assert.ok(rms < 0.01, `10 kHz rms ${rms}`);
  });

  it('capture: a context at the target rate passes samples through unfiltered', async () => {
    const r = await renderIn(async (url) => {
      const ctx = new OfflineAudioContext(1, 1600, 16000);
      await ctx.audioWorklet.addModule(url);
      const buf = ctx.createBuffer(1, 1600, 16000);
      const data = buf.getChannelData(0);
      for (let i = 0; i < data.length; i++) data[i] = ((i % 200) - 100) / 137;
      const src = new AudioBufferSourceNode(ctx, { buffer: buf });
      const node = new AudioWorkletNode(ctx, 'vortell-capture', { numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1] });
      const got = [];
      node.port.onmessage = (e) => got.push(...new Int16Array(e.data.pcm));
      src.connect(node).connect(ctx.destination);
      src.start();
      await ctx.startRendering();
      for (let n = -1; n !== got.length; ) { n = got.length; await new Promise((ok) => setTimeout(ok, 300)); }
      const want = Array.from(data, (x) => {
        const y = Math.max(-1, Math.min(1, x));
        return Math.trunc(y < 0 ? y * 32768 : y * 32767);
      });
      return { got, want: want.slice(0, got.length) };
    });
    assert.equal(r.got.length, 1600);
    assert.deepEqual(r.got, r.want);
  });

  it('player: starts within 60 ms on a short slice, drains after 150 ms, stops at once on clear', async () => {
    const r = await renderIn(async (url) => {
      // Pauses rendering at `time`, runs `fn`, gives the processor a moment to take its messages.
      const at = (ctx, time, fn) =>
        ctx.suspend(time).then(async () => {
          fn();
          await new Promise((ok) => setTimeout(ok, 50));
          await ctx.resume();
        });
      const slice = (ms, value) => new Int16Array(16 * ms).fill(value).buffer;
      const run = async (script) => {
        const rate = 48000;
        const ctx = new OfflineAudioContext(2, rate, rate);
        await ctx.audioWorklet.addModule(url);
        const node = new AudioWorkletNode(ctx, 'vortell-player', { numberOfInputs: 0, outputChannelCount: [2] });
        const msgs = [];
        node.port.onmessage = (e) => {
          if (e.data.type !== 'level') msgs.push({ ...e.data, at: Math.round(ctx.currentTime * 1000) });
        };
        node.connect(ctx.destination);
        script(ctx, node);
        const out = await ctx.startRendering();
        for (let n = -1; n !== msgs.length; ) { n = msgs.length; await new Promise((ok) => setTimeout(ok, 300)); }
        const ch = out.getChannelData(0);
        const first = ch.findIndex((x) => x !== 0);
        return { msgs: msgs.map(({ type, cleared }) => ({ type, cleared })), firstSoundMs: (first / rate) * 1000, right: out.getChannelData(1)[first + 200], left: ch[first + 200] };
      };
      const short = await run(async (ctx, node) => at(ctx, 0, () => node.port.postMessage({ type: 'pcm', pcm: slice(20, 8192) })));
      const cleared = await run(async (ctx, node) => {
        at(ctx, 0, () => node.port.postMessage({ type: 'pcm', pcm: slice(500, 8192) }));
        at(ctx, 0.2, () => node.port.postMessage({ type: 'clear' }));
        at(ctx, 0.5, () => node.port.postMessage({ type: 'clear' }));
      });
      const gap = await run(async (ctx, node) => {
        at(ctx, 0, () => node.port.postMessage({ type: 'pcm', pcm: slice(100, 8192) }));
        at(ctx, 0.2, () => node.port.postMessage({ type: 'pcm', pcm: slice(100, 8192) }));
      });
      return { short, cleared, gap };
    });
    assert.deepEqual(r.short.msgs, [{ type: 'playing', cleared: undefined }, { type: 'drained', cleared: false }]);
    assert.ok(r.short.firstSoundMs > 50 && r.short.firstSoundMs <= 64, `first sound at ${r.short.firstSoundMs} ms`);
    assert.ok(Math.abs(r.short.left - 0.25) < 0.01 && r.short.left === r.short.right);
    assert.deepEqual(r.cleared.msgs, [{ type: 'playing', cleared: undefined }, { type: 'drained', cleared: true }]);
    // A 100 ms pause inside a reply is not the end of it.
    assert.deepEqual(r.gap.msgs, [{ type: 'playing', cleared: undefined }, { type: 'drained', cleared: false }]);
  });

  it('monitor: a burst after a stall jumps to 80 ms behind the newest frame; silence after the end is no underrun', async () => {
    const r = await renderIn(async (url) => {
      // Pauses rendering at `time`, runs `fn`, gives the processor a moment to take its messages.
      const at = (ctx, time, fn) =>
        ctx.suspend(time).then(async () => {
          fn();
          await new Promise((ok) => setTimeout(ok, 50));
          await ctx.resume();
        });
      const stereo = (frames, c, a) => {
        const v = new Int16Array(frames * 2);
        for (let i = 0; i < frames; i++) {
          v[2 * i] = c;
          v[2 * i + 1] = a;
        }
        return v.buffer;
      };
      const run = async (script) => {
        const ctx = new OfflineAudioContext(2, 48000, 48000);
        await ctx.audioWorklet.addModule(url);
        const node = new AudioWorkletNode(ctx, 'vortell-monitor', { numberOfInputs: 0, outputChannelCount: [2] });
        const stats = [];
        node.port.onmessage = (e) => stats.push(e.data);
        node.connect(ctx.destination);
        script(ctx, node);
        const out = await ctx.startRendering();
        for (let n = -1; n !== stats.length; ) { n = stats.length; await new Promise((ok) => setTimeout(ok, 300)); }
        const ch = out.getChannelData(0);
        return { first: stats[0], last: stats[stats.length - 1], count: stats.length, sample: ch[2400], other: out.getChannelData(1)[2400] };
      };
      const burst = await run((ctx, node) => at(ctx, 0, () => node.port.postMessage({ type: 'pcm', pcm: stereo(16000, 4096, 4096) })));
      const ended = await run((ctx, node) =>
        at(ctx, 0, () => {
          node.port.postMessage({ type: 'pcm', pcm: stereo(3200, 1000, 0) });
          node.port.postMessage({ type: 'end' });
        }),
      );
      const dropped = await run((ctx, node) => at(ctx, 0, () => node.port.postMessage({ type: 'pcm', pcm: stereo(3200, 1000, 0) })));
      return { burst, ended, dropped };
    });
    assert.ok(r.burst.count >= 9 && r.burst.count <= 10, `stats: ${r.burst.count}`);
    assert.equal(r.burst.first.skips, 1);
    assert.equal(r.burst.first.skippedMs, 920);
    assert.equal(r.burst.first.written, 16000);
    // Both voices mixed on both channels.
    assert.ok(Math.abs(r.burst.sample - 0.25) < 0.001 && r.burst.sample === r.burst.other);
    assert.equal(r.ended.last.underruns, 0);
    assert.equal(r.ended.last.underrunMs, 0);
    assert.equal(r.dropped.last.underruns, 1);
    assert.ok(r.dropped.last.underrunMs > 500);
  });
});

describe('local server', () => {
  it('reports its status, moves to a new port and refuses foreign pages', async (t) => {
    if (!target.real) return t.skip('needs the real application');
    const first = await tryCommand(target, 'server_status');
    assert.ok(first.ok, JSON.stringify(first));
    assert.deepEqual(Object.keys(first.result), ['running', 'port', 'local_url', 'error']);
    const port = await freePort();
    const saved = await tryCommand(target, 'settings_update', { patch: { server_port: port } });
    assert.ok(saved.ok, JSON.stringify(saved));
    const status = await until('the server on the new port', async () => {
      const s = await tryCommand(target, 'server_status');
      return s.ok && s.result.port === port && s.result.running ? s.result : null;
    });
    assert.equal(status.local_url, `http://127.0.0.1:${port}`);
    assert.equal(status.error, null);
    if (first.result.running) await assert.rejects(raw(first.result.port, '/health', {}), /ECONNREFUSED/);

    const health = await raw(port, '/health', { Host: `127.0.0.1:${port}` });
    assert.deepEqual(health, { status: 200, body: '{"app":"Vortell","ok":true,"version":"1.0.0"}' });
    const page = new URL(target.url).origin;
    const host = `127.0.0.1:${port}`;
    for (const [what, headers] of [
      ['foreign host', upgrade(`calls.example.org`, page)],
      ['foreign origin', upgrade(host, 'https://evil.example')],
      ['no origin', upgrade(host, null)],
      ['through the tunnel', { ...upgrade(host, page), 'CF-Connecting-IP': '203.0.113.7' }],
    ]) {
      for (const path of ['/local/voice?token=x', '/local/monitor?token=x']) {
        const a = await raw(port, path, headers);
        assert.equal(a.status, 403, `${what} ${path}`);
      }
    }
    // The application's own test page gets as far as the token.
    const voice = await raw(port, '/local/voice?token=x', upgrade(host, page));
    assert.deepEqual(voice, { status: 401, body: 'Token de sesiune invalid sau deja folosit.' });
    const monitor = await raw(port, '/local/monitor', upgrade(host, page));
    assert.deepEqual(monitor, { status: 401, body: 'Token de ascultare invalid, expirat sau deja folosit.' });
    // Twilio's media stream opens only for a call its voice webhook announced.
    const stream = await raw(port, '/twilio/stream', upgrade(host, null));
    assert.equal(stream.status, 403);
  });
});

describe('settings: the local server block', () => {
  it("shows the server's status, refuses a low port and saves a new one", async (t) => {
    if (!target.real) return t.skip('needs the real application');
    const before = (await tryCommand(target, 'server_status')).result;
    await page.goto(target.url + '#/settings');
    const block = page.locator('#settings-webhooks');
    await block.scrollIntoViewIfNeeded();
    const status = block.getByTestId('server-status');
    await status.filter({ hasText: `The local server is running at ${before.local_url}` }).waitFor();
    const info = await target.command('app_info');
    await block.getByText(info.data_dir, { exact: true }).waitFor();
    await block.getByRole('button', { name: 'Open folder' }).waitFor();

    const field = block.getByRole('textbox', { name: 'Local server port' });
    const save = block.getByRole('button', { name: 'Save' }).first();
    await field.fill('80');
    assert.equal(await field.getAttribute('aria-invalid'), 'true');
    assert.equal(await save.isDisabled(), true);
    // Letters typed are dropped.
    const port = await freePort();
    await field.fill(`p${port}`);
    assert.equal(await field.inputValue(), String(port));
    await save.click();
    await page.getByTestId('toast').filter({ hasText: 'The port was saved.' }).first().waitFor();
    await status.filter({ hasText: `The local server is running at http://127.0.0.1:${port}` }).waitFor();
    const now = (await tryCommand(target, 'server_status')).result;
    assert.equal(now.port, port);
    assert.equal(now.running, true);
    await block.getByText(`Twilio and the voice test connect to http://127.0.0.1:${port}`).waitFor();
    await page.screenshot({ path: screenshotPath('settings-local-server'), fullPage: false });

    // The manual public address: http is refused, an emptied field removes the stored one.
    const url = block.getByRole('textbox', { name: 'Manual public URL' });
    const saveUrl = block.getByRole('button', { name: 'Save' }).nth(1);
    await url.fill('http://calls.example.com');
    assert.equal(await saveUrl.isDisabled(), true);
    await url.fill('https://calls.example.com');
    await url.press('Enter');
    await page.getByTestId('toast').filter({ hasText: 'The public URL was saved.' }).first().waitFor();
    assert.equal((await target.command('settings_get')).public_url, 'https://calls.example.com');
    await url.fill('');
    await url.press('Enter');
    await page.getByTestId('toast').filter({ hasText: 'The public URL was removed.' }).first().waitFor();
    assert.equal((await target.command('settings_get')).public_url, null);
  });
});

// The engine's refusal of a test it cannot start: a sentence of its own, never the placeholder of
// a command that is not built.
function assertEngineRefusal(text) {
  assert.ok(text && text.trim().length > 0, 'an error is shown');
  assert.ok(!text.includes("isn't available in this version"), text);
}

describe('tests and monitor pages', () => {
  it('the chat test talks with the agent through the fake model', async (t) => {
    if (!target.real) return t.skip('needs the real application');
    const agent = await agentOnFakeModel('Ana');
    const panel = await startChatTest(page, target, agent.id);
    await panel.getByLabel('Message').fill('Vreau o programare, sunt Ion.');
    await panel.getByRole('button', { name: 'Send' }).click();
    await panel.locator('.bubble-caller', { hasText: 'Vreau o programare, sunt Ion.' }).waitFor();
    await panel.locator('.bubble-agent', { hasText: 'Sigur, vă programez mâine la zece.' }).waitFor();
    // The model was asked with the caller's words.
    assert.ok(model.requests.some((r) => JSON.stringify(r.body ?? '').includes('Vreau o programare, sunt Ion.')), 'the model heard the caller');
    assert.equal(await panel.getByTestId('chat-error').count(), 0);
    await page.screenshot({ path: screenshotPath('test-panel-chat'), fullPage: true });
    await panel.getByRole('button', { name: 'End the test' }).click();
    await panel.getByRole('button', { name: 'New conversation' }).waitFor();
    assert.equal(await panel.getByTestId('test-status').textContent(), 'The test has ended');
  });

  it('leaving the editor mid-chat ends the session', async (t) => {
    if (!target.real) return t.skip('needs the real application');
    const agent = await agentOnFakeModel('Plecare');
    const panel = await startChatTest(page, target, agent.id);
    const listed = async () => (await target.command('active_calls')).filter((c) => c.call.source === 'test_chat' && c.call.agent_name === 'Plecare');
    const [running] = await until('the chat among the active calls', async () => {
      const l = await listed();
      return l.length ? l : null;
    });
    await page.goto(target.url + '#/calls');
    await until('the chat gone from the active calls', async () => (await listed()).length === 0);
    // The session ended as a stopped test, not by a time limit.
    const ended = await until('the call stored as ended', async () => {
      const d = await target.command('call_get', { id: running.call.id });
      return d.call.status !== 'live' ? d.call : null;
    });
    assert.equal(ended.end_reason?.kind, 'test_stopped', JSON.stringify(ended.end_reason));
  });

  it('the voice test opens the fake microphone and shows the engine answer plainly', async () => {
    const mic = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', `--use-file-for-fake-audio-capture=${wav}`],
    });
    try {
      const ctx = await mic.newContext({ locale: 'en-GB', viewport: { width: 1400, height: 900 }, permissions: ['microphone'] });
      ctx.setDefaultTimeout(WAIT);
      const p = await ctx.newPage();
      tracePage(p, 'voice-test');
      await p.goto(target.url + '#/agents/new');
      await p.waitForFunction(() => document.documentElement.lang === 'en', null, { timeout: WAIT });
      const panel = p.getByTestId('test-panel');
      await panel.waitFor();
      await panel.getByRole('button', { name: 'Start the voice test' }).click();
      const error = panel.getByTestId('voice-error');
      await error.waitFor();
      // A new agent has no provider keys in this profile: the engine refuses it with its own reason.
    assertEngineRefusal(await error.textContent());
      assert.equal(await panel.getByTestId('voice-title').textContent(), "The test couldn't start");
      await p.screenshot({ path: screenshotPath('test-panel-voice'), fullPage: true });
    } finally {
      await mic.close();
    }
  });

  it('the live monitor shows a phone call and the engine answer to Listen', async () => {
    await page.goto(target.url + '#/calls');
    const call = { id: 'MonCall1', source: 'sip', agent_name: 'Recepție', from_number: '+40712345678', to_number: '+40213000000', started_at: Date.now() - 5000, status: 'live' };
    await target.emit('call:started', { call });
    const panel = page.getByTestId('monitor-panel');
    await panel.waitFor();
    await target.emit('call:turn', { call_id: call.id, turn: { call_id: call.id, idx: 1, role: 'agent', text: 'Bună ziua!', at_ms: Date.now() } });
    await panel.getByText('Bună ziua!').waitFor();
    const expected = await tryCommand(target, 'call_monitor_listen', { call_id: call.id });
    await panel.getByRole('button', { name: 'Listen to the call' }).click();
    const status = panel.getByTestId('monitor-audio-status');
    if (!expected.ok) await status.filter({ hasText: expected.error.message }).waitFor();
    await page.screenshot({ path: screenshotPath('monitor-panel'), fullPage: true });
    await target.emit('call:ended', { call_id: call.id, status: 'resolved', duration_ms: 9000, end_reason: null, source: 'sip', error: null });
    await panel.getByText('Call ended · Resolved').waitFor();
  });

  it('the monitor refuses a test call', async (t) => {
    if (!target.real) return t.skip('needs the real application');
    const agent = await agentOnFakeModel('Monitorizat');
    const started = await target.command('test_chat_start', { request: { agent_id: agent.id, draft: null, speak: false, caller_number: null } });
    try {
      const listen = await tryCommand(target, 'call_monitor_listen', { call_id: started.call_id });
      assert.equal(listen.ok, false, JSON.stringify(listen));
      assert.equal(listen.error.code, 'not_found');
      assertEngineRefusal(listen.error.message);
    } finally {
      await target.command('test_stop', { session_id: started.session_id });
    }
  });

  it('a voice conversation through the fake microphone', async (t) => {
    if (!target.real) return t.skip('needs the real application');
    // An agent answering with the fake OpenAI only.
    await target.command('provider_set_key', { id: 'openai', key: 'sk-test-browser-voice-000000000000' });
    const draft = await fakeOpenAiAgentDraft(target, { name: 'Vocea', greeting: 'Bună ziua! Cu ce vă pot ajuta?' });
    const agent = await target.command('agent_create', { input: draft });

    const mic = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required', `--use-file-for-fake-audio-capture=${wav}`],
    });
    try {
      const ctx = await mic.newContext({ locale: 'en-GB', viewport: { width: 1400, height: 900 }, permissions: ['microphone'] });
      ctx.setDefaultTimeout(WAIT);
      const p = await ctx.newPage();
      tracePage(p, 'voice-conversation');
      await p.goto(target.url + `#/agents/${agent.id}`);
      await p.waitForFunction(() => document.documentElement.lang === 'en', null, { timeout: WAIT });
      const panel = p.getByTestId('test-panel');
      await panel.waitFor();
      await panel.getByRole('button', { name: 'Start the voice test' }).click();
      const transcript = panel.locator('.test-transcript');
      // The greeting is spoken, the microphone's sentence is heard and answered.
      await transcript.getByText('Bună ziua! Cu ce vă pot ajuta?').waitFor({ timeout: 60_000 });
      await transcript.getByText(TRANSCRIPT).first().waitFor({ timeout: 60_000 });
      await transcript.getByText(REPLY).first().waitFor({ timeout: 60_000 });
      assert.equal(await panel.getByTestId('voice-error').count(), 0);
      assert.ok(openai.asked.transcriptions > 0, 'the recording reached the transcription');
      assert.ok(openai.asked.speech.includes(REPLY), `spoken: ${JSON.stringify(openai.asked.speech)}`);
      assert.ok(JSON.stringify(openai.asked.replies).includes(TRANSCRIPT), 'the model heard the caller');
      await transcript.scrollIntoViewIfNeeded();
      await p.screenshot({ path: screenshotPath('test-panel-voice-conversation') });
      await panel.getByRole('button', { name: 'Stop the voice test' }).click();
      await transcript.getByText(/The test has ended/).waitFor();
    } finally {
      await mic.close();
    }
  });
});
