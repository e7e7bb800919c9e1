// @vitest-environment jsdom
// Where Tab stops and where the focus goes when what held it leaves the page. jsdom draws nothing,
// so every element is given a box here (hidden ones keep none); the walk of real keys through the
// real window is the window test's.
import { act, useState } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountScreen, resetScreen } from '../testing/screen';
import { Dialog } from './Dialog';
import { keepFocusOnThePage, tabbables } from './focus';

let root: Root;
let host: HTMLElement;
let stopKeeping: (() => void) | null = null;
beforeEach(() => {
  ({ root, host } = mountScreen());
  // A box for whatever the page would draw: not for `hidden` elements or `display: none` ones.
  vi.spyOn(HTMLElement.prototype, 'getClientRects').mockImplementation(function (this: HTMLElement) {
    for (let el: HTMLElement | null = this; el; el = el.parentElement) if (el.hidden || el.style.display === 'none') return [] as unknown as DOMRectList;
    return [new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList;
  });
});
afterEach(async () => {
  stopKeeping?.();
  stopKeeping = null;
  vi.restoreAllMocks();
  await resetScreen();
});

const names = (els: HTMLElement[]) => els.map((e) => e.getAttribute('aria-label') ?? e.textContent);
/** The mutation observer's records and the frame after a focus leaves are both looked at. */
const settle = () => act(async () => new Promise((ok) => setTimeout(ok, 20)));

describe('the stops of Tab', () => {
  it("take a fold's summary and leave what a closed fold hides, and a radio group once", () => {
    host.innerHTML = `
      <button>first</button>
      <details><summary>Technical details</summary><button>hidden in the fold</button><details open><summary>inner</summary></details></details>
      <details open><summary>What the model received</summary><pre tabindex="0" aria-label="System instructions"></pre></details>
      <button disabled>off</button><button tabindex="-1">skipped</button><button hidden>gone</button>
      <label><input type="radio" name="mode" aria-label="replace">r</label><label><input type="radio" name="mode" aria-label="merge" checked>m</label>
      <a href="#/calls">calls</a><a>no address</a>`;
    expect(names(tabbables(host))).toEqual(['first', 'Technical details', 'What the model received', 'System instructions', 'merge', 'calls']);
  });
});

describe('the dialog at the ends of the walk', () => {
  it('wraps Tab from the last stop to the first and Shift+Tab back, past what a closed fold hides', async () => {
    await act(async () =>
      root.render(
        <Dialog open title="Run" onClose={() => undefined}>
          <button>Run again</button>
          <details>
            <summary>Technical details</summary>
            <button>inside the fold</button>
          </details>
        </Dialog>,
      ),
    );
    const dialog = document.querySelector<HTMLElement>('[role="dialog"]')!;
    const [close, rerun, summary] = tabbables(dialog);
    expect(names([close, rerun, summary])).toEqual(['Close', 'Run again', 'Technical details']);
    const tab = async (shiftKey: boolean) =>
      act(async () => void document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', shiftKey, bubbles: true, cancelable: true })));
    summary.focus();
    await tab(false);
    expect(document.activeElement).toBe(close);
    await tab(true);
    expect(document.activeElement).toBe(summary);
    // WebKitGTK's Shift+Tab (named after ISO_Left_Tab) is Tab all the same.
    close.focus();
    await act(async () => void close.dispatchEvent(new KeyboardEvent('keydown', { key: 'ISO_Left_Tab', code: 'Tab', shiftKey: true, bubbles: true, cancelable: true })));
    expect(document.activeElement).toBe(summary);
  });

  it('gives the focus to what stands nearest its opener when the opener went with it', async () => {
    function Rows() {
      const [rows, setRows] = useState(['a', 'b', 'c']);
      const [open, setOpen] = useState<string | null>(null);
      return (
        <ul>
          {rows.map((r) => (
            <li key={r}>
              <button onClick={() => setOpen(r)}>Delete {r}</button>
            </li>
          ))}
          <Dialog open={open !== null} title="Delete?" onClose={() => undefined}>
            <button
              onClick={() => {
                setRows((l) => l.filter((x) => x !== open));
                setOpen(null);
              }}
            >
              Yes
            </button>
          </Dialog>
        </ul>
      );
    }
    await act(async () => root.render(<Rows />));
    // The row that takes the deleted one's place, or the one above the last; scrolled into view.
    stopKeeping = keepFocusOnThePage();
    const scrolled: string[] = [];
    const focus = HTMLElement.prototype.focus;
    vi.spyOn(HTMLElement.prototype, 'focus').mockImplementation(function (this: HTMLElement, options?: FocusOptions) {
      if (!options?.preventScroll) scrolled.push(this.textContent ?? '');
      focus.call(this, options);
    });
    for (const [gone, next] of [
      ['Delete b', 'Delete c'],
      ['Delete c', 'Delete a'],
    ]) {
      const opener = [...host.querySelectorAll('button')].find((b) => b.textContent === gone)!;
      opener.focus();
      await act(async () => opener.click());
      await act(async () => [...document.querySelectorAll<HTMLButtonElement>('[role="dialog"] button')].find((b) => b.textContent === 'Yes')!.click());
      expect(document.querySelector('[role="dialog"]')).toBeNull();
      expect(document.activeElement?.textContent, `after ${gone}`).toBe(next);
      expect(scrolled.at(-1)).toBe(next);
    }
  });
});

describe('the focus kept on the page', () => {
  it('goes to the chosen tab when its tab goes, to the control drawn again, and back where it came from into an emptied part', async () => {
    stopKeeping = keepFocusOnThePage();
    host.innerHTML = `
      <a href="#/calls" id="elsewhere">calls</a>
      <div data-focus-return="">
        <div role="tablist"><button role="tab" id="t1" aria-selected="false">one</button><button role="tab" aria-selected="true">two</button></div>
      </div>
      <div class="form"><select id="settings-language"></select></div>`;
    host.querySelector<HTMLElement>('#elsewhere')!.focus();
    const first = host.querySelector<HTMLElement>('#t1')!;
    first.focus();
    first.remove();
    await settle();
    expect(document.activeElement?.textContent).toBe('two');
    // Drawn again under the same id (the whole window after a change of language).
    const select = host.querySelector<HTMLElement>('#settings-language')!;
    select.focus();
    const again = document.createElement('select');
    again.id = 'settings-language';
    select.replaceWith(again);
    await settle();
    expect(document.activeElement).toBe(again);
    // The monitor's place left empty: back to where the focus came into it from.
    host.querySelector<HTMLElement>('#elsewhere')!.focus();
    host.querySelector<HTMLElement>('[role="tab"]')!.focus();
    host.querySelector('[role="tablist"]')!.remove();
    await settle();
    expect(document.activeElement?.id).toBe('elsewhere');
  });

  it("wraps Tab from the page's last stop to its first, and Shift+Tab from its first or from nothing to its last", async () => {
    stopKeeping = keepFocusOnThePage();
    host.innerHTML = `<a href="#/">Dashboard</a><button>middle</button><button>License</button><button disabled>off</button>`;
    const [first, middle, last] = [...host.querySelectorAll<HTMLElement>('a, button')];
    const tab = (shiftKey = false) => {
      const ev = new KeyboardEvent('keydown', { key: 'Tab', shiftKey, bubbles: true, cancelable: true });
      (document.activeElement ?? document.body).dispatchEvent(ev);
      return ev.defaultPrevented;
    };
    last.focus();
    expect(tab()).toBe(true);
    expect(document.activeElement).toBe(first);
    expect(tab(true)).toBe(true);
    expect(document.activeElement).toBe(last);
    // Every other step is the browser's own.
    middle.focus();
    expect(tab()).toBe(false);
    expect(tab(true)).toBe(false);
    (document.activeElement as HTMLElement).blur();
    expect(tab(true)).toBe(true);
    expect(document.activeElement).toBe(last);
  });

  it('leaves the focus where it was let go on purpose, on a control or on a chart\'s column', async () => {
    stopKeeping = keepFocusOnThePage();
    vi.spyOn(SVGElement.prototype, 'getClientRects').mockImplementation(() => [new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList);
    host.innerHTML = `<button>kept</button><button>other</button><svg><rect tabindex="0" aria-label="a column"></rect></svg>`;
    for (const kept of [host.querySelector('button')!, host.querySelector('rect')!]) {
      kept.focus();
      expect(document.activeElement).toBe(kept);
      kept.blur();
      await settle();
      host.append(document.createElement('p'));
      await settle();
      expect(document.activeElement).toBe(document.body);
    }
  });
});
