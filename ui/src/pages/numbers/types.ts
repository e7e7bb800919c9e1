// Records of the Numbers page as the core sends them (only the fields the page reads).

export type NumberProvider = 'twilio' | 'sip' | 'telnyx' | 'zadarma';
export type NumberRoute = 'stream' | 'sip';

export interface ScheduleInterval {
  day: number;
  start_min: number;
  end_min: number;
}

export interface Schedule {
  always_on: boolean;
  name: string;
  intervals: ScheduleInterval[];
}

export interface ForwardRule {
  from: string;
  agent_id: string;
}

export interface ForwardRules {
  rules: ForwardRule[];
  unknown_agent_id: string | null;
}

export interface PhoneNumber {
  id: string;
  e164: string;
  label: string;
  provider: NumberProvider;
  route: NumberRoute;
  agent_id: string | null;
  status: 'active' | 'unassigned' | 'error';
  schedule: Schedule;
  fallback_number: string | null;
  forward_rules: ForwardRules;
  sip_account_id: string | null;
  last_forwarded_from: string | null;
  last_forwarded_at: number | null;
}

export interface NumberPatch {
  agent_id?: string | null;
  schedule?: Schedule;
  fallback_number?: string | null;
  forward_rules?: ForwardRules;
}

export interface AgentRef {
  id: string;
  name: string;
  status: string;
}

export type Codec = 'g722' | 'pcmu' | 'pcma';
export type Transport = 'udp' | 'tcp' | 'tls';

export interface SipConfig {
  mode: 'register' | 'ip_trunk';
  server: string;
  port: number | null;
  transport: Transport;
  username: string;
  auth_username: string | null;
  realm: string | null;
  outbound_proxy: string | null;
  register_expires: number;
  keepalive: boolean;
  keepalive_interval_s: number;
  codecs: Codec[];
  dtmf_mode: 'rfc4733' | 'info' | 'both';
  transfer_mode: 'refer' | 'rest_twilio' | 'none';
  did_source: 'to' | 'request_uri' | 'diversion' | 'header';
  did_header: string | null;
  tls_verify: boolean;
  max_calls: number;
  twilio_edge: string | null;
  twilio: unknown;
  telnyx: unknown;
}

export interface RegStatus {
  state: 'disabled' | 'registering' | 'registered' | 'error';
  error: string | null;
  status_code: number | null;
  expires_s: number | null;
  public_addr: string | null;
  since: number;
  active_calls: number;
}

export interface SipAccount {
  id: string;
  kind: 'generic' | 'twilio' | 'telnyx' | 'zadarma';
  label: string;
  enabled: boolean;
  config: SipConfig;
  password_masked: string | null;
  number_count: number;
  status: RegStatus | null;
}

export interface SipTestResult {
  ok: boolean;
  status_code: number | null;
  message: string;
  expires_s: number | null;
  public_addr: string | null;
  elapsed_ms: number;
}

export interface ProvisionStep {
  key: string;
  label: string;
  ok: boolean;
  detail: string | null;
}

export interface ProvisionReport {
  ok: boolean;
  steps: ProvisionStep[];
}

export interface TwilioStatus {
  connected: boolean;
  account_sid_masked: string | null;
  friendly_name: string | null;
  error: string | null;
  rejected: boolean;
}

export interface TwilioSipStatus {
  account: SipAccount | null;
  ready: boolean;
  last_report: ProvisionReport | null;
  function_outdated: boolean;
}

export interface TelnyxStatus {
  connected: boolean;
  key_masked: string | null;
  account_id: string | null;
  ready: boolean;
  registrar: string | null;
  connection_name: string | null;
  error: string | null;
  rejected: boolean;
}

export interface ZadarmaStatus {
  connected: boolean;
  key_masked: string | null;
  api_ok: boolean;
  account_id: string | null;
  sip_login: string | null;
  extension: string | null;
  ready: boolean;
  registrar: string | null;
  error: string | null;
  rejected: boolean;
}

export interface TunnelStatus {
  state: 'stopped' | 'downloading' | 'starting' | 'running' | 'error';
  url: string | null;
  download_progress: number | null;
  error: string | null;
}

export interface PublicUrlResult {
  url: string | null;
  source: 'manual' | 'tunnel' | 'none';
  synced: { number_id: string; e164: string; ok: boolean; error: string | null }[];
}

export type Carrier = 'twilio' | 'telnyx' | 'zadarma';

export interface ImportRow {
  id: string;
  e164: string;
  detail: string;
  tooltip: string | null;
  imported: boolean;
}
