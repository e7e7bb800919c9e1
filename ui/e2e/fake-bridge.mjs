// A stand-in for the application's test bridge until the core's dispatcher serves it: it serves
// ui/dist over HTTP on 127.0.0.1 (random port, per-run token) with the content security policy
// as a header, and answers the commands the frame calls at start over the same WebSocket
// protocol the application uses:
//   page -> app  {"id": n, "cmd": name, "args": {...}}
//   app -> page  {"id": n, "ok": true, "result": ...} | {"id": n, "ok": false, "error": {code, message}}
//   app -> page  {"event": name, "payload": ...}
// Run directly, it prints "test-bridge: <url>" like the application does.
import { createServer } from 'node:http';
import { randomBytes, timingSafeEqual } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { existsSync, readFileSync } from 'node:fs';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebSocketServer } from 'ws';
import { agentHandlers } from './fake-agents.mjs';
import { callHandlers, serveAsset } from './fake-calls.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const UI = resolve(here, '..');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

export function defaultSettings() {
  return {
    theme: 'light',
    language: 'ro',
    timezone: 'auto',
    autostart: false,
    keep_in_tray: true,
    notify_transfer: true,
    notify_error: true,
    notify_new_call: false,
    audio_input_device: null,
    audio_output_device: null,
    record_calls: true,
    mask_numbers: false,
    retention_days: 30,
    test_retention: 'day',
    server_port: 8787,
    public_url: null,
    local_llm_endpoint: 'http://127.0.0.1:11434/v1',
    pricing: [],
    auto_answer: true,
    monitor_calls: true,
    monitor_auto_listen: false,
    alert_phone: null,
  };
}

/** The first-run language rule of settings_init_language: only the first non-blank entry counts. */
export function languageFromSystem(list) {
  const first = (Array.isArray(list) ? list : []).find((s) => typeof s === 'string' && s.trim() !== '');
  if (!first) return 'en';
  const code = first.trim().split(/[-_]/)[0].toLowerCase();
  if (code === 'ro' || code === 'mo') return 'ro';
  if (code === 'it') return 'it';
  if (code === 'es') return 'es';
  return 'en';
}

function availability(state) {
  return {
    level: 'online',
    reason: null,
    action: null,
    intentional: false,
    active_calls: 0,
    checked_at: Date.now(),
    takes_calls: state.settings.auto_answer,
    other_devices: 0,
    numbers: [],
  };
}

const SETTINGS_CHECKS = {
  theme: (v) => ['light', 'dark', 'system'].includes(v),
  language: (v) => ['ro', 'en', 'it', 'es'].includes(v),
  auto_answer: (v) => typeof v === 'boolean',
  monitor_calls: (v) => typeof v === 'boolean',
  monitor_auto_listen: (v) => typeof v === 'boolean',
};

function handlers(state) {
  return {
    settings_init_language: ({ system }) => {
      if (!state.languageStored) {
        state.settings.language = languageFromSystem(system);
        state.languageStored = true;
      }
      return state.settings;
    },
    settings_get: () => state.settings,
    // The fake keeps no vault of its own: its keys always read, and no older version ran.
    vault_status: () => ({ unreadable: null, left: [] }),
    settings_update: ({ patch }) => {
      if (!patch || typeof patch !== 'object') throw { code: 'invalid_input', message: 'patch' };
      for (const [k, v] of Object.entries(patch)) {
        if (!(k in state.settings)) throw { code: 'invalid_input', message: `unknown setting ${k}` };
        if (SETTINGS_CHECKS[k] && !SETTINGS_CHECKS[k](v)) throw { code: 'invalid_input', message: `bad value for ${k}` };
      }
      Object.assign(state.settings, patch);
      if ('language' in patch) state.languageStored = true;
      state.emit('data:changed', { entity: 'settings', id: null });
      return state.settings;
    },
    dashboard_stats: () => ({
      agents_total: 2,
      agents_active: 1,
      numbers_total: 1,
      calls_live: 0,
      calls_today: 5,
      people_today: 3,
      calls_30d: 42,
      resolved_today_pct: 80,
      cost_today_usd: 0.42,
      cost_month_usd: 7.5,
      calls_today_by_agent: [],
    }),
    system_stats: () => ({
      os: 'linux',
      arch: 'x86_64',
      chip: null,
      cpu: { brand: 'Test CPU', physical_cores: 4, threads: 8, usage_pct: 12.4 },
      memory: { total_bytes: 16 * 1024 ** 3, used_bytes: 6.5 * 1024 ** 3 },
      disk: { models_dir: '/tmp/models', models_bytes: 0, total_bytes: 500 * 1024 ** 3, available_bytes: 200 * 1024 ** 3 },
      gpu: null,
    }),
    availability_status: () => availability(state),
    availability_retry: () => availability(state),
    update_status: () => state.update,
    update_check: () => state.update,
    update_later: () => state.update,
    update_install: () => {
      throw { code: 'invalid_input', message: 'This build has no updates configured.' };
    },
    app_info: () => ({ version: '1.0.0', data_dir: '/tmp/vortell', models_dir: '/tmp/vortell/models', recordings_dir: '/tmp/vortell/recordings', os: 'linux', arch: 'x86_64' }),
    shell_set_theme: () => null,
    shell_open_url: ({ url }) => {
      state.opened.push(url);
      return null;
    },
    shell_window_drag: () => null,
    shell_window_toggle_maximize: () => null,
    // The agent editor's knowledge card reads the tree: an empty knowledge base.
    knowledge_tree: () => ({ folders: [], documents: [], trash_count: 0, pinned_max_chars: 6000 }),
    // As the application's test mode: dialogs answer what a test queued, else "cancelled".
    test_dialog_answer: ({ paths }) => {
      const ok = paths === null || (Array.isArray(paths) && paths.length > 0 && paths.every((p) => typeof p === 'string' && p.startsWith('/')));
      if (!ok) throw 'test_dialog_answer: paths must be null or a list of absolute paths';
      state.dialogAnswers.push(paths);
      return null;
    },
    shell_open_dialog: () => state.dialogAnswers.shift() ?? null,
    shell_save_dialog: () => state.dialogAnswers.shift()?.[0] ?? null,
  };
}

function sameToken(a, b) {
  const x = Buffer.from(String(a ?? ''));
  const y = Buffer.from(String(b ?? ''));
  return x.length === y.length && timingSafeEqual(x, y);
}

export async function startFakeBridge({ dist = join(UI, 'dist') } = {}) {
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`no built page in ${dist}: run npm run build first`);
  const meta = JSON.parse(readFileSync(join(UI, 'dist.meta.json'), 'utf8'));
  const csp = meta.policy_with_hashes;
  const token = randomBytes(32).toString('hex');
  const sockets = new Set();
  const state = {
    settings: defaultSettings(),
    languageStored: false,
    update: { current_version: '1.0.0', phase: 'disabled', update: null, progress: null, error: null, install_requested: false, self_install: true, download_page: null, active_calls: 0, checked_at: null },
    calls: [],
    opened: [],
    dialogAnswers: [],
    emit(event, payload) {
      const text = JSON.stringify({ event, payload });
      for (const ws of sockets) if (ws.readyState === 1) ws.send(text);
    },
  };
  const table = { ...agentHandlers(state), ...callHandlers(state), ...handlers(state) };

  const server = createServer(async (req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    if (serveAsset(state, url, res, (t) => sameToken(t, token))) return;
    let path = decodeURIComponent(url.pathname);
    if (path === '/' || path === '') path = '/index.html';
    let file = normalize(join(dist, path));
    if (!file.startsWith(dist + sep) || !existsSync(file)) file = join(dist, 'index.html');
    try {
      const body = await readFile(file);
      const type = TYPES[extname(file)] ?? 'application/octet-stream';
      const headers = { 'content-type': type, 'cache-control': 'no-store', 'x-content-type-options': 'nosniff' };
      if (type.startsWith('text/html')) headers['content-security-policy'] = csp;
      res.writeHead(200, headers);
      res.end(body);
    } catch {
      res.writeHead(500);
      res.end();
    }
  });

  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    const host = req.headers.host ?? '';
    const origin = req.headers.origin;
    const port = server.address().port;
    const hostOk = host === `127.0.0.1:${port}` || host === `localhost:${port}`;
    const originOk = origin === undefined || origin === `http://${host}`;
    if (url.pathname !== '/bridge' || !sameToken(url.searchParams.get('token'), token) || !hostOk || !originOk) {
      socket.write('HTTP/1.1 403 Forbidden\r\n\r\n');
      socket.destroy();
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      sockets.add(ws);
      ws.on('close', () => sockets.delete(ws));
      ws.on('message', async (data) => {
        let msg;
        try {
          msg = JSON.parse(String(data));
        } catch {
          return;
        }
        if (typeof msg?.id !== 'number' || typeof msg.cmd !== 'string') return;
        state.calls.push({ cmd: msg.cmd, args: msg.args ?? {} });
        const h = table[msg.cmd];
        let reply;
        try {
          if (!h) throw { code: 'not_found', message: `${msg.cmd} doesn't exist.` };
          reply = { id: msg.id, ok: true, result: (await h(msg.args ?? {})) ?? null };
        } catch (err) {
          const error = err && typeof err === 'object' && 'code' in err ? err : { code: 'internal', message: String(err) };
          reply = { id: msg.id, ok: false, error };
        }
        ws.send(JSON.stringify(reply));
      });
    });
  });

  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const port = server.address().port;
  return {
    url: `http://127.0.0.1:${port}/?token=${token}`,
    port,
    token,
    state,
    emit: (event, payload) => state.emit(event, payload),
    async close() {
      for (const ws of sockets) ws.terminate();
      wss.close();
      await new Promise((ok) => server.close(() => ok()));
    },
  };
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const bridge = await startFakeBridge();
  console.log(`test-bridge: ${bridge.url}`);
  const stop = () => bridge.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}
