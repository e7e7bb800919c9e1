// The agent editor's knowledge card: which documents the agent searches during a call, and the
// dialog that chooses them on the whole tree with tri-state boxes. It only changes the draft
// (`knowledge_access` and `knowledge_doc_ids` together); saving the agent stores them.
import { useState } from 'react';
import type { AgentInput } from '../../bridge/records';
import { Dialog } from '../../components/Dialog';
import { Badge, Button, Card, EmptyState, Spinner } from '../../components/display';
import { Icon } from '../../components/Icon';
import { fill, plural, tr } from '../../i18n';
import { navigate } from '../../frame/router';
import { KindBadge, StatusBadge, TriBox, useKnowledgeTree } from './badges';
import {
  accessState,
  docPathText,
  docsUnder,
  folderIdsUnder,
  folderPathText,
  foldersInOrder,
  isDocEffectivelyActive,
  pruneRules,
  ROOT,
  searchableDocIds,
  setAccess,
  type KnowledgeFolder,
  type KnowledgeIndex,
  type KnowledgeRule,
} from './tree';
import './knowledge.css';

const MAX_LINES = 8;

export function AgentKnowledgeCard({ draft, update }: { draft: AgentInput; update: (fn: (d: AgentInput) => AgentInput) => void }) {
  const t = tr().knowledge.agent;
  const tree = useKnowledgeTree();
  const [picking, setPicking] = useState(false);
  const ix = tree.data?.index;
  const rules = (draft.knowledge_access ?? []) as KnowledgeRule[];
  const live = ix ? pruneRules(ix, rules) : rules;
  const docs = ix ? searchableDocIds(ix, live) : [];
  const exceptions = live.filter((r) => !r.allow).length;
  const wholeFolders = ix ? live.filter((r) => r.allow && r.kind === 'folder').map((r) => ix.folders.get(r.node_id)!) : [];
  const inWhole = new Set(ix ? wholeFolders.flatMap((f) => folderIdsUnder(ix, f.id)) : []);
  const docLines = ix ? docs.map((id) => ix.docs.get(id)!).filter((d) => !(d.folder_id && inWhole.has(d.folder_id))).slice(0, MAX_LINES) : [];
  const docsText = plural(t.docs, docs.length);
  const summary = docs.length === 0 ? t.none : exceptions > 0 ? fill(t.searchesInExcept, { docs: docsText, exceptions: plural(t.exceptions, exceptions) }) : fill(t.searchesIn, { docs: docsText });

  return (
    <Card
      className="kn-agent-card"
      title={t.title}
      actions={
        <a
          href="#/knowledge"
          onClick={(ev) => {
            ev.preventDefault();
            navigate('/knowledge');
          }}
        >
          {t.manage}
        </a>
      }
    >
      <div data-testid="agent-knowledge">
        {tree.loading && !tree.data && <Spinner />}
        {tree.error && !tree.data && <p className="field-error">{fill(t.loadFailed, { error: tree.error.message })}</p>}
        {(tree.data || !tree.loading) && <p className="small" data-testid="agent-knowledge-summary">{summary}</p>}
        {ix && (
          <ul className="kn-card-lines">
            {wholeFolders.map((f) => (
              <li key={f.id} title={folderPathText(ix, f.id)}>
                <Icon name="folder" size={13} /> <span>{folderPathText(ix, f.id)}</span> <span className="muted small">{t.wholeFolder}</span>
              </li>
            ))}
            {docLines.map((d) => (
              <li key={d.id} title={docPathText(ix, d)}>
                <KindBadge kind={d.kind} /> <span>{d.name}</span> <StatusBadge doc={d} />
              </li>
            ))}
          </ul>
        )}
        <Button size="sm" icon="book" disabled={!!tree.error && !tree.data} onClick={() => setPicking(true)}>
          {t.pick}
        </Button>
      </div>
      {picking && ix && (
        <PickDialog
          ix={ix}
          rules={rules}
          onClose={() => setPicking(false)}
          onSave={(next) => {
            const kept = pruneRules(ix, next);
            update((d) => ({ ...d, knowledge_access: kept, knowledge_doc_ids: searchableDocIds(ix, kept) }));
            setPicking(false);
          }}
        />
      )}
    </Card>
  );
}

function PickDialog({ ix, rules, onClose, onSave }: { ix: KnowledgeIndex; rules: KnowledgeRule[]; onClose: () => void; onSave: (rules: KnowledgeRule[]) => void }) {
  const t = tr().knowledge.agent;
  const [work, setWork] = useState<KnowledgeRule[]>(rules);
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set(foldersInOrder(ix).map((e) => e.folder.id)));
  const count = searchableDocIds(ix, pruneRules(ix, work)).length;
  const empty = ix.folders.size === 0 && ix.docs.size === 0;

  const level = (parent: string, depth: number): React.ReactNode[] => {
    if (depth > 64) return [];
    const out: React.ReactNode[] = [];
    for (const f of ix.childFolders.get(parent) ?? []) out.push(folderLine(f, depth));
    for (const d of ix.childDocs.get(parent) ?? []) {
      const active = isDocEffectivelyActive(ix, d);
      out.push(
        <li key={d.id} className={`kn-pick-line${active ? '' : ' dim'}`} style={{ paddingLeft: 8 + depth * 18 + 18 }} data-node={d.name}>
          <TriBox state={accessState(ix, { kind: 'doc', id: d.id }, work)} label={fill(t.document, { name: d.name })} onChange={(v) => setWork((w) => setAccess(ix, w, { kind: 'doc', id: d.id }, v))} />
          <KindBadge kind={d.kind} />
          <span className="kn-pick-name" title={d.name}>
            {d.name}
          </span>
          {!active && <Badge size="sm">{t.inactive}</Badge>}
          {d.pinned && <Badge size="sm" tone="violet">{t.pinned}</Badge>}
          {d.status === 'error' && <Badge size="sm" tone="danger">{t.error}</Badge>}
        </li>,
      );
    }
    return out;
  };
  const folderLine = (f: KnowledgeFolder, depth: number) => {
    const open = expanded.has(f.id);
    const n = docsUnder(ix, f.id).length;
    return (
      <li key={f.id} data-node={f.name}>
        <div className={`kn-pick-line${f.active ? '' : ' dim'}`} style={{ paddingLeft: 8 + depth * 18 }}>
          <button
            type="button"
            className="kn-twisty"
            aria-label={fill(open ? t.collapse : t.expand, { name: f.name })}
            onClick={() => setExpanded((s) => (open ? (s.delete(f.id), new Set(s)) : new Set(s.add(f.id))))}
          >
            <Icon name={open ? 'expand' : 'forward'} size={11} />
          </button>
          <TriBox state={accessState(ix, { kind: 'folder', id: f.id }, work)} label={fill(t.folder, { name: f.name })} onChange={(v) => setWork((w) => setAccess(ix, w, { kind: 'folder', id: f.id }, v))} />
          <Icon name="folder" size={14} />
          <span className="kn-pick-name" title={f.name}>
            {f.name}
          </span>
          {f.all_agents && <Badge size="sm">{t.allAgents}</Badge>}
          <span className="kn-count">{n > 0 ? n : ''}</span>
        </div>
        {open && <ul>{level(f.id, depth + 1)}</ul>}
      </li>
    );
  };

  return (
    <Dialog
      open
      onClose={onClose}
      icon="book"
      title={t.modalTitle}
      subtitle={t.modalSubtitle}
      width={620}
      footer={
        <>
          <Button onClick={onClose}>{tr().common.actions.cancel}</Button>
          <Button variant="primary" disabled={empty} onClick={() => onSave(work)}>
            {fill(t.saveCount, { docs: plural(t.docs, count) })}
          </Button>
        </>
      }
    >
      {empty ? (
        <EmptyState icon="book" title={t.emptyTitle} description={t.emptyBody} actions={<Button onClick={() => (onClose(), navigate('/knowledge'))}>{t.goTo}</Button>} />
      ) : (
        <ul className="kn-pick" aria-label={t.treeLabel}>
          {level(ROOT, 0)}
        </ul>
      )}
    </Dialog>
  );
}
