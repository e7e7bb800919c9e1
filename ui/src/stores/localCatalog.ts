// The local model catalogue and its names table (model id to display name), shared by every view
// that shows a stage. The core writes the names in the interface language, so a change of
// language loads them again; of several loads only the newest answer counts.
import { api } from '../bridge/api';
import { currentLang, languageStore } from '../i18n';
import { createStore } from './store';

export const localCatalogStore = createStore<{ catalog: unknown; names: Record<string, string>; loaded: boolean }>({
  catalog: null,
  names: {},
  loaded: false,
});

let latest = 0;
/** The language the held names were asked in. */
let namesLang: string | null = null;

export async function loadLocalCatalog(force = false): Promise<void> {
  if (localCatalogStore.get().loaded && !force && namesLang === currentLang()) return;
  const n = ++latest;
  namesLang = currentLang();
  localCatalogStore.set({ loaded: true });
  try {
    const catalog = await api.local.catalog();
    if (n !== latest) return;
    const names: Record<string, string> = {};
    const models = Array.isArray(catalog)
      ? catalog
      : ((catalog as { models?: unknown[] } | null)?.models ?? []);
    for (const m of models as { id?: unknown; name?: unknown }[]) {
      if (typeof m?.id === 'string' && typeof m.name === 'string') names[m.id] = m.name;
    }
    localCatalogStore.set({ catalog, names });
  } catch {
    // keeps the previous values
  }
}

languageStore.subscribe(() => {
  if (localCatalogStore.get().loaded && namesLang !== currentLang()) void loadLocalCatalog(true);
});
