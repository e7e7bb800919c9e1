// @vitest-environment jsdom
// The document editor's saving: one automatic save 1.2 s after the last keystroke, a manual save
// even of unchanged text, a failed save kept as "Not saved — retry", and leaving after a failed
// save asks first.
import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountScreen, resetScreen, settleFaked as settle } from '../../testing/screen';
import type { Transport } from '../../bridge/transport';
import { DocEditor } from './DocEditor';

const DOC = { id: 'd1', name: 'Prices', kind: 'md', status: 'indexed', error: null, pinned: false, folder_id: null };

class FakeCore implements Transport {
  saves: { content: string; manual: boolean }[] = [];
  failSaves = false;
  invoke(cmd: string, args: Record<string, unknown>) {
    if (cmd === 'doc_content') return Promise.resolve({ doc: DOC, text: '# Prices\n', editable: true });
    if (cmd === 'doc_save') {
      this.saves.push({ content: args.content as string, manual: args.manual as boolean });
      return this.failSaves ? Promise.reject({ code: 'io', message: 'disk full' }) : Promise.resolve({ ...DOC, status: 'pending' });
    }
    return Promise.resolve(null);
  }
}

let core: FakeCore;
let host: HTMLDivElement;
let root: Root;
let closed = 0;
beforeEach(() => {
  vi.useFakeTimers();
  ({ core, host, root } = mountScreen(() => new FakeCore()));
  closed = 0;
});
afterEach(resetScreen);

const area = () => host.querySelector<HTMLTextAreaElement>('textarea')!;
const type = (value: string) =>
  act(async () => {
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!;
    setter.call(area(), value);
    area().dispatchEvent(new Event('input', { bubbles: true }));
  });
const key = (k: string, ctrl = true) => act(async () => void area().dispatchEvent(new KeyboardEvent('keydown', { key: k, ctrlKey: ctrl, bubbles: true })));
const footer = () => host.querySelector('.kn-save-state')?.textContent?.trim();

async function show() {
  await act(async () =>
    root.render(<DocEditor docId="d1" path="" fullScreen={false} onFullScreen={() => undefined} onClose={() => closed++} onDetails={() => undefined} onOpenDoc={() => undefined} />),
  );
  await settle();
  await settle();
}

describe('document editor', () => {
  it('saves once 1.2 s after the last keystroke, and on Ctrl+S even when nothing changed', async () => {
    await show();
    await type('# Prices\nA');
    await act(async () => void (await vi.advanceTimersByTimeAsync(1000)));
    await type('# Prices\nAB');
    expect(footer()).toBe('Unsaved changes');
    await act(async () => void (await vi.advanceTimersByTimeAsync(1199)));
    expect(core.saves).toEqual([]);
    await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
    await settle();
    expect(core.saves).toEqual([{ content: '# Prices\nAB', manual: false }]);
    expect(footer()).toBe('Saved');
    await key('s');
    await settle();
    expect(core.saves[1]).toEqual({ content: '# Prices\nAB', manual: true });
    // Ctrl+Shift+B and Alt+Ctrl+S mean nothing.
    await act(async () => void area().dispatchEvent(new KeyboardEvent('keydown', { key: 'S', ctrlKey: true, altKey: true, bubbles: true })));
    await settle();
    expect(core.saves).toHaveLength(2);
  });

  it('keeps a failed save as "Not saved — retry" and asks before leaving without it', async () => {
    await show();
    core.failSaves = true;
    await type('# Prices\nchanged');
    await act(async () => void (await vi.advanceTimersByTimeAsync(1200)));
    await settle();
    expect(footer()).toBe('Not saved — retry');
    expect(area().value).toBe('# Prices\nchanged');
    await act(async () => host.querySelector<HTMLButtonElement>('button[aria-label="Back to the folder"]')!.click());
    await settle();
    expect(closed).toBe(0);
    expect(document.body.textContent).toContain('Leave without saving?');
    const leave = [...document.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === 'Leave without saving')!;
    await act(async () => leave.click());
    expect(closed).toBe(1);
  });
});
