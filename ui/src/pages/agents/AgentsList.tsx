// The agents list: cards with state, stages, numbers and today's calls; mode filter and
// accent-blind search; creation blank or from a template.
import { useEffect, useMemo, useState } from 'react';
import { api } from '../../bridge/api';
import { useDataLoader } from '../../bridge/hooks';
import { Confirm } from '../../components/Dialog';
import { Badge, Button, Card, EmptyState, Initials, PageHeader, Spinner } from '../../components/display';
import { SearchField, Segmented } from '../../components/forms';
import { Menu, type MenuItem } from '../../components/Menu';
import { toast } from '../../components/toast';
import { navigate } from '../../frame/router';
import { fill, plural, tr } from '../../i18n';
import { modeLabels, stageLabel } from '../../i18n/format';
import { loadLocalCatalog, localCatalogStore } from '../../stores/localCatalog';
import { startStats, statsStore } from '../../stores/stats';
import { useStore } from '../../stores/store';
import { agentMatches } from './logic';
import { DeleteDialog, type DeleteRequest } from '../calls/shared';
import type { Agent, PhoneNumber } from './types';
import './agents.css';
import type { AgentTemplate as Template } from '../../bridge/records';


const MODE_TONE = { hybrid: 'accent', local: 'success', cloud: 'neutral' } as const;

export function AgentsList() {
  const t = tr().agents;
  const agents = useDataLoader(() => api.agents.list(), [], ['agents']);
  const numbers = useDataLoader(() => api.numbers.list(), [], ['numbers']);
  const templates = useDataLoader(() => api.agents.templates(), []);
  const [query, setQuery] = useState('');
  const [mode, setMode] = useState('all');
  const [creating, setCreating] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState<Agent | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [clearing, setClearing] = useState<DeleteRequest | null>(null);

  useEffect(() => {
    void loadLocalCatalog();
    startStats();
  }, []);

  const list = agents.data ?? [];
  const shown = useMemo(() => list.filter((a) => agentMatches(a, mode, query)), [list, mode, query]);

  const createFrom = async (tpl: Template) => {
    setCreating(tpl.id);
    try {
      const a = await api.agents.createFromTemplate(tpl.id);
      toast.success(fill(t.newAgent.createdFromTemplate, { name: a.name }));
      navigate(`/agents/${encodeURIComponent(a.id)}`);
    } catch (err) {
      toast.error(err, { title: t.newAgent.createFailed });
    } finally {
      setCreating(null);
    }
  };

  const numbersOf = (id: string) => (numbers.data ?? []).filter((n) => n.agent_id === id);

  const doDelete = async () => {
    if (!confirmDelete) return;
    setDeleting(true);
    try {
      await api.agents.remove(confirmDelete.id);
      toast.success(fill(t.list.deleted, { name: confirmDelete.name }));
      setConfirmDelete(null);
    } catch (err) {
      toast.error(err, { title: t.list.deleteFailed });
    } finally {
      setDeleting(false);
    }
  };

  const templateItems: MenuItem[] = [
    { label: t.list.blankAgent, description: t.newAgent.blankHint, icon: 'plus', onSelect: () => navigate('/agents/new') },
    ...(templates.data
      ? templates.data.map((tpl) => ({ label: tpl.name, description: tpl.description, section: t.newAgent.fromTemplate, onSelect: () => void createFrom(tpl) }))
      : templates.error
        ? [{ label: t.newAgent.templatesFailed, description: templates.error.message, section: t.newAgent.fromTemplate, disabled: true, onSelect: () => undefined }]
        : [{ label: t.newAgent.templatesLoading, section: t.newAgent.fromTemplate, disabled: true, onSelect: () => undefined }]),
  ];

  const hasAgents = list.length > 0;
  const counts = (m: string) => list.filter((a) => m === 'all' || a.mode === m).length;
  const modeName = (m: string) => modeLabels[m];

  let body;
  if (agents.error && !agents.data) {
    body = <EmptyState icon="alert" title={t.list.loadFailed} description={agents.error.message} actions={<Button onClick={agents.reload}>{t.list.retry}</Button>} />;
  } else if (!agents.data) {
    body = (
      <div className="agents-loading">
        <Spinner /> {t.list.loading}
      </div>
    );
  } else if (!hasAgents) {
    body = (
      <>
        <EmptyState icon="bot" title={t.list.emptyTitle} description={t.list.emptyBody} actions={<Button variant="primary" icon="plus" to="/agents/new">{t.list.blankAgent}</Button>} />
        <h2 className="list-heading">{t.list.orTemplate}</h2>
        {templates.error ? (
          <p className="muted">{fill(t.newAgent.templatesFailedWhy, { error: templates.error.message })}</p>
        ) : !templates.data ? (
          <Spinner />
        ) : (
          <div className="template-tiles">
            {templates.data.map((tpl) => (
              <button key={tpl.id} type="button" className="template-tile" data-template={tpl.id} disabled={creating !== null} onClick={() => void createFrom(tpl)}>
                <strong>
                  {tpl.name} {creating === tpl.id && <Spinner size={12} />}
                </strong>
                <span className="muted">{tpl.description}</span>
              </button>
            ))}
          </div>
        )}
      </>
    );
  } else if (shown.length === 0) {
    const q = query.trim();
    const text = q ? (mode !== 'all' ? fill(t.list.noResultsInMode, { query: q, mode: modeName(mode) }) : fill(t.list.noResults, { query: q })) : fill(t.list.noneInMode, { mode: modeName(mode) });
    body = (
      <EmptyState
        icon="search"
        title={t.list.noMatchTitle}
        description={text}
        actions={
          <Button
            onClick={() => {
              setQuery('');
              setMode('all');
            }}
          >
            {t.list.showAll}
          </Button>
        }
      />
    );
  } else {
    body = (
      <div className="agent-grid">
        {shown.map((a) => (
          <AgentCard
            key={a.id}
            agent={a}
            numbers={numbersOf(a.id)}
            onDelete={() => setConfirmDelete(a)}
            onClearHistory={() =>
              setClearing({ selection: { kind: 'filter', filter: { agent_id: a.id } }, title: fill(t.list.clearTitle, { name: a.name }), what: t.list.clearWhat, confirmLabel: t.list.clearConfirm, firm: false })
            }
          />
        ))}
      </div>
    );
  }

  const delNumbers = confirmDelete ? numbersOf(confirmDelete.id) : [];
  return (
    <div className="page" data-page="agents">
      <PageHeader
        title={t.list.title}
        subtitle={t.list.subtitle}
        actions={
          hasAgents && (
            <>
              <div aria-label={t.list.searchLabel} role="search">
                <SearchField value={query} onChange={setQuery} placeholder={t.list.search} />
              </div>
              <div className="split-btn">
                <Button variant="primary" size="lg" icon="plus" to="/agents/new" loading={creating !== null} disabled={creating !== null}>
                  {t.newAgent.label}
                </Button>
                <Menu items={templateItems} label={t.newAgent.moreOptions} />
              </div>
            </>
          )
        }
      />
      {hasAgents && (
        <Segmented
          label={t.list.filterLabel}
          value={mode}
          onChange={setMode}
          options={['all', 'hybrid', 'local', 'cloud'].map((m) => ({ value: m, label: `${m === 'all' ? t.list.filterAll : modeName(m)} · ${counts(m)}` }))}
        />
      )}
      {body}
      <DeleteDialog request={clearing} onClose={() => setClearing(null)} onDone={() => setClearing(null)} />
      <Confirm
        open={confirmDelete !== null}
        danger
        busy={deleting}
        title={fill(t.list.deleteTitle, { name: confirmDelete?.name ?? '' })}
        message={
          t.list.deleteBody +
          (delNumbers.length > 0 ? ' ' + plural(t.list.numbersLeft, delNumbers.length, { list: delNumbers.map((n) => n.e164).join(', ') }) : '')
        }
        confirmLabel={t.list.deleteAgent}
        onConfirm={() => void doDelete()}
        onCancel={() => setConfirmDelete(null)}
      />
    </div>
  );
}

function AgentCard({ agent, numbers, onDelete, onClearHistory }: { agent: Agent; numbers: PhoneNumber[]; onDelete: () => void; onClearHistory: () => void }) {
  const t = tr().agents;
  const c = tr().common;
  const names = useStore(localCatalogStore, (s) => s.names);
  const today = useStore(statsStore, (s) => s.stats?.calls_today_by_agent.find((x) => x.agent_id === agent.id));
  const [busy, setBusy] = useState(false);
  const calls = today?.count ?? 0;
  const people = today?.people ?? 0;

  const run = async (fn: () => Promise<void>, title: string) => {
    setBusy(true);
    try {
      await fn();
    } catch (err) {
      toast.error(err, { title });
    } finally {
      setBusy(false);
    }
  };
  const setStatus = () =>
    run(async () => {
      const next = agent.status === 'active' ? 'paused' : 'active';
      await api.agents.setStatus(agent.id, next);
      toast.success(fill(next === 'paused' ? t.card.pausedToast : t.card.activeToast, { name: agent.name }));
    }, t.card.statusFailed);
  const duplicate = () =>
    run(async () => {
      const copy = await api.agents.duplicate(agent.id);
      toast.success(fill(t.card.duplicated, { name: copy.name }));
      navigate(`/agents/${encodeURIComponent(copy.id)}`);
    }, t.card.duplicateFailed);

  const numberText = numbers.length === 0 ? t.card.noNumber : numbers.length === 1 ? numbers[0].e164 : `${numbers[0].e164} +${numbers.length - 1}`;
  const callsText = plural(t.card.callsToday, calls);
  return (
    <Card className="agent-card" padding="md">
      <div className="agent-card-head" data-agent={agent.name}>
        <Initials name={agent.name} color={agent.color} size={44} />
        <div className="agent-card-titles">
          <div className="agent-card-name" title={agent.name}>
            {agent.name}
          </div>
          <div className={`agent-state ${agent.status}`}>● {agent.status === 'active' ? t.card.active : t.card.paused}</div>
        </div>
        <Badge tone={MODE_TONE[agent.mode] ?? 'neutral'}>{modeLabels[agent.mode]}</Badge>
        <Menu
          label={fill(t.card.actionsFor, { name: agent.name })}
          items={[
            { label: agent.status === 'active' ? t.card.pause : t.card.activate, disabled: busy, onSelect: () => void setStatus() },
            { label: t.card.duplicate, disabled: busy, onSelect: () => void duplicate() },
            { label: t.card.clearHistory, onSelect: onClearHistory },
            { label: c.actions.delete, danger: true, onSelect: onDelete },
          ]}
        />
      </div>
      <p className={agent.description ? 'agent-desc' : 'agent-desc muted'}>{agent.description || t.card.noDescription}</p>
      <div className="agent-stages">
        {(['stt', 'llm', 'tts'] as const).map((s) => (
          <div key={s} className="agent-stage-row" title={`${agent[s].provider} · ${agent[s].model}`}>
            <span className="agent-stage-tag">{s.toUpperCase()}</span>
            <span className="agent-stage-value">{stageLabel(agent[s], names)}</span>
            <Badge size="sm" tone={agent[s].kind === 'local' ? 'success' : 'info'}>
              {agent[s].kind === 'local' ? c.labels.local : c.labels.cloud}
            </Badge>
          </div>
        ))}
      </div>
      <div className="agent-card-foot">
        <span title={numbers.map((n) => n.e164).join(', ')} className="mono">
          {numberText}
        </span>
        <span>
          {callsText}
          {people > 0 && people < calls && ` · ${plural(c.counts.people, people)}`}
        </span>
      </div>
      <div className="agent-card-actions">
        <Button to={`/agents/${encodeURIComponent(agent.id)}`}>{c.actions.edit}</Button>
        <Button icon="mic" to={`/agents/${encodeURIComponent(agent.id)}?test=voice`}>
          {t.card.testCall}
        </Button>
      </div>
    </Card>
  );
}
