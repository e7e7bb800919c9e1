// The agent records as the core sends them (only the fields these screens touch are typed; the
// rest pass through untouched, since an agent is always sent back whole).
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
