// The knowledge page: the folder tree on the left; on the right the open folder, the trash, the
// search results or one open document. Adds files (the file dialog or files dropped on the
// window), web links and new Markdown documents; moves, trashes and restores; opens the details
// and access of any folder or document.
//
// The view lives in the address: v=trash, f=<folder>, d=<document>.
import { useEffect, useMemo, useRef, useState, type DragEvent, type MouseEvent as ReactMouseEvent, type ReactNode } from 'react';
import { api } from '../../bridge/api';
import type { Agent } from '../../bridge/records';
import { useDataLoader } from '../../bridge/hooks';
import { onFileDrop, openDialog, type FileDropEvent } from '../../bridge/shell';
import { Confirm } from '../../components/Dialog';
import { takeKey } from '../../components/composite';
import { Button, EmptyState, PageHeader, Spinner } from '../../components/display';
import { SearchField } from '../../components/forms';
import { Icon } from '../../components/Icon';
import { Menu, type MenuItem } from '../../components/Menu';
import { toast } from '../../components/toast';
import { currentLocale, fill, plural, tr } from '../../i18n';
import { formatNumber, formatWhen } from '../../i18n/format';
import { navigate, useLocation } from '../../frame/router';
import { KindBadge, StatusBadge, useKnowledgeTree, useProgress, type Progress } from './badges';
import { DocEditor } from './DocEditor';
import { AddLinkDialog, DeleteDialog, DetailsDialog, MoveDialog, NewFolderDialog, SearchTestDialog } from './dialogs';
import {
  acceptedFiles,
  canMoveInto,
  docAccess,
  docsUnder,
  folderPath,
  folderPathText,
  isDocEffectivelyActive,
  newDocName,
  nodeKey,
  normalise,
  parseNodeKey,
  ROOT,
  type KnowledgeDoc,
  type KnowledgeFolder,
  type KnowledgeRule,
  type NodeRef,
} from './tree';
import './knowledge.css';

const EXPANDED_KEY = 'vortell.kn.expanded';
const NODES_TYPE = 'application/x-vortell-nodes';
const FIND_DELAY_MS = 250;

interface TrashItem {
  kind: 'folder' | 'doc';
  id: string;
  name: string;
  doc_kind: KnowledgeDoc['kind'] | null;
  location: string | null;
  deleted_at: number;
  documents: number;
  purge_at: number;
}
interface FindHit {
  doc_id: string;
  in_name: boolean;
  snippet: string | null;
}
interface Stats {
  embedding_model: string | null;
  documents: number;
  chunks: number;
}

type Open =
  | { kind: 'newFolder'; parent: string | null }
  | { kind: 'link' }
  | { kind: 'move'; nodes: NodeRef[] }
  | { kind: 'delete'; nodes: NodeRef[] }
  | { kind: 'details'; node: NodeRef }
  | { kind: 'searchTest' }
  | { kind: 'purge'; item: TrashItem | null };

function readExpanded(): Set<string> {
  try {
    const v = JSON.parse(localStorage.getItem(EXPANDED_KEY) ?? '[]');
    return new Set(Array.isArray(v) ? v.filter((x) => typeof x === 'string') : []);
  } catch {
    return new Set();
  }
}
function writeExpanded(s: Set<string>) {
  try {
    localStorage.setItem(EXPANDED_KEY, JSON.stringify([...s]));
  } catch {
    // Storage may be unavailable; the tree keeps its state for this view.
  }
}

function go(view: { trash?: boolean; folder?: string | null; doc?: string | null }) {
  const q = new URLSearchParams();
  if (view.trash) q.set('v', 'trash');
  else if (view.folder) q.set('f', view.folder);
  if (view.doc) q.set('d', view.doc);
  const s = q.toString();
  navigate(`/knowledge${s ? `?${s}` : ''}`);
}

export function KnowledgePage() {
  const t = tr().knowledge;
  const tp = t.page;
  const loc = useLocation();
  const trashView = loc.query.get('v') === 'trash';
  const openFolder = trashView ? null : loc.query.get('f');
  const openDoc = loc.query.get('d');

  const tree = useKnowledgeTree();
  const agentsLoaded = useDataLoader(() => api.agents.list(), [], ['agents']);
  const stats = useDataLoader(() => api.knowledge.stats() as Promise<Stats>, [], ['documents']);
  const trash = useDataLoader(() => (trashView ? (api.knowledge.trashList() as Promise<TrashItem[]>) : Promise.resolve([])), [trashView], ['documents']);
  const progress = useProgress(tree.data, () => tree.reload());
  const agents: Agent[] = agentsLoaded.data ?? [];
  const ix = tree.data?.index;

  const [expanded, setExpanded] = useState<Set<string>>(readExpanded);
  const [selection, setSelection] = useState<Set<string>>(new Set());
  const [anchor, setAnchor] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const [hits, setHits] = useState<FindHit[] | null>(null);
  const [open, setOpen] = useState<Open | null>(null);
  const [adding, setAdding] = useState(false);
  const [drag, setDrag] = useState<{ target: string | null | undefined } | null>(null);
  const [dropOver, setDropOver] = useState<string | null>(null);
  const [fullScreen, setFullScreen] = useState(false);
  useEffect(() => {
    if (!openDoc) setFullScreen(false);
  }, [openDoc]);

  const setExpandedSaved = (fn: (s: Set<string>) => Set<string>) =>
    setExpanded((s) => {
      const n = fn(new Set(s));
      writeExpanded(n);
      return n;
    });

  // Every change of the view clears the selection.
  const viewKey = `${trashView}|${openFolder}|${openDoc}`;
  useEffect(() => {
    setSelection(new Set());
    setAnchor(null);
  }, [viewKey]);

  // Opening a folder expands its path; a folder the tree no longer has sends the page to the top.
  useEffect(() => {
    if (!ix || !openFolder) return;
    if (!ix.folders.has(openFolder)) {
      go({});
      return;
    }
    const path = folderPath(ix, openFolder).map((f) => f.id);
    setExpandedSaved((s) => {
      path.forEach((id) => s.add(id));
      return s;
    });
  }, [ix, openFolder]);

  // Content search: 250 ms after the last keystroke (or tree reload), from two characters.
  const query = search.trim().toLocaleLowerCase(currentLocale());
  useEffect(() => {
    const typed = search.trim();
    if (typed.length < 2) {
      setHits(null);
      return;
    }
    setHits(null);
    let gone = false;
    const id = setTimeout(() => {
      api.knowledge.find(typed).then(
        (h) => !gone && setHits(h as FindHit[]),
        () => !gone && setHits([]),
      );
    }, FIND_DELAY_MS);
    return () => {
      gone = true;
      clearTimeout(id);
    };
  }, [search, tree.data]);

  const addFiles = async (paths: string[], folder: string | null) => {
    const { accepted, skipped } = acceptedFiles(paths);
    if (skipped > 0) toast.info(plural(tp.skipped, skipped));
    if (accepted.length === 0) return;
    setAdding(true);
    try {
      const docs = (await api.knowledge.addFiles(accepted, folder)) as unknown[];
      const name = folder && ix ? ix.folders.get(folder)?.name : null;
      toast.success(name ? plural(tp.addedIn, docs.length, { folder: name }) : plural(tp.added, docs.length));
    } catch (e) {
      toast.error(e, { title: tp.addFailed });
    }
    setAdding(false);
  };

  const pickFiles = async () => {
    try {
      const paths = await openDialog({ multiple: true, title: tp.pickTitle, filters: [{ name: tp.pickFilter, extensions: ['pdf', 'docx', 'txt', 'csv', 'md', 'markdown'] }] });
      if (paths.length > 0) await addFiles(paths, openFolder);
    } catch (e) {
      toast.error(e, { title: t.pickFailed });
    }
  };

  const newDoc = async () => {
    if (!ix) return;
    const name = newDocName(ix, openFolder, tp.newDoc, (n) => fill(tp.newDocN, { n }));
    try {
      const d = (await api.knowledge.createDoc(name, openFolder, `# ${name}\n\n`)) as KnowledgeDoc;
      go({ folder: openFolder, doc: d.id });
    } catch (e) {
      toast.error(e, { title: tp.createFailed });
    }
  };

  // Files dragged onto the window: the hovered drop target is the nearest marked element.
  const openFolderRef = useRef(openFolder);
  openFolderRef.current = openFolder;
  // The subscription stands for the page's life; it calls the newest adder (the newest tree).
  const addFilesRef = useRef(addFiles);
  addFilesRef.current = addFiles;
  useEffect(() => {
    const targetAt = (x: number, y: number): string | null | undefined => {
      const r = window.devicePixelRatio || 1;
      const el = document.elementFromPoint(x / r, y / r)?.closest('[data-drop-folder]') as HTMLElement | null;
      if (!el) return undefined;
      return el.dataset.dropFolder === ROOT ? null : el.dataset.dropFolder ?? undefined;
    };
    let stop: (() => void) | null = null;
    let gone = false;
    onFileDrop((ev: FileDropEvent) => {
      if (ev.kind === 'leave') return setDrag(null);
      if (ev.kind === 'drop') {
        setDrag(null);
        if (ev.paths.length === 0) return;
        const target = targetAt(ev.x, ev.y);
        void addFilesRef.current(ev.paths, target === undefined ? openFolderRef.current : target);
        return;
      }
      setDrag({ target: targetAt(ev.x, ev.y) });
    }).then((un) => (gone ? un() : (stop = un)));
    return () => {
      gone = true;
      stop?.();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Moving rows by drag and drop inside the page.
  const dropProps = (folder: string | null) => ({
    'data-drop-folder': folder ?? ROOT,
    onDragOver: (ev: DragEvent) => {
      if (!ev.dataTransfer.types.includes(NODES_TYPE)) return;
      ev.preventDefault();
      ev.dataTransfer.dropEffect = 'move';
      setDropOver(folder ?? ROOT);
    },
    onDragLeave: () => setDropOver(null),
    onDrop: (ev: DragEvent) => {
      if (!ev.dataTransfer.types.includes(NODES_TYPE) || !ix) return;
      ev.preventDefault();
      ev.stopPropagation();
      setDropOver(null);
      let nodes: NodeRef[];
      try {
        nodes = JSON.parse(ev.dataTransfer.getData(NODES_TYPE));
      } catch {
        return;
      }
      void moveByDrop(nodes, folder);
    },
  });
  const moveByDrop = async (nodes: NodeRef[], folder: string | null) => {
    if (!ix) return;
    if (!canMoveInto(ix, nodes, folder)) return toast.error(t.move.selfError);
    const moving = nodes.filter((n) => (n.kind === 'doc' ? (ix.docs.get(n.id)?.folder_id ?? null) : (ix.folders.get(n.id)?.parent_id ?? null)) !== folder);
    if (moving.length === 0) return;
    try {
      await api.knowledge.move(moving, folder);
      toast.success(folder ? plural(t.move.movedTo, moving.length, { folder: ix.folders.get(folder)?.name ?? '' }) : plural(t.move.movedToRoot, moving.length));
      setSelection(new Set());
    } catch (e) {
      toast.error(e, { title: t.move.failed });
    }
  };
  const dragProps = (node: NodeRef, name: string) => ({
    draggable: true,
    onDragStart: (ev: DragEvent) => {
      const key = nodeKey(node);
      const nodes = selection.has(key) ? [...selection].map(parseNodeKey).filter((n): n is NodeRef => n !== null) : [node];
      const names = nodes.map((n) => (n.kind === 'folder' ? ix?.folders.get(n.id)?.name : ix?.docs.get(n.id)?.name) ?? '').join(', ');
      ev.dataTransfer.setData(NODES_TYPE, JSON.stringify(nodes));
      ev.dataTransfer.setData('text/plain', selection.has(key) ? names : name);
      ev.dataTransfer.effectAllowed = 'move';
    },
  });

  // ---- what the pane lists
  const rows = useMemo(() => {
    if (!ix) return { folders: [] as KnowledgeFolder[], docs: [] as KnowledgeDoc[] };
    if (query) {
      const q = normalise(query);
      const hitIds = new Set((hits ?? []).map((h) => h.doc_id));
      return {
        folders: [...ix.folders.values()].filter((f) => normalise(f.name).includes(q)),
        docs: [...ix.docs.values()].filter((d) => normalise(d.name).includes(q) || d.tags.some((tag) => normalise(tag).includes(q)) || hitIds.has(d.id)),
      };
    }
    const key = openFolder ?? ROOT;
    return { folders: ix.childFolders.get(key) ?? [], docs: ix.childDocs.get(key) ?? [] };
  }, [ix, query, hits, openFolder]);
  const listed = useMemo(() => [...rows.folders.map((f) => nodeKey({ kind: 'folder', id: f.id })), ...rows.docs.map((d) => nodeKey({ kind: 'doc', id: d.id }))], [rows]);
  const selectedNodes = [...selection].map(parseNodeKey).filter((n): n is NodeRef => n !== null);

  const toggle = (key: string, range: boolean) => {
    setSelection((s) => {
      const n = new Set(s);
      if (range && anchor && listed.includes(anchor)) {
        const [a, b] = [listed.indexOf(anchor), listed.indexOf(key)].sort((x, y) => x - y);
        listed.slice(a, b + 1).forEach((k) => n.add(k));
      } else if (n.has(key)) n.delete(key);
      else n.add(key);
      return n;
    });
    setAnchor(key);
  };

  const agentsColumn = (d: KnowledgeDoc): string | null => {
    if (!ix || agents.length === 0) return null;
    const n = agents.filter((a) => docAccess(ix, d.id, (a.knowledge_access ?? []) as KnowledgeRule[])).length;
    if (n === 0) return tp.noAgent;
    if (n === agents.length && agents.length > 1) return tp.allAgents;
    return plural(t.agents, n);
  };

  // ---- pieces
  const folderMenu = (f: KnowledgeFolder, siblings: KnowledgeFolder[]): MenuItem[] => {
    const i = siblings.findIndex((s) => s.id === f.id);
    const reorder = async (j: number) => {
      const ids = siblings.map((s) => s.id);
      [ids[i], ids[j]] = [ids[j], ids[i]];
      try {
        await api.knowledge.reorderFolders(ids);
      } catch (e) {
        toast.error(e);
      }
    };
    const node: NodeRef = { kind: 'folder', id: f.id };
    return [
      { label: tr().common.actions.open, icon: 'folder', onSelect: () => go({ folder: f.id }) },
      { label: tp.newFolderHere, icon: 'folderPlus', onSelect: () => setOpen({ kind: 'newFolder', parent: f.id }) },
      { label: t.detailsAndAccess, icon: 'info', onSelect: () => setOpen({ kind: 'details', node }) },
      { label: t.moveTo, icon: 'folderMove', onSelect: () => setOpen({ kind: 'move', nodes: [node] }) },
      { label: tp.moveUp, disabled: i <= 0, onSelect: () => void reorder(i - 1) },
      { label: tp.moveDown, disabled: i < 0 || i >= siblings.length - 1, onSelect: () => void reorder(i + 1) },
      { label: tp.deleteDots, icon: 'trash', danger: true, onSelect: () => setOpen({ kind: 'delete', nodes: [node] }) },
    ];
  };
  const docMenu = (d: KnowledgeDoc): MenuItem[] => {
    const node: NodeRef = { kind: 'doc', id: d.id };
    const items: MenuItem[] = [
      { label: d.kind === 'md' ? tp.openEdit : tp.openText, icon: 'file', onSelect: () => go({ folder: d.folder_id ?? null, doc: d.id }) },
      { label: t.detailsAndAccess, icon: 'info', onSelect: () => setOpen({ kind: 'details', node }) },
      { label: t.moveTo, icon: 'folderMove', onSelect: () => setOpen({ kind: 'move', nodes: [node] }) },
    ];
    if (d.status === 'error') items.push({ label: tp.retryIndex, icon: 'refresh', onSelect: () => void api.knowledge.reindex(d.id).catch((e) => toast.error(e)) });
    if (d.kind !== 'md') {
      items.push({
        label: tp.convert,
        icon: 'filePlus',
        onSelect: async () => {
          try {
            const c = (await api.knowledge.convert(d.id)) as KnowledgeDoc;
            toast.success(fill(tp.converted, { name: c.name }));
            go({ folder: c.folder_id ?? null, doc: c.id });
          } catch (e) {
            toast.error(e, { title: t.convertFailed });
          }
        },
      });
    }
    items.push({ label: tp.toTrash, icon: 'trash', danger: true, onSelect: () => setOpen({ kind: 'delete', nodes: [node] }) });
    return items;
  };

  const rowClick = (ev: ReactMouseEvent, key: string, openIt: () => void) => {
    if ((ev.target as HTMLElement).closest('button, input, [role="menu"]')) return;
    if (ev.metaKey || ev.ctrlKey || ev.shiftKey) return toggle(key, ev.shiftKey);
    openIt();
  };
  const rowKey = (ev: React.KeyboardEvent, key: string, node: NodeRef, openIt: () => void) => {
    if (ev.target !== ev.currentTarget) return;
    if (ev.key === 'Enter') openIt();
    else if (ev.key === ' ') {
      ev.preventDefault();
      toggle(key, false);
    } else if (ev.key === 'Delete' || (ev.key === 'Backspace' && (ev.metaKey || ev.ctrlKey))) {
      setOpen({ kind: 'delete', nodes: selection.has(key) ? selectedNodes : [node] });
    }
  };

  const row = (node: NodeRef, name: string, icon: ReactNode, details: ReactNode[], menu: MenuItem[], openIt: () => void, dim: boolean, extra?: ReactNode) => {
    const key = nodeKey(node);
    const selected = selection.has(key);
    return (
      <li
        key={key}
        className={`kn-row${selected ? ' selected' : ''}${dim ? ' dim' : ''}${node.kind === 'folder' && dropOver === node.id ? ' drop' : ''}`}
        data-node={name}
        tabIndex={0}
        onClick={(ev) => rowClick(ev, key, openIt)}
        onKeyDown={(ev) => rowKey(ev, key, node, openIt)}
        {...dragProps(node, name)}
        {...(node.kind === 'folder' ? dropProps(node.id) : {})}
      >
        <input
          type="checkbox"
          aria-label={fill(tp.select, { name })}
          checked={selected}
          onClick={(ev) => {
            ev.stopPropagation();
            if (ev.shiftKey) {
              ev.preventDefault();
              toggle(key, true);
            }
          }}
          onChange={() => toggle(key, false)}
        />
        <span className="kn-row-icon">{icon}</span>
        <span className="kn-row-main">
          <span className="kn-row-name" title={name}>
            {name}
          </span>
          {extra}
          <span className="kn-row-details small muted">
            {details.filter(Boolean).map((d, i) => (
              <span key={i}>
                {i > 0 && ' · '}
                {d}
              </span>
            ))}
          </span>
        </span>
        <Menu items={menu} label={fill(tp.actionsFor, { name })} />
      </li>
    );
  };

  const folderRow = (f: KnowledgeFolder) => {
    if (!ix) return null;
    const parentKey = f.parent_id && ix.folders.has(f.parent_id) ? f.parent_id : ROOT;
    const siblings = ix.childFolders.get(parentKey) ?? [];
    return row(
      { kind: 'folder', id: f.id },
      f.name,
      <Icon name="folder" size={16} />,
      [query ? folderPathText(ix, f.parent_id ?? null) || tp.root : null, plural(t.documents, docsUnder(ix, f.id).length, { n: formatNumber(docsUnder(ix, f.id).length) }), !f.active ? tp.inactive : null],
      folderMenu(f, siblings),
      () => go({ folder: f.id }),
      !f.active,
    );
  };
  const docRow = (d: KnowledgeDoc) => {
    if (!ix) return null;
    const p = progress.get(d.id);
    const status = p?.status ?? d.status;
    const active = isDocEffectivelyActive(ix, d);
    const hit = (hits ?? []).find((h) => h.doc_id === d.id && h.snippet);
    return row(
      { kind: 'doc', id: d.id },
      d.name,
      <KindBadge kind={d.kind} />,
      [
        query ? folderPathText(ix, d.folder_id ?? null) || tp.root : null,
        status !== 'indexed' ? <StatusBadge doc={d} progress={p as Progress | undefined} reason /> : formatWhen(d.modified_at || d.updated_at),
        agentsColumn(d),
        d.pinned ? (
          <span>
            <Icon name="pin" size={11} /> {tp.pinned}
          </span>
        ) : null,
        !active ? tp.inactive : null,
      ],
      docMenu(d),
      () => go({ folder: d.folder_id ?? null, doc: d.id }),
      !active,
      hit?.snippet ? <span className="kn-snippet small">{hit.snippet}</span> : undefined,
    );
  };

  const treeFolder = (f: KnowledgeFolder, depth: number): ReactNode => {
    if (!ix || depth > 64) return null;
    const children = ix.childFolders.get(f.id) ?? [];
    const isOpen = expanded.has(f.id);
    const count = docsUnder(ix, f.id).length;
    const toggleOpen = (v: boolean) => setExpandedSaved((s) => (v ? s.add(f.id) : s.delete(f.id), s));
    return (
      <li key={f.id} role="treeitem" aria-expanded={children.length ? isOpen : undefined} aria-selected={openFolder === f.id} aria-labelledby={`kn-tree-${f.id}`}>
        <div className={`kn-tree-item${openFolder === f.id && !openDoc ? ' current' : ''}${dropOver === f.id || drag?.target === f.id ? ' drop' : ''}${!f.active ? ' dim' : ''}`} style={{ paddingLeft: 6 + depth * 14 }} {...dropProps(f.id)} {...dragProps({ kind: 'folder', id: f.id }, f.name)}>
          {children.length > 0 ? (
            <button type="button" className="kn-twisty" aria-label={fill(isOpen ? tp.collapse : tp.expand, { name: f.name })} onClick={() => toggleOpen(!isOpen)}>
              <Icon name={isOpen ? 'expand' : 'forward'} size={11} />
            </button>
          ) : (
            <span className="kn-twisty" />
          )}
          <button
            type="button"
            id={`kn-tree-${f.id}`}
            className="kn-tree-label"
            onClick={() => go({ folder: f.id })}
            onKeyDown={(ev) => takeKey(ev, { ArrowRight: () => toggleOpen(true), ArrowLeft: () => toggleOpen(false) })}
          >
            <Icon name="folder" size={14} />{' '}
            <span className="kn-tree-name" title={f.name}>
              {f.name}
            </span>
            <span className="kn-count">{count > 0 ? formatNumber(count) : ''}</span>
          </button>
        </div>
        {isOpen && children.length > 0 && <ul role="group">{children.map((c) => treeFolder(c, depth + 1))}</ul>}
      </li>
    );
  };

  // ---- the pane
  let pane: ReactNode;
  if (tree.loading && !tree.data) {
    pane = (
      <div className="kn-loading">
        <Spinner /> <span>{tp.loading}</span>
      </div>
    );
  } else if (tree.error && !tree.data) {
    pane = <EmptyState icon="alert" title={fill(tp.loadFailed, { error: tree.error.message })} actions={<Button onClick={tree.reload}>{t.retry}</Button>} />;
  } else if (ix && openDoc) {
    const d = ix.docs.get(openDoc);
    pane = d ? (
      <DocEditor
        docId={openDoc}
        listed={d}
        path={folderPathText(ix, d.folder_id ?? null)}
        fullScreen={fullScreen}
        onFullScreen={setFullScreen}
        onClose={() => go({ folder: d.folder_id ?? null })}
        onDetails={() => setOpen({ kind: 'details', node: { kind: 'doc', id: openDoc } })}
        onOpenDoc={(id) => go({ folder: ix.docs.get(id)?.folder_id ?? d.folder_id ?? null, doc: id })}
      />
    ) : (
      <EmptyState icon="file" title={tp.docGone} description={tp.docGoneDesc} actions={<Button onClick={() => go({ folder: openFolder })}>{tr().common.actions.back}</Button>} />
    );
  } else if (ix && trashView && !query) {
    pane = <TrashView items={trash.data ?? []} loading={trash.loading && !trash.data} onPurge={(item) => setOpen({ kind: 'purge', item })} />;
  } else if (ix) {
    const path = openFolder ? folderPath(ix, openFolder) : [];
    const current = openFolder ? ix.folders.get(openFolder) : undefined;
    const empty = rows.folders.length === 0 && rows.docs.length === 0;
    pane = (
      <div className="kn-folder" {...dropProps(openFolder)}>
        {query ? (
          <h2 className="kn-pane-title">{fill(tp.resultsFor, { q: search.trim() })}</h2>
        ) : (
          <div className="kn-pane-head">
            <nav className="kn-crumbs" aria-label={tp.breadcrumbs}>
              {path.length === 0 ? (
                <span className="kn-crumb current" data-drop-folder={ROOT}>
                  {t.allDocs}
                </span>
              ) : (
                <>
                  <button type="button" className="kn-crumb" data-drop-folder={ROOT} onClick={() => go({})}>
                    {t.allDocs}
                  </button>
                  {path.map((f, i) => (
                    <span key={f.id}>
                      {' / '}
                      {i === path.length - 1 ? (
                        <span className="kn-crumb current" data-drop-folder={f.id}>
                          {f.name}
                        </span>
                      ) : (
                        <button type="button" className="kn-crumb" data-drop-folder={f.id} onClick={() => go({ folder: f.id })}>
                          {f.name}
                        </button>
                      )}
                    </span>
                  ))}
                </>
              )}
            </nav>
            {current && <Menu items={folderMenu(current, ix.childFolders.get(current.parent_id && ix.folders.has(current.parent_id) ? current.parent_id : ROOT) ?? [])} label={tp.folderActions} />}
          </div>
        )}
        {!query && current?.description && <p className="muted small">{current.description}</p>}
        {selection.size > 0 && (
          <div className="kn-selbar" role="toolbar" aria-label={plural(tp.selected, selection.size)}>
            <strong>{plural(tp.selected, selection.size)}</strong>
            <Button size="sm" icon="folderMove" onClick={() => setOpen({ kind: 'move', nodes: selectedNodes })}>
              {t.moveTo}
            </Button>
            <Button size="sm" icon="trash" variant="danger" onClick={() => setOpen({ kind: 'delete', nodes: selectedNodes })}>
              {tr().common.actions.delete}
            </Button>
            <Button size="sm" variant="ghost" onClick={() => setSelection(new Set(listed))}>
              {tp.selectAll}
            </Button>
            <button type="button" className="icon-btn" aria-label={tp.clearSelection} onClick={() => setSelection(new Set())}>
              <Icon name="close" size={14} />
            </button>
          </div>
        )}
        {empty && query && <EmptyState icon="search" title={tp.nothing} description={search.trim().length >= 2 && hits === null ? tp.searchingContent : fill(tp.noMatch, { q: search.trim() })} />}
        {empty && !query && (
          <EmptyState
            icon="book"
            title={openFolder ? tp.folderEmpty : tp.noDocs}
            description={openFolder ? tp.folderEmptyDesc : tp.noDocsDesc}
            actions={
              <>
                <Button icon="filePlus" onClick={newDoc}>
                  {tp.newDoc}
                </Button>
                <Button icon="upload" onClick={pickFiles}>
                  {tp.upload}
                </Button>
              </>
            }
          />
        )}
        {!empty && (
          <ul className="kn-rows" aria-label={tp.listLabel}>
            {rows.folders.map(folderRow)}
            {rows.docs.map(docRow)}
          </ul>
        )}
      </div>
    );
  }

  const dropName = drag ? (drag.target === null ? t.allDocs : drag.target ? ix?.folders.get(drag.target)?.name : openFolder ? ix?.folders.get(openFolder)?.name : t.allDocs) : null;
  const st = stats.data;

  return (
    <div className="page kn-page" data-page="knowledge">
      <PageHeader
        title={tp.title}
        subtitle={tp.subtitle}
        actions={
          <>
            <SearchField value={search} onChange={setSearch} placeholder={tp.searchPlaceholder} width={260} />
            <Menu
              label={tp.add}
              trigger={
                <>
                  <Icon name="plus" size={14} /> {tp.add}
                </>
              }
              items={[
                { label: tp.upload, description: tp.uploadDesc, icon: 'upload', onSelect: () => void pickFiles() },
                { label: tp.addLink, description: tp.addLinkDesc, icon: 'link', onSelect: () => setOpen({ kind: 'link' }) },
                { label: tp.newFolder, icon: 'folderPlus', onSelect: () => setOpen({ kind: 'newFolder', parent: openFolder }) },
              ]}
            />
            <Button variant="primary" icon="filePlus" onClick={newDoc} disabled={!ix}>
              {tp.newDoc}
            </Button>
          </>
        }
      />
      {st && !st.embedding_model && (
        <p className="kn-warning" role="note">
          <Icon name="alert" size={14} /> {tp.needEmbed}
        </p>
      )}
      {(drag || adding) && (
        <div className="kn-dropnote" role="status">
          {adding ? (
            <>
              <Spinner size={14} /> {tp.adding}
            </>
          ) : (
            fill(tp.dropInto, { name: dropName ?? t.allDocs })
          )}
        </div>
      )}
      <div className="kn-layout">
        <aside className="kn-side" aria-label={tp.treeLabel}>
          <ul role="tree" aria-label={tp.treeLabel} className="kn-tree">
            {/* Named by its label with the count, the text it shows (a name without the count would differ from what is read on screen). */}
            <li role="treeitem" aria-selected={!openFolder && !trashView} aria-labelledby="kn-tree-all">
              <div className={`kn-tree-item${!openFolder && !trashView && !openDoc ? ' current' : ''}${dropOver === ROOT || drag?.target === null ? ' drop' : ''}`} {...dropProps(null)}>
                <span className="kn-twisty" />
                <button type="button" id="kn-tree-all" className="kn-tree-label" onClick={() => go({})}>
                  <Icon name="book" size={14} /> <span className="kn-tree-name">{t.allDocs}</span>
                  <span className="kn-count">{ix ? formatNumber(ix.docs.size) : ''}</span>
                </button>
              </div>
            </li>
            {ix && (ix.childFolders.get(ROOT) ?? []).map((f) => treeFolder(f, 0))}
          </ul>
          <Button size="sm" variant="ghost" icon="folderPlus" onClick={() => setOpen({ kind: 'newFolder', parent: openFolder })}>
            {tp.newFolder}
          </Button>
          <button type="button" className={`kn-trash-item${trashView ? ' current' : ''}`} onClick={() => go({ trash: true })}>
            <Icon name="trash" size={14} /> {tp.trash}
            <span className="kn-count">{tree.data && tree.data.tree.trash_count > 0 ? formatNumber(tree.data.tree.trash_count) : ''}</span>
          </button>
          <div className="kn-side-foot small">
            <span title={tp.embedTitle}>{st ? st.embedding_model ?? tp.noEmbed : ''}</span>
            {st && <span data-testid="kn-stats">{fill(tp.stats, { docs: formatNumber(st.documents), chunks: formatNumber(st.chunks) })}</span>}
            <button type="button" className="link-btn" onClick={() => setOpen({ kind: 'searchTest' })}>
              <Icon name="search" size={12} /> {tp.searchTest}
            </button>
          </div>
        </aside>
        <section className="kn-pane" aria-label={tp.title}>
          {pane}
        </section>
      </div>

      {ix && open?.kind === 'newFolder' && (
        <NewFolderDialog
          parent={open.parent}
          ix={ix}
          onClose={() => setOpen(null)}
          onCreated={(parent) => {
            if (parent) setExpandedSaved((s) => s.add(parent));
            setOpen(null);
          }}
        />
      )}
      {open?.kind === 'link' && <AddLinkDialog folder={openFolder} onClose={() => setOpen(null)} />}
      {ix && open?.kind === 'move' && <MoveDialog nodes={open.nodes} ix={ix} onClose={() => setOpen(null)} onDone={() => (setOpen(null), setSelection(new Set()))} />}
      {ix && open?.kind === 'delete' && <DeleteDialog nodes={open.nodes} ix={ix} onClose={() => setOpen(null)} onDone={() => (setOpen(null), setSelection(new Set()))} />}
      {ix && open?.kind === 'details' && <DetailsDialog node={open.node} ix={ix} agents={agents} progress={open.node.kind === 'doc' ? progress.get(open.node.id) : undefined} onClose={() => setOpen(null)} />}
      {open?.kind === 'searchTest' && <SearchTestDialog agents={agents} onClose={() => setOpen(null)} />}
      <Confirm
        open={open?.kind === 'purge'}
        danger
        title={open?.kind === 'purge' && open.item ? fill(t.trash.confirmOne, { name: open.item.name }) : t.trash.confirmAll}
        message={t.trash.confirmMsg}
        confirmLabel={t.trash.purge}
        onCancel={() => setOpen(null)}
        onConfirm={async () => {
          const item = open?.kind === 'purge' ? open.item : null;
          setOpen(null);
          try {
            await api.knowledge.purge(item ? [{ kind: item.kind, id: item.id }] : (null as unknown as unknown[]));
            toast.success(t.trash.purged);
            tree.reload();
          } catch (e) {
            toast.error(e, { title: t.trash.purgeFailed });
          }
        }}
      />
    </div>
  );
}

function TrashView({ items, loading, onPurge }: { items: TrashItem[]; loading: boolean; onPurge: (item: TrashItem | null) => void }) {
  const t = tr().knowledge.trash;
  const [busy, setBusy] = useState<string | null>(null);
  const restore = async (item: TrashItem) => {
    setBusy(item.id);
    try {
      await api.knowledge.restore([{ kind: item.kind, id: item.id }]);
      toast.success(item.location ? fill(t.restoredIn, { name: item.name, location: item.location }) : fill(t.restored, { name: item.name }));
    } catch (e) {
      toast.error(e, { title: t.restoreFailed });
    }
    setBusy(null);
  };
  return (
    <div className="kn-trash" data-testid="kn-trash">
      <div className="kn-pane-head">
        <h2 className="kn-pane-title">{t.title}</h2>
        {items.length > 0 && (
          <Button size="sm" variant="danger" onClick={() => onPurge(null)}>
            {t.emptyTrash}
          </Button>
        )}
      </div>
      <p className="muted small">{t.note}</p>
      {loading && <Spinner />}
      {!loading && items.length === 0 && <EmptyState icon="trash" title={t.emptyTitle} description={t.emptyDesc} />}
      <ul className="kn-rows">
        {items.map((item) => (
          <li key={`${item.kind}:${item.id}`} className="kn-row" data-node={item.name}>
            <span className="kn-row-icon">{item.kind === 'folder' ? <Icon name="folder" size={16} /> : item.doc_kind ? <KindBadge kind={item.doc_kind} /> : null}</span>
            <span className="kn-row-main">
              <span className="kn-row-name" title={item.name}>
                {item.name}
              </span>
              <span className="kn-row-details small muted">
                {[
                  item.location ? fill(t.fromLocation, { location: item.location }) : t.fromRoot,
                  item.kind === 'folder' ? plural(tr().knowledge.documents, item.documents, { n: formatNumber(item.documents) }) : null,
                  fill(t.deletedAt, { when: formatWhen(item.deleted_at) }),
                  fill(t.purgeAt, { when: formatWhen(item.purge_at) }),
                ]
                  .filter(Boolean)
                  .join(' · ')}
              </span>
            </span>
            <Button size="sm" loading={busy === item.id} onClick={() => void restore(item)} aria-label={fill(t.restoreAria, { name: item.name })}>
              {t.restore}
            </Button>
            <Menu items={[{ label: t.purge, icon: 'trash', danger: true, onSelect: () => onPurge(item) }]} label={fill(tr().knowledge.page.actionsFor, { name: item.name })} />
          </li>
        ))}
      </ul>
    </div>
  );
}

