// The after-call views: the card of a call's detail page (its latest run, with run again), the
// run view, and the history window of an agent's runs.
import { useEffect, useState } from 'react';
import { fill, plural, tr } from '../../i18n';
import { formatDuration, formatMoney, formatWhen } from '../../i18n/format';
import { api } from '../../bridge/api';
import { useEvent } from '../../bridge/hooks';
import { Badge, Button, Card, Spinner } from '../../components/display';
import { Confirm, Dialog } from '../../components/Dialog';
import { toast } from '../../components/toast';
import {
  effectCount,
  prettyArgs,
  shortArgs,
  statusLabel,
  statusTone,
  stepLabel,
  stepTone,
  toolsLine,
  working,
  type AcDetail,
  type AcItem,
  type AcRun,
  type AcStep,
} from './logic';

function StepRow({ step }: { step: AcStep }) {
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
      <pre className="small mono">{prettyArgs(step.args)}</pre>
      {step.result && (
        <>
          <p className="small">{a.result}</p>
          <pre className="small">{step.result.length > 600 ? `${step.result.slice(0, 600)}…` : step.result}</pre>
        </>
      )}
    </details>
  );
}

/** Run now / Run again, asking first when tools already acted for the call. */
function RerunButton({ callId, first, effects, disabled }: { callId: string; first: boolean; effects: number; disabled?: boolean }) {
  const a = tr().afterCall;
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const go = async () => {
    setBusy(true);
    try {
      await api.calls.rerunAfterCall(callId);
      toast.success(first ? a.started : a.rerunning);
    } catch (err) {
      toast.error(err, { title: a.rerunFailed });
    } finally {
      setBusy(false);
      setAsking(false);
    }
  };
  return (
    <>
      <Button size="sm" loading={busy} disabled={disabled} onClick={() => (effects > 0 ? setAsking(true) : void go())}>
        {first ? a.runNow : a.runAgain}
      </Button>
      <Confirm
        open={asking}
        title={a.confirmTitle}
        message={plural(a.confirmBody, effects)}
        confirmLabel={a.runAgain}
        busy={busy}
        onConfirm={() => void go()}
        onCancel={() => setAsking(false)}
      />
    </>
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
            {busy && <Spinner size={10} />} {statusLabel(run.status)}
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
          <StepRow key={s.idx} step={s} />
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

/** One run in full: decision, instruction, model steps with their tool calls. */
export function RunView({ callId, run, detail: given }: { callId: string; run: number; detail?: AcDetail }) {
  const a = tr().afterCall;
  const [detail, setDetail] = useState<AcDetail | null>(given ?? null);
  const [error, setError] = useState<string | null>(null);
  const load = () => {
    if (given) return;
    api.afterCall.run(callId, run).then(
      (d) => {
        setDetail(d as AcDetail);
        setError(null);
      },
      (err) => setError(err?.message ?? String(err)),
    );
  };
  useEffect(load, [callId, run]); // eslint-disable-line react-hooks/exhaustive-deps
  useEvent<{ item: AcItem }>('after_call:progress', (p) => {
    if (p?.item?.call_id === callId && p.item.run === run) load();
  });
  if (error) return <p className="note note-warning">{error}</p>;
  if (!detail) return <Spinner />;
  const item = detail.item;
  const label = item.status === 'skipped' ? a.whyNotRun : item.status === 'done' ? a.decision : working(item.status) ? a.working : a.whatHappened;
  return (
    <div className="ac-run" data-testid="ac-run">
      <p>
        <Badge tone={statusTone(item.status, item.failed)}>{statusLabel(item.status)}</Badge>{' '}
        <span className="small muted">{formatWhen(item.created_at)}</span>
      </p>
      <h4>{label}</h4>
      {detail.answer && <p>{detail.answer}</p>}
      {detail.error && <p className={item.status === 'skipped' ? '' : 'note note-warning'}>{detail.error}</p>}
      <p className="small muted">{item.outcome}</p>
      {detail.instructions && (
        <p className="small">
          <strong>{a.asked}:</strong> {detail.instructions}
        </p>
      )}
      {(detail.rounds.length > 0 || detail.steps.length > 0) && <h4>{a.steps}</h4>}
      {detail.rounds.map((r) => (
        <div key={r.idx} className="ac-round">
          <p className="small">
            <strong>{fill(a.step, { n: r.idx + 1 })}</strong>
            {r.finished_at === null && <Spinner size={10} />}
          </p>
          {r.text && <p className="small">{r.text}</p>}
          {r.error && <p className="small note note-warning">{r.error}</p>}
          {detail.steps
            .filter((s) => s.round === r.idx)
            .map((s) => (
              <StepRow key={s.idx} step={s} />
            ))}
        </div>
      ))}
      {detail.steps
        .filter((s) => s.round === null || !detail.rounds.some((r) => r.idx === s.round))
        .map((s) => (
          <StepRow key={s.idx} step={s} />
        ))}
    </div>
  );
}

export function RunWindow({ callId, run, detail, onClose }: { callId: string; run: number; detail?: AcDetail; onClose: () => void }) {
  const a = tr().afterCall;
  return (
    <Dialog open onClose={onClose} title={a.title} width={720}>
      <RunView callId={callId} run={run} detail={detail} />
    </Dialog>
  );
}

const FILTERS = ['all', 'acted', 'no_action', 'failed'] as const;

/** All runs of one agent: filter, search, pages of 50, live updates, and the selected run. */
export function HistoryWindow({ agentId, onClose }: { agentId: string; onClose: () => void }) {
  const a = tr().afterCall;
  const [filter, setFilter] = useState<(typeof FILTERS)[number]>('all');
  const [search, setSearch] = useState('');
  const [items, setItems] = useState<AcItem[]>([]);
  const [total, setTotal] = useState<number | null>(null);
  const [next, setNext] = useState<unknown>(null);
  const [error, setError] = useState<string | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const key = (i: AcItem) => `${i.call_id}#${i.run}`;

  const fetchPage = (after: unknown, replace: boolean) => {
    api.afterCall.history({ agent_id: agentId, filter, search: search.trim(), after, limit: 50 }).then(
      (r) => {
        const page = r as { items: AcItem[]; next: unknown; total: number };
        setItems((old) => {
          const merged = replace ? page.items : [...old, ...page.items.filter((x) => !old.some((o) => key(o) === key(x)))];
          if (replace) setSelected((s) => (s && merged.some((m) => key(m) === s) ? s : merged[0] ? key(merged[0]) : null));
          return merged;
        });
        setNext(page.next);
        setTotal(page.total);
        setError(null);
      },
      (err) => setError(err?.message ?? String(err)),
    );
  };
  useEffect(() => {
    setItems([]);
    setTotal(null);
    const t = setTimeout(() => fetchPage(null, true), 250);
    return () => clearTimeout(t);
  }, [filter, search]); // eslint-disable-line react-hooks/exhaustive-deps
  useEvent<{ agent_id: string | null; item: AcItem }>('after_call:progress', (p) => {
    if (!p || p.agent_id !== agentId) return;
    setItems((old) => {
      if (old.some((o) => key(o) === key(p.item))) return old.map((o) => (key(o) === key(p.item) ? p.item : o));
      if (filter !== 'all' || search.trim()) return old;
      setTotal((n) => (n ?? 0) + 1);
      return [p.item, ...old];
    });
  });
  const filterLabel = { all: a.filterAll, acted: a.filterActed, no_action: a.filterNoAction, failed: a.filterFailed };
  const current = items.find((i) => key(i) === selected);
  return (
    <Dialog open onClose={onClose} title={a.historyTitle} subtitle={a.historySubtitle} width={980}>
      <div className="ac-history" data-testid="ac-history">
        <div className="ac-history-tools">
          <input type="search" aria-label={a.searchPlaceholder} placeholder={a.searchPlaceholder} value={search} onChange={(e) => setSearch(e.target.value)} />{' '}
          {FILTERS.map((f) => (
            <Button key={f} size="sm" variant={f === filter ? 'primary' : 'secondary'} aria-pressed={f === filter} onClick={() => setFilter(f)}>
              {filterLabel[f]}
            </Button>
          ))}
        </div>
        {error && <p className="note note-warning">{error}</p>}
        <p className="small" aria-live="polite">
          {total === null ? tr().common.state.loadingDots : plural(a.runs, total)}
        </p>
        <div className="ac-history-body" style={{ display: 'grid', gridTemplateColumns: '2fr 3fr', gap: 16 }}>
          <ul role="listbox" className="ac-history-list">
            {total !== null && items.length === 0 && <li>{filter !== 'all' || search.trim() ? a.noMatch : a.empty}</li>}
            {items.map((i) => (
              <li key={key(i)} role="option" aria-selected={key(i) === selected} data-testid="ac-history-item" onClick={() => setSelected(key(i))}>
                <Badge size="sm" tone={statusTone(i.status, i.failed)}>
                  {statusLabel(i.status)}
                </Badge>{' '}
                <span className="small muted">{formatWhen(i.created_at)}</span>
                <div className="small">{i.outcome}</div>
                <div className="small muted">
                  {[i.dry ? a.noEffects : '', i.model ?? '', i.cost_usd != null ? formatMoney(i.cost_usd) : '', i.run > 1 ? fill(a.runN, { n: i.run }) : '']
                    .filter(Boolean)
                    .join(' · ')}
                </div>
              </li>
            ))}
            {next != null && (
              <li>
                <Button size="sm" onClick={() => fetchPage(next, false)}>
                  {a.loadMore}
                </Button>
              </li>
            )}
          </ul>
          <div>
            {current ? (
              <>
                <RunView key={selected} callId={current.call_id} run={current.run} />
                <Button size="sm" to={`/calls/${current.call_id}`} onClick={onClose}>
                  {a.openCall}
                </Button>
              </>
            ) : (
              <p className="muted">{a.pick}</p>
            )}
          </div>
        </div>
      </div>
    </Dialog>
  );
}
