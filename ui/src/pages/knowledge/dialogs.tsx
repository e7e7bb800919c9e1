// The knowledge page's dialogs, one open at a time: new folder, add link, move, move to the trash,
// details and access of one node, and the test search.
import { useEffect, useState } from 'react';
import { api, toApiError } from '../../bridge/api';
import { BOUNDS, overrun } from '../../bridge/bounds';
import type { Agent } from '../../bridge/records';
import { Dialog } from '../../components/Dialog';
import { Badge, Button, EmptyState, Initials, Spinner, type AgentColor } from '../../components/display';
import { Field, Switch, TextArea, TextInput } from '../../components/forms';
import { toast } from '../../components/toast';
import { fill, plural, tr } from '../../i18n';
import { formatNumber, formatSize, formatWhen } from '../../i18n/format';
import { KindBadge, StatusBadge, TriBox, type Progress } from './badges';
import {
  accessState,
  canMoveInto,
  docsUnder,
  folderPathText,
  foldersInOrder,
  linkInvalid,
  parseTags,
  setAccess,
  type KnowledgeIndex,
  type KnowledgeRule,
  type NodeRef,
} from './tree';

const rulesOf = (a: Agent) => (a.knowledge_access ?? []) as KnowledgeRule[];

export function NewFolderDialog({ parent, ix, onClose, onCreated }: { parent: string | null; ix: KnowledgeIndex; onClose: () => void; onCreated: (parent: string | null) => void }) {
  const t = tr().knowledge.page;
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  // A refusal of the name (too long, taken here) stands at its field until it changes.
  const [refusal, setRefusal] = useState<string | null>(null);
  const parentName = parent ? ix.folders.get(parent)?.name : null;
  const long = !!overrun(name, BOUNDS.label);
  const submit = async () => {
    if (!name.trim() || long) return;
    setBusy(true);
    try {
      const f = (await api.knowledge.createFolder(name.trim(), parent)) as { name: string };
      toast.success(fill(t.folderCreated, { name: f.name }));
      onCreated(parent);
    } catch (e) {
      const err = toApiError(e);
      if (err.code === 'invalid_input') setRefusal(err.message);
      else toast.error(e);
      setBusy(false);
    }
  };
  return (
    <Dialog
      open
      onClose={onClose}
      icon="folder"
      title={parentName ? fill(t.newFolderIn, { name: parentName }) : t.newFolder}
      width={440}
      footer={
        <>
          <Button onClick={onClose}>{tr().common.actions.cancel}</Button>
          <Button variant="primary" disabled={!name.trim() || long} loading={busy} onClick={submit}>
            {t.create}
          </Button>
        </>
      }
    >
      <form onSubmit={(ev) => (ev.preventDefault(), void submit())}>
        <Field label={t.folderName} error={refusal ?? undefined}>
          <TextInput
            value={name}
            bound={BOUNDS.label}
            invalid={refusal !== null}
            onChange={(ev) => {
              setName(ev.target.value);
              setRefusal(null);
            }}
          />
        </Field>
      </form>
    </Dialog>
  );
}

export function AddLinkDialog({ folder, onClose }: { folder: string | null; onClose: () => void }) {
  const t = tr().knowledge.link;
  const [url, setUrl] = useState('');
  const [busy, setBusy] = useState(false);
  const invalid = linkInvalid(url);
  const submit = async () => {
    if (!url.trim() || invalid) return;
    setBusy(true);
    try {
      const d = (await api.knowledge.addUrl(url.trim(), folder)) as { name: string };
      toast.success(fill(t.added, { name: d.name }));
      onClose();
    } catch (e) {
      toast.error(e, { title: t.failed });
      setBusy(false);
    }
  };
  return (
    <Dialog
      open
      onClose={onClose}
      icon="link"
      title={t.title}
      subtitle={t.subtitle}
      width={480}
      footer={
        <>
          <Button onClick={onClose}>{tr().common.actions.cancel}</Button>
          <Button variant="primary" disabled={!url.trim() || invalid} loading={busy} onClick={submit}>
            {t.add}
          </Button>
        </>
      }
    >
      <form onSubmit={(ev) => (ev.preventDefault(), void submit())}>
        <Field label={t.address} error={invalid ? t.invalid : undefined}>
          <TextInput value={url} invalid={invalid} placeholder="https://" onChange={(ev) => setUrl(ev.target.value)} />
        </Field>
      </form>
    </Dialog>
  );
}

export function MoveDialog({ nodes, ix, onClose, onDone }: { nodes: NodeRef[]; ix: KnowledgeIndex; onClose: () => void; onDone: () => void }) {
  const t = tr().knowledge.move;
  const [target, setTarget] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const ok = canMoveInto(ix, nodes, target);
  const submit = async () => {
    setBusy(true);
    try {
      await api.knowledge.move(nodes, target);
      toast.success(target ? plural(t.movedTo, nodes.length, { folder: ix.folders.get(target)?.name ?? '' }) : plural(t.movedToRoot, nodes.length));
      onDone();
    } catch (e) {
      toast.error(e, { title: t.failed });
      setBusy(false);
    }
  };
  const choice = (id: string | null, label: string, depth: number, disabled: boolean) => (
    <label key={id ?? ''} className={`kn-move-choice${disabled ? ' disabled' : ''}`} style={{ paddingLeft: 8 + depth * 18 }}>
      <input type="radio" name="kn-move" checked={target === id} disabled={disabled} onChange={() => setTarget(id)} />
      <span>{label}</span>
      {disabled && <span className="muted small">{t.self}</span>}
    </label>
  );
  return (
    <Dialog
      open
      onClose={onClose}
      icon="folder"
      title={plural(t.title, nodes.length)}
      subtitle={t.subtitle}
      width={480}
      footer={
        <>
          <Button onClick={onClose}>{tr().common.actions.cancel}</Button>
          <Button variant="primary" disabled={!ok} loading={busy} onClick={submit}>
            {t.confirm}
          </Button>
        </>
      }
    >
      <div role="radiogroup" aria-label={t.destination} className="kn-move-list">
        {choice(null, t.root, 0, false)}
        {foldersInOrder(ix).map(({ folder, depth }) => choice(folder.id, folder.name, depth + 1, !canMoveInto(ix, nodes, folder.id)))}
      </div>
    </Dialog>
  );
}

export function DeleteDialog({ nodes, ix, onClose, onDone }: { nodes: NodeRef[]; ix: KnowledgeIndex; onClose: () => void; onDone: () => void }) {
  const t = tr().knowledge.remove;
  const [mode, setMode] = useState<'all' | 'move_to_parent'>('all');
  const [busy, setBusy] = useState(false);
  const folders = nodes.filter((n) => n.kind === 'folder');
  const docs = nodes.length - folders.length;
  const nameOf = (n: NodeRef) => (n.kind === 'folder' ? ix.folders.get(n.id)?.name : ix.docs.get(n.id)?.name) ?? '';
  const inside = folders.reduce((sum, f) => sum + docsUnder(ix, f.id).length, 0);
  const one = folders.length === 1;
  const allHint = inside > 0 ? fill(one ? t.allOneDocs : t.allManyDocs, { docs: plural(tr().knowledge.documents, inside) }) : one ? t.allOne : t.allMany;
  const submit = async () => {
    setBusy(true);
    try {
      await api.knowledge.trash(nodes, folders.length > 0 ? mode : 'all');
      toast.success(nodes.length === 1 ? fill(t.doneOne, { name: nameOf(nodes[0]) }) : plural(t.doneMany, nodes.length));
      onDone();
    } catch (e) {
      toast.error(e, { title: t.failed });
      setBusy(false);
    }
  };
  return (
    <Dialog
      open
      onClose={onClose}
      icon="trash"
      iconTone="danger"
      title={nodes.length === 1 ? fill(t.titleOne, { name: nameOf(nodes[0]) }) : plural(t.titleMany, nodes.length)}
      subtitle={t.subtitle}
      width={500}
      footer={
        <>
          <Button onClick={onClose}>{tr().common.actions.cancel}</Button>
          <Button variant="danger" loading={busy} onClick={submit}>
            {t.confirm}
          </Button>
        </>
      }
    >
      {folders.length > 0 && (
        <div role="radiogroup" aria-label={t.modeAria} className="kn-modes">
          <label className="kn-mode">
            <input type="radio" name="kn-del" checked={mode === 'all'} onChange={() => setMode('all')} />
            <span>
              <strong>{t.all}</strong>
              <span className="muted small">{allHint}</span>
            </span>
          </label>
          <label className="kn-mode">
            <input type="radio" name="kn-del" checked={mode === 'move_to_parent'} onChange={() => setMode('move_to_parent')} />
            <span>
              <strong>{t.parent}</strong>
              <span className="muted small">{one ? t.parentOne : t.parentMany}</span>
            </span>
          </label>
          {docs > 0 && <p className="muted small">{plural(t.alsoDocs, docs)}</p>}
        </div>
      )}
    </Dialog>
  );
}

export function DetailsDialog({ node, ix, agents, progress, onClose }: { node: NodeRef; ix: KnowledgeIndex; agents: Agent[]; progress?: Progress; onClose: () => void }) {
  const t = tr().knowledge.details;
  const ta = tr().knowledge.access;
  const folder = node.kind === 'folder' ? ix.folders.get(node.id) : undefined;
  const doc = node.kind === 'doc' ? ix.docs.get(node.id) : undefined;
  const item = folder ?? doc;
  const [name, setName] = useState(item?.name ?? '');
  const [desc, setDesc] = useState(item?.description ?? '');
  const [tags, setTags] = useState((item?.tags ?? []).join(', '));
  const [saving, setSaving] = useState(false);
  // A refusal of the name (too long, taken there) stands at its field until it changes.
  const [nameRefusal, setNameRefusal] = useState<string | null>(null);
  const [savingAgent, setSavingAgent] = useState<string | null>(null);
  const [chars, setChars] = useState<number | null>(null);
  const max = ix.pinnedMaxChars;
  const docId = doc?.id;
  const docMd = doc?.kind === 'md';
  const modified = doc?.modified_at;

  useEffect(() => {
    setChars(null);
    if (!docId || !docMd) return;
    let gone = false;
    api.knowledge
      .content(docId)
      .then((c) => {
        if (!gone) setChars([...((c as { text?: string }).text ?? '')].length);
      })
      .catch(() => undefined);
    return () => {
      gone = true;
    };
  }, [docId, docMd, modified]);

  if (!item) return null;
  const parentId = folder ? folder.parent_id : doc!.folder_id;
  const location = folderPathText(ix, parentId ?? null);

  const patch = async (p: Parameters<typeof api.knowledge.update>[1]) => {
    try {
      await api.knowledge.update(node, p);
    } catch (e) {
      toast.error(e, { title: t.patchFailed });
    }
  };
  const nameBound = folder ? BOUNDS.label : BOUNDS.documentName;
  const long = !!(overrun(name, nameBound) || overrun(desc, BOUNDS.knowledgeDescription) || overrun(tags, BOUNDS.tags));
  const save = async () => {
    // Past a bound nothing is saved: the knowledge base would refuse the name and cut the rest.
    if (long) return;
    const p: Parameters<typeof api.knowledge.update>[1] = {};
    if (name.trim() && name.trim() !== item.name) p.name = name.trim();
    if (desc.trim() !== item.description.trim()) p.description = desc.trim();
    const list = parseTags(tags);
    if (list.join('\u0000') !== item.tags.join('\u0000')) p.tags = list;
    if (Object.keys(p).length === 0) return onClose();
    setSaving(true);
    try {
      await api.knowledge.update(node, p);
      onClose();
    } catch (e) {
      // The description and the tags are cut, never refused: a refusal of what was typed is the name's.
      const err = toApiError(e);
      if (err.code === 'invalid_input' && p.name !== undefined) setNameRefusal(err.message);
      else toast.error(e, { title: t.saveFailed });
      setSaving(false);
    }
  };
  const using = agents.filter((a) => accessState(ix, node, rulesOf(a)) !== 'off').length;

  return (
    <Dialog
      open
      onClose={onClose}
      icon={folder ? 'folder' : 'file'}
      title={fill(t.title, { name: item.name })}
      subtitle={location ? fill(t.inLocation, { location }) : t.atRoot}
      width={620}
      footer={
        <>
          <Button onClick={onClose}>{tr().common.actions.close}</Button>
          <Button variant="primary" loading={saving} disabled={long} onClick={save}>
            {tr().common.actions.save}
          </Button>
        </>
      }
    >
      <div className="kn-details" data-testid="kn-details">
        <Field label={t.name} error={nameRefusal ?? undefined}>
          <TextInput
            value={name}
            bound={nameBound}
            invalid={nameRefusal !== null}
            onChange={(ev) => {
              setName(ev.target.value);
              setNameRefusal(null);
            }}
          />
        </Field>
        <Field label={folder ? t.folderDesc : t.docDesc} hint={t.descHint}>
          <TextArea rows={2} bound={BOUNDS.knowledgeDescription} value={desc} onChange={(ev) => setDesc(ev.target.value)} />
        </Field>
        <Field label={t.tags} hint={t.tagsHint}>
          <TextInput value={tags} bound={BOUNDS.tags} placeholder={t.tagsPlaceholder} onChange={(ev) => setTags(ev.target.value)} />
        </Field>
        <div className="kn-switch-row">
          <Switch checked={item.active} label={t.active} onChange={(v) => void patch({ active: v })} />
          <span>
            <strong>{t.active}</strong> <span className="muted small">{item.active ? t.activeOn : t.activeOff}</span>
          </span>
        </div>
        {doc && (
          <div className="kn-switch-row">
            <Switch checked={doc.pinned} disabled={doc.kind !== 'md'} label={t.pinned} onChange={(v) => void patch({ pinned: v })} />
            <span>
              <strong>{t.pinned}</strong>{' '}
              <span className="muted small">{doc.kind === 'md' ? fill(t.pinnedHint, { max: formatNumber(max) }) : t.pinnedMdOnly}</span>
            </span>
          </div>
        )}
        {doc && chars !== null && chars > max && <p className="field-error">{fill(t.tooLong, { n: formatNumber(chars), max: formatNumber(max) })}</p>}

        <h3 className="kn-details-head">{t.access}</h3>
        <div className="kn-switch-row">
          <Switch checked={item.all_agents} label={ta.allAgents} onChange={(v) => void patch({ all_agents: v })} />
          <span>
            <strong>{ta.allAgents}</strong> <span className="muted small">{folder ? ta.allAgentsHintFolder : ta.allAgentsHintDoc}</span>
          </span>
        </div>
        {agents.length === 0 ? (
          <p className="muted small">{ta.noAgents}</p>
        ) : (
          <>
            <p className="muted small" data-testid="kn-access-summary">
              {using === 0 ? (folder ? ta.noneFolder : ta.noneDoc) : plural(folder ? ta.usingFolder : ta.usingDoc, using)}
            </p>
            <ul className="kn-agents" aria-label={ta.listAria}>
              {agents.map((a) => {
                const state = accessState(ix, node, rulesOf(a));
                return (
                  <li key={a.id} className="kn-agent" data-agent={a.name}>
                    <TriBox
                      state={state}
                      label={fill(ta.hasAccess, { name: a.name })}
                      disabled={savingAgent === a.id}
                      onChange={async (wanted) => {
                        setSavingAgent(a.id);
                        try {
                          await api.knowledge.setAgentRules(a.id, setAccess(ix, rulesOf(a), node, wanted));
                        } catch (e) {
                          toast.error(e, { title: ta.failed });
                        }
                        setSavingAgent(null);
                      }}
                    />
                    {/* The smallest square the initials' 13 px text holds whole, "MM" or "WW" as well. */}
                    <Initials name={a.name} color={a.color as AgentColor} size={28} />
                    <span>{a.name}</span>
                    {savingAgent === a.id && <Spinner size={12} />}
                    {state === 'some' && <Badge size="sm">{ta.partial}</Badge>}
                  </li>
                );
              })}
            </ul>
          </>
        )}

        <dl className="kn-facts">
          {doc ? (
            <>
              <dt>{t.kind}</dt>
              <dd>
                <KindBadge kind={doc.kind} />
              </dd>
              <dt>{t.modified}</dt>
              <dd>{formatWhen(doc.modified_at || doc.updated_at)}</dd>
              <dt>{t.size}</dt>
              <dd>{doc.kind === 'url' ? t.webPage : formatSize(doc.size_bytes ?? 0)}</dd>
              <dt>{t.chunks}</dt>
              <dd>{doc.status === 'indexed' ? formatNumber(doc.chunk_count) : <StatusBadge doc={doc} progress={progress} />}</dd>
              {doc.status === 'empty' && (
                <dd className="kn-fact-wide muted small">{doc.kind === 'md' ? tr().knowledge.status.emptyMd : tr().knowledge.status.emptyFile}</dd>
              )}
              {doc.status === 'error' && (
                <dd className="kn-fact-wide">
                  <span className="field-error">{doc.error ?? t.indexFailed}</span>{' '}
                  <Button
                    size="sm"
                    onClick={() => api.knowledge.reindex(doc.id).catch((e) => toast.error(e, { title: tr().knowledge.status.retryFailed }))}
                  >
                    {tr().knowledge.retry}
                  </Button>
                </dd>
              )}
              {doc.kind !== 'md' && (
                <>
                  <dt>{t.source}</dt>
                  <dd className="mono small kn-source">{doc.source}</dd>
                </>
              )}
            </>
          ) : (
            <>
              <dt>{t.documents}</dt>
              <dd>{fill(t.withSubfolders, { n: formatNumber(docsUnder(ix, folder!.id).length) })}</dd>
              <dt>{t.updated}</dt>
              <dd>{formatWhen(folder!.updated_at)}</dd>
            </>
          )}
        </dl>
      </div>
    </Dialog>
  );
}

interface SearchHit {
  doc_id: string;
  doc_name: string;
  chunk_idx: number;
  page: number | null;
  path: string;
  heading: string | null;
  text: string;
  score: number;
}

export function SearchTestDialog({ agents, onClose }: { agents: Agent[]; onClose: () => void }) {
  const t = tr().knowledge.searchTest;
  const [q, setQ] = useState('');
  const [agent, setAgent] = useState<string>('');
  const [busy, setBusy] = useState(false);
  const [hits, setHits] = useState<SearchHit[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = async () => {
    if (!q.trim() || busy) return;
    setBusy(true);
    setError(null);
    try {
      setHits((await api.knowledge.search(q.trim(), agent || null, 5)) as SearchHit[]);
    } catch (e) {
      setHits(null);
      setError((e as Error).message);
    }
    setBusy(false);
  };
  const grade = (s: number) => (s >= 0.75 ? 'success' : s >= 0.5 ? 'warning' : 'neutral');
  return (
    <Dialog open onClose={onClose} icon="search" title={t.title} subtitle={t.subtitle} width={680}>
      <form className="kn-search-test" onSubmit={(ev) => (ev.preventDefault(), void run())}>
        <TextInput aria-label={t.question} placeholder={t.placeholder} value={q} onChange={(ev) => setQ(ev.target.value)} />
        {agents.length > 0 && (
          <label className="kn-scope">
            <span className="small">{t.scope}</span>
            <select className="select" value={agent} onChange={(ev) => setAgent(ev.target.value)}>
              <option value="">{t.everyone}</option>
              {agents.map((a) => (
                <option key={a.id} value={a.id}>
                  {fill(t.ofAgent, { name: a.name })}
                </option>
              ))}
            </select>
          </label>
        )}
        <Button type="submit" variant="primary" disabled={!q.trim()} loading={busy}>
          {t.search}
        </Button>
      </form>
      {error && <p className="field-error">{error}</p>}
      {hits && hits.length === 0 && <EmptyState icon="search" title={t.noHits} />}
      {hits && hits.length > 0 && (
        <ol className="kn-hits">
          {hits.map((h) => (
            <li key={`${h.doc_id}:${h.chunk_idx}`} className="kn-hit">
              <div className="kn-hit-head">
                <span className="small">
                  {h.path || h.doc_name}
                  {h.heading ? ` › ${h.heading}` : ''}
                  {' · '}
                  {h.page != null ? fill(t.page, { n: h.page }) : `#${h.chunk_idx + 1}`}
                </span>
                <Badge size="sm" tone={grade(h.score)}>
                  {fill(t.score, { score: h.score.toFixed(2) })}
                </Badge>
              </div>
              <p className="kn-hit-text selectable">{h.text}</p>
            </li>
          ))}
        </ol>
      )}
    </Dialog>
  );
}
