// The tool servers as the screens show them: records of the core, the command line and the
// where-line, statuses, the editor's checks and the confirmation of local commands, the tool
// list's risk classes and search. Plain functions, tested on their own.
import { BOUNDS, overrun } from '../../bridge/bounds';
import type { ToolPreamble } from '../../bridge/records';

export type McpTransport = 'http' | 'sse' | 'stdio';
export type McpAuthKind = 'none' | 'bearer' | 'headers' | 'oauth';
export type McpConnState = 'idle' | 'connecting' | 'connected' | 'error' | 'disabled';

export interface McpKeyValue {
  name: string;
  value: string;
  secret: boolean;
}

export interface McpServerConfig {
  name: string;
  transport: McpTransport;
  url: string;
  command: string;
  args: string[];
  cwd: string | null;
  env: McpKeyValue[];
  auth: McpAuthKind;
  bearer_token: string;
  headers: McpKeyValue[];
  timeout_ms: number;
  enabled: boolean;
}

export interface McpToolParam {
  name: string;
  type: string;
  description: string;
  required: boolean;
}

export interface McpToolInfo {
  name: string;
  title: string | null;
  description: string;
  llm_name: string;
  params: McpToolParam[];
  schema_json: string;
  read_only: boolean | null;
  destructive: boolean | null;
  idempotent: boolean | null;
  open_world: boolean | null;
}

export interface McpServerStatus {
  state: McpConnState;
  error: string | null;
  error_code: string | null;
  protocol: string | null;
  server_name: string | null;
  transport_used: McpTransport | null;
  since: number | null;
}

export interface McpServerUse {
  agent_id: string;
  agent_name: string;
  allowed: number;
}

export interface McpServer extends McpServerConfig {
  id: string;
  prefix: string;
  tools: McpToolInfo[];
  tools_at: number | null;
  status: McpServerStatus;
  used_by: McpServerUse[];
  created_at: number;
  updated_at: number;
}

export interface McpStatusEvent {
  server_id: string;
  status: McpServerStatus;
  tools_count: number;
}

export interface McpTestResult {
  ok: boolean;
  error: string | null;
  error_code: string | null;
  tools: McpToolInfo[];
  server_name: string | null;
  protocol: string | null;
  transport_used: McpTransport | null;
  elapsed_ms: number;
}

export interface AgentMcpServer {
  server_id: string;
  enabled: boolean;
  allowed_tools: string[];
  preamble: ToolPreamble;
}

export const MASK = '••••';
export const isMasked = (v: string | null | undefined): boolean => typeof v === 'string' && v.startsWith(MASK);

export function newConfig(): McpServerConfig {
  return { name: '', transport: 'http', url: '', command: '', args: [], cwd: null, env: [], auth: 'none', bearer_token: '', headers: [], timeout_ms: 8000, enabled: true };
}

export function configOf(s: McpServer): McpServerConfig {
  const { name, transport, url, command, args, cwd, env, auth, bearer_token, headers, timeout_ms, enabled } = s;
  return { name, transport, url, command, args: [...args], cwd, env: env.map((e) => ({ ...e })), auth, bearer_token, headers: headers.map((h) => ({ ...h })), timeout_ms, enabled };
}

export function newAttachment(serverId: string): AgentMcpServer {
  return { server_id: serverId, enabled: true, allowed_tools: [], preamble: { mode: 'flexible', phrases: [] } };
}

/** The command and its arguments, each in double quotes when empty or holding white space. */
export function commandLine(command: string, args: string[]): string {
  return [command.trim(), ...args].map((p) => (p === '' || /\s/u.test(p) ? `"${p}"` : p)).join(' ');
}

/** The arguments box: one argument per line, each trimmed, blank lines dropped. */
export const argsFromText = (text: string): string[] => text.split('\n').map((l) => l.trim()).filter((l) => l !== '');

/** Where a server lives: its command line, or the URL's host (with port) and path. */
export function whereLine(s: Pick<McpServerConfig, 'transport' | 'url' | 'command' | 'args'>): string {
  if (s.transport === 'stdio') return commandLine(s.command, s.args);
  try {
    const u = new URL(s.url.trim());
    return u.host + (u.pathname === '/' ? '' : u.pathname);
  } catch {
    return s.url;
  }
}

/** The status to show: the newest event's, unless the server is off. */
export function liveStatus(s: McpServer, live: Record<string, McpServerStatus>): McpServerStatus {
  if (s.status.state === 'disabled' || !s.enabled) return s.status;
  return live[s.id] ?? s.status;
}

export function toolCount(s: McpServer): number {
  return s.tools.length;
}

/** The first rule of the editor the form breaks, as a catalogue key, or null. */
export type FormProblem = 'errName' | 'errNameLong' | 'errUrl' | 'errCommand' | 'errToken' | 'errEnvName' | 'errHeaderName';
export function formProblem(c: McpServerConfig): FormProblem | null {
  if (c.name.trim() === '') return 'errName';
  if (overrun(c.name.trim(), BOUNDS.mcpServerName)) return 'errNameLong';
  if (c.transport !== 'stdio' && !/^https?:\/\/\S+$/i.test(c.url.trim())) return 'errUrl';
  if (c.transport === 'stdio' && c.command.trim() === '') return 'errCommand';
  if (c.transport !== 'stdio' && c.auth === 'bearer' && c.bearer_token.trim() === '') return 'errToken';
  if (c.transport === 'stdio' && c.env.some((e) => e.name.trim() === '')) return 'errEnvName';
  if (c.transport !== 'stdio' && c.headers.some((h) => h.name.trim() === '')) return 'errHeaderName';
  return null;
}

/**
 * Whether running the form's command needs the owner's confirmation: a local server that is new,
 * was not local before, or whose command, arguments or working folder changed. (The core asks
 * again for anything it has not seen confirmed on this computer.)
 */
export function needsConfirmation(stored: McpServerConfig | null, c: McpServerConfig): boolean {
  if (c.transport !== 'stdio') return false;
  if (!stored || stored.transport !== 'stdio') return true;
  if (stored.command.trim() !== c.command.trim()) return true;
  if (stored.args.length !== c.args.length || stored.args.some((a, i) => a !== c.args[i])) return true;
  return (stored.cwd ?? null) !== (c.cwd ?? null);
}

/** The form as sent: arguments from the box, the folder trimmed (null when empty). */
export function inputOf(c: McpServerConfig, argsText: string): McpServerConfig {
  const cwd = (c.cwd ?? '').trim();
  return { ...c, args: argsFromText(argsText), cwd: cwd === '' ? null : cwd };
}

/** The timeout box: digits only, 1 to 120 seconds, stored in milliseconds. */
export function timeoutFromText(text: string): number {
  const n = Number(text.replace(/\D+/g, '') || '0');
  return Math.min(120, Math.max(1, n || 1)) * 1000;
}

export type Risk = 'read_only' | 'destructive' | 'writes';
export function riskOf(t: McpToolInfo): Risk {
  if (t.read_only === true) return 'read_only';
  if (t.destructive === true) return 'destructive';
  return 'writes';
}

export function toolMatches(t: McpToolInfo, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === '') return true;
  return [t.name, t.title ?? '', t.description].some((x) => x.toLowerCase().includes(q));
}

/** Allowed names the server no longer has. */
export function missingTools(allowed: string[], tools: McpToolInfo[]): string[] {
  const names = new Set(tools.map((t) => t.name));
  return allowed.filter((n) => !names.has(n));
}

/** Turning on every matching tool: the new allowed list and the destructive tools it adds. */
export function enableAll(allowed: string[], tools: McpToolInfo[], query: string): { next: string[]; destructive: string[] } {
  const adding = tools.filter((t) => toolMatches(t, query) && !allowed.includes(t.name));
  return { next: [...allowed, ...adding.map((t) => t.name)], destructive: adding.filter((t) => riskOf(t) === 'destructive').map((t) => t.name) };
}

/** "None": the matching tools off when searching, else every allowed name. */
export function enableNone(allowed: string[], tools: McpToolInfo[], query: string): string[] {
  if (query.trim() === '') return [];
  const matching = new Set(tools.filter((t) => toolMatches(t, query)).map((t) => t.name));
  return allowed.filter((n) => !matching.has(n));
}

/** One attached server as the after-call check found it (`after_call_check`). */
export interface AfterCallServerCheck {
  server_id: string;
  server_name: string;
  state: 'ready' | 'partial' | 'none_ticked' | 'no_tools' | 'error' | 'disabled' | 'missing';
  ticked: number;
  offered: string[];
  missing: string[];
  problem: string | null;
}

export interface CheckTexts {
  checking: string;
  ready: string;
  partial: string;
  noneTicked: string;
  unusable: string;
  /** The number of tools the model will be offered, in words ("2 tools selected"). */
  ticked: (n: number) => string;
}

/**
 * The check line under an after-call server: nothing before the first answer (or "checking"
 * while one is asked for), then what the check found, in the tone it deserves.
 */
export function checkLine(check: AfterCallServerCheck | undefined, checking: boolean, t: CheckTexts): { text: string; tone: 'muted' | 'good' | 'warning' | 'bad' } | null {
  if (!check) return checking ? { text: t.checking, tone: 'muted' } : null;
  const ticked = t.ticked(check.offered.length);
  switch (check.state) {
    case 'ready':
      return { text: t.ready.replace('{ticked}', () => ticked), tone: 'good' };
    case 'partial':
      return { text: t.partial.replace('{ticked}', () => ticked).replace('{problem}', () => check.problem ?? ''), tone: 'warning' };
    case 'none_ticked':
      return { text: t.noneTicked, tone: 'warning' };
    default:
      return { text: check.problem || t.unusable, tone: 'bad' };
  }
}
