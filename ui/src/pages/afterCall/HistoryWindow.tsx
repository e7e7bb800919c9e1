// All after-call runs of one agent: a search and a filter, pages of 50 (more with "Load more" or
// when the end of the list scrolls into view), live updates, and the selected run in full. The
// list is a listbox driven by the keyboard; in a narrow window the opened run replaces it. The
// list's state lives in `historyReducer`, which drops answers to queries no longer shown.
import { useEffect, useReducer, useRef, useState, type KeyboardEvent } from 'react';
import { api } from '../../bridge/api';
import { useEvent } from '../../bridge/hooks';
import { Badge, Button, Spinner } from '../../components/display';
import { Dialog } from '../../components/Dialog';
import { revealItem, takeKey } from '../../components/composite';
import { SearchField, Segmented } from '../../components/forms';
import { fill, plural, tr } from '../../i18n';
import { formatDuration, formatMoney, formatWhen } from '../../i18n/format';
import { historyReducer, initialHistory, type HistoryPage } from './historyList';
import { itemKey, itemStatusLabel, statusTone, stepDuration, whoOf, working, type AcItem } from './logic';
import { RunView } from './RunView';
import './afterCall.css';

const FILTERS = ['all', 'acted', 'no_action', 'failed'] as const;
type Filter = (typeof FILTERS)[number];
const PAGE = 50;
const SEARCH_DELAY_MS = 250;

function Row({ item, selected, onPick }: { item: AcItem; selected: boolean; onPick: () => void }) {
  const a = tr().afterCall;
  const who = [whoOf(item), item.call_duration_ms != null ? formatDuration(item.call_duration_ms) : ''].filter(Boolean).join(' · ');
  const meta = [
    item.dry ? a.noEffects : '',
    item.model ?? '',
    item.status !== 'skipped' && item.duration_ms != null ? stepDuration(item.duration_ms) : '',
    item.cost_usd != null ? formatMoney(item.cost_usd) : '',
    item.run > 1 ? fill(a.runN, { n: item.run }) : '',
  ].filter(Boolean);
  return (
    <li id={`ac-row-${itemKey(item)}`} role="option" aria-selected={selected} className={selected ? 'selected' : undefined} data-testid="ac-history-item" data-status={item.status} onClick={onPick}>
      <div className="ac-row-head">
        <Badge size="sm" tone={statusTone(item.status, item.failed)}>
          {working(item.status) && <Spinner size={10} />} {itemStatusLabel(item)}
        </Badge>
        {item.warnings.length > 0 && (
          <span title={item.warnings.join('\n')}>
            <Badge size="sm" tone="warning">
              {plural(a.warningsCount, item.warnings.length)}
            </Badge>
          </span>
        )}
        <span className="small muted">{formatWhen(item.created_at)}</span>
      </div>
      <div className="small">{who}</div>
      <div className="small" data-testid="ac-row-outcome">{item.outcome}</div>
      {meta.length > 0 && <div className="small muted">{meta.join(' · ')}</div>}
    </li>
  );
}

export function HistoryWindow({ agentId, onClose }: { agentId: string; onClose: () => void }) {
  const a = tr().afterCall;
  const [filter, setFilter] = useState<Filter>('all');
  const [typed, setTyped] = useState('');
  const [search, setSearch] = useState('');
  const [state, dispatch] = useReducer(historyReducer, initialHistory);
  const [opened, setOpened] = useState(false);
  const generation = useRef(0);
  const endRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const timer = setTimeout(() => setSearch(typed.trim()), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [typed]);

  const fetchPage = (gen: number, after: unknown) => {
    api.afterCall.history({ agent_id: agentId, filter, search, after, limit: PAGE }).then(
      (page) => dispatch({ type: 'page', generation: gen, after, page: page as HistoryPage }),
      (err) => dispatch({ type: 'failed', generation: gen, error: (err as { message?: string })?.message ?? String(err) }),
    );
  };

  // Every change of filter or search is a new query: the list empties and asks for its first page.
  useEffect(() => {
    const gen = ++generation.current;
    dispatch({ type: 'query', generation: gen, everything: filter === 'all' && search === '' });
    fetchPage(gen, null);
  }, [agentId, filter, search]); // eslint-disable-line react-hooks/exhaustive-deps

  const loadMore = () => {
    if (state.next == null || state.loadingMore || state.total === null) return;
    dispatch({ type: 'more', generation: state.generation });
    fetchPage(state.generation, state.next);
  };
  const loadMoreRef = useRef(loadMore);
  loadMoreRef.current = loadMore;

  // The end of the list coming into view asks for the next page, as the button does.
  const hasMore = state.next != null;
  useEffect(() => {
    const end = endRef.current;
    if (!hasMore || !end || typeof IntersectionObserver === 'undefined') return;
    const seen = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) loadMoreRef.current();
    });
    seen.observe(end);
    return () => seen.disconnect();
  }, [hasMore, state.items.length]);

  useEvent<{ agent_id: string | null; item: AcItem }>('after_call:progress', (p) => {
    if (p?.agent_id === agentId && p.item) dispatch({ type: 'progress', item: p.item });
  });

  const filtered = filter !== 'all' || search !== '';
  const selectedIndex = state.items.findIndex((i) => itemKey(i) === state.selected);
  const current = selectedIndex >= 0 ? state.items[selectedIndex] : undefined;
  const select = (index: number) => {
    const item = state.items[index];
    if (!item) return;
    dispatch({ type: 'select', key: itemKey(item) });
    revealItem(document.getElementById(`ac-row-${itemKey(item)}`));
  };
  const onKey = (ev: KeyboardEvent<HTMLUListElement>) => {
    const last = state.items.length - 1;
    takeKey(ev, {
      ArrowDown: () => select(Math.min(last, selectedIndex + 1)),
      ArrowUp: () => select(Math.max(0, selectedIndex - 1)),
      Home: () => select(0),
      End: () => select(last),
      Enter: current && (() => setOpened(true)),
    });
  };
  const count = state.total === null ? (state.error ? '' : tr().common.state.loadingDots) : plural(filtered ? a.runsFound : a.runs, state.total);
  const filterLabel: Record<Filter, string> = { all: tr().common.state.all, acted: a.filterActed, no_action: a.filterNoAction, failed: a.filterFailed };

  return (
    <Dialog open onClose={onClose} title={a.historyTitle} subtitle={a.historySubtitle} width={1040}>
      <div className={`ac-history${opened ? ' opened' : ''}`} data-testid="ac-history">
        <div className="ac-history-tools">
          <SearchField value={typed} onChange={setTyped} placeholder={a.searchPlaceholder} label={a.searchPlaceholder} flexible />
          <Segmented label={a.filterAria} value={filter} onChange={setFilter} options={FILTERS.map((f) => ({ value: f, label: filterLabel[f] }))} />
        </div>
        {state.error && <p className="note note-warning">{state.error}</p>}
        <p className="small" aria-live="polite" data-testid="ac-history-count">
          {count}
        </p>
        <div className="ac-history-body">
          <div className="ac-history-side">
            {state.total !== null && state.items.length === 0 && <p className="muted small">{filtered ? a.noMatch : a.empty}</p>}
            <ul role="listbox" tabIndex={0} aria-label={a.listAria} aria-activedescendant={current ? `ac-row-${itemKey(current)}` : undefined} className="ac-history-list" onKeyDown={onKey}>
              {state.items.map((item, i) => (
                <Row
                  key={itemKey(item)}
                  item={item}
                  selected={i === selectedIndex}
                  onPick={() => {
                    select(i);
                    setOpened(true);
                  }}
                />
              ))}
            </ul>
            {hasMore && (
              <div ref={endRef} className="ac-history-more">
                <Button size="sm" loading={state.loadingMore} onClick={loadMore}>
                  {a.loadMore}
                </Button>
              </div>
            )}
          </div>
          <div className="ac-history-detail">
            <Button size="sm" variant="ghost" className="ac-back" onClick={() => setOpened(false)}>
              {a.backToList}
            </Button>
            {current ? (
              <RunView
                key={itemKey(current)}
                callId={current.call_id}
                run={current.run}
                onOpenCall={onClose}
              />
            ) : (
              <p className="muted">{a.pick}</p>
            )}
          </div>
        </div>
      </div>
    </Dialog>
  );
}
