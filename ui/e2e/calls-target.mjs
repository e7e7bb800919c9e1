// What the call-screen tests talk to. Without VORTELL_BIN: the fake bridge (seeded history).
// With it: the real application in fresh XDG folders, started once to create its database, then
// stopped, seeded with the sqlite3 CLI (the same history the fake holds, and a WAV in its
// recordings folder) and started again; `restart()` stops and starts it over the same folders,
// `emit()` pushes events through the application's own fan-out.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fakeTarget, launchApp, realTarget } from './harness.mjs';
import { makeWav, seedCalls } from './fake-calls.mjs';

const q = (v) => (v === null || v === undefined ? 'NULL' : typeof v === 'number' ? String(v) : `'${String(v).replace(/'/g, "''")}'`);
const callerKey = (c) => ((c.source === 'twilio' || c.source === 'sip') && c.from_number ? c.from_number.replace(/^\+/, '') : null);

/** The two turns of a seeded call that names none of its own. */
const DEFAULT_TURNS = [
  { role: 'agent', text: 'Bună ziua! Cu ce vă pot ajuta?', at_ms: 0 },
  { role: 'caller', text: 'Aș vrea o programare mâine.', at_ms: 900 },
];

/**
 * SQL that writes the seeded calls; the insert trigger needs the application's own SQL function,
 * so it steps aside meanwhile. One call keeps the recording (the file exists once). The calls'
 * agent ids are written only with `agentIds` (they must then name stored agents). A call may bring
 * its own `turns` (`role`, `text`, `at_ms`, `meta`) and an `error`.
 */
export function seedSql(calls, triggers, { agentIds = false } = {}) {
  const lines = ['BEGIN;'];
  for (const t of triggers) lines.push(`DROP TRIGGER IF EXISTS ${t.name};`);
  for (const c of calls) {
    lines.push(
      'INSERT INTO calls (id, agent_id, agent_name, source, direction, from_number, to_number, status, mode, started_at, ended_at, duration_ms, cost_usd, recording_path, summary, extracted, error, trunk, caller_key, outcome, outcome_reason) VALUES (' +
        [c.id, agentIds ? c.agent_id : null, c.agent_name, c.source, 'inbound', c.from_number, c.to_number, c.status, c.mode, c.started_at, c.started_at + c.duration_ms, c.duration_ms, c.cost_usd, c.id === 'c000abcd' ? c.recording_path : null, c.summary, JSON.stringify(c.extracted), c.error, c.trunk, callerKey(c), c.outcome, c.outcome_reason]
          .map(q)
          .join(', ') +
        ');',
    );
    const turns = (c.turns ?? DEFAULT_TURNS).map((t, idx) => `(${[c.id, idx, t.role, t.text, t.at_ms, JSON.stringify(t.meta ?? {})].map(q).join(', ')})`);
    lines.push(`INSERT INTO call_turns (call_id, idx, role, text, at_ms, meta) VALUES ${turns.join(', ')};`);
  }
  for (const t of triggers) lines.push(`${t.sql};`);
  lines.push('COMMIT;');
  return lines.join('\n');
}

async function startReal(bin) {
  if (!existsSync(bin)) throw new Error(`VORTELL_BIN does not exist: ${bin}`);
  const home = mkdtempSync(join(tmpdir(), 'vortell-e2e-calls-'));
  const dataDir = join(home, 'data', 'vortell');
  try {
    // The first start creates the database; the seed goes in while the application is stopped.
    const first = launchApp(bin, home);
    await first.url;
    await first.stop();
    const db = join(dataDir, 'vortell.sqlite');
    const recDir = join(dataDir, 'recordings');
    mkdirSync(recDir, { recursive: true });
    const wav = join(recDir, 'c000abcd.wav');
    writeFileSync(wav, makeWav());
    const triggers = JSON.parse(execFileSync('sqlite3', ['-json', db, "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'calls'"], { encoding: 'utf8' }) || '[]');
    execFileSync('sqlite3', ['-bail', db], { input: seedSql(seedCalls(Date.now(), wav), triggers) });
  } catch (err) {
    rmSync(home, { recursive: true, force: true });
    throw err;
  }
  const target = await realTarget(bin, home);
  // The tests read English texts; the first start may already have stored another language.
  await target.command('settings_update', { patch: { language: 'en' } });
  return target;
}

export async function startCallsTarget() {
  if (process.env.VORTELL_BIN) return startReal(process.env.VORTELL_BIN);
  return fakeTarget();
}
