// Pure helpers of the after-call views: the records as the commands send them, labels, tones,
// the short form of tool arguments, durations and cut texts, and the text block a run adds to the
// copied transcript.
import { currentLocale, fill, tr } from '../../i18n';
import { callerLabel, formatDuration, formatNumber, formatWhen } from '../../i18n/format';
import type { Call } from '../../bridge/records';
import type { BadgeTone } from '../../components/display';
import type { StageConfig } from '../agents/types';
import type { AgentMcpServer } from '../mcp/logic';

/** The agent's after-call settings (`after_call` of the draft). */
export interface AfterCallSettings {
  enabled: boolean;
  llm: StageConfig | null;
  instructions: string;
  mcp_servers: AgentMcpServer[];
  run_on_tests: boolean;
}

export function settingsOf(v: unknown): AfterCallSettings {
  const a = (v ?? {}) as Partial<AfterCallSettings>;
  // Members this screen does not know are kept as they are.
  return { ...a, enabled: !!a.enabled, llm: a.llm ?? null, instructions: a.instructions ?? '', mcp_servers: a.mcp_servers ?? [], run_on_tests: !!a.run_on_tests };
}

export interface AcStep {
  idx: number;
  server_name: string;
  tool: string;
  args: string;
  status: string;
  result: string | null;
  started_at: number;
  finished_at: number | null;
  round: number | null;
}

/**
 * What tells each tool step of a run apart where a screen reader names its parts: the tool's name
 * when the run called it once, else "tool, call n" (its calls counted in the order of the steps).
 * Keyed by the step's `idx`.
 */
export function stepNames(steps: Pick<AcStep, 'idx' | 'tool'>[]): Map<number, string> {
  const calls = new Map<string, number>();
  for (const s of steps) calls.set(s.tool, (calls.get(s.tool) ?? 0) + 1);
  const seen = new Map<string, number>();
  const out = new Map<number, string>();
  for (const s of [...steps].sort((a, b) => a.idx - b.idx)) {
    const n = (seen.get(s.tool) ?? 0) + 1;
    seen.set(s.tool, n);
    out.set(s.idx, (calls.get(s.tool) ?? 0) > 1 ? fill(tr().afterCall.toolCall, { tool: s.tool, n }) : s.tool);
  }
  return out;
}

export interface AcRun {
  call_id: string;
  run: number;
  status: string;
  dry: boolean;
  provider: string | null;
  model: string | null;
  answer: string | null;
  error: string | null;
  steps: AcStep[];
  duration_ms: number | null;
  cost_usd: number | null;
  tools_offered: string[] | null;
  warnings: string[];
  /** A pending run's place among the runs waiting to start (1 = next). */
  queue_position?: number | null;
}

export interface AcItem {
  call_id: string;
  run: number;
  status: string;
  skip_reason: string | null;
  dry: boolean;
  created_at: number;
  duration_ms: number | null;
  provider?: string | null;
  model: string | null;
  cost_usd: number | null;
  caller: string | null;
  call_source: string;
  call_started_at?: number;
  call_duration_ms?: number | null;
  outcome: string;
  tools_called?: number;
  failed: boolean;
  warnings: string[];
  /** A pending run's place among the runs waiting to start (1 = next). */
  queue_position?: number | null;
}

/** The key of a run in lists: its call and number. */
export const itemKey = (i: { call_id: string; run: number }) => `${i.call_id}#${i.run}`;

export interface AcRound {
  idx: number;
  started_at?: number;
  finished_at: number | null;
  text: string;
  reasoning?: string | null;
  reasoning_hidden?: boolean;
  input_tokens?: number | null;
  output_tokens?: number | null;
  error: string | null;
}

export interface AcToolInfo {
  server_name: string;
  tool: string;
  description: string;
  parameters: string;
}

export interface AcDetail {
  item: AcItem;
  probe: boolean;
  answer: string | null;
  error: string | null;
  instructions: string | null;
  tools?: AcToolInfo[];
  prompt_system?: string | null;
  prompt_user?: string | null;
  rounds: AcRound[];
  steps: AcStep[];
  limit_hit?: 'rounds' | 'tools' | 'time' | null;
  input_tokens?: number | null;
  output_tokens?: number | null;
  started_at?: number | null;
  finished_at?: number | null;
}

export interface AcSummary {
  total: number;
  last_at: number | null;
  last_status: string | null;
  last_failed: boolean;
}

export const working = (status: string) => status === 'pending' || status === 'running';

/** A run's status in words; a run waiting for a free slot says so, with its place when known. */
export function statusLabel(status: string, queuePosition?: number | null): string {
  const a = tr().afterCall;
  if (status === 'pending') return queuePosition ? fill(a.queuedAt, { n: queuePosition }) : a.queued;
  if (working(status)) return a.working;
  return ({ done: a.done, error: a.failed, interrupted: a.interrupted, skipped: a.skipped } as Record<string, string>)[status] ?? status;
}

export function statusTone(status: string, failed = false): BadgeTone {
  if (working(status)) return 'info';
  if (status === 'done') return failed ? 'warning' : 'success';
  if (status === 'error') return 'danger';
  if (status === 'interrupted') return 'warning';
  return 'neutral';
}

export function stepLabel(status: string): string {
  const a = tr().afterCall;
  const m: Record<string, string> = {
    running: a.stepRunning,
    succeeded: a.stepSucceeded,
    failed: a.stepFailed,
    refused: a.stepRefused,
    unknown: a.stepUnknown,
    dry: a.stepDry,
  };
  return m[status] ?? status;
}

export function stepTone(status: string): BadgeTone {
  return ({ running: 'info', succeeded: 'success', failed: 'danger', refused: 'warning', unknown: 'warning', dry: 'info' } as Record<string, BadgeTone>)[status] ?? 'neutral';
}

/** A JSON object as "key: value, ..." (strings as they are), cut at `max` characters. */
export function shortArgs(args: string, max = 90): string {
  let text = args;
  try {
    const v = JSON.parse(args);
    if (v && typeof v === 'object' && !Array.isArray(v)) {
      text = Object.entries(v)
        .map(([k, x]) => `${k}: ${typeof x === 'string' ? x : JSON.stringify(x)}`)
        .join(', ');
    }
  } catch {
    // shown as stored
  }
  return text.length > max ? `${text.slice(0, max)}…` : text;
}

/** The arguments re-indented as JSON, or as stored when they are not JSON. */
export function prettyArgs(args: string): string {
  try {
    return JSON.stringify(JSON.parse(args), null, 2);
  } catch {
    return args;
  }
}

/** The steps that took effect or may have: what a new run could repeat. */
export const effectCount = (steps: AcStep[]) => steps.filter((s) => s.status === 'succeeded' || s.status === 'unknown').length;

/** The line about the offered tools of a finished run, or null. */
export function toolsLine(run: AcRun): string | null {
  const a = tr().afterCall;
  if (working(run.status) || run.status === 'skipped') return null;
  if (run.tools_offered === null) return run.status === 'done' && run.steps.length === 0 ? a.noToolsCalled : null;
  if (run.tools_offered.length === 0) return run.status === 'done' ? a.noToolsConnected : null;
  const tools = run.tools_offered.join(', ');
  const names = (steps: AcStep[]) => [...new Set(steps.map((s) => s.tool))].join(', ');
  // A dry step only says what the model asked for: it was not called.
  const called = run.steps.filter((s) => s.status !== 'refused' && s.status !== 'dry');
  if (called.length > 0) return fill(a.offeredCalled, { tools, called: names(called) });
  const asked = run.steps.filter((s) => s.status === 'dry');
  if (asked.length > 0) return fill(a.offeredWouldCall, { tools, called: names(asked) });
  return fill(a.offeredNoneCalled, { tools });
}

/** The block a run adds to the copied transcript. */
export function runText(run: AcRun): string {
  const a = tr().afterCall;
  const lines = ['', fill(run.dry ? a.copyHeaderDry : a.copyHeader, { status: statusLabel(run.status) })];
  if (run.answer) lines.push(run.answer);
  if (run.error) lines.push(run.error);
  if (run.tools_offered) lines.push(run.tools_offered.length ? fill(a.copyOffered, { tools: run.tools_offered.join(', ') }) : a.copyNoneOffered);
  for (const w of run.warnings) lines.push(fill(a.copyWarning, { warning: w }));
  for (const s of run.steps) lines.push(`- ${s.tool} (${stepLabel(s.status)}): ${shortArgs(s.args, 200)}`);
  if (run.model) lines.push(fill(a.model, { model: run.model }));
  return lines.join('\n');
}

/** Why a run did not run, in words. */
export function skipLabel(reason: string | null | undefined): string | null {
  const k = tr().afterCall.skip as Record<string, string>;
  const key = { disabled: 'disabled', no_instructions: 'noInstructions', privacy: 'privacy', silent: 'silent', agent_missing: 'agentMissing' }[reason ?? ''];
  return key ? k[key] : null;
}

/** The status as a list row or a run shows it: a skipped run says why. */
export function itemStatusLabel(item: Pick<AcItem, 'status' | 'skip_reason' | 'queue_position'>): string {
  const why = item.status === 'skipped' ? skipLabel(item.skip_reason) : null;
  return why ? fill(tr().afterCall.skippedWith, { reason: why }) : statusLabel(item.status, item.queue_position);
}

/** Who the run's call was with: the number (or "Hidden number") for phone calls, else the test. */
export const whoOf = (item: Pick<AcItem, 'call_source' | 'caller'>) => callerLabel({ source: item.call_source, from_number: item.caller });

/** A step's or a run's length: milliseconds below a second, else seconds with one decimal at most. */
export function stepDuration(ms: number): string {
  if (ms < 1000) return `${formatNumber(Math.max(0, Math.round(ms)))} ms`;
  return `${new Intl.NumberFormat(currentLocale(), { maximumFractionDigits: 1 }).format(ms / 1000)} s`;
}

/** The time of day with seconds, two digits each, in the interface's locale. */
export function clockTime(t: number): string {
  return new Intl.DateTimeFormat(currentLocale(), { hour: '2-digit', minute: '2-digit', second: '2-digit', hour12: false }).format(t);
}

/** How long ago, for the history line: seconds, minutes and hours, then the date. */
export function agoText(t: number, now: number = Date.now()): string {
  const c = tr().common.time;
  const seconds = Math.round((now - t) / 1000);
  if (seconds < 45) return c.secondsAgo;
  const minutes = Math.round(seconds / 60);
  if (minutes === 1) return c.minuteAgo;
  if (minutes < 60) return fill(c.minutesAgo, { n: formatNumber(minutes) });
  const hours = Math.round(minutes / 60);
  if (hours < 24) return fill(tr().afterCall.hoursAgo, { n: formatNumber(hours) });
  return formatWhen(t, now);
}

/** The history line's last part: when the agent's latest run was, and how it went. */
export function lastRunText(s: AcSummary, now: number = Date.now()): { text: string; failed: boolean } | null {
  const a = tr().afterCall;
  if (s.last_at == null) return null;
  const ago = agoText(s.last_at, now);
  if (s.last_status === 'pending' || s.last_status === 'running') return { text: fill(a.lastRunning, { ago }), failed: false };
  if (s.last_failed) return { text: fill(a.lastFailed, { ago }), failed: true };
  return { text: fill(a.last, { ago }), failed: false };
}

/** Steps that ask a tool again after an earlier call of the same tool did not succeed. */
export function retries(steps: AcStep[]): Set<number> {
  const out = new Set<number>();
  steps.forEach((s, i) => {
    if (steps.slice(0, i).some((e) => e.tool === s.tool && e.status !== 'succeeded' && e.status !== 'dry')) out.add(s.idx);
  });
  return out;
}

/** The steps a model step requested, and those no recorded model step requested. */
export function stepsByRound(detail: Pick<AcDetail, 'rounds' | 'steps'>): { of: (round: number) => AcStep[]; orphans: AcStep[] } {
  const rounds = new Set(detail.rounds.map((r) => r.idx));
  return {
    of: (round) => detail.steps.filter((s) => s.round === round),
    orphans: detail.steps.filter((s) => s.round == null || !rounds.has(s.round)),
  };
}

/**
 * The line about tools in the run view, under the instruction; none for a run that did not run
 * (it never got as far as offering tools, whatever is attached).
 */
export function offeredLine(detail: AcDetail): string | null {
  const a = tr().afterCall;
  if (detail.item.status === 'skipped') return null;
  const tools = detail.tools ?? [];
  if (tools.length > 0) {
    const names = tools.map((t) => t.tool).join(', ');
    return detail.steps.some((s) => s.status !== 'refused') ? fill(a.copyOffered, { tools: names }) : fill(a.offeredNoneCalled, { tools: names });
  }
  if (detail.item.status === 'error' && detail.rounds.length === 0) return a.noToolsAvailable;
  // Only a run that ended well went on without tools; one that failed says no more than that.
  return detail.item.status === 'done' ? a.noToolsConnected : a.noToolsOffered;
}

/** The technical details' per-step line: each model step's number, length and tokens. */
export function perStepText(rounds: AcRound[]): string {
  const a = tr().afterCall;
  if (rounds.length === 0) return '—';
  return rounds
    .map((r) => {
      const took = r.finished_at != null && r.started_at != null ? stepDuration(r.finished_at - r.started_at) : '…';
      const tokens = r.input_tokens != null ? ` ${fill(a.techStepTokens, { input: formatNumber(r.input_tokens), output: r.output_tokens != null ? formatNumber(r.output_tokens) : '—' })}` : '';
      return `${r.idx + 1}: ${took}${tokens}`;
    })
    .join(' · ');
}

/**
 * What the decision block of a finished run shows besides the answer and the error: the outcome
 * line only where it adds something (the tools a done run called, how an interrupted run ended,
 * or a run with neither answer nor error), so that a failed run's error reads once.
 */
export function showsOutcome(detail: Pick<AcDetail, 'item' | 'answer' | 'error' | 'steps'>): boolean {
  const status = detail.item.status;
  if (working(status)) return !detail.answer;
  if (!detail.answer && !detail.error) return true;
  if (status === 'interrupted') return true;
  return status === 'done' && detail.steps.some((s) => s.status !== 'refused');
}

/** The calls offered for a trial, each told apart from the others: when, who and how long. */
export function trialChoices(calls: Call[], now: number = Date.now()): { value: string; label: string }[] {
  const label = (c: Call, seconds: boolean) =>
    [formatWhen(c.started_at, now, { seconds }), callerLabel(c), c.duration_ms != null ? formatDuration(c.duration_ms) : ''].filter(Boolean).join(' · ');
  const counts = (labels: string[]) => labels.reduce((m, l) => m.set(l, (m.get(l) ?? 0) + 1), new Map<string, number>());
  const short = calls.map((c) => label(c, false));
  const byShort = counts(short);
  // Two calls in the same minute show their seconds; what is still shared gets a number.
  const labels = calls.map((c, i) => (byShort.get(short[i])! > 1 ? label(c, true) : short[i]));
  const byLabel = counts(labels);
  const seen = new Map<string, number>();
  return calls.map((c, i) => {
    if (byLabel.get(labels[i])! === 1) return { value: c.id, label: labels[i] };
    const n = (seen.get(labels[i]) ?? 0) + 1;
    seen.set(labels[i], n);
    return { value: c.id, label: `${labels[i]} (${n})` };
  });
}
