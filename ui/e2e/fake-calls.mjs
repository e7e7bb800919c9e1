// Call, provider and dashboard commands of the fake bridge, over a seeded history: 64 calls from
// a handful of callers over the last weeks, a few live and test calls, some with a recording (a
// short WAV written into a temporary recordings folder), served under /asset/ like the
// application's test bridge serves its recordings.
import { mkdtempSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, sep } from 'node:path';

const DAY = 86_400_000;

/** A mono 16-bit WAV: two seconds of a tone that swells and fades, 8 kHz. */
export function makeWav(seconds = 2, rate = 8000) {
  const n = seconds * rate;
  const buf = Buffer.alloc(44 + n * 2);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + n * 2, 4);
  buf.write('WAVE', 8);
  buf.write('fmt ', 12);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36);
  buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) {
    const env = Math.sin((Math.PI * i) / n);
    buf.writeInt16LE(Math.round(12000 * env * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  }
  return buf;
}

const CALLERS = ['+40721000001', '+40721000002', '+40721000003', '+40721000004', '+40721000005', '+40731000006', null];
const AGENTS = [
  { id: 'ag-front', name: 'Recepție' },
  { id: 'ag-sales', name: 'Vânzări' },
];
const OUTCOMES = ['achieved', 'partial', 'not_achieved', null];

/** The seeded history, newest first; deterministic for a given "now". */
export function seedCalls(now, recordingPath) {
  const calls = [];
  // The newest call is always of today (local time), so the dashboard's timeline has one even
  // just after midnight.
  const midnight = new Date(now).setHours(0, 0, 0, 0);
  const newestAgo = Math.min(20 * 60_000, Math.max(1, Math.floor((now - midnight) / 2)));
  for (let i = 0; i < 64; i++) {
    const agent = AGENTS[i % 2];
    const test = i % 9 === 4;
    const started = now - newestAgo - i * 7 * 3_600_000;
    const number = test ? null : CALLERS[i % CALLERS.length];
    calls.push({
      id: `c${String(i).padStart(3, '0')}abcd`.slice(0, 8),
      agent_id: agent.id,
      agent_name: agent.name,
      source: test ? 'test_voice' : i % 5 === 0 ? 'sip' : 'twilio',
      direction: 'inbound',
      from_number: number,
      to_number: '+40310000000',
      trunk: i % 5 === 0 ? 'Birou' : null,
      forwarded_from: null,
      status: i % 11 === 3 ? 'transferred' : i % 13 === 7 ? 'error' : 'resolved',
      outcome: OUTCOMES[i % OUTCOMES.length],
      outcome_reason: i % 4 === 0 ? 'Programare făcută' : null,
      end_reason: { kind: 'caller_hangup', detail: null },
      mode: ['cloud', 'hybrid', 'local'][i % 3],
      engine: null,
      started_at: started,
      duration_ms: 45_000 + i * 1000,
      cost_usd: i % 6 === 0 ? null : 0.012 * (i + 1),
      recording_path: i % 4 === 0 ? recordingPath : null,
      summary: `Apelul ${i}: clientul a întrebat de program.`,
      extracted: i === 0 ? [{ key: 'nume', label: 'Nume', value: 'Ana Pop' }] : [],
      error: null,
      latency: i === 0 ? { stt_ms: 200, llm_ms: 640, tts_ms: 310, switches: [{ stage: 'llm', to: { kind: 'cloud', provider: 'groq', model: 'llama-3.3-70b', voice: null }, cause: 'timeout 4s', at_ms: 12_000, ms: 800 }] } : null,
      webhook_status: null,
      after_call_failed: i === 2,
      clock: null,
    });
  }
  return calls;
}

function turnsOf(call) {
  return [
    { call_id: call.id, idx: 0, role: 'agent', text: 'Bună ziua! Cu ce vă pot ajuta?', at_ms: 0, meta: { interrupted: false } },
    { call_id: call.id, idx: 1, role: 'caller', text: 'Aș vrea o programare mâine.', at_ms: 900, meta: { interrupted: false } },
    { call_id: call.id, idx: 2, role: 'tool', text: 'Caut în memorie', at_ms: 1200, meta: { tool_name: 'memorie_apelant', tool_result: '["c001abcd"]', tool_ok: true, interrupted: false } },
    { call_id: call.id, idx: 3, role: 'agent', text: 'Sigur, la ce oră?', at_ms: 1500, meta: { interrupted: false } },
  ];
}

const fail = (code, message) => {
  throw { code, message };
};

function matches(c, f = {}) {
  if (f.query) {
    const q = String(f.query).toLowerCase();
    if (![c.id, c.agent_name, c.from_number ?? '', c.summary ?? ''].some((x) => x.toLowerCase().includes(q))) return false;
  }
  if (f.agent_id && c.agent_id !== f.agent_id) return false;
  if (f.status) {
    if (c.status !== f.status) return false;
    if ((f.status === 'resolved' || f.status === 'hangup') && c.outcome) return false;
  }
  if (f.outcome && !(c.outcome === f.outcome && (c.status === 'resolved' || c.status === 'hangup'))) return false;
  if (f.mode && c.mode !== f.mode) return false;
  if (f.source && c.source !== f.source) return false;
  if (f.from_ms != null && c.started_at < f.from_ms) return false;
  if (f.to_ms != null && c.started_at >= f.to_ms) return false;
  const isTest = c.source.startsWith('test_');
  if (f.tests === 'exclude' && isTest) return false;
  if (f.tests === 'only' && !isTest) return false;
  if (f.finished && c.status === 'live') return false;
  return true;
}

function paged(items, f = {}) {
  const size = Math.min(200, Math.max(1, f.page_size ?? 25));
  const page = Math.max(1, f.page ?? 1);
  return { items: items.slice((page - 1) * size, page * size), total: items.length, page, page_size: size };
}

const callerKey = (c) => (c.source === 'twilio' || c.source === 'sip') && c.from_number ? c.from_number : null;

export function callHandlers(state) {
  const dir = mkdtempSync(join(tmpdir(), 'vortell-fake-rec-'));
  writeFileSync(join(dir, 'c000abcd.wav'), makeWav());
  state.recordingsDir = dir;
  state.recordingPath = join(dir, 'c000abcd.wav');
  state.callRows = seedCalls(Date.now(), state.recordingPath);
  state.keys =
    state.keys ??
    new Map([
      ['openai', 'sk-proj-abcdefghijklmnopqrstuv'],
      ['deepgram', 'dg-abcdefghijklmnopqrstuvwxyz'],
      ['elevenlabs', 'sk_abcdefghijklmnopqrstuvwxyz'],
      ['groq', 'gsk_abcdefghijklmnopqrstuvwxyz'],
    ]);
  const rows = () => state.callRows;
  const sorted = (list) => [...list].sort((a, b) => b.started_at - a.started_at || a.id.localeCompare(b.id));
  const byId = (id) => rows().find((c) => c.id === id) ?? fail('not_found', 'Apelul nu există.');
  const sameCaller = (c) => {
    const key = callerKey(c);
    return key ? rows().filter((x) => callerKey(x) === key) : [c];
  };
  const select = (sel) => {
    if (!sel || typeof sel !== 'object') fail('invalid_input', 'selection');
    if (sel.kind === 'ids') return rows().filter((c) => sel.ids.includes(c.id));
    if (sel.kind === 'filter') return rows().filter((c) => matches(c, sel.filter));
    if (sel.kind === 'callers') {
      const set = new Set();
      for (const id of sel.call_ids) for (const c of sameCaller(byId(id))) if (matches(c, sel.filter)) set.add(c);
      return [...set];
    }
    return fail('invalid_input', `unknown selection ${sel.kind}`);
  };
  const preview = (list) => {
    const done = list.filter((c) => c.status !== 'live');
    return {
      calls: done.length,
      tests: done.filter((c) => c.source.startsWith('test_')).length,
      recordings: done.filter((c) => c.recording_path).length,
      recording_bytes: done.filter((c) => c.recording_path).length * 32_044,
      live_skipped: list.length - done.length,
      people: new Set(done.map((c) => callerKey(c) ?? c.id)).size,
    };
  };
  const providers = () => {
    const entry = (id, name, description, caps, extra = {}) => ({
      id,
      name,
      description,
      group: extra.group ?? 'llm',
      capabilities: caps,
      coming_soon: false,
      requires_key: true,
      auth: 'api_key',
      configured: state.keys.has(id),
      masked_key: state.keys.has(id) ? `••••${state.keys.get(id).slice(-4)}` : null,
      used_by_agents: id === 'openai' ? 2 : 0,
      key_url: `https://example.com/${id}/keys`,
      region: null,
      without_romanian: [],
      ...extra,
    });
    return [
      entry('deepgram', 'Deepgram', 'Transcriere în timp real', ['stt'], { group: 'voice' }),
      entry('openai', 'OpenAI', 'Modele GPT, voce și transcriere', ['stt', 'llm', 'tts']),
      entry('anthropic', 'Anthropic', 'Modele Claude', ['llm']),
      entry('elevenlabs', 'ElevenLabs', 'Voci naturale', ['tts'], { group: 'voice' }),
      entry('groq', 'Groq', 'Inferență foarte rapidă', ['stt', 'llm']),
      entry('cartesia', 'Cartesia', 'Voci cu latență mică', ['tts'], { group: 'voice', without_romanian: ['tts'] }),
      entry('chatgpt', 'ChatGPT', 'Contul tău ChatGPT', ['llm'], { auth: 'chatgpt', requires_key: false, key_url: null }),
      entry('local_whisper', 'Whisper local', 'Pe acest calculator', ['stt'], { group: 'local', requires_key: false }),
    ];
  };
  const changed = () => state.emit('data:changed', { entity: 'calls', id: null });

  return {
    call_list: ({ filter }) => paged(sorted(rows().filter((c) => matches(c, filter))), filter),
    call_groups: ({ filter, sort }) => {
      const list = sorted(rows().filter((c) => matches(c, filter)));
      const groups = new Map();
      for (const c of list) {
        const key = callerKey(c) ?? `#${c.id}`;
        if (!groups.has(key)) groups.set(key, []);
        groups.get(key).push(c);
      }
      let items = [...groups.values()].map((cs) => ({
        last: cs[0],
        calls: cs.length,
        calls_total: sameCaller(cs[0]).length,
        name: cs.find((c) => c.extracted.length)?.extracted[0].value ?? null,
        agents: [...new Set(cs.map((c) => c.agent_name).filter(Boolean))],
        duration_ms: cs.reduce((s, c) => s + (c.duration_ms ?? 0), 0),
        has_recording: cs.some((c) => c.recording_path),
        forwarded: cs.some((c) => c.forwarded_from),
        after_call_failed: cs.some((c) => c.after_call_failed),
        live: cs.some((c) => c.status === 'live'),
        grouped: Boolean(callerKey(cs[0])),
      }));
      if (sort === 'calls') items = items.sort((a, b) => b.calls - a.calls || b.last.started_at - a.last.started_at);
      const page = paged(items, filter);
      return { ...page, calls: list.length };
    },
    call_caller_info: ({ ids }) =>
      ids.filter((id) => rows().some((c) => c.id === id)).map((id) => {
        const c = byId(id);
        const all = sameCaller(c).sort((a, b) => a.started_at - b.started_at);
        const seq = all.findIndex((x) => x.id === id) + 1;
        return { call_id: id, grouped: Boolean(callerKey(c)), seq, total: all.length, previous_at: seq > 1 ? all[seq - 2].started_at : null };
      }),
    call_caller_history: ({ call_id, filter, page, page_size }) => {
      const c = byId(call_id);
      const all = sorted(sameCaller(c));
      const shown = all.filter((x) => !filter || matches(x, filter));
      return {
        number: c.from_number,
        source: c.source,
        name: null,
        grouped: Boolean(callerKey(c)),
        calls_total: all.length,
        first_at: all[all.length - 1].started_at,
        last_at: all[0].started_at,
        calls: paged(shown, { page, page_size }),
      };
    },
    call_get: ({ id }) => {
      const call = byId(id);
      return { call, turns: turnsOf(call), after_call: null, after_call_runnable: false };
    },
    call_reveal_number: ({ id }) => byId(id).from_number ?? '',
    call_delete: ({ ids }) => {
      for (const id of ids) if (byId(id).status === 'live') fail('invalid_input', 'Apelul este în desfășurare.');
      state.callRows = rows().filter((c) => !ids.includes(c.id));
      changed();
      return null;
    },
    // As the core does: a preview keeps the calls it counted under its token, and the deletion
    // given that token takes those (still stored and not live) once.
    call_delete_preview: ({ selection }) => {
      const list = select(selection);
      const token = `preview-${(state.previewCount = (state.previewCount ?? 0) + 1)}`;
      state.previews = new Map(state.previews ?? []).set(token, { ids: list.filter((c) => c.status !== 'live').map((c) => c.id), figures: preview(list) });
      return { ...preview(list), token };
    },
    call_delete_where: async ({ selection, preview: token }) => {
      let list = select(selection).filter((c) => c.status !== 'live');
      let p = preview(select(selection));
      if (token !== undefined) {
        const kept = state.previews?.get(token) ?? fail('conflict', 'Numărătoarea acestei ștergeri nu mai este valabilă.');
        state.previews.delete(token);
        list = rows().filter((c) => kept.ids.includes(c.id) && c.status !== 'live');
        p = kept.figures;
      }
      const withRec = list.filter((c) => c.recording_path);
      // Recordings go one by one, with progress, as the core reports them.
      for (let i = 0; i < withRec.length; i++) {
        await new Promise((ok) => setTimeout(ok, 120));
        state.emit('calls:delete_progress', { done: i + 1, total: withRec.length });
      }
      const gone = new Set(list.map((c) => c.id));
      state.callRows = rows().filter((c) => !gone.has(c.id));
      state.deletions = [...(state.deletions ?? []), selection];
      changed();
      return { deleted: list.length, live_skipped: p.live_skipped, recordings_removed: withRec.length, bytes_freed: p.recording_bytes };
    },
    call_export_csv: ({ filter, path }) => {
      const list = rows().filter((c) => matches(c, filter));
      state.exports = [...(state.exports ?? []), { path, count: list.length }];
      return list.length;
    },
    shell_save_dialog: ({ options }) => `/tmp/${options?.default_path ?? 'export.csv'}`,
    backups_info: () => ({ count: 0, bytes: 0 }),
    active_calls: () => state.active ?? [],
    call_hangup: () => null,
    server_status: () => ({ running: true, local_url: 'http://127.0.0.1:8787', error: null }),
    tunnel_status: () => ({ state: 'stopped', url: null, error: null }),
    provider_list: () => providers(),
    provider_set_key: ({ id, key }) => {
      if (typeof key !== 'string' || key.trim() === '') fail('invalid_input', 'Cheia lipsește.');
      state.keys.set(id, key);
      return providers().find((p) => p.id === id) ?? fail('not_found', 'Furnizorul nu există.');
    },
    provider_delete_key: ({ id }) => {
      state.keys.delete(id);
      return providers().find((p) => p.id === id) ?? fail('not_found', 'Furnizorul nu există.');
    },
    provider_test: ({ id }) => (state.keys.has(id) ? { detail: 'Cheia funcționează', latency_ms: 123 } : fail('invalid_input', 'Nicio cheie salvată.')),
    settings_timezone_info: () => ({ system: 'Europe/Bucharest', zones: ['Europe/Bucharest', 'Europe/Rome', 'Europe/Madrid', 'UTC'] }),
    notification_test: () => null,
  };
}

/** Serves a recording under /asset/<encoded path>?token=..., only from the fake's recordings folder. */
export function serveAsset(state, url, res, tokenOk) {
  if (!url.pathname.startsWith('/asset/')) return false;
  const path = resolve(decodeURIComponent(url.pathname.slice('/asset/'.length)));
  if (!tokenOk(url.searchParams.get('token')) || !state.recordingsDir || !path.startsWith(state.recordingsDir + sep) || !existsSync(path)) {
    res.writeHead(404);
    res.end();
    return true;
  }
  const body = readFileSync(path);
  res.writeHead(200, { 'content-type': 'audio/wav', 'content-length': body.length, 'accept-ranges': 'none', 'cache-control': 'no-store' });
  res.end(body);
  return true;
}
