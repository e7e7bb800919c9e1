// The "After the call" tab of the agent editor: the switch, the instruction, the tools allowed
// after the call (as attached), the model line, the run-on-tests option and the history line that
// opens the run history.
import { useEffect, useState } from 'react';
import { fill, plural, tr } from '../../i18n';
import { formatWhen } from '../../i18n/format';
import { api } from '../../bridge/api';
import { useEvent } from '../../bridge/hooks';
import { Button, Card } from '../../components/display';
import { Field, Select, Switch, TextArea } from '../../components/forms';
import { callerLabel } from '../../i18n/format';
import { HistoryWindow, RunWindow } from '../afterCall/AfterCallViews';
import type { AcDetail } from '../afterCall/logic';
import type { Call } from '../../bridge/records';
import type { SectionProps } from './section';

interface Summary {
  total: number;
  last_at: number | null;
  last_status: string | null;
  last_failed: boolean;
}

interface AfterCallDraft {
  enabled: boolean;
  instructions: string;
  llm?: { provider?: string; model?: string } | null;
  mcp_servers?: { server_id: string; allowed_tools?: string[] }[];
  run_on_tests?: boolean;
}

function HistoryLine({ agentId }: { agentId: string }) {
  const a = tr().afterCall;
  const [summary, setSummary] = useState<Summary | null>(null);
  const [open, setOpen] = useState(false);
  const load = () => {
    api.afterCall.summary(agentId).then(
      (s) => setSummary(s as Summary),
      () => undefined,
    );
  };
  useEffect(load, [agentId]); // eslint-disable-line react-hooks/exhaustive-deps
  useEvent<{ agent_id: string | null }>('after_call:progress', (p) => {
    if (p?.agent_id === agentId) load();
  });
  if (!summary || summary.total === 0) return null;
  const ago = summary.last_at ? formatWhen(summary.last_at) : null;
  const last = !ago
    ? ''
    : summary.last_status === 'pending' || summary.last_status === 'running'
      ? fill(a.lastRunning, { ago })
      : summary.last_failed
        ? fill(a.lastFailed, { ago })
        : fill(a.last, { ago });
  return (
    <p className="small" data-testid="ac-history-line">
      {a.history} · {plural(a.runs, summary.total)}
      {last && ` · ${last}`} ·{' '}
      <Button size="sm" variant="ghost" onClick={() => setOpen(true)}>
        {a.see}
      </Button>
      {open && <HistoryWindow agentId={agentId} onClose={() => setOpen(false)} />}
    </p>
  );
}

/** A dry run of the draft on one of the agent's calls; nothing is called or stored. */
function Trial({ draft, agentId }: { draft: SectionProps['draft']; agentId: string | null }) {
  const a = tr().afterCall;
  const [calls, setCalls] = useState<Call[]>([]);
  const [chosen, setChosen] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<AcDetail | null>(null);
  const [open, setOpen] = useState(false);
  useEffect(() => {
    if (!agentId) return;
    api.calls.list({ agent_id: agentId, page: 1, page_size: 40 }).then(
      (p) => setCalls(p.items.filter((c) => c.status !== 'live')),
      () => undefined,
    );
  }, [agentId]);
  const empty = !agentId ? a.saveFirst : calls.length === 0 ? a.noCalls : a.pickCall;
  const options = [{ value: '', label: empty }, ...calls.map((c) => ({ value: c.id, label: `${formatWhen(c.started_at)} · ${callerLabel(c)}` }))];
  const tryIt = async () => {
    setBusy(true);
    setError(null);
    try {
      setResult((await api.afterCall.probe({ call_id: chosen, draft })) as AcDetail);
      setOpen(true);
    } catch (err) {
      setError((err as { message?: string })?.message ?? String(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="ac-trial" data-testid="ac-trial">
      <p className="small">{a.probe}</p>
      <Select aria-label={a.probe} value={chosen} options={options} onChange={setChosen} disabled={!agentId || calls.length === 0} />{' '}
      <Button size="sm" disabled={!chosen} loading={busy} onClick={() => void tryIt()}>
        {a.tryIt}
      </Button>
      {result && !open && (
        <Button size="sm" variant="ghost" onClick={() => setOpen(true)}>
          {a.seeResult}
        </Button>
      )}
      {error && <p className="note note-warning">{error}</p>}
      {result && open && <RunWindow callId={result.item.call_id} run={0} detail={result} onClose={() => setOpen(false)} />}
    </div>
  );
}

export function AfterCallSection({ draft, update, problems, agentId }: SectionProps) {
  const a = tr().afterCall;
  const ac = (draft.after_call ?? { enabled: false, instructions: '' }) as AfterCallDraft;
  const set = (patch: Partial<AfterCallDraft>) => update((d) => ({ ...d, after_call: { ...d.after_call, ...patch } }));
  const servers = ac.mcp_servers ?? [];
  const tools = servers.flatMap((s) => s.allowed_tools ?? []);
  return (
    <Card title={a.title} subtitle={a.subtitle}>
      <div data-testid="after-call-section">
        <Switch label={a.toggle} checked={!!ac.enabled} onChange={(v) => set({ enabled: v })} />
        {agentId && <HistoryLine agentId={agentId} />}
        {ac.enabled && (
          <>
            <Field label={a.instruction} error={(problems as Record<string, string | undefined>).after_call}>
              <TextArea rows={4} value={ac.instructions} placeholder={a.instructionPlaceholder} onChange={(e) => set({ instructions: e.target.value })} />
            </Field>
            <p className="small">{tools.length ? fill(a.toolsAllowed, { tools: tools.join(', ') }) : a.noTools}</p>
            <p className="small">
              {fill(tr().afterCall.model, { model: ac.llm?.model ? `${ac.llm.provider ?? ''} · ${ac.llm.model}` : a.sameModel })}
            </p>
            <Trial draft={draft} agentId={agentId} />
            <Switch label={a.runOnTests} checked={!!ac.run_on_tests} onChange={(v) => set({ run_on_tests: v })} />
          </>
        )}
      </div>
    </Card>
  );
}
