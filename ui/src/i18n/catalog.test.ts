import { describe, expect, it } from 'vitest';
import { CATALOGS, LANGS, LOCALES } from './index';

const CLDR = new Set(['zero', 'one', 'two', 'few', 'many', 'other']);

type Leaf = { kind: 'text'; text: string } | { kind: 'plural'; forms: Record<string, string> };

function isPluralObject(v: unknown): v is Record<string, string> {
  if (!v || typeof v !== 'object') return false;
  const entries = Object.entries(v as Record<string, unknown>);
  return entries.length > 0 && 'other' in (v as object) && entries.every(([k, x]) => CLDR.has(k) && typeof x === 'string');
}

function flatten(node: unknown, prefix = '', out = new Map<string, Leaf>()): Map<string, Leaf> {
  for (const [k, v] of Object.entries(node as Record<string, unknown>)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (typeof v === 'string') out.set(key, { kind: 'text', text: v });
    else if (isPluralObject(v)) out.set(key, { kind: 'plural', forms: v });
    else if (v && typeof v === 'object') flatten(v, key, out);
    else throw new Error(`${key} is neither a text, a plural object nor a section`);
  }
  return out;
}

// Single-brace placeholders only; "{{word}}" belongs to the agent prompt language.
const placeholders = (text: string) =>
  [...text.matchAll(/(?<!\{)\{([A-Za-z0-9_]+)\}(?!\})/g)].map((m) => m[1]).sort();

const leafPlaceholders = (leaf: Leaf) =>
  leaf.kind === 'text' ? placeholders(leaf.text) : [...new Set(Object.values(leaf.forms).flatMap(placeholders))].sort();

const flat = Object.fromEntries(LANGS.map((l) => [l, flatten(CATALOGS[l])]));
const reference = flat.ro;

describe('catalogues', () => {
  it('have the same top-level sections', () => {
    for (const l of LANGS) expect(Object.keys(CATALOGS[l])).toEqual(Object.keys(CATALOGS.ro));
  });

  it.each(LANGS.filter((l) => l !== 'ro'))('%s has exactly the Romanian keys, kinds and placeholders', (lang) => {
    const other = flat[lang];
    expect([...other.keys()].sort()).toEqual([...reference.keys()].sort());
    for (const [key, leaf] of reference) {
      const mine = other.get(key)!;
      expect(mine.kind, key).toBe(leaf.kind);
      expect(leafPlaceholders(mine), key).toEqual(leafPlaceholders(leaf));
    }
  });

  it.each(LANGS)('%s: no text is empty and no placeholder is broken', (lang) => {
    for (const [key, leaf] of flat[lang]) {
      const texts = leaf.kind === 'text' ? [leaf.text] : Object.values(leaf.forms);
      for (const t of texts) {
        expect(t.trim(), key).not.toBe('');
        // A lone brace means a mistyped placeholder.
        expect(t.replace(/\{\{[^{}]*\}\}|\{[A-Za-z0-9_]+\}/g, ''), key).not.toMatch(/[{}]/);
      }
    }
  });

  it.each(LANGS)('%s: plural objects use only the cardinal categories of the locale', (lang) => {
    const cats = new Set(new Intl.PluralRules(LOCALES[lang]).resolvedOptions().pluralCategories as string[]);
    for (const [key, leaf] of flat[lang]) {
      if (leaf.kind !== 'plural' || key === 'common.callers.ordinal') continue;
      for (const c of Object.keys(leaf.forms)) expect(cats.has(c), `${key}.${c}`).toBe(true);
    }
  });

  it('Romanian plural objects have one/few/other or one/other', () => {
    for (const [key, leaf] of reference) {
      if (leaf.kind !== 'plural' || key === 'common.callers.ordinal') continue;
      const forms = Object.keys(leaf.forms).sort().join(',');
      expect(['few,one,other', 'one,other'], key).toContain(forms);
    }
  });

  it('the product word is written Vortell', () => {
    for (const l of LANGS) for (const [key, leaf] of flat[l]) {
      const texts = leaf.kind === 'text' ? [leaf.text] : Object.values(leaf.forms);
      for (const t of texts) for (const word of t.match(/vortell/gi) ?? []) expect(word, key).toBe('Vortell');
    }
  });
});
