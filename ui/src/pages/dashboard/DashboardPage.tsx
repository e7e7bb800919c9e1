// The start screen: calls in progress (live cards driven by the call events), or the idle card
// with the readiness of this computer; the active agents; today's figures and last calls.
import { useEffect, useState } from 'react';
import { fill, plural, tr } from '../../i18n';
import {
  callerLabel,
  callOutcomeLabels,
  callStatusLabels,
  formatDayHeading,
  formatDuration,
  formatMoney,
  formatNumber,
  formatPercent,
  isPhoneText,
  isTelephone,
  modeLabels,
  ordinalText,
  phaseLabels,
  repeatCallerLine,
  shownOutcome,
  sourceLabel,
} from '../../i18n/format';
import { api, type ApiError } from '../../bridge/api';
import { useCallerInfo, useDataLoader, useEvent, useNowTicker } from '../../bridge/hooks';
import { Badge, Button, Card, ComingSoon, EmptyState, Initials, PageHeader, Spinner, type Tone } from '../../components/display';
import { Confirm } from '../../components/Dialog';
import { Switch } from '../../components/forms';
import { VoiceVisualiser } from '../../components/VoiceVisualiser';
import { toast } from '../../components/toast';
import { useStore } from '../../stores/store';
import { settingsStore, updateSettings } from '../../stores/settings';
import { statsStore } from '../../stores/stats';
import { loadLocalCatalog, localCatalogStore } from '../../stores/localCatalog';
import * as listener from '../../audio/listener';
import { listenInMonitor } from '../../frame/Monitor';
import { readyNumbers, useAvailability } from '../../frame/Availability';
import type { Agent } from '../../bridge/records';
import { applyEvent, liveClock, liveQuote, mergeActive, orderedEntries, visualiser, type LiveEntry, type LiveEvent, type LiveMap } from './live';
import { listenAction, stackLine, timelineDot } from './logic';
import '../calls/calls.css';

const LIVE_EVENTS = ['call:started', 'call:state', 'call:partial', 'call:turn', 'call:level', 'call:ended'] as const;

function dayStart(): number {
  const d = new Date();
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

function useLiveCalls() {
  const [map, setMap] = useState<LiveMap>({});
  const [error, setError] = useState<ApiError | null>(null);
  const [loading, setLoading] = useState(true);
  const load = () => {
    api.calls.active().then(
      (list) => {
        setMap((m) => mergeActive(m, list ?? []));
        setError(null);
        setLoading(false);
      },
      (err) => {
        setError(err as ApiError);
        setLoading(false);
      },
    );
  };
  useEffect(load, []);
  for (const name of LIVE_EVENTS) {
    // The list of events is fixed, so the hooks run in the same order every draw.
    // eslint-disable-next-line react-hooks/rules-of-hooks
    useEvent(name, (payload) => setMap((m) => applyEvent(m, { event: name, payload } as LiveEvent, Date.now())));
  }
  return { entries: orderedEntries(map), error, loading, retry: load };
}

function lineText(call: LiveEntry['call']): string {
  const d = tr().dashboard.live;
  if (!isTelephone(call.source)) return sourceLabel(call);
  const parts: string[] = [];
  if (call.to_number) parts.push(fill(d.line, { number: call.to_number }));
  if (call.source === 'sip') parts.push(sourceLabel(call));
  else if (!call.to_number) parts.push('Twilio');
  return parts.join(' · ');
}

/** Listen: a link to a test call's page; for a phone call a toggle of the live monitor. */
function ListenButton({ call }: { call: LiveEntry['call'] }) {
  const d = tr().dashboard.live;
  const monitor = useStore(listener.listenStore, (s) => s);
  const action = listenAction(call, monitor);
  if (action.kind === 'link')
    return (
      <Button size="sm" icon="headphones" to={action.to}>
        {d.listen}
      </Button>
    );
  if (action.kind === 'stop')
    return (
      <Button size="sm" icon="headphones" onClick={() => listener.stop()}>
        {tr().common.actions.stop}
      </Button>
    );
  return (
    <Button size="sm" icon="headphones" onClick={() => listenInMonitor(call.id)}>
      {d.listen}
    </Button>
  );
}

function LiveCard({ entry, now }: { entry: LiveEntry; now: number }) {
  const d = tr().dashboard.live;
  const call = entry.call;
  const title = callerLabel(call);
  const info = useCallerInfo([call.id])[call.id];
  const [confirm, setConfirm] = useState(false);
  const [busy, setBusy] = useState(false);
  const [, tick] = useState(0);
  useEffect(() => {
    const id = setInterval(() => tick((n) => n + 1), 400);
    return () => clearInterval(id);
  }, []);
  const quote = liveQuote(entry);
  const viz = visualiser(entry, Date.now());
  const repeat = repeatCallerLine(info, now);
  const first = [fill(d.inCall, { clock: liveClock(now - call.started_at) }), call.agent_name, lineText(call)].filter(Boolean).join(' · ');
  const hangup = async () => {
    setBusy(true);
    try {
      await api.calls.hangup(call.id);
      toast.success(d.hangingUp);
      setConfirm(false);
    } catch (err) {
      toast.error(err, { title: d.hangupFailed });
    } finally {
      setBusy(false);
    }
  };
  return (
    <article className="live-card" aria-label={fill(d.aria, { title })} data-testid="live-card">
      <div className="live-body">
        <div className="live-first tone-success small">{first}</div>
        <div className={`live-caller${isPhoneText(title) ? ' phone' : ''}`} title={title}>
          {title}
        </div>
        {repeat && (
          <div className="small muted">
            {repeat} · <a href={`#/calls?caller=${encodeURIComponent(call.id)}`}>{d.seeHistory}</a>
          </div>
        )}
        <p className="live-quote" aria-live="polite">
          {quote ? (
            <>
              <span className="muted">{quote.role === 'agent' ? d.robot : d.client}</span> {fill(d.quote, { text: quote.text })}
            </>
          ) : (
            `${phaseLabels[entry.phase] ?? entry.phase}…`
          )}
        </p>
        <div className="live-actions">
          <ListenButton call={call} />
          <Button size="sm" variant="danger" onClick={() => setConfirm(true)}>
            {d.hangup}
          </Button>
          <span title={d.takeOverSoon}>
            <Button size="sm" disabled>
              {d.takeOver}
            </Button>{' '}
            <ComingSoon />
          </span>
        </div>
      </div>
      <VoiceVisualiser
        size={96}
        mode={viz.mode}
        level={viz.level}
        label={viz.mode === 'thinking' ? d.vizThinking : viz.mode === 'speaking' ? d.vizAgent : d.vizCaller}
      />
      <Confirm
        open={confirm}
        danger
        busy={busy}
        title={d.confirmTitle}
        message={d.confirmMessage}
        confirmLabel={d.confirmLabel}
        onConfirm={() => void hangup()}
        onCancel={() => setConfirm(false)}
      />
    </article>
  );
}

function StatusLine({ tone, children }: { tone: Tone; children: React.ReactNode }) {
  return (
    <li className="status-line">
      <span className={`dot dot-${tone}`} /> <span>{children}</span>
    </li>
  );
}

interface ServerStatus {
  running: boolean;
  local_url?: string | null;
  error?: string | null;
}
interface TunnelStatus {
  state: string;
  url?: string | null;
  error?: string | null;
}

function IdleCard({ liveError, retry }: { liveError: ApiError | null; retry: () => void }) {
  const w = tr().dashboard.waiting;
  const [server, setServer] = useState<{ value?: ServerStatus; error?: string } | null>(null);
  const [tunnel, setTunnel] = useState<{ value?: TunnelStatus; error?: string } | null>(null);
  const numbers = useDataLoader(() => api.numbers.list() as Promise<{ agent_id?: string | null }[]>, [], ['numbers']);
  const publicUrl = useStore(settingsStore, (s) => (s.settings?.public_url as string | null | undefined) ?? null);
  useEffect(() => {
    api.server.status().then(
      (v) => setServer((s) => s ?? { value: v as ServerStatus }),
      (e) => setServer((s) => s ?? { error: (e as ApiError).message }),
    );
    api.tunnel.status().then(
      (v) => setTunnel((s) => s ?? { value: v as TunnelStatus }),
      (e) => setTunnel((s) => s ?? { error: (e as ApiError).message }),
    );
  }, []);
  useEvent<ServerStatus>('server:status', (v) => setServer({ value: v }));
  useEvent<TunnelStatus>('tunnel:status', (v) => setTunnel({ value: v }));

  let serverLine: React.ReactNode;
  if (!server) serverLine = <StatusLine tone="neutral">{w.checkingServer}</StatusLine>;
  else if (server.error !== undefined) serverLine = <StatusLine tone="warning">{fill(w.serverUnknown, { error: server.error })}</StatusLine>;
  else if (server.value?.running) serverLine = <StatusLine tone="success">{fill(w.serverRunning, { url: server.value.local_url ?? '' })}</StatusLine>;
  else serverLine = <StatusLine tone="danger">{server.value?.error ? fill(w.serverDownWhy, { error: server.value.error }) : w.serverDown}</StatusLine>;

  let tunnelLine: React.ReactNode;
  if (publicUrl) tunnelLine = <StatusLine tone="success">{fill(w.manualUrl, { url: publicUrl })}</StatusLine>;
  else if (!tunnel) tunnelLine = <StatusLine tone="neutral">{w.checkingTunnel}</StatusLine>;
  else if (tunnel.error !== undefined) tunnelLine = <StatusLine tone="warning">{fill(w.tunnelUnknown, { error: tunnel.error })}</StatusLine>;
  else if (tunnel.value?.state === 'running' && tunnel.value.url) tunnelLine = <StatusLine tone="success">{fill(w.tunnelActive, { url: tunnel.value.url })}</StatusLine>;
  else if (tunnel.value?.state === 'error')
    tunnelLine = <StatusLine tone="danger">{tunnel.value.error ? fill(w.tunnelFailedWhy, { error: tunnel.value.error }) : w.tunnelFailed}</StatusLine>;
  else if (tunnel.value?.state === 'stopped') tunnelLine = <StatusLine tone="warning">{w.noPublicUrl}</StatusLine>;
  else tunnelLine = <StatusLine tone="accent">{w.tunnelStarting}</StatusLine>;

  let numbersLine: React.ReactNode = null;
  if (numbers.data) {
    const list = numbers.data;
    const assigned = list.filter((n) => n.agent_id).length;
    numbersLine =
      list.length === 0 ? (
        <StatusLine tone="warning">{w.noNumbers}</StatusLine>
      ) : (
        <StatusLine tone={assigned === 0 ? 'warning' : 'success'}>
          {fill(w.numbersLine, { numbers: plural(w.numbers, list.length), assigned: assigned === 0 ? w.noneAssigned : plural(w.assigned, assigned) })}
        </StatusLine>
      );
  }
  return (
    <section className="card card-pad-md idle-card" aria-label={w.aria} data-testid="idle-card">
      <div className="muted small">{w.aria}</div>
      <h2 className="idle-title">{w.title}</h2>
      <ul className="status-lines wrap-anywhere">
        {liveError && (
          <StatusLine tone="warning">
            {fill(w.liveError, { error: liveError.message })}{' '}
            <button type="button" className="link-btn" onClick={retry}>
              {w.retry}
            </button>
          </StatusLine>
        )}
        {serverLine}
        {tunnelLine}
        {numbersLine}
      </ul>
      <div className="idle-actions">
        <Button to="/numbers">{w.numbersAndTunnel}</Button>
        <Button to="/agents">{w.testAgent}</Button>
      </div>
    </section>
  );
}

function AgentsColumn() {
  const a = tr().dashboard.agents;
  const agents = useDataLoader(() => api.agents.list() as Promise<Agent[]>, [], ['agents']);
  const stats = useStore(statsStore, (s) => s.stats);
  const names = useStore(localCatalogStore, (s) => s.names);
  useEffect(() => void loadLocalCatalog(), []);
  let body: React.ReactNode;
  if (agents.error) body = <EmptyState icon="alert" title={a.loadFailed} description={agents.error.message} />;
  else if (!agents.data)
    body = (
      <p className="muted">
        <Spinner size={14} /> {a.loading}
      </p>
    );
  else {
    const active = agents.data.filter((x) => x.status === 'active');
    if (active.length === 0) {
      body =
        agents.data.length > 0 ? (
          <EmptyState icon="bot" title={a.noneActive} description={a.allPaused} actions={<Button to="/agents">{a.seeAgents}</Button>} />
        ) : (
          <EmptyState icon="bot" title={a.noneYet} description={a.createHint} actions={<Button to="/agents/new">{a.newAgent}</Button>} />
        );
    } else {
      body = (
        <ul className="agent-rows">
          {active.map((x) => {
            const stack = stackLine(x, names);
            const count = stats?.calls_today_by_agent.find((c) => c.agent_id === x.id)?.count ?? 0;
            return (
              <li key={x.id}>
                <a className="agent-row" href={`#/agents/${encodeURIComponent(x.id)}`}>
                  <Initials name={x.name} color={x.color} size={42} />
                  <span className="agent-row-text">
                    <strong className="truncate" title={x.name}>
                      {x.name}
                    </strong>
                    <span className="muted small truncate">{stack}</span>
                  </span>
                  {x.mode && <Badge size="sm">{modeLabels[x.mode] ?? x.mode}</Badge>}
                  <span className="small agent-row-count">{plural(tr().common.counts.calls, count)}</span>
                </a>
              </li>
            );
          })}
        </ul>
      );
    }
  }
  return (
    <Card
      title={a.title}
      actions={
        <Button size="sm" icon="plus" to="/agents/new">
          {a.newAgent}
        </Button>
      }
    >
      {body}
    </Card>
  );
}

interface TimelineCall {
  id: string;
  agent_name: string;
  source: string;
  from_number: string | null;
  status: string;
  outcome?: string | null;
  started_at: number;
  duration_ms: number | null;
  summary?: string | null;
}

function TodayColumn() {
  const d = tr().dashboard.today;
  const stats = useStore(statsStore, (s) => s.stats);
  const timeline = useDataLoader(
    () => api.calls.list({ from_ms: dayStart(), tests: 'exclude', page: 1, page_size: 6 }) as Promise<{ items: TimelineCall[] }>,
    [],
    ['calls'],
  );
  useEvent('call:started', timeline.reload);
  useEvent('call:ended', timeline.reload);
  const items = timeline.data?.items ?? [];
  const infos = useCallerInfo(items.map((x) => x.id));
  const ro = new Intl.DateTimeFormat('ro-RO', { hour: '2-digit', minute: '2-digit', hour12: false });
  let list: React.ReactNode;
  if (timeline.error) list = <p className="tone-danger small">{fill(d.timelineFailed, { error: timeline.error.message })}</p>;
  else if (!timeline.data) list = <Spinner size={14} />;
  else if (items.length === 0) list = <p className="muted small">{d.empty}</p>;
  else
    list = (
      <ol className="timeline" data-testid="timeline">
        {items.map((c) => {
          const o = shownOutcome(c);
          const label = o ? callOutcomeLabels[o] : callStatusLabels[c.status];
          const extra = c.summary ? c.summary : isTelephone(c.source) ? (c.from_number ?? '') : sourceLabel(c);
          const info = infos[c.id];
          return (
            <li key={c.id}>
              <a href={`#/calls/${encodeURIComponent(c.id)}`} className="timeline-item">
                <span className="mono small">{ro.format(c.started_at)}</span>
                <span className={`dot dot-${timelineDot(c)}`} />
                <span className="timeline-text">
                  <span className="timeline-summary" title={extra || undefined}>
                    {[label, extra].filter(Boolean).join(' · ')}
                  </span>
                  <span className="muted small timeline-meta">
                    <span className="truncate" title={c.agent_name || undefined}>
                      {c.agent_name || d.deletedAgent}
                    </span>
                    <span>
                      {' · '}
                      {c.status === 'live' ? d.inProgress : formatDuration(c.duration_ms)}
                      {info?.grouped && info.seq > 1 ? ` · ${fill(d.seq, { ordinal: ordinalText(info.seq) })}` : ''}
                    </span>
                  </span>
                </span>
              </a>
            </li>
          );
        })}
      </ol>
    );
  const calls = stats ? formatNumber(stats.calls_today) : '—';
  return (
    <Card title={d.title}>
      <div className="today-figures">
        <div data-testid="today-calls">
          <strong>{calls}</strong>
          <span className="muted small">
            {' '}
            {plural(d.calls, stats?.calls_today ?? 0).replace(/\{n\}\s*/, '')}
            {stats && stats.people_today > 0 && stats.people_today < stats.calls_today ? ` · ${plural(tr().common.counts.people, stats.people_today)}` : ''}
          </span>
        </div>
        <div>
          <strong>{stats ? formatPercent(stats.resolved_today_pct) : '—'}</strong> <span className="muted small">{d.resolved}</span>
        </div>
        <div>
          <strong>{stats ? formatMoney(stats.cost_today_usd) : '—'}</strong> <span className="muted small">{d.cost}</span>
        </div>
      </div>
      {list}
    </Card>
  );
}

export function DashboardPage() {
  const t = tr();
  const h = t.dashboard.header;
  const live = useLiveCalls();
  const now = useNowTicker(1000, live.entries.length > 0);
  const settings = useStore(settingsStore, (s) => s.settings);
  // The numbers that can take a call now, as the availability pill counts them (not every number
  // stored: a switched-off trunk's numbers are not connected).
  const availability = useAvailability();
  const [saving, setSaving] = useState(false);
  const [confirmOff, setConfirmOff] = useState(false);

  const saveTake = async (on: boolean) => {
    setSaving(true);
    try {
      await updateSettings({ auto_answer: on });
      toast.info(on ? t.layout.takeCalls.turnedOn : t.layout.takeCalls.turnedOff);
    } catch (err) {
      toast.error(err, { title: t.layout.takeCalls.saveFailed });
    } finally {
      setSaving(false);
      setConfirmOff(false);
    }
  };
  const carrierLive = live.entries.some((e) => isTelephone(e.call.source));
  const today = formatDayHeading();
  const ready = availability ? readyNumbers(availability) : null;
  const subtitle = ready === null ? today : fill(h.subtitle, { today, numbers: ready === 0 ? h.noNumbers : plural(h.numbersConnected, ready) });

  return (
    <div className="page" data-page="dashboard">
      <PageHeader
        title={t.common.nav.dashboard}
        subtitle={subtitle}
        actions={
          <>
            <label className="inline-switch" title={t.dashboard.takeCalls.hint}>
              <Switch
                label={t.dashboard.takeCalls.label}
                checked={settings ? settings.auto_answer : true}
                disabled={!settings || saving}
                onChange={(on) => {
                  if (!on && carrierLive) setConfirmOff(true);
                  else void saveTake(on);
                }}
              />
              <span>{t.dashboard.takeCalls.label}</span>
            </label>
            <Button icon="bell" to="/settings" aria-label={h.notifications} title={h.notificationsTitle} />
          </>
        }
      />
      <div className="live-area">
        {live.entries.length > 0 ? (
          live.entries.map((e) => <LiveCard key={e.call.id} entry={e} now={now} />)
        ) : live.loading ? (
          <p className="muted">
            <Spinner size={14} /> {h.loadingLive}
          </p>
        ) : (
          <IdleCard liveError={live.error} retry={live.retry} />
        )}
      </div>
      <div className="dash-columns">
        <AgentsColumn />
        <TodayColumn />
      </div>
      <Confirm
        open={confirmOff}
        danger
        busy={saving}
        title={t.dashboard.takeCalls.confirmTitle}
        message={t.dashboard.takeCalls.confirmMessage}
        confirmLabel={t.dashboard.takeCalls.confirmLabel}
        onConfirm={() => void saveTake(false)}
        onCancel={() => setConfirmOff(false)}
      />
    </div>
  );
}
