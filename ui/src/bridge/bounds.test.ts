import { describe, expect, it } from 'vitest';
import { BOUNDS, boundCount, charCount, nearBound, overrun, trimText } from './bounds';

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

  // A name is counted as the command counts it (db/text_bounds.h): its letters as a person sees
  // them, once trimmed as the core trims (white space and U+FEFF at its ends), within 640
  // characters in all.
  it.each([
    ['80 letters and a space', `${'n'.repeat(80)} `, 80, null],
    ['80 letters and a no-break space', `${'n'.repeat(80)}\u00A0`, 80, null],
    ['80 letters between byte-order marks', `\uFEFF${'n'.repeat(80)}\uFEFF`, 80, null],
    ['80 letters and a next line (which the page\'s own trim keeps)', `${'n'.repeat(80)}\u0085`, 80, null],
    ['81 letters', 'n'.repeat(81), 81, { kind: 'chars', max: 80, count: 81 }],
    ['80 letters written with combining accents', 'e\u0301'.repeat(80), 80, null],
    ['a flag and a family, one letter each', '\u{1F1F7}\u{1F1F4}\u{1F468}\u200D\u{1F469}\u200D\u{1F467}', 2, null],
    ['marks stacked past 640 characters', `a${'\u0301'.repeat(640)}`, 1, { kind: 'chars', max: 640, count: 641 }],
  ] as const)('count a name of %s', (_, name, letters, want) => {
    expect(boundCount(name, BOUNDS.agentName)).toBe(letters);
    expect(overrun(name, BOUNDS.agentName)).toEqual(want);
  });

  it('trim as the core does', () => {
    expect(trimText('\uFEFF \u00A0a\uFEFFb\u2003\u0085\n')).toBe('a\uFEFFb');
    expect(trimText('\u200Ba')).toBe('\u200Ba');
  });

  it('tell when the count is worth showing: from nine tenths of a bound of characters', () => {
    expect(nearBound('x'.repeat(449), BOUNDS.agentDescription)).toBe(false);
    expect(nearBound('x'.repeat(450), BOUNDS.agentDescription)).toBe(true);
    expect(nearBound('a\nb', BOUNDS.closingPhrases)).toBe(false);
    expect(nearBound(`${'e\u0301'.repeat(71)}  `, BOUNDS.agentName)).toBe(false);
    expect(nearBound('e\u0301'.repeat(72), BOUNDS.agentName)).toBe(true);
  });
});
