// Light, dark or following the system. The preference lives in the settings (the core decides);
// local storage only holds what to draw before the settings arrive.
import { setWindowTheme } from '../bridge/shell';

export type ThemePref = 'light' | 'dark' | 'system';
const STORAGE_KEY = 'vortell.theme';

let pref: ThemePref = 'light';
let media: MediaQueryList | null = null;

export const isThemePref = (v: unknown): v is ThemePref => v === 'light' || v === 'dark' || v === 'system';

// The system's scheme is read through the one list whose changes are followed. A list tells a
// change against what was last read through it: a scheme read through a list of its own while
// the system was dark, and turned light again before the followed list looked, would leave the
// followed list seeing no change and the page dark.
function systemDark(): boolean {
  try {
    watchSystem();
    return media?.matches ?? false;
  } catch {
    return false;
  }
}

export function resolveTheme(p: ThemePref, dark: boolean = systemDark()): 'light' | 'dark' {
  return p === 'system' ? (dark ? 'dark' : 'light') : p;
}

function apply(): void {
  document.documentElement.dataset.theme = resolveTheme(pref);
}

function watchSystem(): void {
  if (media || typeof window.matchMedia !== 'function') return;
  media = window.matchMedia('(prefers-color-scheme: dark)');
  media.addEventListener?.('change', () => {
    if (pref === 'system') apply();
  });
}

export const currentThemePref = (): ThemePref => pref;

/** At start, before the first drawing: anything but the three known values counts as light. */
export function restoreTheme(): void {
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(STORAGE_KEY);
  } catch {
    stored = null;
  }
  pref = isThemePref(stored) ? stored : 'light';
  watchSystem();
  apply();
}

/** The settings' theme becomes the preference: applied, stored and handed to the window. */
export function applyThemePref(p: unknown): void {
  pref = isThemePref(p) ? p : 'light';
  watchSystem();
  apply();
  try {
    localStorage.setItem(STORAGE_KEY, pref);
  } catch {
    // ignored: the page still shows the chosen theme
  }
  setWindowTheme(pref).catch(() => undefined);
}
