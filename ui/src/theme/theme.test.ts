// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../bridge/shell', () => ({ setWindowTheme: () => Promise.resolve() }));

/**
 * The system's colour scheme as a browser keeps it: each list of `matchMedia` remembers what was
 * last read through it, and when the browser looks again (`look`, at its next drawing) a list
 * tells a change only where the scheme differs from that. Two flips between two looks tell none.
 */
class Scheme {
  dark = false;
  private lists: { seen: boolean; listeners: (() => void)[] }[] = [];

  matchMedia = (): MediaQueryList => {
    const list = { seen: this.dark, listeners: [] as (() => void)[] };
    this.lists.push(list);
    const scheme = this;
    return {
      get matches() {
        list.seen = scheme.dark;
        return list.seen;
      },
      addEventListener: (_: string, f: () => void) => list.listeners.push(f),
    } as unknown as MediaQueryList;
  };

  look(): void {
    for (const list of this.lists) {
      if (list.seen === this.dark) continue;
      list.seen = this.dark;
      list.listeners.forEach((f) => f());
    }
  }
}

let scheme: Scheme;
let theme: typeof import('./theme');
const shown = () => document.documentElement.dataset.theme;

beforeEach(async () => {
  scheme = new Scheme();
  window.matchMedia = scheme.matchMedia;
  localStorage.clear();
  vi.resetModules();
  theme = await import('./theme');
  theme.restoreTheme();
});

describe('theme', () => {
  it('follows the system while the preference is "system", and only then', () => {
    theme.applyThemePref('system');
    expect(shown()).toBe('light');
    scheme.dark = true;
    scheme.look();
    expect(shown()).toBe('dark');
    scheme.dark = false;
    scheme.look();
    expect(shown()).toBe('light');
    theme.applyThemePref('light');
    scheme.dark = true;
    scheme.look();
    expect(shown()).toBe('light');
  });

  it('turns light again when the system went dark and back while the preference arrived', () => {
    // The settings' answer comes while the system is dark, before the browser looked at it.
    scheme.dark = true;
    theme.applyThemePref('system');
    expect(shown()).toBe('dark');
    scheme.dark = false;
    scheme.look();
    expect(shown()).toBe('light');
  });
});
