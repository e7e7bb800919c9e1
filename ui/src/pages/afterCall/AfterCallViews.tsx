// The after-call card of a call's detail page: its latest run (answer or error, the tools it was
// offered and called, each step, model and cost) with "See the full run" and "Run again", or
// "Run now" for a call that has no run yet. The run view and the history window live beside it.
import { useState } from 'react';
import { fill, tr } from '../../i18n';
import { formatDuration, formatMoney } from '../../i18n/format';
import { Badge, Button, Card, ScrollBox, Spinner } from '../../components/display';
import { RerunButton } from './RerunButton';
import { RunWindow } from './RunView';
import { effectCount, prettyArgs, shortArgs, statusLabel, statusTone, stepLabel, stepNames, stepTone, toolsLine, working, type AcRun, type AcStep } from './logic';

export { RunView, RunWindow } from './RunView';
export { HistoryWindow } from './HistoryWindow';

function StepRow({ step, who }: { step: AcStep; who: string }) {
  const a = tr().afterCall;
  return (
    <details className="ac-step" data-testid="ac-step">
      <summary>
        <span className="mono">{step.tool}</span> <span className="muted small">{shortArgs(step.args)}</span>{' '}
        <Badge size="sm" tone={stepTone(step.status)}>
          {stepLabel(step.status)}
        </Badge>
      </summary>
      {step.server_name && <p className="small muted">{fill(a.server, { name: step.server_name })}</p>}
      <p className="small">{a.args}</p>
      <ScrollBox as="pre" className="small mono ac-pre" label={fill(a.argsOf, { tool: who })}>
        {prettyArgs(step.args)}
      </ScrollBox>
      {step.result && (
        <>
          <p className="small">{a.result}</p>
          <ScrollBox as="pre" className="small ac-pre" label={fill(a.resultOf, { tool: who })}>
            {step.result.length > 600 ? `${step.result.slice(0, 600)}…` : step.result}
          </ScrollBox>
        </>
      )}
    </details>
  );
}

/** The after-call card of a call's detail page. */
export function AfterCallCard({ callId, run, runnable, live }: { callId: string; run: AcRun | null; runnable: boolean; live: boolean }) {
  const a = tr().afterCall;
  const [open, setOpen] = useState(false);
  if (!run) {
    if (!runnable || live) return null;
    return (
      <Card title={a.title}>
        <RerunButton callId={callId} first effects={0} />
      </Card>
    );
  }
  const busy = working(run.status);
  const line = toolsLine(run);
  const names = stepNames(run.steps);
  const facts = [
    run.model ? fill(a.model, { model: run.model }) : '',
    !busy && run.duration_ms != null ? formatDuration(run.duration_ms) : '',
    !busy && run.cost_usd != null ? fill(a.cost, { cost: formatMoney(run.cost_usd) }) : '',
  ].filter(Boolean);
  return (
    <Card
      title={
        <span data-testid="ac-card-title">
          {a.title}{' '}
          {run.dry && (
            <span title={a.dryTitle}>
              <Badge size="sm" tone="info">
                {a.dry}
              </Badge>
            </span>
          )}{' '}
          <Badge size="sm" tone={statusTone(run.status)}>
            {busy && <Spinner size={10} />} {statusLabel(run.status, run.queue_position)}
          </Badge>
        </span>
      }
    >
      <div data-testid="ac-card">
        {!busy && run.status === 'done' && <p>{run.answer || '—'}</p>}
        {!busy && run.status !== 'done' && <p className={run.status === 'skipped' ? '' : 'note note-warning'}>{run.error || '—'}</p>}
        {line && <p className="small">{line}</p>}
        {run.warnings.length > 0 && !(run.status === 'error' && run.tools_offered?.length === 0) && (
          <ul className="small">
            {run.warnings.map((w) => (
              <li key={w}>{w}</li>
            ))}
          </ul>
        )}
        {run.steps.map((s) => (
          <StepRow key={s.idx} step={s} who={names.get(s.idx) ?? s.tool} />
        ))}
        {!busy && facts.length > 0 && <p className="small muted">{facts.join(' · ')}</p>}
        <p className="small">
          <Button size="sm" variant="ghost" onClick={() => setOpen(true)}>
            {a.seeFullRun}
          </Button>{' '}
          <RerunButton callId={callId} first={false} effects={effectCount(run.steps)} disabled={busy} />
        </p>
      </div>
      {open && <RunWindow callId={callId} run={run.run} onClose={() => setOpen(false)} />}
    </Card>
  );
}

