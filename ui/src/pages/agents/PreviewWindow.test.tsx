// @vitest-environment jsdom
// The greeting preview window: it opens at the present moment, shows only the newest answer, never
// an old result beside a new failure.
import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountScreen, resetScreen } from '../../testing/screen';
import type { Transport } from '../../bridge/transport';
import { PreviewWindow } from './GeneralSection';
import type { AgentInput } from './types';

/** Each preview request waits until the test answers it. */
class FakeCore implements Transport {
  asked: { at_ms: unknown; answer: (r: unknown) => void; fail: (e: unknown) => void }[] = [];
  invoke(cmd: string, args: Record<string, unknown>) {
    if (cmd !== 'agent_preview_texts') return Promise.resolve(null);
    return new Promise((answer, fail) => this.asked.push({ at_ms: args.at_ms, answer, fail }));
  }
}

const texts = (first: string) => ({ prompt: 'p', first_message: first, goodbye_message: '', time_line: 'line', issues: [] });
let core: FakeCore;
let root: Root;
beforeEach(() => {
  ({ core, root } = mountScreen(() => new FakeCore()));
});
afterEach(resetScreen);

const open = () => act(async () => root.render(<PreviewWindow onClose={() => undefined} draft={{ name: 'Ana' } as AgentInput} />));
const field = () => document.querySelector<HTMLInputElement>('input[type="datetime-local"]')!;
const shown = () => document.querySelector('[data-testid="preview-texts"]')?.textContent ?? null;
const error = () => document.querySelector('.note-danger')?.textContent ?? null;
async function setTime(value: string) {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(field(), value);
    field().dispatchEvent(new Event('input', { bubbles: true }));
  });
}

describe('preview window', () => {
  it('opens at the present moment and asks for it', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2025, 4, 6, 7, 45));
    await open();
    expect(field().value).toBe('2025-05-06T07:45');
    expect(core.asked[0].at_ms).toBe(new Date(2025, 4, 6, 7, 45).getTime());
  });

  it('shows the newest answer only, and no old texts beside a failure', async () => {
    await open();
    await setTime('2025-05-06T21:00');
    await act(async () => core.asked[1].answer(texts('Bună seara')));
    // The answer to the first, older request comes last and is dropped.
    await act(async () => core.asked[0].answer(texts('Bună dimineața')));
    expect(shown()).toContain('Bună seara');
    await setTime('2025-05-06T09:00');
    await act(async () => core.asked[2].fail({ code: 'invalid_input', message: 'Instrucțiunile nu pot fi citite.' }));
    expect(error()).toBe('Instrucțiunile nu pot fi citite.');
    expect(shown()).toBeNull();
  });
});
