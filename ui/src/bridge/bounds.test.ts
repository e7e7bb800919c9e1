import { describe, expect, it } from 'vitest';
import { BOUNDS, charCount, nearBound, overrun } from './bounds';

describe('the bounds of what the commands take', () => {
  it('count characters as the core does: a character outside the BMP is one', () => {
    expect(charCount('ș😀a')).toBe(3);
    expect(charCount('😀'.repeat(500))).toBe(500);
    expect(overrun('😀'.repeat(500), BOUNDS.agentDescription)).toBeNull();
  });

  it.each([
    ['a text at its bound', 'x'.repeat(2048), BOUNDS.address, null],
    ['a text past it', 'x'.repeat(2100), BOUNDS.address, { kind: 'chars', max: 2048, count: 2100 }],
    ['eight phrases, blank lines aside', 'a\n\nb\nc\nd\ne\nf\ng\n  \nh', BOUNDS.closingPhrases, null],
    ['nine phrases', 'a\nb\nc\nd\ne\nf\ng\nh\ni', BOUNDS.closingPhrases, { kind: 'items', max: 8, count: 9 }],
    ['a phrase too long, counted as trimmed, on its own line', `ok\n\n  ${'y'.repeat(81)}  `, BOUNDS.fillerPhrases, { kind: 'item', max: 80, count: 81, item: 3 }],
    ['tags split at commas', Array.from({ length: 21 }, (_, i) => `t${i}`).join(', '), BOUNDS.tags, { kind: 'items', max: 20, count: 21 }],
  ] as const)('%s', (_, text, bound, want) => {
    expect(overrun(text, bound)).toEqual(want);
  });

  it('tell when the count is worth showing: from nine tenths of a bound of characters', () => {
    expect(nearBound('x'.repeat(449), BOUNDS.agentDescription)).toBe(false);
    expect(nearBound('x'.repeat(450), BOUNDS.agentDescription)).toBe(true);
    expect(nearBound('a\nb', BOUNDS.closingPhrases)).toBe(false);
  });
});
