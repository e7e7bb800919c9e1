import { api, listenEvent, type ApiError, toApiError } from '../bridge/api';
import { isLangCode, setLanguage } from '../i18n';
import { applyThemePref } from '../theme/theme';
import { createStore } from './store';
import type { Settings } from '../bridge/records';
export type { Settings } from '../bridge/records';


export const settingsStore = createStore<{ settings: Settings | null; error: ApiError | null }>({
  settings: null,
  error: null,
});

function applySettings(s: Settings): void {
  applyThemePref(s.theme);
  if (isLangCode(s.language)) setLanguage(s.language);
}

function preferredLanguages(): string[] {
  const list = navigator.languages && navigator.languages.length ? navigator.languages : [navigator.language];
  return list.filter((l): l is string => typeof l === 'string');
}

let markFirstLoad: () => void = () => undefined;
/** Settles once the first settings load has ended either way (texts shown at start wait for the language). */
export const firstSettingsLoad: Promise<void> = new Promise((ok) => {
  markFirstLoad = ok;
});

export async function loadSettings(): Promise<void> {
  try {
    const s = await api.settings.initLanguage(preferredLanguages());
    settingsStore.set({ settings: s, error: null });
    applySettings(s);
  } catch (err) {
    settingsStore.set({ error: toApiError(err) });
  } finally {
    markFirstLoad();
  }
}

export async function updateSettings(patch: Partial<Settings>): Promise<Settings> {
  const s = await api.settings.update(patch);
  settingsStore.set({ settings: s, error: null });
  applySettings(s);
  return s;
}

/** Of several reloads only the newest answer counts. */
let latestReload = 0;

async function reloadSettings(): Promise<void> {
  const n = ++latestReload;
  try {
    const s = await api.settings.get();
    if (n !== latestReload) return;
    settingsStore.set({ settings: s, error: null });
    applySettings(s);
  } catch {
    // Keeps the settings it has; the next change tries again.
  }
}

let following = false;
/**
 * Follows changes made anywhere else (the tray, `vortell invoke`, a restored backup): the core
 * announces them as "data:changed" for settings, and this page reads them again, so its language
 * and theme change without a reload. Once per page.
 */
export function followSettingsChanges(): void {
  if (following) return;
  following = true;
  void listenEvent<{ entity?: string } | null>('data:changed', (p) => {
    if (p?.entity === 'settings') void reloadSettings();
  });
}
