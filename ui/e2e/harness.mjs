// Starts what the browser tests talk to: the real application when VORTELL_BIN names a binary
// (started with VORTELL_TEST_BRIDGE=1; it prints "test-bridge: <url>"), else the fake bridge.
// Every wait here is bounded.
import { spawn } from 'node:child_process';
import { appendFileSync, createWriteStream, mkdtempSync, mkdirSync, openSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import WebSocket from 'ws';
import { startFakeBridge } from './fake-bridge.mjs';
import { LOGS, RESULTS, appLogName } from './results.mjs';

export { LOGS, RESULTS };
const here = fileURLToPath(new URL('.', import.meta.url));
export const CHROMIUM = process.env.VORTELL_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
const START_TIMEOUT_MS = 60_000;
const COMMAND_TIMEOUT_MS = 60_000;
/**
 * The longest a test waits for one thing to show. The real application runs as a sanitizer build,
 * possibly on two cores next to the browser: generous, but bounded.
 */
export const WAIT = 60_000;

/** Asks `check` every 100 ms until it gives something, at most `limit` ms; what it gave. */
export async function until(what, check, limit = WAIT) {
  const end = Date.now() + limit;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/**
 * Waits until the first element of `locator` reads `wanted` (its text, trimmed, tested by the
 * regular expression), at most `limit` ms; a wait that times out says what it read last ("never
 * shown" when it was not on the page at all), so a failed run tells where the page stood.
 */
export async function untilText(what, locator, wanted, limit = WAIT) {
  let last = null;
  try {
    return await until(
      what,
      async () => {
        const text = await locator
          .first()
          .innerText({ timeout: 1000 })
          .catch(() => null);
        if (text !== null) last = text.trim();
        return text !== null && wanted.test(last) ? last : null;
      },
      limit,
    );
  } catch (e) {
    throw new Error(`${e.message}: ${last === null ? 'never shown' : `it last read "${last}"`}`);
  }
}

/**
 * A client of the test transport, as the page is: one WebSocket (reopened when the address
 * changes, e.g. after a restart), commands answered by id. Commands sent on one client reach the
 * application in order, so events pushed with `test_emit_event` arrive in the order sent.
 */
export function bridgeClient(currentUrl) {
  let ws = null;
  let wsUrl = null;
  let nextId = 1;
  const pending = new Map();
  const open = async () => {
    const url = currentUrl();
    if (ws && wsUrl === url && ws.readyState === WebSocket.OPEN) return ws;
    ws?.terminate();
    const u = new URL(url);
    const sock = new WebSocket(`ws://${u.host}/bridge?token=${encodeURIComponent(u.searchParams.get('token') ?? '')}`, { headers: { origin: `http://${u.host}` } });
    sock.on('message', (d) => {
      let m;
      try {
        m = JSON.parse(String(d));
      } catch {
        return;
      }
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      clearTimeout(p.timer);
      if (m.ok) p.ok(m.result);
      else p.fail(Object.assign(new Error(`${p.cmd}: ${JSON.stringify(m.error)}`), { reply: m.error }));
    });
    sock.on('close', () => {
      for (const [id, p] of pending) {
        if (p.sock !== sock) continue;
        pending.delete(id);
        clearTimeout(p.timer);
        p.fail(new Error(`${p.cmd}: the connection closed`));
      }
    });
    await new Promise((ok, fail) => {
      sock.once('open', ok);
      sock.once('error', fail);
    });
    ws = sock;
    wsUrl = url;
    return sock;
  };
  return {
    async call(cmd, args = {}) {
      const sock = await open();
      const id = nextId++;
      return new Promise((ok, fail) => {
        const timer = setTimeout(() => {
          pending.delete(id);
          fail(new Error(`${cmd}: no answer within ${COMMAND_TIMEOUT_MS} ms`));
        }, COMMAND_TIMEOUT_MS);
        pending.set(id, { ok, fail, timer, cmd, sock });
        sock.send(JSON.stringify({ id, cmd, args }));
      });
    },
    close() {
      ws?.terminate();
      ws = null;
    },
  };
}

/**
 * Queues the answer of the next system file dialog the page opens (the application's test mode
 * answers dialogs from this queue, oldest first): absolute paths, or null for "cancelled". An open
 * dialog answers the list, a save dialog its first path; with nothing queued a dialog is cancelled.
 */
export function answerNextDialog(target, paths) {
  return target.command('test_dialog_answer', { paths: paths === null ? null : [].concat(paths) });
}

/** What the command answers: `{ ok: true, result }` or `{ ok: false, error }` (never throws). */
export async function tryCommand(target, cmd, args = {}) {
  try {
    return { ok: true, result: await target.command(cmd, args) };
  } catch (err) {
    return { ok: false, error: err.reply ?? String(err) };
  }
}

/**
 * A new file for the log lines and the standard error of an application started by this test
 * file, kept with the run's logs: test-results/logs/vortell-<test file>-<n>.log, the first free
 * <n> (a file is never written over, by this test file or a later one: process ids are used again
 * within a run). Its first line names the test file, the process and the time. When a test of the
 * file fails, the run's reporter (failure-logs.mjs) prints the end of the file written last.
 */
function appLog(pid) {
  mkdirSync(LOGS, { recursive: true });
  const file = basename(process.argv[1] ?? 'vortell', '.mjs');
  for (let n = 1; ; n++) {
    const path = join(LOGS, appLogName(file, n));
    let fd;
    try {
      fd = openSync(path, 'wx');
    } catch (err) {
      if (err.code === 'EEXIST') continue;
      throw err;
    }
    const log = createWriteStream(path, { fd });
    log.write(`${file}: vortell, process ${pid}, started ${new Date().toISOString()}\n`);
    return log;
  }
}

/**
 * Starts the real application with the test transport in the given home folder (fresh XDG
 * folders under it); its output goes to a log of its own (`appLog`). `url` resolves to the page
 * address once the bridge is up; `stop` ends it with SIGTERM (SIGKILL after 20 s) and fails
 * unless the application ended cleanly with status 0 — a sanitizer report at shutdown fails the
 * run. An exit nobody asked for is reported at once with the end of the application's standard
 * error.
 */
export function launchApp(bin, home, extraEnv = {}) {
  const env = {
    ...process.env,
    ...extraEnv,
    VORTELL_TEST_BRIDGE: '1',
    // The leak check stays on; only onnxruntime's process-lifetime state is let through.
    LSAN_OPTIONS: [process.env.LSAN_OPTIONS, `suppressions=${join(here, 'lsan.supp')}`].filter(Boolean).join(':'),
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_STATE_HOME: join(home, 'state'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_CONFIG_HOME: join(home, 'config'),
  };
  // No window unless the test gives the display it runs under (the real-window tests).
  if (!extraEnv.DISPLAY) delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(bin, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  // Its log lines (standard output) and what the sanitizers or a crash say (standard error), as
  // they come, into one file kept with the run's logs.
  const log = appLog(child.pid);
  let open = 2;
  const ended = () => --open === 0 && log.end();
  child.stdout.on('data', (d) => log.write(d));
  // The window's page process ending on its own (WebKit's renderer crashing), as the application
  // logs it before it loads the page again.
  let pageEnds = 0;
  let line = '';
  child.stdout.on('data', (d) => {
    const lines = (line + d).split('\n');
    line = lines.pop().slice(-4096);
    pageEnds += lines.filter((l) => l.includes('shell: procesul paginii')).length;
  });
  child.stdout.on('end', ended);
  let stderr = '';
  child.stderr.on('data', (d) => {
    log.write(d);
    stderr = (stderr + d).slice(-20_000);
  });
  child.stderr.on('end', ended);
  let stopping = false;
  const exited = new Promise((ok) => {
    child.on('exit', (code, signal) => {
      if (!stopping) console.error(`vortell ended unexpectedly (status ${code}, signal ${signal})\n${stderr}`);
      ok({ code, signal });
    });
  });
  const url = new Promise((ok, fail) => {
    let buf = '';
    const timer = setTimeout(() => fail(new Error(`no "test-bridge:" line within ${START_TIMEOUT_MS} ms\n${stderr}`)), START_TIMEOUT_MS);
    const look = (d) => {
      buf += d;
      const m = buf.match(/^test-bridge: (\S+)\s*$/m);
      if (!m) return;
      clearTimeout(timer);
      child.stdout.off('data', look);
      buf = '';
      ok(m[1]);
    };
    child.stdout.on('data', look);
    exited.then(({ code }) => {
      clearTimeout(timer);
      fail(new Error(`application exited with ${code} before the bridge was up\n${stderr}`));
    });
  });
  url.catch(() => undefined);
  const stop = async () => {
    stopping = true;
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    const killer = setTimeout(() => child.kill('SIGKILL'), 20_000);
    const { code, signal } = await exited;
    clearTimeout(killer);
    if (code !== 0) throw new Error(`vortell did not end cleanly (status ${code}, signal ${signal})\n${stderr}`);
  };
  return { url, stop, pageEnds: () => pageEnds };
}

/**
 * The real application as a test target over fresh folders in `home` (removed by `close`).
 * `emit(name, payload)` pushes an event through the application's own fan-out with the test-only
 * command; `restart()` stops it and starts it again over the same folders; `pageEnds()` counts
 * the times its window's page process ended on its own since it started (its page then loaded
 * again by the application).
 */
export async function realTarget(bin, home, extraEnv = {}) {
  let app = launchApp(bin, home, extraEnv);
  let url;
  try {
    url = await app.url;
  } catch (err) {
    rmSync(home, { recursive: true, force: true });
    throw err;
  }
  const target = {
    url,
    real: true,
    home,
    state: null,
    command: (cmd, args) => client.call(cmd, args),
    emit: (name, payload) => client.call('test_emit_event', { name, payload }),
    pageEnds: () => app.pageEnds(),
    async restart() {
      client.close();
      await app.stop();
      app = launchApp(bin, home, extraEnv);
      target.url = await app.url;
    },
    async close() {
      client.close();
      try {
        await app.stop();
      } finally {
        // A window's web processes may still be leaving files behind for a moment.
        rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
      }
    },
  };
  const client = bridgeClient(() => target.url);
  return target;
}

/** The fake bridge as a test target; its state lives in this process. */
export async function fakeTarget() {
  const fake = await startFakeBridge();
  const client = bridgeClient(() => fake.url);
  return {
    ...fake,
    real: false,
    command: (cmd, args) => client.call(cmd, args),
    // The fake keeps its state here: a restart is a fresh page over the same state.
    restart: async () => undefined,
    async close() {
      client.close();
      await fake.close();
    },
  };
}

/** The real application when VORTELL_BIN is set (with `env` added to its environment), else the fake bridge. */
export async function startTarget({ env = {} } = {}) {
  const bin = process.env.VORTELL_BIN;
  if (bin) {
    if (!existsSync(bin)) throw new Error(`VORTELL_BIN does not exist: ${bin}`);
    return realTarget(bin, mkdtempSync(join(tmpdir(), 'vortell-e2e-')), env);
  }
  return fakeTarget();
}

export async function launchBrowser() {
  if (!existsSync(CHROMIUM)) throw new Error(`no browser at ${CHROMIUM}`);
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS, timeout: START_TIMEOUT_MS });
}

/** Waits until the page is drawn in the core's language: clicks before that may be lost in the redraw. */
export async function settled(page) {
  await page.waitForFunction(() => 'settled' in document.documentElement.dataset, null, { timeout: WAIT });
}

/**
 * A page of `target` in a fresh browser context (locale en-GB, `width`×900, WAIT as the default
 * timeout), traced as `name` (see tracePage), with page errors pushed into `errors` when given,
 * opened at `route` and returned once the English texts are in.
 */
export async function openEnglishPage(browser, target, { name, route = '#/', width = 1360, errors } = {}) {
  const context = await browser.newContext({ locale: 'en-GB', viewport: { width, height: 900 } });
  context.setDefaultTimeout(WAIT);
  const page = await context.newPage();
  tracePage(page, name);
  if (errors) page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(target.url + route, { timeout: WAIT });
  await settled(page);
  await page.waitForFunction(() => document.documentElement.lang === 'en', null, { timeout: WAIT });
  return { context, page };
}

/** Opens the agent's editor, starts a chat test in its test panel and returns the panel once it runs. */
export async function startChatTest(page, target, agentId) {
  await page.goto(target.url + `#/agents/${agentId}`);
  const panel = page.getByTestId('test-panel');
  await panel.waitFor();
  await panel.getByRole('tab', { name: 'Chat' }).click();
  await panel.getByRole('button', { name: 'Start the conversation' }).click();
  await panel.getByRole('button', { name: 'End the test' }).waitFor();
  return panel;
}

/**
 * Writes what a page does to test-results/logs/<name>.page.log: commands sent, failed answers,
 * events received, the local server's sockets (the live monitor's), page errors and navigations,
 * each with the time since the trace began.
 */
export function tracePage(page, name) {
  mkdirSync(LOGS, { recursive: true });
  const file = join(LOGS, `${name}.page.log`);
  const t0 = Date.now();
  const line = (text) => appendFileSync(file, `${String(Date.now() - t0).padStart(7)} ms ${text}\n`);
  page.on('pageerror', (e) => line(`pageerror ${e}`));
  page.on('crash', () => line('the page crashed (renderer gone)'));
  page.on('console', (m) => {
    if (m.type() === 'error') line(`console error ${m.text().slice(0, 300)}`);
  });
  page.on('framenavigated', (f) => {
    if (f === page.mainFrame()) line(`navigated ${f.url().replace(/token=[0-9a-f]+/, 'token=…')}`);
  });
  page.on('websocket', (ws) => {
    const path = new URL(ws.url()).pathname;
    if (path !== '/bridge') {
      // The local server's sockets (the live monitor, the voice test): their texts whole, their
      // audio counted, a line for every 50 binary frames.
      let binary = 0;
      line(`${path}: opened`);
      ws.on('close', () => line(`${path}: closed after ${binary} binary frames`));
      ws.on('socketerror', (e) => line(`${path}: error ${e}`));
      const seen = (dir) => (f) => {
        if (typeof f.payload === 'string') line(`${path} ${dir} ${f.payload.slice(0, 200)}`);
        else if (++binary % 50 === 1) line(`${path} ${dir} binary frame ${binary} (${f.payload.length} bytes)`);
      };
      ws.on('framesent', seen('>'));
      ws.on('framereceived', seen('<'));
      return;
    }
    line('socket opened');
    ws.on('close', () => line('socket closed'));
    ws.on('framesent', (f) => {
      const m = String(f.payload).match(/"cmd":"([^"]+)"/);
      line(`> ${m ? m[1] : String(f.payload).slice(0, 80)} ${String(f.payload).match(/"id":(\d+)/)?.[1] ?? ''}`);
    });
    ws.on('framereceived', (f) => {
      const t = String(f.payload);
      if (t.startsWith('{"event"')) line(`< event ${t.slice(9, 60)}`);
      else if (t.includes('"ok":false')) line(`< FAILED ${t.slice(0, 300)}`);
      else line(`< ok ${t.match(/"id":(\d+)/)?.[1] ?? ''}`);
    });
  });
}

export function screenshotPath(name) {
  const dir = join(RESULTS, 'screens');
  mkdirSync(dir, { recursive: true });
  return join(dir, `${name}.png`);
}

/**
 * A SIP trunk switched off (it never registers, so no peer is needed) with one number on it; its
 * password goes to the keyring. Its user and host are "100" at 127.0.0.1 unless given. Returns the
 * stored account.
 */
export async function addIdleTrunk(target, { label, did, numberLabel, password, username = '100', server = '127.0.0.1' }) {
  const account = await target.command('sip_account_save', {
    id: null,
    input: {
      label,
      enabled: false,
      config: {
        mode: 'register', server, port: 5099, transport: 'udp', username, auth_username: null, realm: null, outbound_proxy: null,
        register_expires: 600, keepalive: true, keepalive_interval_s: 25, codecs: ['g722', 'pcmu', 'pcma'], dtmf_mode: 'rfc4733', transfer_mode: 'refer',
        did_source: 'to', did_header: null, tls_verify: true, max_calls: 4, twilio_edge: null, twilio: null, telnyx: null,
      },
      password,
    },
  });
  await target.command('sip_number_add', { account_id: account.id, did, label: numberLabel });
  return account;
}
