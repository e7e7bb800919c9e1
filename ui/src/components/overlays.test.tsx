// @vitest-environment jsdom
import { act, useState } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { mountScreen, resetScreen } from '../testing/screen';
import { pressKey } from '../testing/keys';
import { Confirm, Dialog } from './Dialog';
import { Menu } from './Menu';
import { SearchField } from './forms';

let root: Root;
beforeEach(() => {
  ({ root } = mountScreen());
});
afterEach(resetScreen);

const press = (key: string, opts: KeyboardEventInit = {}) =>
  act(async () => {
    (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...opts }));
  });

describe('dialogs', () => {
  it('Escape closes only the topmost dialog', async () => {
    const closed: string[] = [];
    function Two() {
      const [outer, setOuter] = useState(true);
      const [inner, setInner] = useState(true);
      return (
        <Dialog open={outer} title="Outer" onClose={() => (closed.push('outer'), setOuter(false))}>
          <Confirm open={inner} title="Sure?" onConfirm={() => undefined} onCancel={() => (closed.push('inner'), setInner(false))} />
        </Dialog>
      );
    }
    await act(async () => root.render(<Two />));
    expect(document.querySelectorAll('[role="dialog"]')).toHaveLength(2);
    expect(document.activeElement?.closest('[role="dialog"]')?.textContent).toContain('Sure?');
    await press('Escape');
    expect(closed).toEqual(['inner']);
    expect(document.querySelectorAll('[role="dialog"]')).toHaveLength(1);
    await press('Escape');
    expect(closed).toEqual(['inner', 'outer']);
  });

  it('Escape closes the innermost thing open inside a dialog first: its menu, a search text, then the dialog', async () => {
    let closes = 0;
    function Form() {
      const [query, setQuery] = useState('kept');
      return (
        <Dialog open title="Languages" onClose={() => closes++}>
          <SearchField value={query} onChange={setQuery} label="Find" />
          <Menu label="Add language" items={[{ label: 'Italiano', onSelect: () => undefined }]} />
        </Dialog>
      );
    }
    await act(async () => root.render(<Form />));
    document.querySelector<HTMLButtonElement>('button[aria-haspopup="menu"]')!.focus();
    await press('ArrowDown');
    expect(document.activeElement?.getAttribute('role')).toBe('menuitem');
    await press('Escape');
    expect(document.querySelector('[role="menu"]')).toBeNull();
    expect(document.querySelector('[role="dialog"]')).not.toBeNull();
    expect(document.activeElement?.getAttribute('aria-haspopup')).toBe('menu');
    const find = document.querySelector<HTMLInputElement>('input[aria-label="Find"]')!;
    find.focus();
    await press('Escape');
    expect(find.value).toBe('');
    expect(closes).toBe(0);
    await press('Escape');
    expect(closes).toBe(1);
  });

  it('a dialog that is not dismissible ignores Escape and the backdrop', async () => {
    let closes = 0;
    await act(async () =>
      root.render(
        <Dialog open title="Busy" dismissible={false} onClose={() => closes++}>
          <input aria-label="x" />
        </Dialog>,
      ),
    );
    await press('Escape');
    const backdrop = document.querySelector('.dialog-backdrop')!;
    await act(async () => {
      backdrop.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    });
    expect(closes).toBe(0);
  });

  it('focus goes in on opening and back to the opener on closing', async () => {
    const opener = document.createElement('button');
    document.body.append(opener);
    opener.focus();
    await act(async () => root.render(<Confirm open title="T" onConfirm={() => undefined} onCancel={() => undefined} />));
    // jsdom has no layout, so the dialog itself receives the focus.
    expect(document.activeElement?.closest('[role="dialog"]')).not.toBeNull();
    await act(async () => root.render(<Confirm open={false} title="T" onConfirm={() => undefined} onCancel={() => undefined} />));
    expect(document.activeElement).toBe(opener);
  });

  it('focus goes back to the opener when a field inside takes the focus first, or a second dialog replaces the first', async () => {
    const opener = document.createElement('button');
    document.body.append(opener);
    function Steps({ step }: { step: 'none' | 'choose' | 'form' }) {
      return (
        <>
          <Dialog open={step === 'choose'} title="Choose" onClose={() => undefined}>
            <button type="button">Twilio</button>
          </Dialog>
          <Dialog open={step === 'form'} title="Form" onClose={() => undefined}>
            <input aria-label="key" autoFocus />
          </Dialog>
        </>
      );
    }
    for (const steps of [['form'], ['choose', 'form']] as const) {
      opener.focus();
      for (const step of steps) {
        await act(async () => root.render(<Steps step={step} />));
        // From inside the first dialog, as a click on its choice would leave it.
        if (step === 'choose') (document.querySelector('[role="dialog"] button:not([data-dialog-close])') as HTMLElement).focus();
      }
      await act(async () => root.render(<Steps step="none" />));
      expect(document.activeElement, steps.join(' → ')).toBe(opener);
    }
  });
});

describe('menu', () => {
  it('opens with ArrowDown, moves between enabled items with wrapping, closes with Escape', async () => {
    const chosen: string[] = [];
    await act(async () =>
      root.render(
        <Menu
          items={[
            { label: 'One', onSelect: () => chosen.push('one') },
            { label: 'Off', disabled: true, onSelect: () => chosen.push('off') },
            { label: 'Two', section: 'More', onSelect: () => chosen.push('two') },
          ]}
        />,
      ),
    );
    const trigger = document.querySelector<HTMLButtonElement>('button[aria-haspopup="menu"]')!;
    expect(trigger.getAttribute('aria-label')).toBe('More actions');
    trigger.focus();
    await press('ArrowDown');
    const label = () => document.activeElement?.textContent;
    expect(label()).toBe('One');
    await press('ArrowDown');
    expect(label()).toBe('Two');
    await press('ArrowDown');
    expect(label()).toBe('One');
    await press('End');
    expect(label()).toBe('Two');
    expect(document.querySelector('.menu-section')?.textContent).toBe('More');
    await act(async () => (document.activeElement as HTMLButtonElement).click());
    expect(chosen).toEqual(['two']);
    expect(document.querySelector('[role="menu"]')).toBeNull();
    expect(document.activeElement).toBe(trigger);
    await press('ArrowDown');
    await press('Escape');
    expect(document.querySelector('[role="menu"]')).toBeNull();
    expect(document.activeElement).toBe(trigger);
  });

  it('takes its keys, at either end as well, and leaves the ones with a modifier to the browser', async () => {
    await act(async () => root.render(<Menu items={['One', 'Two', 'Three'].map((label) => ({ label, onSelect: () => undefined }))} />));
    const trigger = document.querySelector<HTMLButtonElement>('button[aria-haspopup="menu"]')!;
    trigger.focus();
    expect(await pressKey(trigger, 'Alt+ArrowDown')).toBe(false);
    expect(document.querySelector('[role="menu"]')).toBeNull();
    expect(await pressKey(trigger, 'ArrowDown')).toBe(true);
    const cases: [key: string, taken: boolean, to: string][] = [
      ['Home', true, 'One'],
      ['ArrowUp', true, 'Three'],
      ['End', true, 'Three'],
      ['ArrowDown', true, 'One'],
      ['Ctrl+End', false, 'One'],
      ['Alt+ArrowDown', false, 'One'],
      ['Shift+ArrowDown', false, 'One'],
    ];
    const seen = [];
    for (const [key] of cases) seen.push([key, await pressKey(document.activeElement!, key), document.activeElement?.textContent]);
    expect(seen).toEqual(cases);
  });
});
