// The command bridge: one operation per core command, the error every failed command becomes,
// and the subscription to the core's events.
import { transport, addEventHandler } from './transport';
import { tr } from '../i18n';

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
const c = <T = any>(name: string, args: Args = {}) => callCommand<T>(name, args);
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
    list: () => c('agent_list'),
    get: (id: string) => c('agent_get', { id }),
    blank: (name?: string | null) => c('agent_blank', { name: orNull(name) }),
    languageProfile: (agent: unknown, language: string) => c('agent_language_profile', { agent, language }),
    languageStatus: (agent: unknown) => c('agent_language_status', { agent }),
    translatePrompt: (agent: unknown, language: string) => c('agent_translate_prompt', { agent, language }),
    create: (input: unknown) => c('agent_create', { input }),
    update: (id: string, input: unknown) => c('agent_update', { id, input }),
    setStatus: (id: string, status: 'active' | 'paused') => c('agent_set_status', { id, status }),
    remove: (id: string) => c('agent_delete', { id }),
    duplicate: (id: string) => c('agent_duplicate', { id }),
    templates: () => c('agent_templates'),
    createFromTemplate: (template: string) => c('agent_create_from_template', { template }),
    webhookAuthGet: (agent_id: string) => c('agent_webhook_auth_get', { agent_id }),
    webhookAuthSet: (agent_id: string, value: string) => c('agent_webhook_auth_set', { agent_id, value }),
    webhookAuthDelete: (agent_id: string) => c('agent_webhook_auth_delete', { agent_id }),
  },
  calls: {
    list: (filter: unknown = {}) => c('call_list', { filter }),
    groups: (filter: unknown, sort: string = 'recent') => c('call_groups', { filter, sort }),
    callerInfo: (ids: string[]) => c('call_caller_info', { ids }),
    callerHistory: (call_id: string, filter?: unknown, page = 1, page_size = 50) =>
      c('call_caller_history', { call_id, filter: orNull(filter), page, page_size }),
    get: (id: string) => c('call_get', { id }),
    revealNumber: (id: string) => c('call_reveal_number', { id }),
    remove: (ids: string[]) => c('call_delete', { ids }),
    deletePreview: (selection: unknown) => c('call_delete_preview', { selection }),
    deleteWhere: (selection: unknown) => c('call_delete_where', { selection }),
    discardTests: (ids: string[]) => c('call_test_discard', { ids }),
    backupsInfo: () => c('backups_info'),
    backupsDelete: () => c('backups_delete'),
    exportCsv: (filter: unknown, path: string) => c('call_export_csv', { filter, path, tz_offset_min: tzOffsetMin() }),
    active: () => c('active_calls'),
    hangup: (call_id: string) => c('call_hangup', { call_id }),
    monitorListen: (call_id: string) => c<MonitorListen>('call_monitor_listen', { call_id }),
    rerunAfterCall: (call_id: string) => c('after_call_rerun', { call_id }),
  },
  stats: {
    dashboard: (day: Date = new Date()) =>
      c('dashboard_stats', { day_start_ms: dayStartMs(day), month_start_ms: monthStartMs(day) }),
    agent: (agent_id: string, period: unknown) => c('agent_stats', { agent_id, period }),
  },
  test: {
    chatStart: (request: TestStartRequest) => c<TestStarted>('test_chat_start', { request }),
    chatSend: (session_id: string, text: string) => c<null>('test_chat_send', { session_id, text }),
    voiceStart: (request: TestStartRequest) => c<TestVoiceStarted>('test_voice_start', { request }),
    stop: (session_id: string) => c<null>('test_stop', { session_id }),
    previewTexts: (agent: unknown, at_ms: number, caller_number?: string | null) =>
      c('agent_preview_texts', { agent, at_ms, caller_number: orNull(caller_number) }),
  },
  afterCall: {
    probe: (request: unknown) => c('after_call_probe', { request }),
    history: (query: unknown) => c('after_call_history', { query }),
    summary: (agent_id: string) => c('after_call_summary', { agent_id }),
    run: (call_id: string, run: unknown) => c('after_call_run', { call_id, run }),
    check: (agent: unknown) => c('after_call_check', { agent }),
    copyText: (detail: unknown) => c('after_call_copy_text', { detail, tz_offset_min: tzOffsetMin() }),
  },
  webhooks: {
    test: (agent_id: string, kind: string) => c('webhook_test', { agent_id, kind }),
  },
  numbers: {
    list: () => c('number_list'),
    import: (sid: string) => c('number_import', { sid }),
    update: (id: string, patch: unknown) => c('number_update', { id, patch }),
    remove: (id: string) => c('number_remove', { id }),
    setRoute: (id: string, route: string) => c('number_set_route', { id, route }),
  },
  sip: {
    list: () => c('sip_account_list'),
    save: (id: string | null, input: unknown) => c('sip_account_save', { id, input }),
    remove: (id: string) => c('sip_account_delete', { id }),
    test: (id: string | null, input: unknown) => c('sip_account_test', { id, input }),
    addNumber: (account_id: string, did: string, label: string) => c('sip_number_add', { account_id, did, label }),
  },
  twilioSip: {
    status: () => c('twilio_sip_status'),
    connect: (request: unknown) => c('twilio_sip_connect', { request }),
    disconnect: () => c('twilio_sip_disconnect'),
    updateFunction: () => c('twilio_sip_update_function'),
  },
  twilio: {
    connect: (account_sid: string, auth_token: string) => c('twilio_connect', { account_sid, auth_token }),
    status: () => c('twilio_status'),
    disconnect: () => c('twilio_disconnect'),
    listNumbers: () => c('twilio_list_numbers'),
  },
  telnyx: {
    status: () => c('telnyx_status'),
    connect: (api_key: string) => c('telnyx_connect', { api_key }),
    disconnect: () => c('telnyx_disconnect'),
    listNumbers: () => c('telnyx_list_numbers'),
    importNumber: (id: string) => c('telnyx_import_number', { id }),
  },
  zadarma: {
    status: () => c('zadarma_status'),
    connect: (input: {
      server?: string | null;
      sip_login?: string | null;
      sip_password?: string | null;
      api_key?: string | null;
      api_secret?: string | null;
    }) =>
      c('zadarma_connect', {
        server: orNull(input.server),
        sip_login: orNull(input.sip_login),
        sip_password: orNull(input.sip_password),
        api_key: orNull(input.api_key),
        api_secret: orNull(input.api_secret),
      }),
    disconnect: () => c('zadarma_disconnect'),
    listNumbers: () => c('zadarma_list_numbers'),
    importNumber: (id: string) => c('zadarma_import_number', { id }),
  },
  tunnel: {
    start: () => c('tunnel_start'),
    stop: () => c('tunnel_stop'),
    status: () => c('tunnel_status'),
    setPublicUrl: (url: string | null) => c('public_url_set', { url }),
  },
  server: { status: () => c<ServerStatus>('server_status') },
  availability: {
    status: () => c('availability_status'),
    retry: () => c('availability_retry'),
  },
  mcp: {
    list: () => c('mcp_server_list'),
    save: (id: string | null, input: unknown, confirm_command = false) =>
      c('mcp_server_save', { id, input, confirm_command }),
    remove: (id: string) => c('mcp_server_delete', { id }),
    test: (id: string | null, input: unknown, confirm_command = false) =>
      c('mcp_server_test', { id, input, confirm_command }),
    refresh: (id: string) => c('mcp_server_refresh', { id }),
  },
  providers: {
    list: () => c('provider_list'),
    setKey: (id: string, key: string, region?: string | null) => c('provider_set_key', { id, key, region: orNull(region) }),
    deleteKey: (id: string) => c('provider_delete_key', { id }),
    test: (id: string) => c('provider_test', { id }),
    models: (id: string, stage: string) => c('provider_models', { id, stage }),
    voices: (id: string, model?: string | null) => c('provider_voices', { id, model: orNull(model) }),
    voicePreview: (stage: unknown, language: string, text?: string | null, speed?: number | null) =>
      c('provider_voice_preview', { stage, language, text: orNull(text), speed: orNull(speed) }),
    stageStatus: (engine: unknown, language: string) => c('agent_stage_status', { engine, language }),
  },
  chatgpt: {
    status: () => c('chatgpt_status'),
    login: (mode: string = 'default') => c('chatgpt_login_start', { mode }),
    cancel: () => c('chatgpt_login_cancel'),
    logout: () => c('chatgpt_logout'),
  },
  local: {
    catalog: () => c('local_catalog'),
    download: (id: string) => c('local_download', { id }),
    cancel: (id: string) => c('local_cancel', { id }),
    remove: (id: string) => c('local_delete', { id }),
    unload: (id: string) => c('local_unload', { id }),
    importFile: (path: string) => c('local_import_file', { path }),
    llmStatus: () => c('local_llm_status'),
    llmSetEndpoint: (url: string) => c('local_llm_set_endpoint', { url }),
  },
  knowledge: {
    list: () => c('doc_list'),
    tree: () => c('knowledge_tree'),
    addFiles: (paths: string[], folder_id?: string | null) => c('doc_add_files', { paths, folder_id: orNull(folder_id) }),
    addUrl: (url: string, folder_id?: string | null) => c('doc_add_url', { url, folder_id: orNull(folder_id) }),
    createFolder: (name: string, parent_id: string | null) => c('folder_create', { name, parent_id }),
    reorderFolders: (ids: string[]) => c('folder_reorder', { ids }),
    update: (node: unknown, patch: KnowledgePatch) =>
      c('knowledge_update', {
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
    move: (nodes: unknown[], folder_id: string | null) => c('knowledge_move', { nodes, folder_id }),
    trash: (nodes: unknown[], mode: string) => c('knowledge_trash', { nodes, mode }),
    trashList: () => c('trash_list'),
    restore: (nodes: unknown[]) => c('trash_restore', { nodes }),
    purge: (nodes: unknown[]) => c('trash_purge', { nodes }),
    createDoc: (name: string, folder_id: string | null, content?: string | null) =>
      c('doc_create', { name, folder_id, content: orNull(content) }),
    content: (id: string) => c('doc_content', { id }),
    save: (id: string, content: string, manual: boolean) => c('doc_save', { id, content, manual }),
    convert: (id: string) => c('doc_convert', { id }),
    reindex: (id: string) => c('doc_reindex', { id }),
    versions: (id: string) => c('doc_versions', { id }),
    versionContent: (version_id: string) => c('doc_version_content', { version_id }),
    restoreVersion: (version_id: string) => c('doc_version_restore', { version_id }),
    find: (query: string) => c('knowledge_find', { query }),
    setAgentRules: (agent_id: string, rules: unknown) => c('agent_set_knowledge', { agent_id, rules }),
    search: (query: string, agent_id?: string | null, limit?: number | null) =>
      c('knowledge_search', { query, agent_id: orNull(agent_id), limit: orNull(limit) }),
    stats: () => c('knowledge_stats'),
  },
  transfer: {
    estimate: () => c('transfer_estimate'),
    export: (path: string, options: unknown) => c('transfer_export', { path, options }),
    peek: (path: string) => c('transfer_peek', { path }),
    inspect: (path: string, password: string | null) => c('transfer_inspect', { path, password }),
    cancel: (token: string) => c('transfer_cancel', { token }),
    import: (token: string, options: unknown) => c('transfer_import', { token, options }),
  },
  settings: {
    get: () => c('settings_get'),
    update: (patch: Record<string, unknown>) => c('settings_update', { patch }),
    initLanguage: (system: string[]) => c('settings_init_language', { system }),
    timezoneInfo: () => c('settings_timezone_info'),
    testNotification: () => c('notification_test'),
  },
  alerts: {
    status: () => c('alerts_status'),
    telegramConnect: (token: string | null) => c('alerts_telegram_connect', { token }),
    telegramDisconnect: () => c('alerts_telegram_disconnect'),
    web2smsSet: (input: unknown) => c('alerts_web2sms_set', { input }),
    web2smsRemove: () => c('alerts_web2sms_remove'),
    test: () => c('alerts_test'),
  },
  system: {
    stats: () => c('system_stats'),
    appInfo: () => c('app_info'),
  },
  updates: {
    status: () => c('update_status'),
    check: () => c('update_check'),
    install: () => c('update_install'),
    later: () => c('update_later'),
  },
};
