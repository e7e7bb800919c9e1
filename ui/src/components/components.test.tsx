// @vitest-environment jsdom
import { renderToStaticMarkup } from 'react-dom/server';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Markdown } from './Markdown';
import { parseBlocks, parseInline } from './markdown';
import { MAX_TOASTS, toast, toastStore } from './toast';
import { initialsOf } from './display';
import { barHeight, levelToMeter, pushLevel } from './LevelMeter';
import { placeMenu } from './Menu';
import { SPOKES, shiftHistory, smooth, spokeIndex, spokeOpacity } from './VoiceVisualiser';
import { installSinglePlayback } from './playback';
import { Field, Segmented, Select, TextArea, TextInput } from './forms';
import { setLanguage } from '../i18n';
import { ApiError } from '../bridge/api';

describe('markdown', () => {
  const html = (src: string) => renderToStaticMarkup(<Markdown source={src} />);

  it('never interprets raw HTML', () => {
    const out = html('<script>alert(1)</script>\n\n<img src=x onerror=alert(1)> **b**');
    expect(out).not.toContain('<script>');
    expect(out).not.toContain('<img');
    expect(out).toContain('&lt;script&gt;');
    expect(out).toContain('<strong>b</strong>');
  });

  it.each([
    ['[ok](https://example.com)', true],
    ['[ok](mailto:a@b.c)', true],
    ['[bad](javascript:alert(1))', false],
    ['[bad](file:///etc/passwd)', false],
    ['[rel](/calls)', false],
  ])('link %s -> anchor %s', (src, anchor) => {
    const out = html(src);
    expect(out.includes('<a '), out).toBe(anchor);
    expect(out).toContain(src.match(/\[(.*?)\]/)![1]);
  });

  it('images show their alternative text, or the fixed word', () => {
    expect(html('![logo](https://x/y.png)')).toContain('[logo]');
    expect(html('![](https://x/y.png)')).toContain('[imagine]');
  });

  it('parses the block forms', () => {
    const blocks = parseBlocks(
      ['# Title #', '', '```', '<b>x</b>', '```', '---', '| a | b |', '|:--|--:|', '| 1 | 2 |', '', '- one', '  - nested', '    more', '- [x] done', '', '> quoted', '> **bold**', '', 'line one', 'line two'].join('\r\n'),
    );
    expect(blocks.map((b) => b.t)).toEqual(['heading', 'code', 'hr', 'table', 'list', 'quote', 'paragraph']);
    expect(blocks[0]).toEqual({ t: 'heading', level: 1, text: 'Title' });
    expect(blocks[1]).toEqual({ t: 'code', text: '<b>x</b>' });
    expect(blocks[3]).toMatchObject({ head: ['a', 'b'], align: ['left', 'right'], rows: [['1', '2']] });
    const list = blocks[4] as Extract<(typeof blocks)[number], { t: 'list' }>;
    expect(list.items.map((i) => i.task)).toEqual([null, true]);
    expect(list.items[0].children[0]).toMatchObject({ t: 'list', items: [{ text: 'nested\nmore' }] });
    expect(blocks[6]).toEqual({ t: 'paragraph', text: 'line one\nline two' });
  });

  it('inline: first match wins, italics need a non-space start', () => {
    expect(parseInline('`**x**`')).toEqual([{ t: 'code', text: '**x**' }]);
    expect(parseInline('a * b * c')).toEqual([{ t: 'text', text: 'a * b * c' }]);
    expect(parseInline('~~gone~~ _it_')).toEqual([
      { t: 'del', children: [{ t: 'text', text: 'gone' }] },
      { t: 'text', text: ' ' },
      { t: 'em', children: [{ t: 'text', text: 'it' }] },
    ]);
  });
});

describe('toasts', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    setLanguage('en');
  });
  afterEach(() => {
    for (const t of toastStore.get().toasts) toast.dismiss(t.id);
    vi.useRealTimers();
  });

  it('keeps the five newest', () => {
    const ids = [1, 2, 3, 4, 5, 6].map((n) => toast.info(`m${n}`));
    const shown = toastStore.get().toasts;
    expect(shown).toHaveLength(MAX_TOASTS);
    expect(shown.map((t) => t.message)).toEqual(['m2', 'm3', 'm4', 'm5', 'm6']);
    expect(ids[5]).toBeGreaterThan(ids[0]);
  });

  it('expires by kind: info 4.5 s, error 7 s', () => {
    toast.info('i');
    toast.error(new ApiError('db', 'The database is locked.'));
    vi.advanceTimersByTime(4499);
    expect(toastStore.get().toasts).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(toastStore.get().toasts.map((t) => t.message)).toEqual(['The database is locked.']);
    vi.advanceTimersByTime(2500);
    expect(toastStore.get().toasts).toHaveLength(0);
  });

  it('an error without a message shows the unexpected-error text', () => {
    toast.error({});
    expect(toastStore.get().toasts[0]).toMatchObject({ kind: 'error', message: 'Something went wrong.', title: undefined });
  });
});

describe('small components', () => {
  it.each([
    ['', '?'],
    ['   ', '?'],
    ['ana', 'AN'],
    ['Ana Maria Pop', 'AM'],
    ['ștefan ionescu', 'ȘI'],
  ])('initials of %j are %s', (name, want) => {
    expect(initialsOf(name)).toBe(want);
  });

  it('level meter values', () => {
    expect(pushLevel([0, 0, 0], 2)).toEqual([0, 0, 1]);
    expect(pushLevel([0.5, 0, 0], Number.NaN)).toEqual([0, 0, 0]);
    expect(barHeight(0)).toBe(0.12);
    expect(barHeight(1)).toBe(1);
    expect(levelToMeter(0)).toBe(0);
    expect(levelToMeter(10 ** (-62 / 20))).toBeCloseTo(0);
    expect(levelToMeter(10 ** (-12 / 20))).toBeCloseTo(1);
    expect(levelToMeter(10 ** (-37 / 20))).toBeCloseTo(0.5);
  });

  it('menu placement: below, above when roomier, scrolling when too tall', () => {
    const vp = { width: 1000, height: 800 };
    const rect = (top: number, right = 900) => ({ top, bottom: top + 30, left: right - 30, right }) as DOMRect;
    expect(placeMenu(rect(100), 200, 220, vp)).toEqual({ top: 134, left: 680, maxHeight: undefined });
    const up = placeMenu(rect(700), 200, 220, vp);
    expect(up.top).toBe(700 - 4 - 200);
    const tall = placeMenu(rect(100), 2000, 220, vp);
    expect(tall.maxHeight).toBe(800 - 130 - 4 - 8);
    expect(placeMenu(rect(100, 100), 100, 220, vp).left).toBe(8);
  });
});

describe('voice visualiser', () => {
  it('rises fast, falls slowly, with the step capped at 0.1 s', () => {
    const up = smooth(0, 1, 0.03);
    const down = 1 - smooth(1, 0, 0.03);
    expect(up).toBeCloseTo(1 - Math.exp(-1));
    expect(down).toBeCloseTo(1 - Math.exp(-0.03 / 0.25));
    expect(smooth(0, 1, 5)).toBeCloseTo(smooth(0, 1, 0.1));
  });

  it('mirrors spokes, fades history and honours reduced motion', () => {
    expect([0, 1, 23, 24, 25, 47].map(spokeIndex)).toEqual([0, 2, 46, 47, 46, 2]);
    const h = shiftHistory(new Array(SPOKES).fill(1), 0.5, false);
    expect(h[0]).toBe(0.5);
    expect(h[1]).toBeCloseTo(0.985);
    expect(h).toHaveLength(SPOKES);
    expect(new Set(shiftHistory(h, 0.3, true))).toEqual(new Set([0.3]));
    expect(spokeOpacity(1, true)).toBe(0.6);
    expect(spokeOpacity(0, false)).toBeCloseTo(0.35 + 0.65 * 0.15);
    expect(spokeOpacity(1, false)).toBe(1);
  });
});

describe('recordings', () => {
  it('starting one pauses the others', () => {
    installSinglePlayback();
    const a = document.createElement('audio');
    const b = document.createElement('audio');
    document.body.append(a, b);
    let pausedA = 0;
    Object.defineProperty(a, 'paused', { get: () => false });
    a.pause = () => void pausedA++;
    b.dispatchEvent(new Event('play'));
    expect(pausedA).toBe(1);
  });
});

describe('fields', () => {
  const draw = (el: React.ReactElement) => {
    const d = document.createElement('div');
    d.innerHTML = renderToStaticMarkup(el);
    return d;
  };
  const byId = (root: Element, id: string | null) => (id ? root.querySelector(`[id="${id}"]`) : null);
  const options = [{ value: 'a', label: 'A' }];

  it('ties the label to the unnamed control inside and describes it with the hint, or the error', () => {
    for (const control of [<TextInput key="i" />, <TextArea key="t" />, <Select key="s" value="a" options={options} onChange={() => undefined} />, <Select key="f" fit value="a" options={options} onChange={() => undefined} />]) {
      const d = draw(
        <Field label="When to hang up" hint="Optional">
          {control}
        </Field>,
      );
      const c = d.querySelector('input, textarea, select')!;
      expect(c.id).not.toBe('');
      expect(d.querySelector('label')!.htmlFor).toBe(c.id);
      expect(byId(d, c.getAttribute('aria-describedby'))?.textContent).toBe('Optional');
    }
    const withError = draw(
      <Field label="Port" hint="Optional" error="Too low">
        <TextInput />
      </Field>,
    );
    expect(byId(withError, withError.querySelector('input')!.getAttribute('aria-describedby'))?.textContent).toBe('Too low');
  });

  it('a text past its bound is kept whole, marked invalid and described by what is wrong with its count, the hint kept too', () => {
    const address = `https://hooks.example.com/${'a'.repeat(2066)}?id=END1`;
    for (const control of [<TextInput key="i" bound={2048} value={address} readOnly />, <TextArea key="t" bound={2048} value={address} readOnly />]) {
      const d = draw(
        <Field label="After the call" hint="POST with the call's data">
          {control}
        </Field>,
      );
      const c = d.querySelector<HTMLInputElement | HTMLTextAreaElement>('input, textarea')!;
      expect(c.getAttribute('value') ?? c.textContent).toBe(address);
      expect(c.getAttribute('maxlength')).toBeNull();
      expect(c.getAttribute('aria-invalid')).toBe('true');
      const notes = c.getAttribute('aria-describedby')!.split(' ').map((id) => byId(d, id)?.textContent);
      expect(notes).toEqual(['At most 2,048 characters: this has 2,100. Nothing was cut; shorten it to save it.', "POST with the call's data"]);
    }
    // Near the bound its count alone; within, nothing.
    const near = draw(<TextInput aria-label="Description" bound={500} value={'d'.repeat(480)} readOnly />);
    expect(byId(near, near.querySelector('input')!.getAttribute('aria-describedby'))?.textContent).toBe('480 / 500');
    expect(near.querySelector('input')!.getAttribute('aria-invalid')).toBeNull();
    const lines = draw(<TextArea aria-label="Closing phrases" bound={{ items: 8, itemChars: 120 }} value={`Bye\n${'z'.repeat(130)}`} readOnly />);
    expect(byId(lines, lines.querySelector('textarea')!.getAttribute('aria-describedby'))?.textContent).toBe('At most 120 characters a line: line 2 has 130. Nothing was cut; shorten it to save it.');
  });

  it('a fitted select draws the whole choice on a face of its own, under the real select', () => {
    const name = 'Maternitatea MOMWELL Ilfov 🩺 Programări, Ecografii, Rezultate și Mesaje Medicale';
    const d = draw(
      <Field label="Answering agent">
        <Select fit value="b" options={[...options, { value: 'b', label: name }]} onChange={() => undefined} />
      </Field>,
    );
    const face = d.querySelector('.select-face')!;
    expect(face.textContent).toBe(name);
    expect(face.getAttribute('aria-hidden')).toBe('true');
    const select = d.querySelector('select')!;
    expect(select.className).toBe('select-overlay');
    expect([...select.options].map((o) => o.textContent)).toEqual(['A', name]);
  });

  it('leaves controls that name themselves, and the id the caller ties, to themselves', () => {
    const two = draw(
      <Field label="Request">
        <Select aria-label="Method" value="a" options={options} onChange={() => undefined} />
        <TextInput aria-label="URL" />
      </Field>,
    );
    expect([...two.querySelectorAll('select, input')].map((c) => c.id)).toEqual(['', '']);
    const own = draw(
      <Field label="Name" htmlFor="agent-name">
        <TextInput id="agent-name" />
        <TextInput aria-label="Other" />
      </Field>,
    );
    expect([...own.querySelectorAll('input')].map((c) => c.id)).toEqual(['agent-name', '']);
    expect(own.querySelector('label')!.htmlFor).toBe('agent-name');
    // A group cannot be pointed at by a label: it is named by reference.
    const group = draw(
      <Field label="Call path">
        <Segmented value="a" options={options} onChange={() => undefined} />
      </Field>,
    );
    expect(byId(group, group.querySelector('[role="radiogroup"]')!.getAttribute('aria-labelledby'))?.textContent).toBe('Call path');
  });
});
