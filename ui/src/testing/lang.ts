// Helpers for the tests of texts in several languages.
import { setLanguage, type LangCode } from '../i18n';

/** The text with its no-break spaces (which number and date formats put in) as plain spaces. */
export const nbsp = (s: string) => s.replace(/[\u00a0\u202f]/g, ' ');

/** `f`'s result with `lang` as the language (left set: the test's afterEach puts it back). */
export function inLang<T>(lang: LangCode, f: () => T): T {
  setLanguage(lang);
  return f();
}
