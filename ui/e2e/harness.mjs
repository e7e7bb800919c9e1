// Starts what the browser tests talk to: the real application when VORTELL_BIN names a binary
// (started with VORTELL_TEST_BRIDGE=1; it prints "test-bridge: <url>"), else the fake bridge.
// Every wait here is bounded.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startFakeBridge } from './fake-bridge.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
export const RESULTS = resolve(here, '..', 'test-results');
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
const START_TIMEOUT_MS = 30_000;

/**
 * Starts the real application with the test transport in the given home folder (fresh XDG
 * folders under it). `url` resolves to the page address once the bridge is up; `stop` ends it.
 */
export function launchApp(bin, home) {
  const env = {
    ...process.env,
    VORTELL_TEST_BRIDGE: '1',
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_STATE_HOME: join(home, 'state'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_CONFIG_HOME: join(home, 'config'),
  };
  const child = spawn(bin, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr = (stderr + d).slice(-4000);
  });
  const url = new Promise((ok, fail) => {
    let buf = '';
    const timer = setTimeout(() => fail(new Error(`no "test-bridge:" line within ${START_TIMEOUT_MS} ms\n${stderr}`)), START_TIMEOUT_MS);
    child.stdout.on('data', (d) => {
      buf += d;
      const m = buf.match(/^test-bridge: (\S+)\s*$/m);
      if (m) {
        clearTimeout(timer);
        ok(m[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      fail(new Error(`application exited with ${code} before the bridge was up\n${stderr}`));
    });
  });
  const stop = async () => {
    if (child.exitCode !== null) return;
    child.kill('SIGTERM');
    await new Promise((ok) => {
      const t = setTimeout(() => {
        child.kill('SIGKILL');
        ok();
      }, 10_000);
      child.on('exit', () => {
        clearTimeout(t);
        ok();
      });
    });
  };
  return { url, stop };
}

async function startRealApp(bin) {
  const home = mkdtempSync(join(tmpdir(), 'vortell-e2e-'));
  const app = launchApp(bin, home);
  const url = await app.url;
  return {
    url,
    real: true,
    emit: null,
    state: null,
    async close() {
      await app.stop();
      rmSync(home, { recursive: true, force: true });
    },
  };
}

export async function startTarget() {
  const bin = process.env.VORTELL_BIN;
  if (bin) {
    if (!existsSync(bin)) throw new Error(`VORTELL_BIN does not exist: ${bin}`);
    return startRealApp(bin);
  }
  const fake = await startFakeBridge();
  return { ...fake, real: false };
}

export async function launchBrowser() {
  if (!existsSync(CHROMIUM)) throw new Error(`no browser at ${CHROMIUM}`);
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS, timeout: START_TIMEOUT_MS });
}

export function screenshotPath(name) {
  const dir = join(RESULTS, 'screens');
  mkdirSync(dir, { recursive: true });
  return join(dir, `${name}.png`);
}
