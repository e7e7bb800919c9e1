// Pure helpers of the after-call views: labels, tones, the short form of tool arguments and the
// text block a run adds to the copied transcript.
import { fill, tr } from '../../i18n';
import type { BadgeTone } from '../../components/display';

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
}

export interface AcItem {
  call_id: string;
  run: number;
  status: string;
  skip_reason: string | null;
  dry: boolean;
  created_at: number;
  duration_ms: number | null;
  model: string | null;
  cost_usd: number | null;
  caller: string | null;
  call_source: string;
  outcome: string;
  failed: boolean;
  warnings: string[];
}

export interface AcRound {
  idx: number;
  text: string;
  error: string | null;
  finished_at: number | null;
}

export interface AcDetail {
  item: AcItem;
  probe: boolean;
  answer: string | null;
  error: string | null;
  instructions: string | null;
  rounds: AcRound[];
  steps: AcStep[];
}

export const working = (status: string) => status === 'pending' || status === 'running';

export function statusLabel(status: string): string {
  const a = tr().afterCall;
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
  const called = run.steps.filter((s) => s.status !== 'refused');
  if (run.tools_offered === null) return run.status === 'done' && run.steps.length === 0 ? a.noToolsCalled : null;
  if (run.tools_offered.length === 0) return run.status === 'done' ? a.noToolsConnected : null;
  const tools = run.tools_offered.join(', ');
  if (called.length === 0) return fill(a.offeredNoneCalled, { tools });
  return fill(a.offeredCalled, { tools, called: [...new Set(called.map((s) => s.tool))].join(', ') });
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
