// The agent commands of the fake bridge: agents kept in memory the way the core keeps them
// (whole definitions, secrets of tool headers and the webhook header apart and returned only
// masked, "data:changed" after every change), plus the lists the agent page reads.
import { randomUUID } from 'node:crypto';

const MASK = '\u2022\u2022\u2022\u2022';
const isMask = (v) => typeof v === 'string' && v.startsWith(MASK);
const mask = (v) => `${MASK}${String(v).slice(-4)}`;
const clone = (v) => JSON.parse(JSON.stringify(v));
const fail = (code, message) => {
  throw { code, message };
};

const STAGES = {
  stt: { kind: 'cloud', provider: 'deepgram', model: 'nova-3', voice: null },
  llm: { kind: 'cloud', provider: 'openai', model: 'gpt-4o-mini', voice: null },
  tts: { kind: 'cloud', provider: 'elevenlabs', model: 'eleven_flash_v2_5', voice: 'rachel' },
};

const TEMPLATES = [
  { id: 'receptionist', name: 'Recepționer', description: 'Preia apelurile, răspunde la întrebări și notează mesaje.', prompt: 'Ești recepționerul firmei „Dental Nord”. Răspunzi politicos.' },
  { id: 'appointments', name: 'Programări', description: 'Face programări și le confirmă.', prompt: 'Faci programări pentru Clinica Sfântul Ioan.' },
  { id: 'support', name: 'Asistență', description: 'Ajută clienții cu probleme tehnice.', prompt: 'Ajuți clienții cu probleme tehnice.' },
  { id: 'orders', name: 'Comenzi', description: 'Preia comenzi și verifică starea lor.', prompt: 'Preiei comenzi.' },
];

export function blankInput(name) {
  return {
    name,
    description: '',
    status: 'active',
    color: 'blue',
    first_message: 'Bună ziua! Cu ce vă pot ajuta?',
    prompt: '',
    language: 'ro-RO',
    languages: [],
    stt: { ...STAGES.stt },
    llm: { ...STAGES.llm },
    tts: { ...STAGES.tts },
    fallback_local: false,
    fallbacks: { stt: null, llm: null, tts: null },
    tools: [],
    webhooks: { pre_call_url: null, post_call_url: null, auth_header_ref: null, fields: { transcript: true, summary: true, extracted: true, recording: false, duration: true, cost: true } },
    advanced: {
      vad_sensitivity: 0.6, vad_custom: false, max_duration_s: 3600, silence_timeout_s: 300, goodbye_message: '', interruptible: true,
      caller_speaks_first: false, agent_can_hangup: true, transfer_enabled: false, transfer_number: null, voicemail_detection: false,
      dtmf_enabled: false, response_delay: false, inactivity_prompt: true, noise_reduction: false, stt_tuning: { vocabulary: [], denoise: false },
      ambient_sound: null, opening: null, greeting_morning_until: '10:00', greeting_day_until: '18:00',
      caller_memory: { enabled: true, window_hours: 24, scope: 'agent', max_calls: 5 }, place_lookup: false, inactivity_after_s: 10,
      llm_temperature: 0,
      conversation: { greeting_barge: 'always', fillers_for_tools: true, fillers_for_replies: false, filler_after_ms: 2000, filler_phrases: [], tool_filler_phrases: [], typing_sound: false, dictation_patience: 'normal', search_preamble: null, places_preamble: null },
      hangup_when: '', closing_phrases: [], tts_speed: 1,
    },
    privacy: { record: true, retention_days: null, no_personal_data: false, dnc_detection: false, redact_sensitive: false },
    knowledge_doc_ids: [],
    knowledge_access: [],
    mcp_servers: [],
    after_call: { enabled: false, llm: null, instructions: '', mcp_servers: [], run_on_tests: false },
  };
}

const modeOf = (i) => {
  const kinds = new Set([i.stt.kind, i.llm.kind, i.tts.kind]);
  return kinds.size > 1 ? 'hybrid' : [...kinds][0];
};

export function agentHandlers(state) {
  const agents = (state.agents = state.agents ?? []);
  const secrets = (state.secrets = state.secrets ?? new Map());
  const numbers = (state.numbers = state.numbers ?? []);
  const changed = (id) => state.emit('data:changed', { entity: 'agents', id });
  const find = (id) => agents.find((a) => a.id === id) ?? fail('not_found', 'Agentul nu există.');

  /** Keeps secret header values apart, leaving their masked form; a mask sent back keeps the stored value. */
  function persistSecrets(id, input, previous) {
    for (const tool of input.tools ?? []) {
      if (!tool.id) tool.id = randomUUID();
      for (const h of tool.headers ?? []) {
        h.name = String(h.name ?? '').trim();
        if (!h.secret) {
          if (isMask(h.value)) fail('invalid_input', `Antetul „${h.name}” are o valoare mascată, dar nu e secret.`);
          continue;
        }
        const key = `${id}/${tool.id}/${h.name.toLowerCase()}`;
        if (isMask(h.value)) {
          if (!secrets.has(key)) {
            const old = previous?.tools?.find((t) => t.id === tool.id)?.headers?.find((x) => x.secret && x.value === h.value);
            const oldKey = old && `${id}/${tool.id}/${old.name.toLowerCase()}`;
            if (oldKey && secrets.has(oldKey)) secrets.set(key, secrets.get(oldKey));
            else h.value = '';
          }
          if (secrets.has(key)) h.value = mask(secrets.get(key));
        } else {
          secrets.set(key, h.value);
          h.value = mask(h.value);
        }
      }
    }
  }

  function validate(input) {
    if (!input || typeof input !== 'object') fail('invalid_input', 'Definiția agentului lipsește.');
    if (!String(input.name ?? '').trim()) fail('invalid_input', 'Agentul are nevoie de un nume.');
    for (const s of ['stt', 'llm', 'tts']) if (!input[s]?.provider || !input[s]?.model) fail('invalid_input', `Etapa ${s} nu are furnizor și model.`);
  }

  function store(id, input, createdAt) {
    const now = Date.now();
    const agent = { id, ...clone(input), mode: modeOf(input), created_at: createdAt ?? now, updated_at: now };
    const i = agents.findIndex((a) => a.id === id);
    if (i >= 0) agents[i] = agent;
    else agents.push(agent);
    changed(id);
    return clone(agent);
  }

  const uniqueName = (name) => {
    if (!agents.some((a) => a.name === name)) return name;
    for (let n = 2; ; n++) if (!agents.some((a) => a.name === `${name} ${n}`)) return `${name} ${n}`;
  };

  return {
    agent_list: () => clone(agents),
    agent_get: ({ id }) => clone(find(id)),
    agent_blank: ({ name }) => blankInput(name ?? 'Agent nou'),
    agent_create: ({ input }) => {
      validate(input);
      const id = randomUUID();
      const copy = clone(input);
      persistSecrets(id, copy, null);
      return store(id, copy);
    },
    agent_update: ({ id, input }) => {
      const before = find(id);
      validate(input);
      const copy = clone(input);
      persistSecrets(id, copy, before);
      return store(id, copy, before.created_at);
    },
    agent_set_status: ({ id, status }) => {
      const a = find(id);
      a.status = status;
      changed(id);
      return clone(a);
    },
    agent_delete: ({ id }) => {
      find(id);
      agents.splice(agents.findIndex((a) => a.id === id), 1);
      for (const n of numbers) if (n.agent_id === id) n.agent_id = null;
      changed(id);
      state.emit('data:changed', { entity: 'numbers', id: null });
      return null;
    },
    agent_duplicate: ({ id }) => {
      const src = find(id);
      const copyId = randomUUID();
      const input = clone(src);
      for (const k of ['id', 'mode', 'created_at', 'updated_at']) delete input[k];
      input.status = 'paused';
      input.name = uniqueName(`${src.name} (copie)`);
      for (const t of input.tools) {
        const oldId = t.id;
        t.id = randomUUID();
        for (const h of t.headers) {
          const k = `${id}/${oldId}/${h.name.toLowerCase()}`;
          if (h.secret && secrets.has(k)) secrets.set(`${copyId}/${t.id}/${h.name.toLowerCase()}`, secrets.get(k));
        }
      }
      return store(copyId, input);
    },
    agent_templates: () => TEMPLATES.map(({ id, name, description }) => ({ id, name, description })),
    agent_create_from_template: ({ template }) => {
      const t = TEMPLATES.find((x) => x.id === template) ?? fail('invalid_input', 'Șablon necunoscut.');
      const input = { ...blankInput(uniqueName(t.name)), description: t.description, prompt: t.prompt };
      return store(randomUUID(), input);
    },
    agent_webhook_auth_get: ({ agent_id }) => {
      find(agent_id);
      return secrets.has(`${agent_id}/webhook`) ? mask(secrets.get(`${agent_id}/webhook`)) : null;
    },
    agent_webhook_auth_set: ({ agent_id, value }) => {
      const a = find(agent_id);
      const v = String(value ?? '').trim();
      if (!v) fail('invalid_input', 'Antetul e gol.');
      if (isMask(v)) fail('invalid_input', 'Valoarea mascată nu poate fi salvată ca antet.');
      secrets.set(`${agent_id}/webhook`, v);
      a.webhooks.auth_header_ref = `webhook:${agent_id}`;
      changed(agent_id);
      return mask(v);
    },
    agent_webhook_auth_delete: ({ agent_id }) => {
      const a = find(agent_id);
      secrets.delete(`${agent_id}/webhook`);
      a.webhooks.auth_header_ref = null;
      changed(agent_id);
      return null;
    },
    agent_preview_texts: ({ agent }) => {
      const at = new Date();
      const fillVars = (t) => String(t ?? '').replace(/\{\{nume_agent\}\}/g, agent.name).replace(/\{\{salut\}\}/g, 'Bună ziua');
      const issues = [];
      for (const m of String(agent.prompt ?? '').matchAll(/\{\{([a-z_]+)\}\}/g)) {
        if (!['salut', 'ora', 'data', 'zi', 'moment', 'numar_apelant', 'numar_apelat', 'nume_agent', 'numar_redirectionat', 'apel_redirectionat', 'id_apel'].includes(m[1])) issues.push({ field: 'prompt', message: `Variabilă necunoscută: {{${m[1]}}}` });
      }
      return { prompt: fillVars(agent.prompt), first_message: fillVars(agent.first_message), goodbye_message: fillVars(agent.advanced?.goodbye_message), time_line: `Rezolvat pentru ${at.toISOString().slice(0, 16)} · Bună ziua`, issues };
    },
    agent_language_profile: ({ language }) => ({ language, tts: { kind: 'cloud', provider: 'openai', model: 'gpt-4o-mini-tts', voice: 'alloy' }, stt: { kind: 'cloud', provider: 'deepgram', model: 'nova-3', voice: null }, first_message: '', goodbye_message: '', filler_phrases: [], tool_filler_phrases: [], prompt: '' }),
    // A voice on a provider the fake does not list has no key, as the core would say.
    agent_language_status: ({ agent }) =>
      (agent.languages ?? []).map((p) => ({ language: p.language, voice_problem: ['openai', 'elevenlabs'].includes(p.tts?.provider) || p.tts?.kind === 'local' ? null : `${p.tts?.provider} has no saved API key.`, stt_problem: null })),
    agent_translate_prompt: ({ agent }) => `[${agent.language}] ${agent.prompt}`,
    agent_stage_status: ({ engine }) => ['stt', 'llm', 'tts'].map((stage) => ({ stage, usable: true, problem: '', fixes: [], config: engine[stage] })),
    agent_stats: ({ period }) => {
      const day = 86400000;
      const end = Math.floor(Date.now() / day) * day + day;
      const points = Array.from({ length: 7 }, (_, i) => {
        const c = { total: i + 1, resolved: i, partial: 0, transferred: i % 2 ? 1 : 0, no_result: 0, no_conversation: 0, error: 0, with_tool: i % 3 };
        c.total = c.resolved + c.transferred + 1;
        c.no_conversation = 1;
        return { start_ms: end - (7 - i) * day, end_ms: end - (6 - i) * day, counts: c };
      });
      const totals = points.reduce((acc, p) => {
        for (const [k, v] of Object.entries(p.counts)) acc[k] = (acc[k] ?? 0) + v;
        return acc;
      }, {});
      return { period, bucket: 'day', timezone: 'Europe/Bucharest', points, totals, avg_duration_ms: 95000, retention_days: 30 };
    },
    number_list: () => clone(numbers),
    call_list: () => ({ items: [], total: 0, page: 1, page_size: 50 }),
    webhook_test: ({ agent_id, kind }) => {
      const a = find(agent_id);
      const url = kind === 'pre_call' ? a.webhooks.pre_call_url : a.webhooks.post_call_url;
      if (!url) fail('invalid_input', 'Adresa lipsește.');
      return { ok: false, status_code: 404, latency_ms: 12, detail: 'Not Found' };
    },
    after_call_check: () => ({ warning: null }),
    local_catalog: () => ({ models: [{ id: 'piper-ro-mihai', name: 'Piper Mihai (ro)', kind: 'tts', status: 'on_disk', size_bytes: 60_000_000, progress: null, ro_quality: 'Bună', coming_soon: false }, { id: 'whisper-small', name: 'Whisper small', kind: 'stt', status: 'remote', size_bytes: 480_000_000, progress: null, ro_quality: 'Bună', coming_soon: false }] }),
    local_llm_status: () => ({ endpoint: 'http://127.0.0.1:11434/v1', reachable: true, server: 'ollama', models: ['gemma3:4b'], error: null }),
    provider_list: () => [
      { id: 'deepgram', name: 'Deepgram', group: 'speech', capabilities: { llm: false, stt: true, tts: false }, coming_soon: false, requires_key: true, configured: true, without_romanian: [] },
      { id: 'openai', name: 'OpenAI', group: 'llm', capabilities: { llm: true, stt: true, tts: true }, coming_soon: false, requires_key: true, configured: true, without_romanian: [] },
      { id: 'elevenlabs', name: 'ElevenLabs', group: 'speech', capabilities: { llm: false, stt: false, tts: true }, coming_soon: false, requires_key: true, configured: true, without_romanian: [] },
      { id: 'groq', name: 'Groq', group: 'llm', capabilities: { llm: true, stt: true, tts: false }, coming_soon: false, requires_key: true, configured: true, without_romanian: [] },
    ],
    provider_models: ({ id, stage }) => {
      const table = {
        'deepgram/stt': [{ id: 'nova-3', name: 'Nova 3' }, { id: 'nova-2', name: 'Nova 2' }],
        'openai/stt': [{ id: 'gpt-4o-transcribe', name: 'GPT-4o Transcribe' }],
        'openai/llm': [{ id: 'gpt-4o-mini', name: 'GPT-4o mini' }, { id: 'gpt-4.1', name: 'GPT-4.1' }],
        'openai/tts': [{ id: 'gpt-4o-mini-tts', name: 'GPT-4o mini TTS' }],
        'elevenlabs/tts': [{ id: 'eleven_flash_v2_5', name: 'Flash v2.5' }],
        'groq/llm': [{ id: 'llama-3.3-70b', name: 'Llama 3.3 70B' }],
        'groq/stt': [{ id: 'whisper-large-v3', name: 'Whisper large v3' }],
      };
      return table[`${id}/${stage}`] ?? [];
    },
    provider_voices: ({ id }) =>
      id === 'openai'
        ? // As the core lists them: thirteen voices without language or gender.
          ['marin', 'cedar', 'alloy', 'ash', 'ballad', 'coral', 'echo', 'fable', 'onyx', 'nova', 'sage', 'shimmer', 'verse'].map((v) => ({ id: v, name: v[0].toUpperCase() + v.slice(1), language: null, gender: null }))
        : [{ id: 'rachel', name: 'Rachel', language: 'en-US', gender: 'female' }],
    provider_voice_preview: ({ text }) => {
      state.previews = (state.previews ?? 0) + 1;
      state.lastPreviewText = text;
      return { wav_b64: silentWav(), first_audio_ms: 420, duration_ms: 1800 };
    },
  };
}

/** A short silent WAV, enough for the page to play. */
function silentWav() {
  const samples = 800;
  const buf = Buffer.alloc(44 + samples * 2);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + samples * 2, 4);
  buf.write('WAVEfmt ', 8);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(8000, 24);
  buf.writeUInt32LE(16000, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36);
  buf.writeUInt32LE(samples * 2, 40);
  return buf.toString('base64');
}
