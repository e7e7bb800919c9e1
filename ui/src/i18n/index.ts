// The interface language: the current catalogue, its locale and plural rules, and the text
// functions every view uses. Views read tr() while they draw; the tree below the router is keyed
// by the language, so a change draws everything again.
import { createElement, Fragment, type ReactNode } from 'react';
import roCat from './ro';
import enCat from './en';
import itCat from './it';
import esCat from './es';
import type { Catalog, LangCode, Plural } from './types';
import { createStore, useStore } from '../stores/store';

export type { Catalog, LangCode, Plural };

export const LANGS: readonly LangCode[] = ['ro', 'en', 'it', 'es'];
export const LOCALES: Record<LangCode, string> = { ro: 'ro-RO', en: 'en-GB', it: 'it-IT', es: 'es-ES' };
export const CATALOGS: Record<LangCode, Catalog> = { ro: roCat as Catalog, en: enCat, it: itCat, es: esCat };

const STORAGE_KEY = 'vortell.lang';

interface LangState {
  lang: LangCode;
  catalog: Catalog;
  locale: string;
  cardinal: Intl.PluralRules;
  ordinalRules: Intl.PluralRules;
}

function stateFor(lang: LangCode): LangState {
  const locale = LOCALES[lang];
  return {
    lang,
    catalog: CATALOGS[lang],
    locale,
    cardinal: new Intl.PluralRules(locale),
    ordinalRules: new Intl.PluralRules(locale, { type: 'ordinal' }),
  };
}

let state: LangState = stateFor('ro');
export const languageStore = createStore<{ lang: LangCode }>({ lang: 'ro' });

export function isLangCode(v: unknown): v is LangCode {
  return typeof v === 'string' && (LANGS as readonly string[]).includes(v);
}

export function setLanguage(code: LangCode): void {
  if (!isLangCode(code) || code === state.lang) return;
  state = stateFor(code);
  if (typeof document !== 'undefined') document.documentElement.lang = code;
  try {
    localStorage.setItem(STORAGE_KEY, code);
  } catch {
    // Storage may be unavailable; the language still changes for this page.
  }
  languageStore.set({ lang: code });
}

export function restoreLanguage(): void {
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(STORAGE_KEY);
  } catch {
    stored = null;
  }
  if (isLangCode(stored)) setLanguage(stored);
}

export const tr = (): Catalog => state.catalog;
export const currentLang = (): LangCode => state.lang;
export const currentLocale = (): string => state.locale;

/** The current language, for views that must be drawn again when it changes. */
export function useLang(): LangCode {
  return useStore(languageStore, (s) => s.lang);
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

export function fill(template: string, values: Record<string, unknown> = {}): string {
  return template.replace(PLACEHOLDER, (whole, name: string, offset: number, all: string) => {
    // "{{word}}" belongs to the agent prompt language and stays literal.
    if (all[offset - 1] === '{' && all[offset + whole.length] === '}') return whole;
    return Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole;
  });
}

function pick(obj: Plural, category: string): string {
  return (obj as Record<string, string | undefined>)[category] ?? obj.other;
}

export function pluralText(obj: Plural, n: number): string {
  return pick(obj, state.cardinal.select(n));
}

export function plural(obj: Plural, n: number, values: Record<string, unknown> = {}): string {
  return fill(pluralText(obj, n), { ...values, n: new Intl.NumberFormat(state.locale).format(n) });
}

export function ordinal(obj: Plural, n: number): string {
  return pick(obj, state.ordinalRules.select(n)).replace('{n}', new Intl.NumberFormat(state.locale).format(n));
}

/** Splits a template at its placeholders, putting the given elements in their place. */
export function fillRich(template: string, elements: Record<string, ReactNode>): ReactNode[] {
  const out: ReactNode[] = [];
  let last = 0;
  let key = 0;
  for (const m of template.matchAll(PLACEHOLDER)) {
    const name = m[1];
    const at = m.index ?? 0;
    if (!Object.prototype.hasOwnProperty.call(elements, name)) continue;
    if (at > last) out.push(template.slice(last, at));
    out.push(createElement(Fragment, { key: `p${key++}` }, elements[name]));
    last = at + m[0].length;
  }
  if (last < template.length) out.push(template.slice(last));
  return out;
}
