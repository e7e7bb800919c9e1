import { api } from '../bridge/api';
import { createStore } from './store';

export const localCatalogStore = createStore<{ catalog: unknown; names: Record<string, string>; loaded: boolean }>({
  catalog: null,
  names: {},
  loaded: false,
});

export async function loadLocalCatalog(force = false): Promise<void> {
  if (localCatalogStore.get().loaded && !force) return;
  localCatalogStore.set({ loaded: true });
  try {
    const catalog = await api.local.catalog();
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
