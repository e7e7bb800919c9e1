// @vitest-environment jsdom
// The deletion dialog against a scripted core: the confirmation names the preview it showed (its
// token), so the core deletes the calls counted and no other, and the toast counts what the core
// answered; a deletion the core refuses (its preview no longer kept, or stopped part-way) leaves
// the dialog saying so with nothing more to confirm, since its count is spent.
import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { mountScreen, resetScreen, settle } from '../../testing/screen';
import type { Transport } from '../../bridge/transport';
import { toast, toastStore } from '../../components/toast';
import { DeleteDialog, type DeleteRequest } from './shared';

const PREVIEW = { calls: 3, tests: 0, recordings: 0, recording_bytes: 0, live_skipped: 1, people: 1, token: 'preview-of-gama' };
const GONE = {
  code: 'conflict',
  message: "This deletion's count is no longer valid (it was already used, newer deletions were opened since, or the app restarted), so nothing was deleted. Open the deletion again to see what it will delete.",
};

class FakeCore implements Transport {
  sent: { cmd: string; args: Record<string, unknown> }[] = [];
  deletion: () => Promise<unknown> = () => Promise.resolve({ deleted: 3, live_skipped: 1, recordings_removed: 0, bytes_freed: 0 });
  invoke(cmd: string, args: Record<string, unknown>) {
    this.sent.push({ cmd, args });
    if (cmd === 'call_delete_preview') return Promise.resolve(PREVIEW);
    if (cmd === 'call_delete_where') return this.deletion();
    return Promise.reject({ code: 'internal', message: `unexpected ${cmd}` });
  }
  deletions() {
    return this.sent.filter((s) => s.cmd === 'call_delete_where').map((s) => s.args);
  }
}

const GAMA: DeleteRequest = { selection: { kind: 'filter', filter: { agent_id: 'gama' } }, title: 'Delete everything filtered?' };
let core: FakeCore;
let root: Root;
let closed: number;
let done: unknown[];
beforeEach(() => {
  ({ core, root } = mountScreen(() => new FakeCore()));
  closed = 0;
  done = [];
  for (const t of toastStore.get().toasts) toast.dismiss(t.id);
});
afterEach(resetScreen);

const buttons = () => [...document.body.querySelectorAll<HTMLButtonElement>('.dialog button')];
const button = (name: string) => buttons().find((b) => b.textContent?.trim() === name);
const open = async () => {
  await act(async () => root.render(<DeleteDialog request={GAMA} onClose={() => closed++} onDone={(r) => done.push(r)} />));
  await settle();
};

describe('deletion dialog', () => {
  it('deletes what its preview counted, by its token, and toasts what was deleted', async () => {
    await open();
    expect(document.body.textContent).toContain('3 calls');
    await act(async () => button('Delete')!.click());
    await settle();
    expect(core.deletions()).toEqual([{ selection: GAMA.selection, preview: 'preview-of-gama' }]);
    expect(toastStore.get().toasts.map((t) => t.message)).toEqual(['3 calls deleted · 1 call in progress kept.']);
    expect(done).toHaveLength(1);
    expect(closed).toBe(1);
  });

  it('says why a deletion was refused and offers nothing more to confirm', async () => {
    core.deletion = () => Promise.reject(GONE);
    await open();
    await act(async () => button('Delete')!.click());
    await settle();
    expect(document.body.querySelector('[role="alert"]')?.textContent).toBe(GONE.message);
    expect(button('Delete')).toBeUndefined();
    expect(button('Close')).toBeTruthy();
    expect(core.deletions()).toHaveLength(1);
    expect(toastStore.get().toasts).toHaveLength(0);
    expect(done).toHaveLength(0);
    await act(async () => button('Close')!.click());
    expect(closed).toBe(1);
  });
});
