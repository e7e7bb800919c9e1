// The styles' custom properties: every one the styles or the components read is defined, and
// every colour is defined in both themes. A `var(--x, fallback)` of a token defined nowhere draws
// its fallback in every theme (a white tooltip under the dark theme's light text), so a fallback
// does not count as a definition.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const SRC = dirname(dirname(fileURLToPath(import.meta.url)));
const THEME = join(SRC, 'styles', 'theme.css');

function files(dir: string, pattern: RegExp): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return files(path, pattern);
    return pattern.test(e.name) && !/\.test\.tsx?$/.test(e.name) ? [path] : [];
  });
}

const withoutComments = (text: string) => text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '');

/** The custom properties a block of declarations defines, with their values. */
function declared(block: string): Map<string, string> {
  return new Map([...block.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
}

/** The blocks of the theme file by selector: the light theme (also the root's) and the dark one. */
function themes(): { light: Map<string, string>; dark: Map<string, string> } {
  const css = withoutComments(readFileSync(THEME, 'utf8'));
  const blocks = [...css.matchAll(/([^{}]+)\{([^{}]*)\}/g)].map((m) => ({ selector: m[1].trim(), body: m[2] }));
  const light = blocks.find((b) => b.selector.includes(':root') && b.selector.includes("[data-theme='light']"));
  const dark = blocks.find((b) => b.selector === "[data-theme='dark']");
  if (!light || !dark) throw new Error('theme.css has no light (:root) or no dark block');
  return { light: declared(light.body), dark: declared(dark.body) };
}

const isColour = (value: string) => /#[0-9a-f]{3,8}\b|\b(?:rgba?|hsla?|hwb|lab|lch|oklab|oklch|color)\(|\b(?:white|black|transparent|currentcolor)\b/i.test(value);

interface Use {
  name: string;
  where: string;
}

/**
 * What the sources define and read: `--x: …` in a style sheet and `'--x': …` in a component's
 * style object define; `var(--x …)` anywhere and a quoted `'--x'` a component looks up
 * (getPropertyValue) read.
 */
function sourcesUses(): { defined: Set<string>; used: Use[] } {
  const defined = new Set<string>();
  const used: Use[] = [];
  for (const file of [...files(SRC, /\.css$/), ...files(SRC, /\.tsx?$/)]) {
    const text = withoutComments(readFileSync(file, 'utf8'));
    const where = relative(SRC, file);
    const css = file.endsWith('.css');
    for (const m of text.matchAll(css ? /(?<![\w-])(--[\w-]+)\s*:/g : /['"](--[\w-]+)['"]\s*:/g)) defined.add(m[1]);
    for (const m of text.matchAll(/var\(\s*(--[\w-]+)/g)) used.push({ name: m[1], where });
    if (!css) for (const m of text.matchAll(/['"](--[\w-]+)['"](?!\s*:)/g)) used.push({ name: m[1], where });
  }
  return { defined, used };
}

describe('the custom properties of the styles', () => {
  it('are defined wherever they are read', () => {
    const { defined, used } = sourcesUses();
    const missing = used.filter((u) => !defined.has(u.name)).map((u) => `${u.name} (${u.where})`);
    expect([...new Set(missing)]).toEqual([]);
    // The check reads what it should: the tokens of the theme and a component's own property.
    expect(used.some((u) => u.name === '--focus-color')).toBe(true);
    expect(defined.has('--dock-room')).toBe(true);
  });

  it('give every colour in the light theme and in the dark one', () => {
    const { light, dark } = themes();
    const colours = [...light].filter(([, v]) => isColour(v)).map(([k]) => k);
    expect(colours.length).toBeGreaterThan(20);
    expect(colours.filter((k) => !dark.has(k))).toEqual([]);
    // The dark block only changes what the light one has (a token of its own would be missing there).
    expect([...dark.keys()].filter((k) => !light.has(k))).toEqual([]);
  });

});
