// The records the core's commands answer with, as the screens read them. Fields the screens do
// not touch may be left out (records marked with an index signature pass the rest through
// untouched, since they are sent back whole). `api.ts` types every operation with these.

// ---- agents ---------------------------------------------------------------------------------

export interface StageConfig {
  kind: 'cloud' | 'local';
  provider: string;
  model: string;
  voice?: string | null;
}

export interface ToolHeader {
  name: string;
  value: string;
  secret: boolean;
}

export interface ToolParam {
  name: string;
  type: 'string' | 'number' | 'integer' | 'boolean';
  description: string;
  required: boolean;
  enum_values: string[];
}

export interface ToolPreamble {
  mode: 'flexible' | 'exact' | 'silent';
  phrases: string[];
}

export interface ToolDef {
  id: string;
  kind: 'http' | 'app' | 'mcp';
  name: string;
  description: string;
  enabled: boolean;
  method: 'GET' | 'POST' | 'PUT' | 'PATCH' | 'DELETE';
  url: string;
  headers: ToolHeader[];
  params: ToolParam[];
  timeout_ms: number;
  preamble?: ToolPreamble | null;
}

export interface WebhookFields {
  transcript: boolean;
  summary: boolean;
  extracted: boolean;
  recording: boolean;
  duration: boolean;
  cost: boolean;
}

export interface AgentWebhooks {
  pre_call_url: string | null;
  post_call_url: string | null;
  auth_header_ref?: string | null;
  fields: WebhookFields;
}

export interface LanguageProfile {
  language: string;
  tts: StageConfig;
  stt: StageConfig;
  first_message: string;
  goodbye_message: string;
  filler_phrases: string[];
  tool_filler_phrases: string[];
  prompt: string;
}

export interface Advanced {
  vad_sensitivity: number;
  vad_custom: boolean;
  max_duration_s: number;
  silence_timeout_s: number;
  goodbye_message: string;
  interruptible: boolean;
  caller_speaks_first: boolean;
  agent_can_hangup: boolean;
  transfer_enabled: boolean;
  transfer_number: string | null;
  dtmf_enabled: boolean;
  response_delay: boolean;
  inactivity_prompt: boolean;
  stt_tuning?: { vocabulary: { text: string; boost: number | null }[]; denoise: boolean } | null;
  opening?: string | null;
  greeting_morning_until: string;
  greeting_day_until: string;
  caller_memory: { enabled: boolean; window_hours: number; scope: 'agent' | 'all'; max_calls: number };
  place_lookup: boolean;
  inactivity_after_s: number;
  llm_temperature: number;
  conversation: {
    greeting_barge: string;
    fillers_for_tools: boolean;
    fillers_for_replies: boolean;
    filler_after_ms: number;
    filler_phrases: string[];
    tool_filler_phrases: string[];
    typing_sound: boolean;
    dictation_patience: string;
    search_preamble?: ToolPreamble | null;
    places_preamble?: ToolPreamble | null;
    [k: string]: unknown;
  };
  hangup_when: string;
  closing_phrases: string[];
  tts_speed: number;
  [k: string]: unknown;
}

export interface AgentInput {
  name: string;
  description: string;
  status: 'active' | 'paused';
  color: 'blue' | 'green' | 'violet' | 'amber' | 'rose' | 'teal' | 'slate';
  first_message: string;
  prompt: string;
  language: string;
  languages: LanguageProfile[];
  stt: StageConfig;
  llm: StageConfig;
  tts: StageConfig;
  fallback_local: boolean;
  fallbacks: { stt: StageConfig | null; llm: StageConfig | null; tts: StageConfig | null } | null;
  tools: ToolDef[];
  webhooks: AgentWebhooks;
  advanced: Advanced;
  privacy: { record: boolean; retention_days: number | null; no_personal_data: boolean; dnc_detection?: boolean; redact_sensitive: boolean };
  knowledge_doc_ids: string[];
  knowledge_access: unknown[];
  mcp_servers: unknown[];
  after_call: { enabled: boolean; instructions: string; [k: string]: unknown };
  [k: string]: unknown;
}

export interface Agent extends AgentInput {
  id: string;
  mode: 'hybrid' | 'local' | 'cloud';
  created_at: number;
  updated_at: number;
}

export interface PhoneNumber {
  id: string;
  e164: string;
  agent_id: string | null;
}

export type Stage = 'stt' | 'llm' | 'tts';

export interface AgentTemplate {
  id: string;
  name: string;
  description: string;
}

export interface ModelOption {
  id: string;
  name: string;
  description?: string;
}

export interface VoiceOption {
  id: string;
  name: string;
  // Absent (null) for voices that speak many languages, e.g. Gemini's prebuilt ones.
  language: string | null;
  gender: string | null;
}

export interface StageStatus {
  stage: Stage;
  usable: boolean;
  problem: string;
  fixes: { kind: string; label: string; stage_config?: StageConfig | null }[];
}

export interface WebhookTestResult {
  ok: boolean;
  status_code: number | null;
  latency_ms: number | null;
  detail?: string | null;
}

export type AgentStatsCounts = Record<
  'resolved' | 'partial' | 'transferred' | 'no_result' | 'no_conversation' | 'error' | 'total' | 'with_tool',
  number
>;
export interface AgentStats {
  period: string;
  bucket: 'day' | 'week' | 'month';
  timezone: string;
  points: { start_ms: number; end_ms: number; counts: AgentStatsCounts }[];
  totals: AgentStatsCounts;
  avg_duration_ms: number | null;
  retention_days: number | null;
}

// ---- calls ----------------------------------------------------------------------------------

export interface Call {
  id: string;
  agent_id?: string | null;
  agent_name: string;
  source: string;
  from_number: string | null;
  to_number: string | null;
  trunk?: string | null;
  forwarded_from?: string | null;
  status: string;
  outcome?: string | null;
  outcome_reason?: string | null;
  end_reason?: { kind: string; detail?: string | null } | null;
  mode?: string | null;
  started_at: number;
  duration_ms: number | null;
  cost_usd: number | null;
  summary?: string | null;
  recording_path?: string | null;
  after_call_failed?: boolean;
  webhook_status?: WebhookDelivery | null;
  [field: string]: unknown;
}

/** The last delivery of a call's webhook. */
export interface WebhookDelivery {
  at: number;
  ok: boolean;
  status_code: number | null;
  latency_ms: number | null;
  error?: string | null;
}

export interface Turn {
  call_id: string;
  idx: number;
  role: 'agent' | 'caller' | 'tool';
  text: string;
  at_ms: number;
  meta?: {
    tool_name?: string | null;
    tool_args?: string | null;
    tool_result?: string | null;
    tool_ok?: boolean | null;
    interrupted?: boolean;
  };
}

export interface CallerHistory {
  number: string | null;
  source: string;
  name: string | null;
  grouped: boolean;
  calls_total: number;
  first_at: number;
  last_at: number;
  calls: { items: Call[]; total: number; page: number; page_size: number };
}

export interface CallDeletePreview {
  calls: number;
  tests: number;
  recordings: number;
  recording_bytes: number;
  live_skipped: number;
  people: number;
  /** Names the calls counted: the deletion given it takes those and no others, once. */
  token: string;
}

export interface CallDeleteResult {
  deleted: number;
  live_skipped: number;
  recordings_removed: number;
  bytes_freed: number;
}

export interface CallFull extends Call {
  error?: string | null;
  extracted?: { key: string; label: string; value: string }[];
  latency?: {
    stt_ms: number | null;
    llm_ms: number | null;
    tts_ms: number | null;
    switches: { stage: string; to: StageConfig | string; cause: string; at_ms: number; ms: number | null }[];
  } | null;
  engine?: { stt: StageConfig; llm: StageConfig; tts: StageConfig } | null;
  clock?: {
    local_time: string;
    local_date: string;
    timezone: string;
    source: 'auto' | 'chosen' | 'fallback';
    morning_until: string;
    day_until: string;
    greeting: string;
  } | null;
}

export interface CallDetailRecord {
  call: CallFull;
  turns: Turn[];
  after_call: unknown;
  after_call_runnable: boolean;
}

export interface CallerGroup {
  last: Call;
  calls: number;
  calls_total: number;
  name: string | null;
  agents: string[];
  duration_ms: number;
  has_recording: boolean;
  forwarded: boolean;
  after_call_failed: boolean;
  live: boolean;
  grouped: boolean;
}

export interface CallerGroupPage {
  items: CallerGroup[];
  total: number;
  calls: number;
  page: number;
  page_size: number;
}

export interface CallPage {
  items: Call[];
  total: number;
  page: number;
  page_size: number;
}

export interface CallerInfoRecord {
  call_id: string;
  grouped: boolean;
  seq: number;
  total: number;
  previous_at: number | null;
}

export interface LiveCall {
  id: string;
  source: string;
  agent_name: string;
  from_number: string | null;
  to_number: string | null;
  trunk?: string | null;
  started_at: number;
  status?: string;
  [field: string]: unknown;
}

export interface ActiveCall {
  call: LiveCall;
  phase: string;
  last_caller_text: string | null;
  last_agent_text: string | null;
}

// ---- settings, statistics, system -----------------------------------------------------------

/** The fields of the core's Settings record the page reads; the rest pass through untouched. */
export interface Settings {
  theme: 'light' | 'dark' | 'system';
  language: 'ro' | 'en' | 'it' | 'es';
  auto_answer: boolean;
  monitor_calls: boolean;
  monitor_auto_listen: boolean;
  [field: string]: unknown;
}

export interface DashboardStats {
  agents_total: number;
  agents_active: number;
  numbers_total: number;
  calls_live: number;
  calls_today: number;
  people_today: number;
  calls_30d: number;
  resolved_today_pct: number | null;
  cost_today_usd: number | null;
  cost_month_usd: number | null;
  calls_today_by_agent: { agent_id: string; count: number; people: number }[];
}

export interface SystemStats {
  os?: string;
  arch?: string;
  chip: string | null;
  cpu: { brand: string; physical_cores: number | null; threads: number; usage_pct: number };
  memory: { total_bytes: number; used_bytes: number };
  disk: { models_dir?: string; models_bytes?: number; total_bytes: number; available_bytes: number };
  gpu: { name: string; memory_bytes: number | null; unified_memory: boolean; cores: number | null } | null;
}

export type UpdatePhase =
  | 'disabled' | 'idle' | 'checking' | 'up_to_date' | 'available' | 'downloading' | 'ready'
  | 'waiting_for_calls' | 'installing' | 'error';

export interface UpdateStatus {
  current_version?: string;
  phase: UpdatePhase;
  update: { version: string; notes?: string | null; date?: string | null } | null;
  progress: number | null;
  error?: string | null;
  install_requested: boolean;
  self_install: boolean;
  download_page?: string | null;
  active_calls: number;
  checked_at?: number | null;
}

export interface NumberAvailability {
  number_id: string;
  e164: string;
  label: string;
  agent_id: string | null;
  agent_name: string | null;
  path_label: string;
  reason: string | null;
  state: 'paused' | 'ready' | 'down' | 'no_agent' | 'connecting';
}

export interface Availability {
  level: 'connecting' | 'online' | 'offline' | 'unconfigured' | 'partial';
  reason: string | null;
  action: string | null;
  intentional?: boolean;
  active_calls: number;
  checked_at?: number;
  takes_calls: boolean;
  other_devices: number;
  numbers: NumberAvailability[];
}

export interface TimezoneInfo {
  system: string | null;
  zones: string[];
}

export interface AppInfo {
  version: string;
  /** The application's data folder. */
  data_dir?: string;
  [field: string]: unknown;
}

// ---- the vault ------------------------------------------------------------------------------

/** A key an older version left in the keyring beside this folder's vault. */
export interface LeftKey {
  account: string;
  label: string;
  masked: string;
}

/** Whether this folder's keys can be read (`unreadable` says why not) and what an older version left. */
export interface VaultStatus {
  unreadable: string | null;
  left: LeftKey[];
}

// ---- providers ------------------------------------------------------------------------------

export interface ProviderInfo {
  id: string;
  name: string;
  description: string;
  group: string;
  auth: string;
  capabilities: { llm: boolean; stt: boolean; tts: boolean };
  coming_soon: boolean;
  requires_key: boolean;
  configured: boolean;
  masked_key: string | null;
  used_by_agents: number;
  key_url: string | null;
  region: string | null;
  without_romanian: string[];
}

export interface VoicePreview {
  wav_b64: string;
  first_audio_ms: number;
  duration_ms: number;
}

export interface AfterCallCheck {
  warning?: string | null;
}

export interface KeyTestResult {
  detail: string;
  latency_ms: number;
}
