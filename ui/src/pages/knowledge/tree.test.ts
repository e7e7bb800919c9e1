import { describe, expect, it } from 'vitest';
import {
  accessState,
  acceptedFiles,
  buildIndex,
  canMoveInto,
  docAccess,
  docPathText,
  foldersInOrder,
  linkInvalid,
  newDocName,
  parseTags,
  pruneRules,
  searchableDocIds,
  setAccess,
  type KnowledgeDoc,
  type KnowledgeFolder,
  type KnowledgeRule,
} from './tree';

const folder = (id: string, parent_id: string | null, more: Partial<KnowledgeFolder> = {}): KnowledgeFolder => ({
  id, parent_id, name: id, description: '', tags: [], active: true, all_agents: false, sort: 0, updated_at: 0, ...more,
});
const doc = (id: string, folder_id: string | null, more: Partial<KnowledgeDoc> = {}): KnowledgeDoc => ({
  id, name: id, folder_id, kind: 'md', status: 'indexed', error: null, description: '', tags: [], active: true, pinned: false,
  all_agents: false, size_bytes: 1, chunk_count: 1, source: '', modified_at: null, updated_at: 0, ...more,
});

// A / B / C with documents; Shared marked for every agent; Off inactive.
const tree = {
  folders: [
    folder('A', null),
    folder('B', 'A'),
    folder('C', 'B'),
    folder('Shared', null, { all_agents: true }),
    folder('Off', null, { active: false }),
    folder('Orphan', 'gone'),
  ],
  documents: [
    doc('a1', 'A'), doc('b1', 'B'), doc('c1', 'C'),
    doc('s1', 'Shared'), doc('s2', 'Shared'),
    doc('o1', 'Off'), doc('lost', 'missing-folder'),
  ],
  trash_count: 0,
};
const ix = buildIndex(tree, 'en');
const allow = (node_id: string, kind: 'folder' | 'doc' = 'folder'): KnowledgeRule => ({ kind, node_id, allow: true });
const deny = (node_id: string, kind: 'folder' | 'doc' = 'doc'): KnowledgeRule => ({ kind, node_id, allow: false });

describe('knowledge index', () => {
  it('puts folders with a missing parent and documents of a missing folder at the top level', () => {
    expect(ix.childFolders.get('')!.map((f) => f.id)).toEqual(['A', 'Off', 'Orphan', 'Shared']);
    expect(ix.childDocs.get('')!.map((d) => d.id)).toEqual(['lost']);
    expect(docPathText(ix, ix.docs.get('c1')!)).toBe('A / B / C / c1');
    expect(docPathText(ix, ix.docs.get('lost')!)).toBe('lost');
  });

  it('orders folders by position then name with numeric runs, depth first', () => {
    const i = buildIndex({ folders: [folder('x10', null, { name: 'Doc 10' }), folder('x2', null, { name: 'doc 2' }), folder('first', null, { sort: -1, name: 'Zed' }), folder('k', 'x2')], documents: [], trash_count: 0 }, 'en');
    expect(foldersInOrder(i).map((e) => [e.folder.id, e.depth])).toEqual([['first', 0], ['x2', 0], ['k', 1], ['x10', 0]]);
  });

  it('survives a parent cycle in stored data', () => {
    const i = buildIndex({ folders: [folder('p', 'q'), folder('q', 'p')], documents: [doc('d', 'p')], trash_count: 0 }, 'en');
    expect(docAccess(i, 'd', [])).toBe(false);
    expect(docPathText(i, i.docs.get('d')!).split(' / ').length).toBeLessThanOrEqual(65);
  });
});

describe('access rules', () => {
  it.each([
    ['nothing without rules', [], []],
    ['a whole folder with its subfolders', [allow('A')], ['a1', 'b1', 'c1']],
    ['an exclusion inside an allowed folder', [allow('A'), deny('b1')], ['a1', 'c1']],
    ['a subfolder excluded', [allow('A'), { kind: 'folder', node_id: 'B', allow: false } as KnowledgeRule], ['a1']],
    ['not an inactive folder’s documents, though allowed', [allow('Off')], []],
  ] as [string, KnowledgeRule[], string[]][])('searchable documents: %s', (_name, rules, want) => {
    const base = searchableDocIds(ix, rules).filter((id) => !id.startsWith('s'));
    expect(base).toEqual(want);
  });

  it('grants all-agents folders unless a rule excludes, and then the folder is partial', () => {
    expect(searchableDocIds(ix, [])).toEqual(['s1', 's2']);
    const rules = [deny('s1')];
    expect(docAccess(ix, 's1', rules)).toBe(false);
    expect(accessState(ix, { kind: 'folder', id: 'Shared' }, rules)).toBe('some');
    expect(accessState(ix, { kind: 'folder', id: 'Shared' }, [])).toBe('on');
  });

  it('shows a folder without documents as on or off, never some', () => {
    const i = buildIndex({ folders: [folder('E', null), folder('F', 'E')], documents: [doc('e1', 'E')], trash_count: 0 }, 'en');
    expect(accessState(i, { kind: 'folder', id: 'F' }, [allow('E'), deny('e1')])).toBe('on');
    expect(accessState(i, { kind: 'folder', id: 'F' }, [])).toBe('off');
    expect(accessState(i, { kind: 'folder', id: 'E' }, [allow('E'), deny('e1')])).toBe('some');
  });

  it('sets access with as few rules as possible', () => {
    const shared = { kind: 'folder', id: 'Shared' } as const;
    expect(setAccess(ix, [], shared, true)).toEqual([]);
    const off = setAccess(ix, [], shared, false);
    expect(off).toEqual([{ kind: 'folder', node_id: 'Shared', allow: false }]);
    expect(setAccess(ix, off, shared, true)).toEqual([]);
    // A folder set on drops every rule below it, exclusions included.
    const below = [deny('b1'), { kind: 'folder', node_id: 'C', allow: false } as KnowledgeRule, allow('Other')];
    expect(setAccess(ix, below, { kind: 'folder', id: 'A' }, true)).toEqual([allow('Other'), allow('A')]);
    // Ticking a folder that already inherits removes the exclusion and adds nothing.
    expect(setAccess(ix, [allow('A'), deny('b1')], { kind: 'folder', id: 'B' }, true)).toEqual([allow('A')]);
    // Unticking one document of an all-agents folder adds one exclusion.
    expect(setAccess(ix, [], { kind: 'doc', id: 's2' }, false)).toEqual([deny('s2')]);
  });

  it('prunes rules on missing nodes', () => {
    expect(pruneRules(ix, [allow('A'), allow('gone'), deny('nope'), deny('a1')])).toEqual([allow('A'), deny('a1')]);
  });

  it('refuses moving a folder into itself or below it; the top level is always valid', () => {
    const moving = [{ kind: 'folder', id: 'A' } as const, { kind: 'doc', id: 's1' } as const];
    expect(canMoveInto(ix, moving, 'A')).toBe(false);
    expect(canMoveInto(ix, moving, 'C')).toBe(false);
    expect(canMoveInto(ix, moving, 'Shared')).toBe(true);
    expect(canMoveInto(ix, moving, null)).toBe(true);
  });
});

describe('page helpers', () => {
  it('accepts the document types only, whatever the case of the extension', () => {
    expect(acceptedFiles(['/x/NOTES.MD', '/x/photo.jpeg', '/x/a.markdown', '/x/noext', '/x.d/README'])).toEqual({ accepted: ['/x/NOTES.MD', '/x/a.markdown'], skipped: 3 });
  });

  it('numbers a new document while the name is taken in its folder', () => {
    const i = buildIndex({ folders: [folder('F', null)], documents: [doc('n1', 'F', { name: 'New document' }), doc('n2', 'F', { name: 'New document 2' })], trash_count: 0 }, 'en');
    const numbered = (n: number) => `New document ${n}`;
    expect(newDocName(i, 'F', 'New document', numbered)).toBe('New document 3');
    expect(newDocName(i, null, 'New document', numbered)).toBe('New document');
  });

  it.each([
    ['', false], ['   ', false], ['https://example.com/x', false], ['HTTP://a.b', false],
    ['example.com', true], ['https://localhost', true], ['ftp://a.b', true], ['https://a b.c', true],
  ])('link %j invalid: %s', (text, bad) => expect(linkInvalid(text)).toBe(bad));

  it('reads tags without a leading # and without empty parts', () => {
    expect(parseTags(' #prices, ,hours,,  #  vip ')).toEqual(['prices', 'hours', 'vip']);
  });
});
