// One after-call run in full: what it decided and why, the instruction and the tools it had, the
// model's steps with the tools each requested, what the model was given, and the technical
// details; "Copy all" puts the core's report of the run on the clipboard. A stored run follows
// its progress events (reloaded at most once per 150 ms, only the newest answer counts); a trial
// is shown as the editor received it.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { api } from '../../bridge/api';
import { useEvent } from '../../bridge/hooks';
import { Badge, Button, ScrollBox, Spinner } from '../../components/display';
import { copyText } from '../../components/clipboard';
import { Dialog } from '../../components/Dialog';
import { Markdown } from '../../components/Markdown';
import { toast } from '../../components/toast';
import { fill, tr } from '../../i18n';
import { formatDuration, formatMoney, formatNumber, formatWhen } from '../../i18n/format';
import { RerunButton } from './RerunButton';
import {
  clockTime,
  effectCount,
  offeredLine,
  perStepText,
  prettyArgs,
  showsOutcome,
  retries,
  statusLabel,
  statusTone,
  stepDuration,
  stepLabel,
  stepNames,
  stepTone,
  stepsByRound,
  whoOf,
  working,
  type AcDetail,
  type AcItem,
  type AcRound,
  type AcStep,
} from './logic';
import './afterCall.css';

/** How long after one reload of a run the next may start. */
export const RELOAD_GAP_MS = 150;

/**
 * A text cut at `max` characters with "…", and a toggle to show it whole. As `pre` it stands in a
 * box of its own that scrolls past a few hundred pixels: a named tab stop, `label`.
 */
export function LongText({ text, max, className, ...as }: { text: string; max: number; className?: string } & ({ pre?: false } | { pre: true; label: string })) {
  const a = tr().afterCall;
  const [whole, setWhole] = useState(false);
  const long = text.length > max;
  const shown = long && !whole ? `${text.slice(0, max)}…` : text;
  const label = as.pre ? as.label : null;
  // The toggle of a named box says which one it shows whole: a run has one for each tool's answer.
  const toggle = whole ? tr().common.actions.showLess : fill(a.showAll, { n: formatNumber(text.length) });
  const toggleName = label ? (whole ? `${tr().common.actions.showLess}: ${label}` : fill(a.showAllOf, { what: label, n: formatNumber(text.length) })) : undefined;
  return (
    <div className={className}>
      {label !== null ? (
        <ScrollBox as="pre" className="small ac-pre" label={label}>
          {shown}
        </ScrollBox>
      ) : (
        <p className="small ac-text">{shown}</p>
      )}
      {long && (
        <Button size="sm" variant="ghost" aria-label={toggleName} onClick={() => setWhole(!whole)}>
          {toggle}
        </Button>
      )}
    </div>
  );
}

function Fold({ title, children, testId }: { title: string; children: ReactNode; testId?: string }) {
  return (
    <details className="ac-fold" data-testid={testId}>
      <summary>{title}</summary>
      {children}
    </details>
  );
}

function ToolStep({ step, retry, who }: { step: AcStep; retry: boolean; who: string }) {
  const a = tr().afterCall;
  const finished = step.finished_at != null;
  const copyArgs = async () => {
    try {
      await navigator.clipboard.writeText(prettyArgs(step.args));
      toast.success(a.argsCopied);
    } catch (err) {
      toast.error(err, { title: a.copyFailed });
    }
  };
  const resultLabel = step.status === 'refused' ? a.whyRefused : step.status === 'dry' ? a.result : a.toolAnswer;
  // Named after the step's tool, as a run may show several.
  const resultName = fill(step.status === 'refused' ? a.whyRefusedOf : step.status === 'dry' ? a.resultOf : a.toolAnswerOf, { tool: who });
  return (
    <div className="ac-tool-step" data-testid="ac-tool-step" data-status={step.status}>
      <p className="small">
        <strong>{a.tool}</strong> <span className="mono">{step.tool}</span>
        {step.server_name && <span className="muted"> · {step.server_name}</span>}
        {retry && <span className="muted"> · {a.retry}</span>}{' '}
        <Badge size="sm" tone={stepTone(step.status)}>
          {step.status === 'running' && <Spinner size={10} />} {stepLabel(step.status)}
        </Badge>{' '}
        <span className="muted">
          {clockTime(step.started_at)}
          {finished && step.status !== 'refused' && step.status !== 'dry' && ` · ${stepDuration(step.finished_at! - step.started_at)}`}
        </span>
      </p>
      <p className="small">
        {a.args}{' '}
        <Button size="sm" variant="ghost" aria-label={fill(a.copyArgsOf, { tool: who })} onClick={() => void copyArgs()}>
          {a.copyArgs}
        </Button>
      </p>
      <ScrollBox as="pre" className="small mono ac-pre" label={fill(a.argsOf, { tool: who })}>
        {prettyArgs(step.args)}
      </ScrollBox>
      {step.result != null && step.result !== '' && (
        <>
          <p className="small">{resultLabel}</p>
          <LongText text={step.result} max={600} pre label={resultName} />
        </>
      )}
    </div>
  );
}

function ModelStep({ round, steps, final, retried, runError, names }: { round: AcRound; steps: AcStep[]; final: boolean; retried: Set<number>; runError: string | null; names: Map<number, string> }) {
  const a = tr().afterCall;
  const finished = round.finished_at != null;
  // The error that ended the run stands in the decision block; here the step is only marked.
  const ownError = round.error && round.error !== runError ? round.error : null;
  return (
    <div className="ac-round" data-testid="ac-round">
      <p className="small">
        <strong>{fill(a.step, { n: round.idx + 1 })}</strong>
        {final && ` · ${a.finalAnswer}`}{' '}
        <span className="muted">
          {round.started_at != null && clockTime(round.started_at)}
          {finished && round.started_at != null && ` · ${stepDuration(round.finished_at! - round.started_at)}`}
        </span>{' '}
        {!finished && <Spinner size={10} />}
        {round.error && !ownError && (
          <Badge size="sm" tone="danger">
            {a.stepFailed}
          </Badge>
        )}
      </p>
      {round.reasoning ? (
        <Fold title={a.reasoning}>
          <LongText text={round.reasoning} max={2000} />
        </Fold>
      ) : (
        round.reasoning_hidden && <p className="small muted">{a.reasoningHidden}</p>
      )}
      {final ? <p className="small muted">{a.finalNote}</p> : round.text && <LongText text={round.text} max={2000} />}
      {ownError && <p className="small note note-warning">{ownError}</p>}
      {finished && !round.text && !round.error && steps.length === 0 && <p className="small muted">{a.noText}</p>}
      {steps.map((s) => (
        <ToolStep key={s.idx} step={s} retry={retried.has(s.idx)} who={names.get(s.idx) ?? s.tool} />
      ))}
    </div>
  );
}

/** The model steps with the tools each requested, then the tools no recorded step requested. */
function Timeline({ detail }: { detail: AcDetail }) {
  const a = tr().afterCall;
  const status = detail.item.status;
  const { of, orphans } = stepsByRound(detail);
  const retried = retries(detail.steps);
  const names = stepNames(detail.steps);
  if (detail.rounds.length === 0 && detail.steps.length === 0) return working(status) ? <p className="small muted">{a.reading}</p> : null;
  const last = detail.rounds[detail.rounds.length - 1];
  return (
    <div className="ac-timeline">
      {detail.rounds.map((r) => (
        <ModelStep key={r.idx} round={r} steps={of(r.idx)} final={status === 'done' && r === last && of(r.idx).length === 0} retried={retried} runError={detail.error} names={names} />
      ))}
      {orphans.length > 0 && (
        <div className="ac-round">
          <p className="small">
            <strong>{a.requestedTools}</strong>
          </p>
          {orphans.map((s) => (
            <ToolStep key={s.idx} step={s} retry={retried.has(s.idx)} who={names.get(s.idx) ?? s.tool} />
          ))}
        </div>
      )}
    </div>
  );
}

function TechRows({ detail }: { detail: AcDetail }) {
  const a = tr().afterCall;
  const item = detail.item;
  const model = item.model ? (item.provider ? `${item.provider} · ${item.model}` : item.model) : '—';
  const tokens =
    detail.input_tokens != null && detail.output_tokens != null ? fill(a.techTokensValue, { input: formatNumber(detail.input_tokens), output: formatNumber(detail.output_tokens) }) : '—';
  const took = item.duration_ms ?? (detail.finished_at != null && detail.started_at != null ? detail.finished_at - detail.started_at : null);
  const limit = detail.limit_hit === 'rounds' ? a.limitRounds : detail.limit_hit === 'tools' ? a.limitTools : detail.limit_hit === 'time' ? a.limitTime : a.techLimitNone;
  const rows: [string, string][] = [
    [a.techModel, model],
    [a.techTokens, tokens],
    [a.techDuration, took != null ? stepDuration(took) : '—'],
    [a.techPerStep, perStepText(detail.rounds)],
    [a.techCost, item.cost_usd != null ? formatMoney(item.cost_usd) : a.techCostUnknown],
    [a.techLimit, limit],
    [a.techCall, item.call_id],
    [a.techRun, detail.probe ? a.techProbe : String(item.run)],
  ];
  return (
    <dl className="ac-tech small">
      {rows.map(([k, v]) => (
        <div key={k}>
          <dt>{k}</dt>
          <dd className={k === a.techCall ? 'mono' : undefined}>{v}</dd>
        </div>
      ))}
    </dl>
  );
}

/** The run as loaded: for a stored run the newest answer of `after_call_run`, else the given one. */
function useRunDetail(callId: string, run: number, given?: AcDetail): { detail: AcDetail | null; error: string | null } {
  const [detail, setDetail] = useState<AcDetail | null>(given ?? null);
  const [error, setError] = useState<string | null>(null);
  const seq = useRef(0);
  const lastAt = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const load = () => {
    const n = ++seq.current;
    lastAt.current = Date.now();
    api.afterCall.run(callId, run).then(
      (d) => {
        if (n !== seq.current) return;
        setDetail(d as AcDetail);
        setError(null);
      },
      (err) => {
        if (n !== seq.current) return;
        setError((err as { message?: string })?.message ?? String(err));
      },
    );
  };
  useEffect(() => {
    if (given) {
      setDetail(given);
      return;
    }
    setDetail(null);
    setError(null);
    load();
    return () => {
      // Answers to a run this view no longer shows are dropped.
      seq.current++;
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
    };
  }, [callId, run, given]); // eslint-disable-line react-hooks/exhaustive-deps
  useEvent<{ item: AcItem }>('after_call:progress', (p) => {
    if (given || p?.item?.call_id !== callId || p.item.run !== run || timer.current) return;
    // One reload per gap; the reload reads the run as it stands then, so later events wait for it.
    timer.current = setTimeout(() => {
      timer.current = null;
      load();
    }, Math.max(0, lastAt.current + RELOAD_GAP_MS - Date.now()));
  });
  return { detail, error };
}

/**
 * One run in full. `onOpenCall`, when given, offers to open the run's call (not for trials, and
 * not where the view already sits on that call's page): a link, so that an editor with unsaved
 * changes asks first, and `onOpenCall` closes the window the view sits in.
 */
export function RunView({ callId, run, detail: given, onOpenCall }: { callId: string; run: number; detail?: AcDetail; onOpenCall?: () => void }) {
  const a = tr().afterCall;
  const { detail, error } = useRunDetail(callId, run, given);
  if (error) return <p className="note note-warning">{error}</p>;
  if (!detail) return <p className="small muted">{tr().common.state.loadingDots}</p>;
  const item = detail.item;
  const busy = working(item.status);
  const label = item.status === 'skipped' ? a.whyNotRun : item.status === 'done' ? a.decision : busy ? a.working : a.whatHappened;
  const warnings = item.warnings.filter((w) => w !== detail.error);
  const quietWarnings = item.status === 'error' && (detail.tools ?? []).length === 0 && detail.rounds.length === 0;
  const top = [formatWhen(item.created_at), whoOf(item), item.call_duration_ms != null ? fill(a.callOf, { duration: formatDuration(item.call_duration_ms) }) : ''].filter(Boolean).join(' · ');
  const copyAll = async () => {
    try {
      // Asked and written within the click: the report arrives while the write waits for it.
      await copyText(api.afterCall.copyText(detail) as Promise<string>);
      toast.success(a.copied);
    } catch (err) {
      toast.error(err, { title: a.copyFailed });
    }
  };
  const offered = offeredLine(detail);
  const hasInput = !!detail.prompt_system || !!detail.prompt_user || (detail.tools ?? []).length > 0;
  const noReasoning = !busy && detail.rounds.length > 0 && !detail.rounds.some((r) => r.reasoning || r.reasoning_hidden);
  return (
    <div className="ac-run" data-testid="ac-run" data-status={item.status}>
      {detail.probe && <p className="note note-warning ac-probe-banner">{a.probeBanner}</p>}
      <p className="ac-run-top">
        <Badge tone={statusTone(item.status, item.failed)}>
          {busy && <Spinner size={10} />} {statusLabel(item.status, item.queue_position)}
        </Badge>{' '}
        {item.dry && !detail.probe && (
          <span title={a.dryBadgeTitle}>
            <Badge tone="info">{a.dryBadge}</Badge>
          </span>
        )}{' '}
        <span className="small muted">{top}</span>
      </p>
      <div className="ac-decision">
        <h3>{label}</h3>
        {detail.answer && <Markdown source={detail.answer} selectable className="small" />}
        {detail.error && <p className={item.status === 'skipped' ? 'small' : 'small note note-warning'}>{detail.error}</p>}
        {showsOutcome(detail) && (
          <p className="small muted" data-testid="ac-outcome">
            {item.outcome}
          </p>
        )}
        {!quietWarnings && warnings.length > 0 && (
          <ul className="small ac-warnings">
            {warnings.map((w) => (
              <li key={w}>{w}</li>
            ))}
          </ul>
        )}
      </div>
      <p className="ac-run-actions">
        {onOpenCall && !detail.probe && (
          <Button size="sm" to={`/calls/${encodeURIComponent(item.call_id)}`} onClick={onOpenCall}>
            {a.openCall}
          </Button>
        )}{' '}
        <Button size="sm" icon="copy" onClick={() => void copyAll()}>
          {a.copyAll}
        </Button>{' '}
        {!detail.probe && <RerunButton callId={item.call_id} first={false} effects={effectCount(detail.steps)} disabled={busy} />}
      </p>
      {!detail.probe && item.status !== 'skipped' && detail.instructions == null ? (
        <p className="small muted">{a.legacy}</p>
      ) : (
        detail.instructions != null && (
          <div className="ac-asked small">
            <p>
              <strong>{a.asked}:</strong> {detail.instructions || '—'}
            </p>
            {offered && <p className="muted">{offered}</p>}
          </div>
        )
      )}
      {(detail.rounds.length > 0 || detail.steps.length > 0 || busy) && (
        <div className="ac-steps">
          <h3>{a.steps}</h3>
          <Timeline detail={detail} />
          {noReasoning && <p className="small muted">{a.noReasoning}</p>}
        </div>
      )}
      {hasInput && (
        <Fold title={a.showInput} testId="ac-input">
          {(detail.tools ?? []).length > 0 && (
            <>
              <h4>{a.offeredTools}</h4>
              <ul className="small">
                {(detail.tools ?? []).map((t) => (
                  <li key={`${t.server_name}/${t.tool}`}>
                    <span className="mono">{t.tool}</span>
                    {t.server_name && <span className="muted"> · {t.server_name}</span>}
                    {t.description && <div className="muted">{t.description}</div>}
                  </li>
                ))}
              </ul>
            </>
          )}
          {detail.prompt_system && (
            <>
              <h4>{a.systemPrompt}</h4>
              <LongText text={detail.prompt_system} max={1500} pre label={a.systemPrompt} />
            </>
          )}
          {detail.prompt_user && (
            <>
              <h4>{a.userPrompt}</h4>
              <LongText text={detail.prompt_user} max={3000} pre label={a.userPrompt} />
            </>
          )}
        </Fold>
      )}
      <Fold title={a.techTitle} testId="ac-tech">
        <TechRows detail={detail} />
      </Fold>
    </div>
  );
}

/** A run in a window of its own: titled as a run, or as a trial for the editor's dry run. */
export function RunWindow({ callId, run, detail, onClose, openCall = false }: { callId: string; run: number; detail?: AcDetail; onClose: () => void; openCall?: boolean }) {
  const a = tr().afterCall;
  const trial = detail?.probe ?? false;
  return (
    <Dialog open onClose={onClose} title={trial ? a.probeTitle : a.runTitle} width={760}>
      <RunView
        callId={callId}
        run={run}
        detail={detail}
        onOpenCall={openCall ? onClose : undefined}
      />
    </Dialog>
  );
}
