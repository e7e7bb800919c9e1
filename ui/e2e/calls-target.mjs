// What the call-screen tests talk to. Without VORTELL_BIN: the fake bridge (seeded history).
// With it: the real application in fresh XDG folders, started once to create its database, then
// stopped, seeded with the sqlite3 CLI (the same history the fake holds, and a WAV in its
// recordings folder) and started again; `restart()` stops and starts it over the same folders.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import WebSocket from 'ws';
import { startFakeBridge } from './fake-bridge.mjs';
import { launchApp } from './harness.mjs';
import { makeWav, seedCalls } from './fake-calls.mjs';



const q = (v) => (v === null || v === undefined ? 'NULL' : typeof v === 'number' ? String(v) : `'${String(v).replace(/'/g, "''")}'`);
const callerKey = (c) => ((c.source === 'twilio' || c.source === 'sip') && c.from_number ? c.from_number.replace(/^\+/, '') : null);

/**
 * SQL that writes the seeded calls; the insert trigger needs the application's own SQL function,
 * so it steps aside meanwhile. One call keeps the recording (the file exists once).
 */
export function seedSql(calls, triggers) {
  const lines = ['BEGIN;'];
  for (const t of triggers) lines.push(`DROP TRIGGER IF EXISTS ${t.name};`);
  for (const c of calls) {
    lines.push(
      'INSERT INTO calls (id, agent_id, agent_name, source, direction, from_number, to_number, status, mode, started_at, ended_at, duration_ms, cost_usd, recording_path, summary, extracted, trunk, caller_key, outcome, outcome_reason) VALUES (' +
        [c.id, null, c.agent_name, c.source, 'inbound', c.from_number, c.to_number, c.status, c.mode, c.started_at, c.started_at + c.duration_ms, c.duration_ms, c.cost_usd, c.id === 'c000abcd' ? c.recording_path : null, c.summary, JSON.stringify(c.extracted), c.trunk, callerKey(c), c.outcome, c.outcome_reason]
          .map(q)
          .join(', ') +
        ');',
    );
    lines.push(`INSERT INTO call_turns (call_id, idx, role, text, at_ms, meta) VALUES (${q(c.id)}, 0, 'agent', 'Bună ziua! Cu ce vă pot ajuta?', 0, '{}'), (${q(c.id)}, 1, 'caller', 'Aș vrea o programare mâine.', 900, '{}');`);
  }
  for (const t of triggers) lines.push(`${t.sql};`);
  lines.push('COMMIT;');
  return lines.join('\n');
}

/** One command over the test transport, as the page sends it. */
async function command(pageUrl, cmd, args) {
  const u = new URL(pageUrl);
  const ws = new WebSocket(`ws://${u.host}/bridge?token=${encodeURIComponent(u.searchParams.get('token') ?? '')}`, { headers: { origin: `http://${u.host}` } });
  try {
    await new Promise((ok, fail) => {
      ws.once('open', ok);
      ws.once('error', fail);
    });
    return await new Promise((ok, fail) => {
      const timer = setTimeout(() => fail(new Error(`${cmd}: no answer`)), 10_000);
      ws.on('message', (d) => {
        const m = JSON.parse(String(d));
        if (m.id !== 1) return;
        clearTimeout(timer);
        if (m.ok) ok(m.result);
        else fail(new Error(`${cmd}: ${JSON.stringify(m.error)}`));
      });
      ws.send(JSON.stringify({ id: 1, cmd, args }));
    });
  } finally {
    ws.close();
  }
}

async function startReal(bin) {
  if (!existsSync(bin)) throw new Error(`VORTELL_BIN does not exist: ${bin}`);
  const home = mkdtempSync(join(tmpdir(), 'vortell-e2e-calls-'));
  const dataDir = join(home, 'data', 'vortell');
  let app = launchApp(bin, home);
  await app.url;
  await app.stop();
  const db = join(dataDir, 'vortell.sqlite');
  const recDir = join(dataDir, 'recordings');
  mkdirSync(recDir, { recursive: true });
  const wav = join(recDir, 'c000abcd.wav');
  writeFileSync(wav, makeWav());
  const triggers = JSON.parse(execFileSync('sqlite3', ['-json', db, "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'calls'"], { encoding: 'utf8' }) || '[]');
  execFileSync('sqlite3', ['-bail', db], { input: seedSql(seedCalls(Date.now(), wav), triggers) });
  app = launchApp(bin, home);
  const url = await app.url;
  // The tests read English texts; the first start may already have stored another language.
  await command(url, 'settings_update', { patch: { language: 'en' } });
  const target = {
    url,
    real: true,
    emit: null,
    state: null,
    async restart() {
      await app.stop();
      app = launchApp(bin, home);
      target.url = await app.url;
    },
    async close() {
      await app.stop();
      rmSync(home, { recursive: true, force: true });
    },
  };
  return target;
}

export async function startCallsTarget() {
  if (process.env.VORTELL_BIN) return startReal(process.env.VORTELL_BIN);
  const fake = await startFakeBridge();
  // The fake keeps its state in the test process: a restart is a fresh page over the same state.
  return { ...fake, real: false, restart: async () => undefined };
}
