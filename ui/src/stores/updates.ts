import { api, listenEvent } from '../bridge/api';
import { openExternal } from '../bridge/shell';
import { createStore } from './store';
import type { UpdateStatus } from '../bridge/records';
export type { UpdatePhase, UpdateStatus } from '../bridge/records';



export const updateStore = createStore<{ status: UpdateStatus | null; dismissed: string | null; tried: boolean }>({
  status: null,
  dismissed: null,
  tried: false,
});

let started = false;
export function startUpdates(): void {
  if (started) return;
  started = true;
  void listenEvent<UpdateStatus>('update:status', (s) => updateStore.set({ status: s }));
  api.updates.status().then(
    (s) => updateStore.set({ status: s }),
    () => undefined,
  );
}

export async function checkUpdates(): Promise<UpdateStatus> {
  updateStore.set({ tried: false });
  const s = await api.updates.check();
  updateStore.set({ status: s });
  return s;
}

export async function installUpdate(): Promise<void> {
  updateStore.set({ tried: true, dismissed: null });
  const s = await api.updates.install();
  updateStore.set({ status: s });
}

export async function laterUpdate(): Promise<void> {
  const version = updateStore.get().status?.update?.version ?? null;
  updateStore.set({ dismissed: version, tried: false });
  const s = await api.updates.later();
  updateStore.set({ status: s });
}

export function isUpdateBusy(s: UpdateStatus): boolean {
  return (
    s.phase === 'waiting_for_calls' || s.phase === 'installing' || s.phase === 'checking' ||
    (s.phase === 'downloading' && s.install_requested)
  );
}

/** Whether the dock shows the banner for this state. */
export function bannerVisible(s: UpdateStatus | null, dismissed: string | null, tried: boolean): boolean {
  if (!s || !s.update) return false;
  const busy =
    s.phase === 'waiting_for_calls' || s.phase === 'installing' || (s.phase === 'downloading' && s.install_requested);
  if (busy) return true;
  if (s.phase === 'error' && tried) return true;
  return (s.phase === 'available' || s.phase === 'downloading' || s.phase === 'ready') && s.update.version !== dismissed;
}

/**
 * The install action of the banner and the settings page: a build that cannot install itself
 * sends the user to the download page in the system browser.
 */
export async function runInstallAction(): Promise<void> {
  const s = updateStore.get().status;
  if (s && !s.self_install) {
    if (s.download_page) openExternal(s.download_page);
    return;
  }
  await installUpdate();
}
