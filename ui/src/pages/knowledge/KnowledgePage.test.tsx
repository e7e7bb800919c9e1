// @vitest-environment jsdom
// The knowledge base's tree from the keyboard: on a folder's label Right expands it and Left
// collapses it, each key the tree's own (the panel never scrolls sideways under it); with a
// modifier the tree does not use (Alt+Left: the window's "back") a key stays the browser's.
import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { mountScreen, resetScreen, settle } from '../../testing/screen';
import { pressKey } from '../../testing/keys';
import type { Transport } from '../../bridge/transport';
import { KnowledgePage } from './KnowledgePage';
import type { KnowledgeFolder, KnowledgeTree } from './tree';

const folder = (id: string, name: string, parent_id: string | null): KnowledgeFolder => ({ id, parent_id, name, description: '', tags: [], active: true, all_agents: true, sort: 0, updated_at: 1 });

class Core implements Transport {
  invoke(cmd: string) {
    const tree: KnowledgeTree = { folders: [folder('f1', 'Prices', null), folder('f2', 'Clinics', 'f1')], documents: [], trash_count: 0 };
    const answers: Record<string, unknown> = { knowledge_tree: tree, agent_list: [], knowledge_stats: { documents: 0, chunks: 0, embed_model: null } };
    return cmd in answers ? Promise.resolve(answers[cmd]) : Promise.reject({ code: 'internal', message: `no ${cmd} here` });
  }
}

let root: Root;
beforeEach(() => {
  localStorage.clear();
  ({ root } = mountScreen(() => new Core()));
});
afterEach(resetScreen);

describe('the knowledge tree', () => {
  it("expands and collapses a folder with the arrows it takes, and leaves the browser's own keys alone", async () => {
    await act(async () => root.render(<KnowledgePage />));
    await settle();
    await settle();
    const label = document.getElementById('kn-tree-f1')!;
    const expanded = () => label.closest('[role="treeitem"]')!.getAttribute('aria-expanded');
    expect(expanded()).toBe('false');
    const cases: [key: string, taken: boolean, expanded: string][] = [
      ['ArrowRight', true, 'true'],
      ['ArrowRight', true, 'true'],
      ['Alt+ArrowLeft', false, 'true'],
      ['ArrowLeft', true, 'false'],
      ['Alt+ArrowRight', false, 'false'],
      ['Tab', false, 'false'],
    ];
    const seen = [];
    for (const [key] of cases) seen.push([key, await pressKey(label, key), expanded()]);
    expect(seen).toEqual(cases);
  });
});
