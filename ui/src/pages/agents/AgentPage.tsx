// The agent page: one definition edited as a whole. The draft sits beside the saved copy; every
// section writes through `update` and never saves by itself. Save sends the whole draft.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { api } from '../../bridge/api';
import { trimText } from '../../bridge/bounds';
import { useDataLoader } from '../../bridge/hooks';
import { Confirm } from '../../components/Dialog';
import { Button, EmptyState, Initials, PageHeader, Spinner } from '../../components/display';
import { Tabs } from '../../components/forms';
import { Menu } from '../../components/Menu';
import { toast } from '../../components/toast';
import { navigate, replaceQuery, useLocation } from '../../frame/router';
import { fill, tr } from '../../i18n';
import { loadLocalCatalog } from '../../stores/localCatalog';
import { checkDraft, firstProblem, inputOf, sameDefinition, SECTION_OF, visibleProblems } from './logic';
import type { Agent, AgentInput } from './types';
import type { SectionProps, Update } from './section';
import { EngineSection } from './EngineSection';
import { GeneralSection } from './GeneralSection';
import { AfterCallSection } from './AfterCallSection';
import { AdvancedSection, PrivacySection } from './AdvancedSection';
import { ToolsSection } from './ToolsSection';
import { WebhooksSection } from './WebhooksSection';
import { StatsSection } from './StatsSection';
import { TestPanel } from './TestPanel';
import { AgentKnowledgeCard } from '../knowledge/AgentKnowledgeCard';
import { useAfterCallSummary } from '../afterCall/summary';
import { useStickyWhenFits } from './stickySide';
import './agents.css';
import { VaultProblem } from '../providers/VaultNotice';

const TABS = ['general', 'tools', 'webhooks', 'after', 'advanced', 'privacy', 'stats'] as const;
type Tab = (typeof TABS)[number];

export function AgentPage({ id }: { id: string }) {
  const t = tr().agents;
  const isNew = id === 'new';
  const loc = useLocation();
  const [saved, setSaved] = useState<AgentInput | null>(null);
  const [stored, setStored] = useState<Agent | null>(null);
  const [draft, setDraft] = useState<AgentInput | null>(null);
  const [showAll, setShowAll] = useState(false);
  const [saving, setSaving] = useState(false);
  const [busyAction, setBusyAction] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [leaveTo, setLeaveTo] = useState<string | null>(null);
  const [leaveAction, setLeaveAction] = useState<(() => void) | null>(null);
  const editedRef = useRef(false);
  const [side, sticky] = useStickyWhenFits();

  const tabParam = loc.query.get('tab');
  const tab: Tab = (TABS as readonly string[]).includes(tabParam ?? '') && !(isNew && tabParam === 'stats') ? (tabParam as Tab) : 'general';
  const setTab = (next: string) => replaceQuery((q) => (next === 'general' ? q.delete('tab') : q.set('tab', next)));

  const loaded = useDataLoader<{ input: AgentInput; agent: Agent | null }>(
    async () => {
      if (isNew) return { input: await api.agents.blank(null), agent: null };
      const a = await api.agents.get(id);
      return { input: inputOf(a), agent: a };
    },
    [id],
    isNew ? [] : ['agents'],
  );
  const numbers = useDataLoader(() => api.numbers.list(), [], ['numbers']);
  // The after-call summary: the tab's dot when the latest run failed, and the tab's history line.
  const afterCallSummary = useAfterCallSummary(isNew ? null : id);

  useEffect(() => {
    void loadLocalCatalog();
  }, []);

  // A new route id starts over: nothing edited, problems hidden.
  useEffect(() => {
    editedRef.current = false;
    setShowAll(false);
    setDraft(null);
    setSaved(null);
    setStored(null);
  }, [id]);

  // Reload rule: the saved copy follows every load; the draft only while nothing is edited.
  useEffect(() => {
    if (!loaded.data) return;
    setSaved(loaded.data.input);
    setStored(loaded.data.agent);
    if (!editedRef.current) setDraft(loaded.data.input);
  }, [loaded.data]);

  // "?test=voice" asks for a browser voice test once; the request is taken with the first loaded
  // definition and the whole query is then cleared, so a reload does not start another test.
  const voiceTest = loc.query.get('test') === 'voice';
  // Taken once, when the page opens: the query is cleared right after.
  const autoVoice = useRef(voiceTest);
  const hasDraft = draft !== null;
  useEffect(() => {
    if (!voiceTest || !hasDraft) return;
    const timer = setTimeout(() => replaceQuery((q) => [...q.keys()].forEach((k) => q.delete(k))), 0);
    return () => clearTimeout(timer);
  }, [voiceTest, hasDraft]);

  const edited = draft !== null && saved !== null && !sameDefinition(draft, saved);
  editedRef.current = edited;
  const dirty = isNew ? draft !== null : edited;

  const update: Update = useCallback((fn) => setDraft((d) => (d ? fn(d) : d)), []);
  const all = useMemo(() => (draft ? checkDraft(draft) : {}), [draft]);
  const problems = visibleProblems(all, showAll, draft?.name ?? '');

  // ---- leave guard -------------------------------------------------------------------------
  useEffect(() => {
    if (!edited) return;
    const onClick = (ev: MouseEvent) => {
      if (ev.defaultPrevented || ev.button !== 0 || ev.metaKey || ev.ctrlKey) return;
      const a = (ev.target as Element | null)?.closest?.('a');
      const href = a?.getAttribute('href');
      if (!href || !href.startsWith('#/')) return;
      if (href.slice(1) === window.location.hash.slice(1)) return;
      ev.preventDefault();
      ev.stopPropagation();
      setLeaveTo(href.slice(1));
    };
    document.addEventListener('click', onClick, true);
    return () => document.removeEventListener('click', onClick, true);
  }, [edited]);

  /** Navigation the page starts itself goes through the same question while edited. */
  const guardedNavigate = useCallback(
    (to: string) => {
      if (editedRef.current) setLeaveTo(to);
      else navigate(to);
    },
    [],
  );

  // ---- save / discard ------------------------------------------------------------------------
  const save = useCallback(async () => {
    if (!draft || saving) return;
    setShowAll(true);
    const p = checkDraft(draft);
    const first = firstProblem(p);
    if (first) {
      setTab(SECTION_OF[first]);
      toast.error(p[first]!, { title: t.editor.checkConfig });
      return;
    }
    setSaving(true);
    try {
      if (isNew) {
        const a = await api.agents.create(draft);
        editedRef.current = false;
        toast.success(fill(t.editor.created, { name: a.name }));
        afterCallCheck(a);
        window.location.replace(`#/agents/${encodeURIComponent(a.id)}`);
      } else {
        const a = await api.agents.update(id, draft);
        const input = inputOf(a);
        editedRef.current = false;
        setSaved(input);
        setStored(a);
        setDraft(input);
        setShowAll(false);
        toast.success(t.editor.saved);
        afterCallCheck(a);
      }
    } catch (err) {
      toast.error(err, { title: t.editor.saveFailed });
    } finally {
      setSaving(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [draft, saving, isNew, id]);

  const saveRef = useRef(save);
  saveRef.current = save;
  useEffect(() => {
    const onKey = (ev: KeyboardEvent) => {
      if ((ev.metaKey || ev.ctrlKey) && ev.key.toLowerCase() === 's') {
        ev.preventDefault();
        void saveRef.current();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  const discard = () => {
    if (isNew) {
      navigate('/agents');
      return;
    }
    setDraft(saved);
    setShowAll(false);
  };

  // ---- page actions ------------------------------------------------------------------------
  const runDuplicate = async () => {
    setBusyAction(true);
    try {
      const copy = await api.agents.duplicate(id);
      // The copy is made from the saved version; unsaved edits of this agent stay behind and
      // must not be carried onto the copy's page by the reload rule.
      editedRef.current = false;
      setDraft(null);
      toast.success(fill(t.editor.duplicated, { name: copy.name }));
      navigate(`/agents/${encodeURIComponent(copy.id)}`);
    } catch (err) {
      toast.error(err, { title: t.card.duplicateFailed });
    } finally {
      setBusyAction(false);
    }
  };
  const duplicate = () => {
    if (editedRef.current) setLeaveAction(() => () => void runDuplicate());
    else void runDuplicate();
  };

  const doDelete = async () => {
    setBusyAction(true);
    try {
      await api.agents.remove(id);
      editedRef.current = false;
      setConfirmDelete(false);
      toast.success(t.editor.deleted);
      window.location.replace('#/agents');
    } catch (err) {
      toast.error(err, { title: t.list.deleteFailed });
    } finally {
      setBusyAction(false);
    }
  };

  // ---- rendering -----------------------------------------------------------------------------
  if (!draft) {
    if (loaded.error) {
      return (
        <div className="page" data-page="agent">
          <PageHeader crumbs={[{ label: tr().common.nav.agents, to: '/agents' }, { label: isNew ? t.newAgent.label : id }]} title={isNew ? t.newAgent.label : t.editor.agent} />
          <EmptyState
            icon="alert"
            title={isNew ? t.editor.newLoadFailed : t.editor.loadFailed}
            description={loaded.error.message}
            actions={
              <>
                <Button onClick={loaded.reload}>{t.list.retry}</Button>
                <Button to="/agents">{t.editor.backToAgents}</Button>
              </>
            }
          />
        </div>
      );
    }
    return (
      <div className="page agents-loading" data-page="agent">
        <Spinner /> {t.editor.loading}
      </div>
    );
  }

  const display = trimText(draft.name) || (isNew ? t.newAgent.label : t.editor.unnamed);
  const assigned = stored ? (numbers.data ?? []).filter((n) => n.agent_id === stored.id).map((n) => n.e164) : [];
  const subtitle = `● ${draft.status === 'active' ? t.card.active : t.card.paused} · ${isNew ? t.editor.unsaved : assigned.length ? assigned.join(', ') : t.editor.noNumber}`;
  const a = tr().common.actions;
  const primary = (
    <Button variant="primary" loading={saving} disabled={!dirty} onClick={() => void save()}>
      {isNew ? t.editor.create : a.save}
    </Button>
  );
  const props: SectionProps = { draft, update, problems, agentId: stored?.id ?? null };
  const tabNames = t.editor.tabs;

  return (
    <div className={`page agent-page${dirty ? ' has-savebar' : ''}`} data-page="agent">
      <PageHeader
        crumbs={[{ label: tr().common.nav.agents, to: '/agents' }, { label: display }]}
        leading={<Initials name={display} color={draft.color} size={48} />}
        title={display}
        subtitle={subtitle}
        actions={
          <>
            {!isNew && edited && <span className="dirty-marker">{t.editor.dirty}</span>}
            {(dirty || isNew) && (
              <Button onClick={discard} disabled={saving}>
                {a.cancel}
              </Button>
            )}
            {!isNew && (
              <Button onClick={duplicate} disabled={busyAction}>
                {t.card.duplicate}
              </Button>
            )}
            {primary}
            {!isNew && <Menu label={t.editor.moreActions} items={[{ label: t.list.deleteAgent, danger: true, onSelect: () => setConfirmDelete(true) }]} />}
          </>
        }
      />
      <VaultProblem />
      <Tabs
        label={t.editor.sectionsLabel}
        value={tab}
        onChange={setTab}
        tabs={TABS.filter((x) => x !== 'stats' || !isNew).map((x) => ({
          value: x,
          label: tabNames[x],
          badge: x === 'after' && afterCallSummary?.last_failed ? <span className="tab-dot" role="img" aria-label={tr().afterCall.failedDot} title={tr().afterCall.failedDotTitle} data-testid="after-failed-dot" /> : undefined,
        }))}
      />
      <EngineSection {...props} hasNumber={assigned.length > 0} />
      <div className="agent-columns">
        <div role="tabpanel" aria-label={tabNames[tab]} className="agent-main" data-section={tab}>
          {tab === 'general' && <GeneralSection {...props} />}
          {tab === 'tools' && <ToolsSection {...props} />}
          {tab === 'webhooks' && <WebhooksSection {...props} storedWebhooks={stored?.webhooks ?? null} />}
          {tab === 'after' && <AfterCallSection {...props} summary={afterCallSummary} />}
          {tab === 'advanced' && <AdvancedSection {...props} />}
          {tab === 'privacy' && <PrivacySection {...props} />}
          {tab === 'stats' && stored && <StatsSection agentId={stored.id} openCalls={guardedNavigate} />}
        </div>
        <div className={`agent-side${sticky ? ' sticky' : ''}`} ref={side} data-testid="agent-side">
          <TestPanel agentId={stored?.id ?? null} draft={draft} autoStart={autoVoice.current && !isNew} />
          <AgentKnowledgeCard draft={draft} update={update} />
        </div>
      </div>
      {dirty && (
        <div className="save-bar" role="region" aria-label={t.editor.unsavedRegion}>
          <span>{isNew ? t.editor.notSavedYet : t.editor.hasChanges}</span>
          <Button variant="ghost" onClick={discard} disabled={saving}>
            {isNew ? t.editor.discard : a.cancel}
          </Button>
          {primary}
        </div>
      )}
      <Confirm
        open={confirmDelete}
        danger
        busy={busyAction}
        title={fill(t.list.deleteTitle, { name: saved?.name ?? '' })}
        message={t.editor.deleteBody}
        confirmLabel={t.list.deleteAgent}
        onConfirm={() => void doDelete()}
        onCancel={() => setConfirmDelete(false)}
      />
      <Confirm
        open={leaveTo !== null || leaveAction !== null}
        danger
        title={t.editor.leaveTitle}
        message={t.editor.leaveBody}
        confirmLabel={t.editor.leaveConfirm}
        cancelLabel={t.editor.stay}
        onConfirm={() => {
          const to = leaveTo;
          const action = leaveAction;
          setLeaveTo(null);
          setLeaveAction(null);
          if (action) action();
          else if (to) {
            editedRef.current = false;
            navigate(to);
          }
        }}
        onCancel={() => {
          setLeaveTo(null);
          setLeaveAction(null);
        }}
      />
    </div>
  );
}

function afterCallCheck(a: Agent): void {
  if (!a.after_call?.enabled) return;
  api.afterCall
    .check(inputOf(a))
    .then((r) => {
      if (r?.warning) toast.info(r.warning, { title: tr().agents.editor.afterCallWarning, duration: 15000 });
    })
    .catch(() => undefined);
}
