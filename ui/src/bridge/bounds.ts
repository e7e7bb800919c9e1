// The longest texts the core's commands take from the owner, as each input carries them. A text
// past its bound is never cut where it is typed or pasted: the field keeps it whole, says so
// beside it (with the count) and the form does not save it, so neither the command's refusal nor
// its own cut (an agent's description, greeting or tool texts, which the agent's rules cut to
// their bounds on save) can lose what the owner wrote without a word.
//
// Counts are as the command counts them: characters are Unicode code points (not UTF-16 units); a
// name is counted in letters as a person sees them (core/letters.h), trimmed as the core trims it.

/**
 * A bound: at most so many characters; or, for a name, at most `letters` letters as a person sees
 * them (grapheme clusters: "e" and a combining accent are one) and `chars` characters in all, of
 * the text trimmed (`trimText`); or, for a list written one item to a line (or with commas between
 * its items), at most `items` items that are not blank of at most `itemChars` characters each, as
 * the command trims and keeps them.
 */
export type Bound = number | { letters: number; chars: number } | { items: number; itemChars: number; separator?: '\n' | ',' };

export const BOUNDS = {
  /** A SIP account's, a number's, a trunk's name, a schedule's name, a folder's name. */
  label: 120,
  /** A public address, a webhook, a model server. */
  address: 2048,
  /** Letters, and characters past which marks stacked on them count (db/text_bounds.h). */
  agentName: { letters: 80, chars: 640 },
  agentDescription: 500,
  prompt: 100_000,
  /** The first line, a language's first line and goodbye. */
  greeting: 4_000,
  hangupWhen: 400,
  closingPhrases: { items: 8, itemChars: 120 },
  fillerPhrases: { items: 8, itemChars: 80 },
  /** What the agent says before a tool: its examples or its exact phrases. */
  preamblePhrases: { items: 8, itemChars: 120 },
  toolName: 64,
  toolDescription: 2_000,
  paramDescription: 500,
  afterCallInstructions: 8_000,
  documentName: 255,
  knowledgeDescription: 500,
  tags: { items: 20, itemChars: 40, separator: ',' },
  mcpServerName: 60,
  /** A line typed in the chat test: a turn keeps this many. */
  chatMessage: 16_000,
  priceProvider: 64,
  priceModel: 200,
  /** A number as typed, with its spaces and dashes (the core takes 32 digits of it). */
  phone: 64,
} as const satisfies Record<string, Bound>;

/** The number of characters of `text` as the core counts them (code points). */
export function charCount(text: string): number {
  let n = text.length;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    // A surrogate pair is one character.
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        n--;
        i++;
      }
    }
  }
  return n;
}

// What trimming drops at either end, as the core's trim (core/util.h): Unicode white space and
// U+FEFF. The page's own `String.prototype.trim` differs by U+0085, which it keeps.
const ENDS = /^[\p{White_Space}\uFEFF]+|[\p{White_Space}\uFEFF]+$/gu;

/** The text without what the core's trim drops at its ends. */
export function trimText(text: string): string {
  return text.replace(ENDS, '');
}

// What shows nothing: white space, Unicode's default-ignorable characters (zero-width spaces and
// joiners, direction marks, variation selectors, fillers) and the blank Braille cell, as the
// core's `letters::invisible` (core/letters.h) tells them.
const INVISIBLE = /^[\p{White_Space}\p{Default_Ignorable_Code_Point}\u2800]*$/u;

/** Whether `text` shows nothing at all (empty, blanks, zero-width characters): as a name, none. */
export function invisibleText(text: string): boolean {
  return INVISIBLE.test(text);
}

const graphemes = new Intl.Segmenter(undefined, { granularity: 'grapheme' });

/** The number of letters of `text` as a person sees them (extended grapheme clusters), as the core counts a name. */
export function letterCount(text: string): number {
  let n = 0;
  for (const _ of graphemes.segment(text)) n++;
  return n;
}

/** The count a field shows for `text` under `bound`: letters of the trimmed text for a name, else characters. */
export function boundCount(text: string | null | undefined, bound: Bound): number {
  if (typeof bound === 'object' && 'letters' in bound) return letterCount(trimText(text ?? ''));
  return charCount(text ?? '');
}

/**
 * How a text goes past its bound, or null when it is within it: too many characters or letters
 * (`count` of at most `max`), too many items, or one item too long (the first such, `item` counted
 * from 1 as the owner wrote them, blank ones included).
 */
export type Overrun = { kind: 'chars'; max: number; count: number } | { kind: 'items'; max: number; count: number } | { kind: 'item'; max: number; count: number; item: number };

export function overrun(text: string | null | undefined, bound: Bound): Overrun | null {
  const value = text ?? '';
  if (typeof bound === 'number') {
    const count = charCount(value);
    return count > bound ? { kind: 'chars', max: bound, count } : null;
  }
  if ('letters' in bound) {
    const name = trimText(value);
    const letters = letterCount(name);
    if (letters > bound.letters) return { kind: 'chars', max: bound.letters, count: letters };
    const chars = charCount(name);
    return chars > bound.chars ? { kind: 'chars', max: bound.chars, count: chars } : null;
  }
  const parts = value.split(bound.separator ?? '\n');
  let items = 0;
  for (const [i, part] of parts.entries()) {
    const item = part.trim();
    if (item === '') continue;
    items++;
    const count = charCount(item);
    if (count > bound.itemChars) return { kind: 'item', max: bound.itemChars, count, item: i + 1 };
  }
  return items > bound.items ? { kind: 'items', max: bound.items, count: items } : null;
}

/** The most a bound of characters or letters lets through (its count's "of"), or null for a list. */
export function boundMax(bound: Bound): number | null {
  return typeof bound === 'number' ? bound : 'letters' in bound ? bound.letters : null;
}

/** Whether a text is close enough to its bound (nine tenths of it) for its count to be shown. */
export function nearBound(text: string | null | undefined, bound: Bound): boolean {
  const max = boundMax(bound);
  return max !== null && boundCount(text, bound) >= Math.ceil(max * 0.9);
}
