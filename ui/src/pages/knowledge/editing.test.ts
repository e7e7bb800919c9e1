import { describe, expect, it } from 'vitest';
import { applyEdit, continueList, insertBlock, togglePrefix, wrap, type Sel } from './editing';

const run = (text: string, sel: Sel, edit: (t: string, s: Sel) => ReturnType<typeof wrap>) => {
  const e = edit(text, sel);
  const out = applyEdit(text, e);
  return { out, selected: out.slice(e.select.start, e.select.end), caret: e.select.start };
};

describe('line prefixes', () => {
  const h2 = (t: string, s: Sel) => togglePrefix(t, s, () => '## ');
  it('turns bullet lines into headings and back, selecting the block', () => {
    const text = 'intro\n- a\n- b\n- c\nend';
    const first = run(text, { start: 8, end: 15 }, h2);
    expect(first.out).toBe('intro\n## a\n## b\n## c\nend');
    expect(first.selected).toBe('## a\n## b\n## c');
    expect(run(first.out, { start: 6, end: 20 }, h2).out).toBe(text.replace(/- /g, ''));
  });

  it('numbers plain lines by their position', () => {
    expect(run('one\ntwo\nthree', { start: 0, end: 13 }, (t, s) => togglePrefix(t, s, (i) => `${i + 1}. `)).out).toBe('1. one\n2. two\n3. three');
  });
});

describe('wrapping and blocks', () => {
  it('wraps the selection or a placeholder and selects the inner text', () => {
    expect(run('say hi now', { start: 4, end: 6 }, (t, s) => wrap(t, s, '**', '**', 'bold text'))).toMatchObject({ out: 'say **hi** now', selected: 'hi' });
    expect(run('', { start: 0, end: 0 }, (t, s) => wrap(t, s, '*', '*', 'italic text'))).toMatchObject({ out: '*italic text*', selected: 'italic text' });
  });

  it.each([
    ['at the start of the text', '', 0, '```\ncode\n```\n'],
    ['after an empty line', 'a\n\n', 3, 'a\n\n```\ncode\n```\n'],
    ['at the start of a line after text', 'a\nb', 2, 'a\n\n```\ncode\n```\nb'],
    ['in the middle of a line', 'ab', 1, 'a\n\n```\ncode\n```\nb'],
  ])('inserts a block %s', (_n, text, at, want) => {
    const e = insertBlock(text, { start: at, end: at }, '```\ncode\n```', 4);
    const out = applyEdit(text, e);
    expect(out).toBe(want);
    expect(out.slice(e.select.start, e.select.start + 4)).toBe('code');
  });
});

describe('list continuation', () => {
  it.each([
    ['a bullet', '- milk', '- milk\n- '],
    ['an indented star', '  * eggs', '  * eggs\n  * '],
    ['a number with a parenthesis', '3) third', '3) third\n4) '],
    ['a ticked task', '- [x] done', '- [x] done\n- [ ] '],
    ['a blank task', '- [ ] ', '- [ ] \n- [ ] '],
    ['an empty bullet, which ends the list', 'a\n- ', 'a\n'],
  ])('%s', (_n, text, want) => {
    const e = continueList(text, text.length)!;
    expect(applyEdit(text, e)).toBe(want);
    expect(e.select.start).toBe(want.length);
  });

  it('leaves other lines to the browser', () => {
    expect(continueList('plain', 5)).toBeNull();
    expect(continueList('-no space', 9)).toBeNull();
  });
});
