// The call history: people or calls, filters, paging, selection with bulk deletion, clean-up and
// CSV export. The caller panel opens from the address parameter "caller".
import { useEffect, useMemo, useRef, useState } from 'react';
import { fill, plural, tr } from '../../i18n';
import {
  callerLabel,
  callerLine,
  callerSequence,
  callsCount,
  formatDuration,
  formatLongDate,
  formatMoney,
  formatNumber,
  formatWhen,
  modeLabels,
  callOutcomeLabels,
  callStatusLabels,
  shownOutcome,
  sourceLabel,
} from '../../i18n/format';
import { api, type ApiError } from '../../bridge/api';
import { saveDialog } from '../../bridge/shell';
import { useCallerInfo, useDataLoader, useEvent, useNowTicker } from '../../bridge/hooks';
import { Badge, Button, EmptyState, PageHeader, Spinner, Table, type Column } from '../../components/display';
import { SearchField, Segmented, Select, Switch } from '../../components/forms';
import { Menu, type MenuItem } from '../../components/Menu';
import { toast } from '../../components/toast';
import { navigate, useLocation } from '../../frame/router';
import { useStore } from '../../stores/store';
import { statsStore } from '../../stores/stats';
import {
  baseName,
  buildFilter,
  csvFileDate,
  DAY_MS,
  deletionSelection,
  emptySelection,
  hasAnyFilter,
  hasNarrowing,
  headerState,
  MODES,
  OUTCOMES,
  PAGE_SIZE,
  pageCount,
  pageRange,
  parseRange,
  rangeText,
  PERIODS,
  STATUSES,
  toggleAll,
  toggleRow,
  withoutPaging,
  type FilterState,
  type Period,
  type Selection,
} from './logic';
import { AfterCallTag, CallerPanel, copyNumber, DeleteDialog, ForwardedMark, ResultBadge, type Call, type DeleteRequest } from './shared';
import type { CallerGroup } from '../../bridge/records';


function readStored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
function writeStored(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // a failing storage only forgets the preference
  }
}

/** Rewrites the address parameters of "/calls" (removing those given as null). */
function setQuery(changes: Record<string, string | null>): void {
  const h = window.location.hash.replace(/^#/, '');
  const q = h.indexOf('?');
  const params = new URLSearchParams(q >= 0 ? h.slice(q + 1) : '');
  for (const [k, v] of Object.entries(changes)) {
    if (v === null) params.delete(k);
    else params.set(k, v);
  }
  const s = params.toString();
  navigate(`/calls${s ? `?${s}` : ''}`);
}

const SHOW_TESTS_KEY = 'vortell.calls.showTests';
const VIEW_KEY = 'vortell.calls.view';
const SORT_KEY = 'vortell.calls.sort';

/**
 * The link of the list's row for a call (of its first row when that call is not on the page), for
 * a caller's history opened from another page: it closes onto the list.
 */
function rowLinkOf(callId: string): HTMLElement | null {
  const links = [...document.querySelectorAll<HTMLAnchorElement>('main.content tbody a[href^="#/calls/"]')];
  return links.find((a) => a.getAttribute('href') === `#/calls/${encodeURIComponent(callId)}`) ?? links[0] ?? null;
}

export function CallsPage({ caller }: { caller: string | null }) {
  const loc = useLocation();
  const t = tr();
  const c = t.calls;
  const addressRange = useMemo(() => parseRange(loc.query), [loc.query.toString()]);
  const addressAgent = loc.query.get('agent') ?? '';

  const [search, setSearch] = useState('');
  const [appliedSearch, setAppliedSearch] = useState('');
  const [agent, setAgent] = useState(addressAgent);
  const [result, setResult] = useState('');
  const [mode, setMode] = useState('');
  const [period, setPeriod] = useState<Period>(addressRange ? 'range' : 'any');
  const [showTests, setShowTests] = useState(() => (addressRange ? false : readStored(SHOW_TESTS_KEY) !== '0'));
  const [view, setView] = useState<'people' | 'calls'>(() => (addressRange || readStored(VIEW_KEY) === 'calls' ? 'calls' : 'people'));
  const [sort, setSort] = useState<'recent' | 'calls'>(() => (readStored(SORT_KEY) === 'calls' ? 'calls' : 'recent'));
  const [page, setPage] = useState(1);
  const [sel, setSel] = useState<Selection>(emptySelection);
  const [del, setDel] = useState<DeleteRequest | null>(null);
  const [exporting, setExporting] = useState(false);

  useEffect(() => {
    const id = setTimeout(() => setAppliedSearch(search), 250);
    return () => clearTimeout(id);
  }, [search]);

  const range = period === 'range' ? addressRange : null;
  const fs: FilterState = { search: appliedSearch, agent, result, mode, period: range ? 'range' : period === 'range' ? 'any' : period, range, showTests };
  // The filter is fixed per choice; "now" is read when the choices change, not on every draw.
  const filterKey = JSON.stringify([appliedSearch, agent, result, mode, period, range, showTests]);
  const filter = useMemo(() => buildFilter(fs, Date.now()), [filterKey]);

  // A change of any filter goes back to page 1 and drops the selection.
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    setPage(1);
    setSel(emptySelection());
  }, [filterKey, view]);
  useEffect(() => setPage(1), [sort]);

  const groups = useDataLoader(
    () => api.calls.groups(view === 'people' ? { ...filter, page, page_size: PAGE_SIZE } : { ...filter, page: 1, page_size: 1 }, sort),
    [filterKey, view, sort, view === 'people' ? page : 0],
    ['calls', 'settings'],
  );
  const list = useDataLoader(
    () => (view === 'calls' ? (api.calls.list({ ...filter, page, page_size: PAGE_SIZE })) : Promise.resolve(null)),
    [filterKey, view, page],
    ['calls', 'settings'],
  );
  const reloadAll = () => {
    groups.reload();
    list.reload();
  };
  useEvent('call:started', reloadAll);
  useEvent('call:ended', reloadAll);

  const agents = useDataLoader(() => api.agents.list(), [], ['agents']);
  const stats = useStore(statsStore, (s) => s.stats);
  const callRows = view === 'calls' ? (list.data?.items ?? []) : [];
  const infos = useCallerInfo(callRows.map((r) => r.id));
  const now = useNowTicker(1000, callRows.some((r) => r.status === 'live'));

  useEffect(() => {
    const onKey = (ev: KeyboardEvent) => {
      if (ev.key === 'Escape' && !del && !caller && !document.querySelector('.menu, .dialog')) setSel(emptySelection());
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [del, caller]);

  const agentName = (id: string) => agents.data?.find((a) => a.id === id)?.name ?? id;
  const resultLabel = (r: string) => ((OUTCOMES as readonly string[]).includes(r) ? callOutcomeLabels[r] : callStatusLabels[r]);
  const periodLabel = range ? rangeText(range) : period !== 'any' && period !== 'range' ? c.periods[period] : null;
  const describe = () => {
    const parts: string[] = [];
    if (appliedSearch.trim()) parts.push(fill(c.describe.search, { q: appliedSearch.trim() }));
    if (agent) parts.push(fill(c.describe.agent, { name: agentName(agent) }));
    if (result) parts.push(fill(c.describe.result, { result: resultLabel(result) }));
    if (mode) parts.push(fill(c.describe.engine, { engine: modeLabels[mode] }));
    if (periodLabel) parts.push(fill(c.describe.period, { period: periodLabel }));
    parts.push(showTests ? c.describe.withTests : c.describe.withoutTests);
    return parts.join(' · ');
  };

  const isPeople = view === 'people';
  const groupRows = isPeople ? (groups.data?.items ?? []) : [];
  const rowInfo = isPeople
    ? groupRows.map((g) => ({ id: g.last.id, selectable: !(g.live && g.calls === 1), who: callerLine(g.last) }))
    : callRows.map((r) => ({ id: r.id, selectable: r.status !== 'live', who: callerLabel(r) }));
  const total = isPeople ? (groups.data?.total ?? 0) : (list.data?.total ?? 0);
  const loaded = isPeople ? groups.data : list.data;
  const loadError: ApiError | null = (isPeople ? groups.error : list.error) ?? null;
  const busy = isPeople ? groups.loading : list.loading;
  const hState = headerState(sel, rowInfo);
  const selCount = sel.allFiltered ? total : sel.ids.length;

  const box = (index: number) => {
    const r = rowInfo[index];
    const checked = sel.allFiltered || sel.ids.includes(r.id);
    return (
      <input
        type="checkbox"
        aria-label={fill(c.table.selectRow, { who: r.who, id: r.id })}
        checked={checked}
        disabled={!r.selectable}
        title={r.selectable ? c.table.shiftRange : c.table.liveCantDelete}
        onClick={(ev) => {
          ev.stopPropagation();
          ev.preventDefault();
          setSel((s) => toggleRow(s, rowInfo, index, ev.shiftKey));
        }}
        onKeyDown={(ev) => {
          if (ev.key === ' ' && ev.shiftKey) {
            ev.preventDefault();
            setSel((s) => toggleRow(s, rowInfo, index, true));
          }
        }}
        onChange={() => undefined}
      />
    );
  };
  const headBox = (
    <input
      type="checkbox"
      aria-label={c.table.selectPage}
      checked={hState === 'all'}
      ref={(el) => {
        if (el) el.indeterminate = hState === 'some';
      }}
      disabled={!rowInfo.some((r) => r.selectable)}
      onChange={() => setSel((s) => toggleAll(s, rowInfo))}
    />
  );

  const callColumns: Column<Call>[] = [
    // Sized for the window's smallest width with the sidebar open (about 720 px of table): the
    // agent, the caller and the result share what the short columns leave, and cut long texts.
    { key: 'sel', header: headBox, width: 30, render: (r) => <span onClick={(e) => e.stopPropagation()}>{box(callRows.indexOf(r))}</span> },
    { key: 'id', header: c.table.id, width: 70, render: (r) => <span className="mono small">{r.id}</span> },
    {
      key: 'number',
      header: c.table.number,
      width: 114,
      render: (r) => {
        const info = infos[r.id];
        return (
          <span className="call-number">
            <a href={`#/calls/${encodeURIComponent(r.id)}`} onClick={(e) => e.stopPropagation()}>
              {callerLabel(r)}
            </a>
            {r.source === 'sip' && (
              <span className="muted small truncate" title={`${c.table.sipTitle}: ${sourceLabel(r)}`}>
                {sourceLabel(r)}
              </span>
            )}{' '}
            <ForwardedMark call={r} />
            {info?.grouped && info.total > 1 && (
              <button
                type="button"
                className="link-btn small"
                title={fill(c.table.seeAllTitle, { seq: callerSequence(info) })}
                onClick={(e) => {
                  e.stopPropagation();
                  setQuery({ caller: r.id });
                }}
              >
                ×{formatNumber(info.total)}
              </button>
            )}
          </span>
        );
      },
    },
    {
      key: 'agent',
      header: c.table.agent,
      render: (r) =>
        r.agent_name ? (
          <div className="truncate" title={r.agent_name}>
            {r.agent_name}
          </div>
        ) : (
          <span className="muted">{c.table.deletedAgent}</span>
        ),
    },
    { key: 'engine', header: c.table.engine, width: 62, render: (r) => (r.mode ? <Badge size="sm">{modeLabels[r.mode]}</Badge> : '—') },
    {
      key: 'result',
      header: c.table.result,
      width: '16%',
      render: (r) => (
        <span className="result-cell">
          <ResultBadge call={r} />{' '}
          {shownOutcome(r) && r.outcome_reason ? (
            <span className="muted small truncate" title={r.outcome_reason}>
              {r.outcome_reason}
            </span>
          ) : null}{' '}
          <AfterCallTag call={r} />
        </span>
      ),
    },
    { key: 'duration', header: c.table.duration, width: 62, render: (r) => formatDuration(r.status === 'live' ? now - r.started_at : r.duration_ms) },
    { key: 'cost', header: c.table.cost, width: 64, render: (r) => formatMoney(r.cost_usd) },
    { key: 'date', header: c.table.date, width: 80, render: (r) => formatWhen(r.started_at, now) },
    {
      key: 'menu',
      header: <span className="sr-only">{c.table.actionsCol}</span>,
      width: 44,
      render: (r) => (
        <span onClick={(e) => e.stopPropagation()}>
          <Menu
            label={fill(c.table.actionsForCall, { id: r.id })}
            items={[
              { label: t.common.actions.open, onSelect: () => navigate(`/calls/${r.id}`) },
              {
                label: c.table.deleteCall,
                danger: true,
                disabled: r.status === 'live',
                onSelect: () =>
                  setDel({
                    selection: { kind: 'ids', ids: [r.id] },
                    title: c.del.callTitle,
                    what: [callerLabel(r), r.agent_name || c.table.deletedAgent, formatWhen(r.started_at, now)].join(' · '),
                    confirmLabel: c.table.deleteCall,
                  }),
              },
            ]}
          />
        </span>
      ),
    },
  ];

  const openGroup = (g: CallerGroup) => {
    if (g.calls > 1) setQuery({ caller: g.last.id });
    else navigate(`/calls/${g.last.id}`);
  };
  const groupColumns: Column<CallerGroup>[] = [
    { key: 'sel', header: headBox, width: 30, render: (g) => <span onClick={(e) => e.stopPropagation()}>{box(groupRows.indexOf(g))}</span> },
    {
      key: 'caller',
      header: c.table.caller,
      width: '28%',
      render: (g) => (
        <span className="call-number">
          <a
            href={`#/calls/${encodeURIComponent(g.last.id)}`}
            onClick={(e) => {
              e.preventDefault();
              e.stopPropagation();
              openGroup(g);
            }}
          >
            {callerLine(g.last)}
          </a>
          {g.name && (
            <span className="muted truncate" title={g.name}>
              {g.name}
            </span>
          )}
          {g.live && (
            <span className="small tone-success" title={c.table.liveNowTitle}>
              {' '}● {c.table.liveNow}
            </span>
          )}
          {g.has_recording && (
            <span className="muted small" title={c.table.recordingsTitle}>
              {' '}
              {c.table.recordings}
            </span>
          )}
          {g.forwarded && (
            <span className="muted small" title={c.table.forwardedTitle}>
              {' '}
              {c.table.forwarded}
            </span>
          )}{' '}
          <AfterCallTag call={{ ...g.last, after_call_failed: g.after_call_failed }} />
        </span>
      ),
    },
    {
      key: 'calls',
      header: c.table.callsCol,
      width: 104,
      render: (g) => (
        <span>
          <strong>{plural(c.table.count, g.calls)}</strong>
          {g.calls !== g.calls_total && <span title={c.table.countTitle}> {fill(c.table.countOf, { total: formatNumber(g.calls_total) })}</span>}
          <div className="muted small">{fill(c.table.totalDuration, { duration: formatDuration(g.duration_ms) })}</div>
        </span>
      ),
    },
    {
      key: 'last',
      header: c.table.lastCall,
      render: (g) => (
        <span>
          <ResultBadge call={g.last} /> <span className="small">{formatWhen(g.last.started_at)}</span>
          {g.last.summary && <div className="muted small clamp">{g.last.summary}</div>}
        </span>
      ),
    },
    {
      key: 'agent',
      header: c.table.agent,
      render: (g) =>
        g.agents.length === 0 ? (
          <span className="muted">{c.table.deletedAgent}</span>
        ) : (
          <div className="agent-names" title={g.agents.join(', ')}>
            <span className="truncate">{g.agents.slice(0, 2).join(', ')}</span>
            {g.agents.length > 2 && <span className="agent-names-more">+{g.agents.length - 2}</span>}
          </div>
        ),
    },
    {
      key: 'menu',
      header: <span className="sr-only">{c.table.actionsCol}</span>,
      width: 44,
      render: (g) => {
        const items: MenuItem[] = [];
        if (g.grouped && g.calls_total > 1) items.push({ label: c.table.seeCalls, onSelect: () => setQuery({ caller: g.last.id }) });
        items.push({ label: g.calls > 1 ? c.table.openLastCall : c.table.openCall, onSelect: () => navigate(`/calls/${g.last.id}`) });
        if (g.last.from_number) items.push({ label: c.table.copyNumber, onSelect: () => void copyNumber(g.last.from_number) });
        const who = g.name ? fill(c.del.whoWithName, { caller: callerLabel(g.last), name: g.name }) : callerLabel(g.last);
        const what =
          g.calls === 1 && g.calls_total === 1
            ? c.del.oneCall
            : g.calls === g.calls_total
              ? c.del.allCalls
              : fill(c.del.filteredOf, { n: formatNumber(g.calls), total: formatNumber(g.calls_total) });
        items.push({
          label: g.calls > 1 ? c.table.deleteCalls : c.table.deleteCall,
          danger: true,
          disabled: g.live && g.calls === 1,
          onSelect: () =>
            setDel({
              selection: { kind: 'callers', call_ids: [g.last.id], filter: withoutPaging(filter) },
              title: g.calls === 1 ? c.del.callTitle : fill(c.del.callerTitle, { caller: callerLabel(g.last) }),
              what: fill(c.del.whoAndWhat, { who, what }),
              confirmLabel: g.calls > 1 ? c.table.deleteCalls : c.table.deleteCall,
              people: true,
            }),
        });
        return (
          <span onClick={(e) => e.stopPropagation()}>
            <Menu label={fill(c.table.actionsFor, { caller: callerLabel(g.last) })} items={items} />
          </span>
        );
      },
    },
  ];

  const anyFilter = hasAnyFilter(fs);
  const clearFilters = () => {
    setSearch('');
    setAppliedSearch('');
    setAgent('');
    setResult('');
    setMode('');
    setPeriod('any');
    setQuery({ agent: null, from: null, to: null, bucket: null, tz: null });
  };

  const pages = pageCount(total);
  const { first: firstRow, last: lastRow } = pageRange(page, total);
  const footer =
    total > 0 ? (
      <div className="table-footer">
        <span className="muted small" data-testid="calls-range">
          {fill(c.footer.range, {
            first: formatNumber(firstRow),
            last: formatNumber(lastRow),
            total: isPeople ? plural(t.common.counts.people, total) : formatNumber(total),
          })}
        </span>
        {busy && <Spinner size={12} />}
        {loadError && <span className="tone-danger small">{loadError.message}</span>}
        <span className="spacer" />
        <Button size="sm" disabled={page <= 1} onClick={() => setPage(page - 1)}>
          {c.footer.previous}
        </Button>
        <Button size="sm" disabled={page >= pages} onClick={() => setPage(page + 1)}>
          {c.footer.next}
        </Button>
      </div>
    ) : undefined;

  let empty: React.ReactNode;
  if (!loaded && loadError) {
    empty = <EmptyState icon="alert" title={c.page.loadFailed} description={loadError.message} actions={<Button onClick={reloadAll}>{c.page.retry}</Button>} />;
  } else if (!loaded) {
    empty = (
      <span className="muted">
        <Spinner size={14} /> {c.page.loading}
      </span>
    );
  } else if (anyFilter) {
    empty = <EmptyState icon="search" title={c.filters.noMatch} actions={<Button onClick={clearFilters}>{c.filters.clear}</Button>} />;
  } else {
    empty = <EmptyState icon="list" title={c.empty.title} description={c.empty.description} actions={<Button to="/agents">{c.empty.testAgent}</Button>} />;
  }

  // ---- summary
  const periodKey = range ? 'range' : period === 'range' ? 'all' : period === 'any' ? 'all' : period;
  const summary = groups.data ? (
    <span aria-live="polite" data-testid="calls-summary">
      {fill(c.summary[periodKey as 'all'] ?? c.summary.all, { counts: '\u0000', range: range ? rangeText(range) : '' })
        .split('\u0000')
        .flatMap((p, i) => (i === 0 ? [p] : [<strong key={i}>{fill(t.common.counts.callsAndPeople, { calls: plural(t.common.counts.calls, groups.data!.calls), people: plural(t.common.counts.people, groups.data!.total) })}</strong>, p]))}
      {hasNarrowing(fs) ? c.summary.afterFilters : ''}
    </span>
  ) : (
    <span aria-live="polite">{c.summary.counting}</span>
  );

  // ---- header actions
  const startDelete = (request: DeleteRequest) => setDel(request);
  const filteredOn = anyFilter || !showTests;
  const cleanItems: MenuItem[] = [
    {
      label: c.clean.tests,
      description: c.filters.testsHint,
      onSelect: () =>
        startDelete({ selection: { kind: 'filter', filter: { tests: 'only' } }, title: c.clean.testsTitle, what: c.clean.testsWhat, confirmLabel: c.clean.testsConfirm }),
    },
    ...[7, 30, 90].map((n, i) => ({
      label: fill(c.clean.olderThan, { n }),
      section: i === 0 ? c.clean.section : undefined,
      onSelect: () => {
        const cut = Date.now() - n * DAY_MS;
        const date = formatLongDate(cut);
        startDelete({ selection: { kind: 'filter', filter: { to_ms: cut } }, title: fill(c.clean.olderThanTitle, { n }), what: fill(c.clean.olderThanWhat, { date }) });
      },
    })),
    {
      label: c.clean.filtered,
      description: filteredOn ? describe() : c.clean.filteredHint,
      disabled: !filteredOn,
      onSelect: () =>
        startDelete({ selection: { kind: 'filter', filter: withoutPaging(filter) }, title: c.clean.filteredTitle, what: fill(c.clean.filteredWhat, { filter: describe() }) }),
    },
    {
      label: c.clean.all,
      danger: true,
      onSelect: () => startDelete({ selection: { kind: 'filter', filter: {} }, title: c.clean.allTitle, what: c.clean.allWhat, confirmLabel: c.clean.all, firm: true }),
    },
  ];

  const exportCsv = async () => {
    let path: string | null;
    try {
      path = await saveDialog({
        title: c.exportCsv.dialogTitle,
        default_path: fill(c.exportCsv.fileName, { date: csvFileDate(new Date()) }),
        filters: [{ name: 'CSV', extensions: ['csv'] }],
      });
    } catch (err) {
      toast.error(err, { title: c.exportCsv.dialogFailed });
      return;
    }
    if (!path) return;
    setExporting(true);
    try {
      const n = Number(await api.calls.exportCsv(withoutPaging(filter), path));
      toast.success(plural(c.exportCsv.done, n, { file: baseName(path) }));
    } catch (err) {
      toast.error(err, { title: c.exportCsv.failed });
    } finally {
      setExporting(false);
    }
  };

  const subtitle = stats
    ? fill(c.page.subtitle, { today: callsCount(stats.calls_today, stats.people_today), month: plural(t.common.counts.calls, stats.calls_30d) })
    : c.page.subtitleEmpty;

  const selectablePage = rowInfo.filter((r) => r.selectable);
  const pageAllOn = selectablePage.length > 0 && selectablePage.every((r) => sel.ids.includes(r.id));

  return (
    <div className="page" data-page="calls">
      <PageHeader
        title={t.common.nav.calls}
        subtitle={subtitle}
        actions={
          <>
            <Menu items={cleanItems} trigger={c.page.cleanHistory} label={c.page.cleanHistory} />
            <Button icon="download" loading={exporting} disabled={!groups.data || groups.data.calls === 0} onClick={() => void exportCsv()}>
              {c.page.exportCsv}
            </Button>
          </>
        }
      />
      <div className="calls-filters">
        <SearchField value={search} onChange={setSearch} placeholder={c.filters.searchPlaceholder} width={280} />
        <Select
          aria-label={c.filters.agent}
          label={c.filters.agent}
          value={agent}
          options={[{ value: '', label: c.filters.allAgents }, ...(agents.data ?? []).map((a) => ({ value: a.id, label: a.name }))]}
          onChange={(v) => {
            setAgent(v);
            if (addressAgent) setQuery({ agent: null });
          }}
        />
        <Select
          aria-label={c.filters.result}
          label={c.filters.result}
          value={result}
          options={[
            { value: '', label: t.common.state.all },
            ...OUTCOMES.map((o) => ({ value: o, label: callOutcomeLabels[o] })),
            ...STATUSES.map((s) => ({ value: s, label: callStatusLabels[s] })),
          ]}
          onChange={setResult}
        />
        <Select
          aria-label={c.filters.engine}
          label={c.filters.engine}
          value={mode}
          options={[{ value: '', label: t.common.state.all }, ...MODES.map((m) => ({ value: m, label: modeLabels[m] }))]}
          onChange={setMode}
        />
        <Select<string>
          aria-label={c.filters.period}
          label={c.filters.period}
          value={range ? 'range' : period}
          options={[...(range ? [{ value: 'range', label: rangeText(range) }] : []), ...PERIODS.map((p) => ({ value: p, label: c.periods[p] }))]}
          onChange={(v) => {
            setPeriod(v as Period);
            if (v !== 'range') setQuery({ from: null, to: null, bucket: null, tz: null });
          }}
        />
        <label className="inline-switch" title={c.filters.testsHint}>
          <Switch
            checked={showTests}
            label={c.filters.showTests}
            onChange={(v) => {
              setShowTests(v);
              writeStored(SHOW_TESTS_KEY, v ? '1' : '0');
            }}
          />
          <span>{c.filters.showTests}</span>
        </label>
      </div>
      <div className="calls-summary">
        {summary}
        <span className="spacer" />
        {isPeople && (
          <Select
            aria-label={c.summary.sortAria}
            value={sort}
            options={[
              { value: 'recent', label: c.summary.sortRecent },
              { value: 'calls', label: c.summary.sortCalls },
            ]}
            onChange={(v) => {
              setSort(v);
              writeStored(SORT_KEY, v);
            }}
          />
        )}
        <Segmented
          label={c.summary.viewAria}
          value={view}
          options={[
            { value: 'people', label: c.summary.people },
            { value: 'calls', label: c.summary.calls },
          ]}
          onChange={(v) => {
            setView(v);
            writeStored(VIEW_KEY, v);
          }}
        />
      </div>
      {selCount > 0 && (
        <div className="selection-bar" role="region" aria-label={c.selection.deleteN}>
          <span>
            <strong>{plural(isPeople ? c.selection.people : c.selection.calls, selCount)}</strong>
            {sel.allFiltered ? (isPeople ? c.selection.allPeople : c.selection.allCalls) : ''}
          </span>
          {!sel.allFiltered && pageAllOn && total > sel.ids.length && (
            <Button size="sm" variant="ghost" onClick={() => setSel({ ...sel, allFiltered: true })}>
              {fill(isPeople ? c.selection.selectAllPeople : c.selection.selectAllCalls, { n: formatNumber(total) })}
            </Button>
          )}
          <span className="spacer" />
          <Button size="sm" onClick={() => setSel(emptySelection())}>
            {c.selection.cancel}
          </Button>
          <Button
            size="sm"
            variant="danger"
            onClick={() =>
              setDel({
                selection: deletionSelection(sel, view, withoutPaging(filter)),
                title: isPeople ? plural(c.del.peopleTitle, selCount) : plural(c.del.callsTitle, selCount),
                what: sel.allFiltered || isPeople ? fill(sel.allFiltered ? c.del.allFiltered : c.del.theirFiltered, { filter: describe() }) : undefined,
                people: isPeople,
              })
            }
          >
            {fill(c.selection.deleteN, { n: formatNumber(selCount) })}
          </Button>
        </div>
      )}
      <div className={busy && loaded ? 'table-busy' : undefined} aria-busy={busy || undefined}>
        {isPeople ? (
          <Table fixed minWidth={680} columns={groupColumns} rows={groupRows} rowKey={(g) => g.last.id} onRowClick={openGroup} empty={empty} footer={footer} />
        ) : (
          <Table fixed minWidth={680} columns={callColumns} rows={callRows} rowKey={(r) => r.id} onRowClick={(r) => navigate(`/calls/${r.id}`)} empty={empty} footer={footer} />
        )}
      </div>
      <DeleteDialog
        request={del}
        onClose={() => setDel(null)}
        onDone={() => {
          setSel(emptySelection());
          reloadAll();
        }}
      />
      {caller && (
        <CallerPanel
          callId={caller}
          filter={anyFilter ? withoutPaging(filter) : null}
          onClose={() => setQuery({ caller: null })}
          onMove={(id) => setQuery({ caller: id })}
          returnFocus={() => rowLinkOf(caller)}
        />
      )}
    </div>
  );
}
