import type ro from './ro';

/** A plural or ordinal object: CLDR category to text; "other" is always present. */
export type Plural = { other: string } & Partial<Record<'zero' | 'one' | 'two' | 'few' | 'many', string>>;

type Widen<T> = T extends string
  ? string
  : T extends { other: string }
    ? Plural
    : { [K in keyof T]: Widen<T[K]> };

/** The shape every catalogue has: the Romanian one's keys, with texts and plural objects widened. */
export type Catalog = Widen<typeof ro>;

export type LangCode = 'ro' | 'en' | 'it' | 'es';
