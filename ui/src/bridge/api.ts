// The command bridge: one operation per core command, the error every failed command becomes,
// and the subscription to the core's events.
import { transport, addEventHandler } from './transport';
import { tr } from '../i18n';
import type {
  ActiveCall,
  AfterCallCheck,
  Agent,
  AgentInput,
  AgentStats,
  AgentTemplate,
  AppInfo,
  Availability,
  CallDeletePreview,
  CallDeleteResult,
  CallDetailRecord,
  CallerGroupPage,
  CallerHistory,
  CallerInfoRecord,
  CallPage,
  DashboardStats,
  KeyTestResult,
  LanguageProfile,
  ModelOption,
  PhoneNumber,
  ProviderInfo,
  Settings,
  StageStatus,
  SystemStats,
  TimezoneInfo,
  UpdateStatus,
  VaultStatus,
  VoiceOption,
  VoicePreview,
  WebhookTestResult,
} from './records';

export class ApiError extends Error {
  readonly code: string;
  constructor(code: string, message: string) {
    super(message);
    this.name = 'ApiError';
    this.code = code;
  }
}

/** Any rejection value as an ApiError: only an object with both code and message keeps its code. */
export function toApiError(value: unknown): ApiError {
  if (value instanceof ApiError) return value;
  if (value && typeof value === 'object') {
    const v = value as { code?: unknown; message?: unknown };
    if (typeof v.code === 'string' && typeof v.message === 'string' && 'code' in v && 'message' in v) {
      return new ApiError(v.code, v.message);
    }
  }
  return new ApiError('internal', typeof value === 'string' ? value : errorText(value));
}

/** The text to show for any thrown value. */
export function errorText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value && typeof value === 'object') {
    const m = (value as { message?: unknown }).message;
    if (typeof m === 'string' && m !== '') return m;
  }
  return tr().common.state.unexpectedError;
}

export async function callCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return (await transport().invoke(name, args)) as T;
  } catch (err) {
    throw toApiError(err);
  }
}

/** Subscribes to one core event; resolves, once the subscription stands, with its end. */
export function listenEvent<P = unknown>(name: string, handler: (payload: P) => void): Promise<() => void> {
  return Promise.resolve(addEventHandler(name, handler as (p: unknown) => void));
}

// ---- time arguments -------------------------------------------------------------------------

/** Minutes east of UTC now: 120 at UTC+02:00, -300 at UTC-05:00. */
export function tzOffsetMin(now: Date = new Date()): number {
  const off = -now.getTimezoneOffset();
  return off === 0 ? 0 : off;
}

export function dayStartMs(day: Date = new Date()): number {
  return new Date(day.getFullYear(), day.getMonth(), day.getDate()).getTime();
}

export function monthStartMs(day: Date = new Date()): number {
  return new Date(day.getFullYear(), day.getMonth(), 1).getTime();
}

// ---- the operations ------------------------------------------------------------------------

type Args = Record<string, unknown>;
// Every operation names the record it answers with (bridge/records.ts). The commands of areas
// not built yet answer "coming soon" and stay `unknown` until their screens are built.
const c = <T>(name: string, args: Args = {}) => callCommand<T>(name, args);
const orNull = <T>(v: T | undefined): T | null => (v === undefined ? null : v);

export interface KnowledgePatch {
  name?: string | null;
  description?: string | null;
  tags?: string[] | null;
  active?: boolean | null;
  pinned?: boolean | null;
  all_agents?: boolean | null;
}

/** The argument `request` of test_voice_start and test_chat_start. */
export interface TestStartRequest {
  agent_id: string | null;
  draft: unknown;
  speak: boolean;
  caller_number: string | null;
}
export interface TestStarted {
  session_id: string;
  call_id: string;
}
export interface TestVoiceStarted extends TestStarted {
  ws_url: string;
  token: string;
  sample_rate: number;
}
export interface MonitorListen {
  call_id: string;
  ws_url: string;
  token: string;
  sample_rate: number;
  channels?: number;
}
/** The local server's state (server_status, the event "server:status"). */
export interface ServerStatus {
  running: boolean;
  port: number;
  local_url: string;
  error: string | null;
}

export const api = {
  agents: {
    list: () => c<Agent[]>('agent_list'),
    get: (id: string) => c<Agent>('agent_get', { id }),
    blank: (name?: string | null) => c<AgentInput>('agent_blank', { name: orNull(name) }),
    languageProfile: (agent: unknown, language: string) => c<LanguageProfile>('agent_language_profile', { agent, language }),
    languageStatus: (agent: unknown) => c<unknown>('agent_language_status', { agent }),
    translatePrompt: (agent: unknown, language: string) => c<string>('agent_translate_prompt', { agent, language }),
    create: (input: unknown) => c<Agent>('agent_create', { input }),
    update: (id: string, input: unknown) => c<Agent>('agent_update', { id, input }),
    setStatus: (id: string, status: 'active' | 'paused') => c<Agent>('agent_set_status', { id, status }),
    remove: (id: string) => c<null>('agent_delete', { id }),
    duplicate: (id: string) => c<Agent>('agent_duplicate', { id }),
    templates: () => c<AgentTemplate[]>('agent_templates'),
    createFromTemplate: (template: string) => c<Agent>('agent_create_from_template', { template }),
    webhookAuthGet: (agent_id: string) => c<string | null>('agent_webhook_auth_get', { agent_id }),
    webhookAuthSet: (agent_id: string, value: string) => c<string>('agent_webhook_auth_set', { agent_id, value }),
    webhookAuthDelete: (agent_id: string) => c<null>('agent_webhook_auth_delete', { agent_id }),
  },
  calls: {
    list: (filter: unknown = {}) => c<CallPage>('call_list', { filter }),
    groups: (filter: unknown, sort: string = 'recent') => c<CallerGroupPage>('call_groups', { filter, sort }),
    callerInfo: (ids: string[]) => c<CallerInfoRecord[]>('call_caller_info', { ids }),
    callerHistory: (call_id: string, filter?: unknown, page = 1, page_size = 50) =>
      c<CallerHistory>('call_caller_history', { call_id, filter: orNull(filter), page, page_size }),
    get: (id: string) => c<CallDetailRecord>('call_get', { id }),
    revealNumber: (id: string) => c<string | null>('call_reveal_number', { id }),
    remove: (ids: string[]) => c<number>('call_delete', { ids }),
    deletePreview: (selection: unknown) => c<CallDeletePreview>('call_delete_preview', { selection }),
    /** With a preview's token, exactly the calls that preview counted (once); without, what matches now. */
    deleteWhere: (selection: unknown, preview?: string) =>
      c<CallDeleteResult>('call_delete_where', preview === undefined ? { selection } : { selection, preview }),
    discardTests: (ids: string[]) => c<number>('call_test_discard', { ids }),
    backupsInfo: () => c<unknown>('backups_info'),
    backupsDelete: () => c<unknown>('backups_delete'),
    exportCsv: (filter: unknown, path: string) => c<number>('call_export_csv', { filter, path, tz_offset_min: tzOffsetMin() }),
    active: () => c<ActiveCall[]>('active_calls'),
    hangup: (call_id: string) => c<null>('call_hangup', { call_id }),
    monitorListen: (call_id: string) => c<MonitorListen>('call_monitor_listen', { call_id }),
    rerunAfterCall: (call_id: string) => c<unknown>('after_call_rerun', { call_id }),
  },
  stats: {
    dashboard: (day: Date = new Date()) =>
      c<DashboardStats>('dashboard_stats', { day_start_ms: dayStartMs(day), month_start_ms: monthStartMs(day) }),
    agent: (agent_id: string, period: unknown) => c<AgentStats>('agent_stats', { agent_id, period }),
  },
  test: {
    chatStart: (request: TestStartRequest) => c<TestStarted>('test_chat_start', { request }),
    chatSend: (session_id: string, text: string) => c<null>('test_chat_send', { session_id, text }),
    voiceStart: (request: TestStartRequest) => c<TestVoiceStarted>('test_voice_start', { request }),
    stop: (session_id: string) => c<null>('test_stop', { session_id }),
    previewTexts: (agent: unknown, at_ms: number, caller_number?: string | null) =>
      c<unknown>('agent_preview_texts', { agent, at_ms, caller_number: orNull(caller_number) }),
  },
  afterCall: {
    probe: (request: unknown) => c<unknown>('after_call_probe', { request }),
    history: (query: unknown) => c<unknown>('after_call_history', { query }),
    summary: (agent_id: string) => c<unknown>('after_call_summary', { agent_id }),
    run: (call_id: string, run: unknown) => c<unknown>('after_call_run', { call_id, run }),
    check: (agent: unknown) => c<AfterCallCheck | null>('after_call_check', { agent }),
    copyText: (detail: unknown) => c<unknown>('after_call_copy_text', { detail, tz_offset_min: tzOffsetMin() }),
  },
  webhooks: {
    test: (agent_id: string, kind: string) => c<WebhookTestResult>('webhook_test', { agent_id, kind }),
  },
  numbers: {
    list: () => c<PhoneNumber[]>('number_list'),
    import: (sid: string) => c<unknown>('number_import', { sid }),
    update: (id: string, patch: unknown) => c<unknown>('number_update', { id, patch }),
    remove: (id: string) => c<unknown>('number_remove', { id }),
    setRoute: (id: string, route: string) => c<unknown>('number_set_route', { id, route }),
  },
  sip: {
    list: () => c<unknown>('sip_account_list'),
    save: (id: string | null, input: unknown) => c<unknown>('sip_account_save', { id, input }),
    remove: (id: string) => c<unknown>('sip_account_delete', { id }),
    test: (id: string | null, input: unknown) => c<unknown>('sip_account_test', { id, input }),
    addNumber: (account_id: string, did: string, label: string) => c<unknown>('sip_number_add', { account_id, did, label }),
    forgetPin: (id: string) => c<unknown>('sip_account_forget_pin', { id }),
  },
  twilioSip: {
    status: () => c<unknown>('twilio_sip_status'),
    connect: (request: unknown) => c<unknown>('twilio_sip_connect', { request }),
    disconnect: () => c<unknown>('twilio_sip_disconnect'),
    updateFunction: () => c<unknown>('twilio_sip_update_function'),
  },
  twilio: {
    connect: (account_sid: string, auth_token: string) => c<unknown>('twilio_connect', { account_sid, auth_token }),
    status: () => c<unknown>('twilio_status'),
    disconnect: () => c<unknown>('twilio_disconnect'),
    listNumbers: () => c<unknown>('twilio_list_numbers'),
  },
  telnyx: {
    status: () => c<unknown>('telnyx_status'),
    connect: (api_key: string | null) => c<unknown>('telnyx_connect', { api_key }),
    disconnect: () => c<unknown>('telnyx_disconnect'),
    listNumbers: () => c<unknown>('telnyx_list_numbers'),
    importNumber: (id: string) => c<unknown>('telnyx_import_number', { id }),
  },
  zadarma: {
    status: () => c<unknown>('zadarma_status'),
    connect: (input: {
      server?: string | null;
      sip_login?: string | null;
      sip_password?: string | null;
      api_key?: string | null;
      api_secret?: string | null;
    }) =>
      c<unknown>('zadarma_connect', {
        server: orNull(input.server),
        sip_login: orNull(input.sip_login),
        sip_password: orNull(input.sip_password),
        api_key: orNull(input.api_key),
        api_secret: orNull(input.api_secret),
      }),
    disconnect: () => c<unknown>('zadarma_disconnect'),
    listNumbers: () => c<unknown>('zadarma_list_numbers'),
    importNumber: (id: string) => c<unknown>('zadarma_import_number', { id }),
  },
  tunnel: {
    start: () => c<unknown>('tunnel_start'),
    stop: () => c<unknown>('tunnel_stop'),
    status: () => c<unknown>('tunnel_status'),
    setPublicUrl: (url: string | null) => c<unknown>('public_url_set', { url }),
  },
  server: { status: () => c<ServerStatus>('server_status') },
  availability: {
    status: () => c<Availability>('availability_status'),
    retry: () => c<Availability>('availability_retry'),
  },
  mcp: {
    list: () => c<unknown>('mcp_server_list'),
    save: (id: string | null, input: unknown, confirm_command = false) =>
      c<unknown>('mcp_server_save', { id, input, confirm_command }),
    remove: (id: string) => c<unknown>('mcp_server_delete', { id }),
    test: (id: string | null, input: unknown, confirm_command = false) =>
      c<unknown>('mcp_server_test', { id, input, confirm_command }),
    refresh: (id: string) => c<unknown>('mcp_server_refresh', { id }),
  },
  providers: {
    list: () => c<ProviderInfo[]>('provider_list'),
    setKey: (id: string, key: string, region?: string | null) => c<ProviderInfo>('provider_set_key', { id, key, region: orNull(region) }),
    deleteKey: (id: string) => c<ProviderInfo>('provider_delete_key', { id }),
    test: (id: string) => c<KeyTestResult>('provider_test', { id }),
    models: (id: string, stage: string) => c<ModelOption[]>('provider_models', { id, stage }),
    voices: (id: string, model?: string | null) => c<VoiceOption[]>('provider_voices', { id, model: orNull(model) }),
    voicePreview: (stage: unknown, language: string, text?: string | null, speed?: number | null) =>
      c<VoicePreview>('provider_voice_preview', { stage, language, text: orNull(text), speed: orNull(speed) }),
    stageStatus: (engine: unknown, language: string) => c<StageStatus[]>('agent_stage_status', { engine, language }),
  },
  chatgpt: {
    status: () => c<unknown>('chatgpt_status'),
    login: (mode: string = 'default') => c<unknown>('chatgpt_login_start', { mode }),
    cancel: () => c<unknown>('chatgpt_login_cancel'),
    logout: () => c<unknown>('chatgpt_logout'),
  },
  local: {
    catalog: () => c<unknown>('local_catalog'),
    download: (id: string) => c<unknown>('local_download', { id }),
    cancel: (id: string) => c<unknown>('local_cancel', { id }),
    remove: (id: string) => c<unknown>('local_delete', { id }),
    unload: (id: string) => c<unknown>('local_unload', { id }),
    repair: (id: string) => c<unknown>('local_repair', { id }),
    importFile: (path: string) => c<unknown>('local_import_file', { path }),
    llmStatus: () => c<unknown>('local_llm_status'),
    llmSetEndpoint: (url: string) => c<unknown>('local_llm_set_endpoint', { url }),
  },
  knowledge: {
    list: () => c<unknown>('doc_list'),
    tree: () => c<unknown>('knowledge_tree'),
    addFiles: (paths: string[], folder_id?: string | null) => c<unknown>('doc_add_files', { paths, folder_id: orNull(folder_id) }),
    addUrl: (url: string, folder_id?: string | null) => c<unknown>('doc_add_url', { url, folder_id: orNull(folder_id) }),
    createFolder: (name: string, parent_id: string | null) => c<unknown>('folder_create', { name, parent_id }),
    reorderFolders: (ids: string[]) => c<unknown>('folder_reorder', { ids }),
    update: (node: unknown, patch: KnowledgePatch) =>
      c<unknown>('knowledge_update', {
        node,
        patch: {
          name: orNull(patch.name),
          description: orNull(patch.description),
          tags: orNull(patch.tags),
          active: orNull(patch.active),
          pinned: orNull(patch.pinned),
          all_agents: orNull(patch.all_agents),
        },
      }),
    move: (nodes: unknown[], folder_id: string | null) => c<unknown>('knowledge_move', { nodes, folder_id }),
    trash: (nodes: unknown[], mode: string) => c<unknown>('knowledge_trash', { nodes, mode }),
    trashList: () => c<unknown>('trash_list'),
    restore: (nodes: unknown[]) => c<unknown>('trash_restore', { nodes }),
    purge: (nodes: unknown[]) => c<unknown>('trash_purge', { nodes }),
    createDoc: (name: string, folder_id: string | null, content?: string | null) =>
      c<unknown>('doc_create', { name, folder_id, content: orNull(content) }),
    content: (id: string) => c<unknown>('doc_content', { id }),
    save: (id: string, content: string, manual: boolean) => c<unknown>('doc_save', { id, content, manual }),
    convert: (id: string) => c<unknown>('doc_convert', { id }),
    reindex: (id: string) => c<unknown>('doc_reindex', { id }),
    versions: (id: string) => c<unknown>('doc_versions', { id }),
    versionContent: (version_id: string) => c<unknown>('doc_version_content', { version_id }),
    restoreVersion: (version_id: string) => c<unknown>('doc_version_restore', { version_id }),
    find: (query: string) => c<unknown>('knowledge_find', { query }),
    setAgentRules: (agent_id: string, rules: unknown) => c<unknown>('agent_set_knowledge', { agent_id, rules }),
    search: (query: string, agent_id?: string | null, limit?: number | null) =>
      c<unknown>('knowledge_search', { query, agent_id: orNull(agent_id), limit: orNull(limit) }),
    stats: () => c<unknown>('knowledge_stats'),
  },
  transfer: {
    estimate: () => c<unknown>('transfer_estimate'),
    export: (path: string, options: unknown) => c<unknown>('transfer_export', { path, options }),
    exportCancel: () => c<unknown>('transfer_export_cancel'),
    peek: (path: string) => c<unknown>('transfer_peek', { path }),
    inspect: (path: string, password: string | null) => c<unknown>('transfer_inspect', { path, password }),
    cancel: (token: string) => c<unknown>('transfer_cancel', { token }),
    import: (token: string, options: unknown) => c<unknown>('transfer_import', { token, options }),
    interrupted: () => c<unknown>('transfer_interrupted'),
    interruptedDismiss: () => c<unknown>('transfer_interrupted_seen'),
  },
  vault: {
    status: () => c<VaultStatus>('vault_status'),
    takeLeft: () => c<VaultStatus>('vault_take_left'),
    dropLeft: () => c<VaultStatus>('vault_drop_left'),
  },
  settings: {
    get: () => c<Settings>('settings_get'),
    update: (patch: Record<string, unknown>) => c<Settings>('settings_update', { patch }),
    initLanguage: (system: string[]) => c<Settings>('settings_init_language', { system }),
    timezoneInfo: () => c<TimezoneInfo>('settings_timezone_info'),
    testNotification: () => c<null>('notification_test'),
  },
  alerts: {
    status: () => c<unknown>('alerts_status'),
    telegramConnect: (token: string | null) => c<unknown>('alerts_telegram_connect', { token }),
    telegramDisconnect: () => c<unknown>('alerts_telegram_disconnect'),
    web2smsSet: (input: unknown) => c<unknown>('alerts_web2sms_set', { input }),
    web2smsRemove: () => c<unknown>('alerts_web2sms_remove'),
    test: () => c<unknown>('alerts_test'),
  },
  system: {
    stats: () => c<SystemStats>('system_stats'),
    appInfo: () => c<AppInfo>('app_info'),
  },
  updates: {
    status: () => c<UpdateStatus>('update_status'),
    check: () => c<UpdateStatus>('update_check'),
    install: () => c<UpdateStatus>('update_install'),
    later: () => c<UpdateStatus>('update_later'),
  },
};
