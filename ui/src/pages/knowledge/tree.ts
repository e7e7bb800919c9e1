// The knowledge tree held in memory and the agents' access rules over it. Pure: every helper reads
// the index and a rule list and returns a value; nothing here calls the core.
//
// Access of one agent: a rule on a node decides (allow or exclude); else a node marked all_agents
// grants; else a document inherits its folder's access and a folder its parent's; the top level
// grants nothing. Walks up the parent chain stop after MAX_DEPTH steps, so a cycle in stored
// data cannot hang the page.

export type NodeKind = 'folder' | 'doc';
export type DocKind = 'pdf' | 'docx' | 'txt' | 'csv' | 'md' | 'url';
export type DocStatus = 'pending' | 'processing' | 'indexed' | 'empty' | 'error';

export interface KnowledgeFolder {
  id: string;
  parent_id: string | null;
  name: string;
  description: string;
  tags: string[];
  active: boolean;
  all_agents: boolean;
  sort: number;
  updated_at: number;
}

export interface KnowledgeDoc {
  id: string;
  name: string;
  folder_id: string | null;
  kind: DocKind;
  status: DocStatus;
  error: string | null;
  description: string;
  tags: string[];
  active: boolean;
  pinned: boolean;
  all_agents: boolean;
  size_bytes: number;
  chunk_count: number;
  source: string;
  modified_at: number | null;
  updated_at: number;
}

export interface KnowledgeTree {
  folders: KnowledgeFolder[];
  documents: KnowledgeDoc[];
  trash_count: number;
  pinned_max_chars?: number;
}

export interface NodeRef {
  kind: NodeKind;
  id: string;
}

export interface KnowledgeRule {
  kind: NodeKind;
  node_id: string;
  allow: boolean;
}

export type AccessState = 'on' | 'off' | 'some';

export const MAX_DEPTH = 64;
export const ROOT = '';

export interface KnowledgeIndex {
  folders: Map<string, KnowledgeFolder>;
  docs: Map<string, KnowledgeDoc>;
  /** Child folders by parent id ("" for the top level), in tree order. */
  childFolders: Map<string, KnowledgeFolder[]>;
  /** Documents by folder id ("" for the top level), by name. */
  childDocs: Map<string, KnowledgeDoc[]>;
  pinnedMaxChars: number;
}

export function nameCollator(locale?: string): Intl.Collator {
  return new Intl.Collator(locale, { sensitivity: 'base', numeric: true });
}

export function buildIndex(tree: KnowledgeTree, locale?: string): KnowledgeIndex {
  const collator = nameCollator(locale);
  const folders = new Map(tree.folders.map((f) => [f.id, f]));
  const docs = new Map(tree.documents.map((d) => [d.id, d]));
  const childFolders = new Map<string, KnowledgeFolder[]>();
  const childDocs = new Map<string, KnowledgeDoc[]>();
  const key = (id: string | null) => (id != null && folders.has(id) ? id : ROOT);
  for (const f of tree.folders) {
    const k = key(f.parent_id === f.id ? null : f.parent_id);
    if (!childFolders.has(k)) childFolders.set(k, []);
    childFolders.get(k)!.push(f);
  }
  for (const d of tree.documents) {
    const k = key(d.folder_id);
    if (!childDocs.has(k)) childDocs.set(k, []);
    childDocs.get(k)!.push(d);
  }
  for (const list of childFolders.values()) list.sort((a, b) => a.sort - b.sort || collator.compare(a.name, b.name));
  for (const list of childDocs.values()) list.sort((a, b) => collator.compare(a.name, b.name));
  return { folders, docs, childFolders, childDocs, pinnedMaxChars: tree.pinned_max_chars ?? 6000 };
}

/** The folder's parent as the index sees it (null at the top level or when the parent is missing). */
function parentOf(ix: KnowledgeIndex, f: KnowledgeFolder): KnowledgeFolder | null {
  if (f.parent_id == null || f.parent_id === f.id) return null;
  return ix.folders.get(f.parent_id) ?? null;
}

function folderOfDoc(ix: KnowledgeIndex, d: KnowledgeDoc): KnowledgeFolder | null {
  return d.folder_id == null ? null : ix.folders.get(d.folder_id) ?? null;
}

/** The folders from the top level down to `folderId` (empty for the top level or an unknown id). */
export function folderPath(ix: KnowledgeIndex, folderId: string | null): KnowledgeFolder[] {
  const out: KnowledgeFolder[] = [];
  let f = folderId == null ? null : ix.folders.get(folderId) ?? null;
  for (let i = 0; f && i < MAX_DEPTH; i++) {
    out.unshift(f);
    f = parentOf(ix, f);
  }
  return out;
}

export function folderPathText(ix: KnowledgeIndex, folderId: string | null): string {
  return folderPath(ix, folderId)
    .map((f) => f.name)
    .join(' / ');
}

export function docPathText(ix: KnowledgeIndex, d: KnowledgeDoc): string {
  const p = folderPathText(ix, d.folder_id);
  return p ? `${p} / ${d.name}` : d.name;
}

/** The folder and all its descendants, breadth first. */
export function folderIdsUnder(ix: KnowledgeIndex, folderId: string): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  const queue = [folderId];
  while (queue.length > 0) {
    const id = queue.shift()!;
    if (seen.has(id)) continue;
    seen.add(id);
    out.push(id);
    for (const c of ix.childFolders.get(id) ?? []) queue.push(c.id);
  }
  return out;
}

/** The documents under a folder (all of its subfolders too); every document for null. */
export function docsUnder(ix: KnowledgeIndex, folderId: string | null): KnowledgeDoc[] {
  if (folderId == null) return [...ix.docs.values()];
  const out: KnowledgeDoc[] = [];
  for (const id of folderIdsUnder(ix, folderId)) out.push(...(ix.childDocs.get(id) ?? []));
  return out;
}

export function isDocEffectivelyActive(ix: KnowledgeIndex, d: KnowledgeDoc): boolean {
  if (!d.active) return false;
  return folderPath(ix, d.folder_id).every((f) => f.active);
}

function ruleMap(rules: readonly KnowledgeRule[]): Map<string, boolean> {
  const m = new Map<string, boolean>();
  for (const r of rules) m.set(r.node_id, r.allow);
  return m;
}

function folderAccessWith(ix: KnowledgeIndex, folder: KnowledgeFolder | null, rules: Map<string, boolean>): boolean {
  let f = folder;
  for (let i = 0; f && i < MAX_DEPTH; i++) {
    const r = rules.get(f.id);
    if (r !== undefined) return r;
    if (f.all_agents) return true;
    f = parentOf(ix, f);
  }
  return false;
}

function docAccessWith(ix: KnowledgeIndex, d: KnowledgeDoc, rules: Map<string, boolean>): boolean {
  const r = rules.get(d.id);
  if (r !== undefined) return r;
  if (d.all_agents) return true;
  return folderAccessWith(ix, folderOfDoc(ix, d), rules);
}

export function folderAccess(ix: KnowledgeIndex, folderId: string, rules: readonly KnowledgeRule[]): boolean {
  return folderAccessWith(ix, ix.folders.get(folderId) ?? null, ruleMap(rules));
}

export function docAccess(ix: KnowledgeIndex, docId: string, rules: readonly KnowledgeRule[]): boolean {
  const d = ix.docs.get(docId);
  return d ? docAccessWith(ix, d, ruleMap(rules)) : false;
}

/** The ids of the effectively active documents the rules give access to, sorted as text. */
export function searchableDocIds(ix: KnowledgeIndex, rules: readonly KnowledgeRule[]): string[] {
  const m = ruleMap(rules);
  const out: string[] = [];
  for (const d of ix.docs.values()) if (isDocEffectivelyActive(ix, d) && docAccessWith(ix, d, m)) out.push(d.id);
  return out.sort();
}

export function accessState(ix: KnowledgeIndex, node: NodeRef, rules: readonly KnowledgeRule[]): AccessState {
  const m = ruleMap(rules);
  if (node.kind === 'doc') {
    const d = ix.docs.get(node.id);
    return d && docAccessWith(ix, d, m) ? 'on' : 'off';
  }
  const folder = ix.folders.get(node.id) ?? null;
  const own = folderAccessWith(ix, folder, m);
  const docs = docsUnder(ix, node.id);
  if (docs.length === 0) return own ? 'on' : 'off';
  let withAccess = 0;
  for (const d of docs) if (docAccessWith(ix, d, m)) withAccess++;
  if (own && withAccess === docs.length) return 'on';
  if (!own && withAccess === 0) return 'off';
  return 'some';
}

/**
 * The agent's complete new rule list after setting `node` on or off: the rules on the node (and,
 * for a folder, on everything under it) go, and one rule is added only when what the node would
 * inherit differs from `wanted`.
 */
export function setAccess(ix: KnowledgeIndex, rules: readonly KnowledgeRule[], node: NodeRef, wanted: boolean): KnowledgeRule[] {
  const drop = new Set<string>([node.id]);
  if (node.kind === 'folder') {
    for (const fid of folderIdsUnder(ix, node.id)) {
      drop.add(fid);
      for (const d of ix.childDocs.get(fid) ?? []) drop.add(d.id);
    }
  }
  const kept = rules.filter((r) => !drop.has(r.node_id));
  const m = ruleMap(kept);
  let inherited: boolean;
  if (node.kind === 'doc') {
    const d = ix.docs.get(node.id);
    inherited = d ? d.all_agents || folderAccessWith(ix, folderOfDoc(ix, d), m) : false;
  } else {
    const f = ix.folders.get(node.id);
    inherited = f ? f.all_agents || folderAccessWith(ix, parentOf(ix, f), m) : false;
  }
  return inherited === wanted ? kept : [...kept, { kind: node.kind, node_id: node.id, allow: wanted }];
}

export function pruneRules(ix: KnowledgeIndex, rules: readonly KnowledgeRule[]): KnowledgeRule[] {
  return rules.filter((r) => (r.kind === 'folder' ? ix.folders.has(r.node_id) : ix.docs.has(r.node_id)));
}

/** Whether the nodes may move into `target` (null: the top level, always valid). */
export function canMoveInto(ix: KnowledgeIndex, nodes: readonly NodeRef[], target: string | null): boolean {
  if (target == null) return true;
  const above = new Set(folderPath(ix, target).map((f) => f.id));
  above.add(target);
  return !nodes.some((n) => n.kind === 'folder' && above.has(n.id));
}

/** Every folder depth first in tree order with its depth (top-level folders at depth 0). */
export function foldersInOrder(ix: KnowledgeIndex): { folder: KnowledgeFolder; depth: number }[] {
  const out: { folder: KnowledgeFolder; depth: number }[] = [];
  const seen = new Set<string>();
  const walk = (parent: string, depth: number) => {
    if (depth >= MAX_DEPTH) return;
    for (const f of ix.childFolders.get(parent) ?? []) {
      if (seen.has(f.id)) continue;
      seen.add(f.id);
      out.push({ folder: f, depth });
      walk(f.id, depth + 1);
    }
  };
  walk(ROOT, 0);
  return out;
}

export const nodeKey = (n: NodeRef): string => `${n.kind}:${n.id}`;

export function parseNodeKey(key: string): NodeRef | null {
  const i = key.indexOf(':');
  const kind = key.slice(0, i);
  if (i < 0 || (kind !== 'folder' && kind !== 'doc')) return null;
  return { kind, id: key.slice(i + 1) };
}

/** Decomposed, without combining marks, lower case: how the search box compares text. */
export function normalise(text: string): string {
  return text.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
}

export const ACCEPTED_EXTENSIONS = ['pdf', 'docx', 'txt', 'csv', 'md', 'markdown'] as const;

/** The paths the knowledge base accepts, and how many it skipped. */
export function acceptedFiles(paths: readonly string[]): { accepted: string[]; skipped: number } {
  const accepted = paths.filter((p) => {
    const name = p.split('/').pop() ?? p;
    const dot = name.lastIndexOf('.');
    return dot >= 0 && (ACCEPTED_EXTENSIONS as readonly string[]).includes(name.slice(dot + 1).toLowerCase());
  });
  return { accepted, skipped: paths.length - accepted.length };
}

/** "New document", else "New document 2", 3, … while a document of the folder bears the name. */
export function newDocName(ix: KnowledgeIndex, folderId: string | null, base: string, numbered: (n: number) => string): string {
  const taken = new Set((ix.childDocs.get(folderId ?? ROOT) ?? []).map((d) => d.name));
  if (!taken.has(base)) return base;
  for (let n = 2; ; n++) if (!taken.has(numbered(n))) return numbered(n);
}

const LINK = /^https?:\/\/\S+\.\S+$/i;
/** Whether the add-link field shows its error: a non-empty text that is no http(s) address. */
export function linkInvalid(text: string): boolean {
  const t = text.trim();
  return t !== '' && !LINK.test(t);
}

/** The tags line of the details dialog as a list: split at commas, trimmed, one leading "#" off, empty parts dropped. */
export function parseTags(line: string): string[] {
  return line
    .split(',')
    .map((p) => p.trim().replace(/^#/, '').trim())
    .filter((p) => p !== '');
}
