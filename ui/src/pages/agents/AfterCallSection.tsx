// The "After the call" tab of the agent editor: the switch, the instruction, the tool servers and
// tools allowed after the call with what the server check finds, the after-call model ("Change",
// "Same as call"), a dry run on an existing call, the run-on-tests option and the history line
// that opens the run history. Everything edits the draft; the editor's save stores it.
import { useEffect, useRef, useState } from 'react';
import { api } from '../../bridge/api';
import { useDataLoader, useEvent, useNowTicker } from '../../bridge/hooks';
import { Button, Card } from '../../components/display';
import { Field, Select, SettingRow, Switch, TextArea } from '../../components/forms';
import { BOUNDS, overrun } from '../../bridge/bounds';
import { fill, plural, tr } from '../../i18n';
import { useStore } from '../../stores/store';
import { localCatalogStore } from '../../stores/localCatalog';
import { HistoryWindow, RunWindow } from '../afterCall/AfterCallViews';
import { lastRunText, settingsOf, trialChoices, type AcDetail, type AcSummary, type AfterCallSettings } from '../afterCall/logic';
import '../afterCall/afterCall.css';
import { AgentMcpServers } from '../mcp/AgentMcpServers';
import type { AfterCallServerCheck, AgentMcpServer } from '../mcp/logic';
import type { SectionProps } from './section';
import { StagePicker } from './StagePicker';
import type { AgentInput } from './types';

/** How long after the servers change (or the section is turned on) the server check is asked. */
export const CHECK_DELAY_MS = 300;

interface CheckResult {
  servers: AfterCallServerCheck[];
  usable: number;
  warning: string | null;
}

/**
 * The after-call server check of the draft: asked 300 ms after the section is turned on or the
 * attached servers change (compared by their JSON form), and again on `again()` (a tool server
 * changed, a trial ran). Only the newest answer counts; a failure gives no result.
 */
function useServerCheck(draft: AgentInput, on: boolean): { result: CheckResult | null; checking: boolean; again: () => void } {
  const [result, setResult] = useState<CheckResult | null>(null);
  const [checking, setChecking] = useState(false);
  const [round, setRound] = useState(0);
  const draftRef = useRef(draft);
  draftRef.current = draft;
  const seq = useRef(0);
  const servers = JSON.stringify(settingsOf(draft.after_call).mcp_servers);
  useEffect(() => {
    const n = ++seq.current;
    if (!on) {
      setChecking(false);
      return;
    }
    setChecking(true);
    const timer = setTimeout(() => {
      api.afterCall.check(draftRef.current).then(
        (r) => {
          if (n !== seq.current) return;
          setResult((r as CheckResult | null) ?? null);
          setChecking(false);
        },
        () => {
          if (n !== seq.current) return;
          setResult(null);
          setChecking(false);
        },
      );
    }, CHECK_DELAY_MS);
    return () => {
      clearTimeout(timer);
      seq.current++;
    };
  }, [on, servers, round]);
  return { result, checking, again: () => setRound((r) => r + 1) };
}

function HistoryLine({ agentId, summary }: { agentId: string; summary: AcSummary }) {
  const a = tr().afterCall;
  const [open, setOpen] = useState(false);
  // The "ago" form is drawn again every 30 s.
  const now = useNowTicker(30_000);
  const last = lastRunText(summary, now);
  return (
    <p className="small ac-line" data-testid="ac-history-line">
      <span>
        {a.history} · {plural(a.runs, summary.total)}
        {last && (
          <>
            {' · '}
            <span className={last.failed ? 'failed' : undefined}>{last.text}</span>
          </>
        )}{' '}
        ·
      </span>
      <Button size="sm" variant="ghost" onClick={() => setOpen(true)}>
        {a.see}
      </Button>
      {open && <HistoryWindow agentId={agentId} onClose={() => setOpen(false)} />}
    </p>
  );
}

/** A dry run of the draft on one of the agent's calls; nothing is called or stored. */
function Trial({ draft, agentId, onTried }: { draft: AgentInput; agentId: string | null; onTried: () => void }) {
  const a = tr().afterCall;
  const calls = useDataLoader(
    async () => (agentId ? (await api.calls.list({ agent_id: agentId, page: 1, page_size: 40 })).items.filter((c) => c.status !== 'live') : []),
    [agentId],
    ['calls'],
  );
  const list = calls.data ?? [];
  const [chosen, setChosen] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<AcDetail | null>(null);
  const [open, setOpen] = useState(false);
  const empty = !agentId ? a.saveFirst : list.length === 0 ? a.noCalls : a.pickCall;
  const options = [{ value: '', label: empty }, ...trialChoices(list)];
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
      onTried();
    }
  };
  return (
    <div className="ac-trial" data-testid="ac-trial">
      <p className="small">{a.probe}</p>
      <Select aria-label={a.probe} value={chosen} options={options} onChange={setChosen} disabled={!agentId || list.length === 0} />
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

/** "Model: …" with "Change" (the stage picker) and, once one is chosen, "Same as call". */
function ModelLine({ draft, ac, set }: { draft: AgentInput; ac: AfterCallSettings; set: (patch: Partial<AfterCallSettings>) => void }) {
  const a = tr().afterCall;
  const names = useStore(localCatalogStore, (s) => s.names);
  const [picking, setPicking] = useState(false);
  const own = ac.llm && ac.llm.provider.trim() ? ac.llm : null;
  const model = own ? `${own.provider} · ${(own.model && names[own.model]) || own.model || '—'}` : a.sameModel;
  return (
    <p className="small ac-line" data-testid="ac-model-line">
      <span>{fill(a.model, { model })} ·</span>
      <Button size="sm" variant="ghost" onClick={() => setPicking(true)}>
        {a.change}
      </Button>
      {own && (
        <>
          <span>·</span>
          <Button size="sm" variant="ghost" onClick={() => set({ llm: null })}>
            {a.asInCall}
          </Button>
        </>
      )}
      {picking && (
        <StagePicker
          stage="llm"
          backup={false}
          plain
          title={a.modelTitle}
          subtitle={a.modelSubtitle}
          value={own ?? draft.llm}
          language={draft.language}
          agentName={draft.name}
          prompt={draft.prompt}
          placeLookup={draft.advanced.place_lookup}
          hasNumber={false}
          tuning={{ vocabulary: [], denoise: false }}
          speed={draft.advanced.tts_speed ?? 1}
          onCancel={() => setPicking(false)}
          onSave={(answer) => {
            set({ llm: answer.stage });
            setPicking(false);
          }}
        />
      )}
    </p>
  );
}

export function AfterCallSection({ draft, update, problems, agentId, summary }: SectionProps & { summary: AcSummary | null }) {
  const a = tr().afterCall;
  const ac = settingsOf(draft.after_call);
  const set = (patch: Partial<AfterCallSettings>) => update((d) => ({ ...d, after_call: { ...settingsOf(d.after_call), ...patch } }));
  const setServers = (fn: (l: AgentMcpServer[]) => AgentMcpServer[]) => update((d) => ({ ...d, after_call: { ...settingsOf(d.after_call), mcp_servers: fn(settingsOf(d.after_call).mcp_servers) } }));
  const [picking, setPicking] = useState(false);
  const check = useServerCheck(draft, ac.enabled);
  useEvent<{ entity?: string }>('data:changed', (p) => {
    if (p?.entity === 'mcp') check.again();
  });
  return (
    <Card title={a.title} subtitle={a.subtitle}>
      <div className="ac-section" data-testid="after-call-section">
        <SettingRow label={a.toggle}>
          <Switch label={a.toggle} checked={ac.enabled} onChange={(v) => set({ enabled: v })} />
        </SettingRow>
        {agentId && summary && summary.total > 0 && <HistoryLine agentId={agentId} summary={summary} />}
        {ac.enabled && (
          <>
            <Field label={a.instruction} error={overrun(ac.instructions, BOUNDS.afterCallInstructions) ? undefined : (problems as Record<string, string | undefined>).after_call}>
              <TextArea rows={4} bound={BOUNDS.afterCallInstructions} value={ac.instructions} placeholder={a.instructionPlaceholder} onChange={(e) => set({ instructions: e.target.value })} />
            </Field>
            <div className="ac-tools" data-testid="ac-tools">
              <p className="small ac-line">
                <strong>{a.mcpTools}</strong>
                <Button size="sm" onClick={() => setPicking(true)}>
                  {a.mcpServer}
                </Button>
              </p>
              {ac.mcp_servers.length === 0 && <p className="small muted">{a.noTools}</p>}
              <AgentMcpServers
                attached={ac.mcp_servers}
                update={setServers}
                picking={picking}
                onPicked={() => setPicking(false)}
                afterCall={{ checks: check.result?.servers ?? [], checking: check.checking }}
              />
            </div>
            <ModelLine draft={draft} ac={ac} set={set} />
            <Trial draft={draft} agentId={agentId} onTried={check.again} />
            <details className="ac-fold">
              <summary>{a.more}</summary>
              <SettingRow label={a.runOnTests}>
                <Switch label={a.runOnTests} checked={ac.run_on_tests} onChange={(v) => set({ run_on_tests: v })} />
              </SettingRow>
            </details>
          </>
        )}
      </div>
    </Card>
  );
}
