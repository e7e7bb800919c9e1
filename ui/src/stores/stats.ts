import { api, listenEvent } from '../bridge/api';
import { createStore } from './store';
import type { DashboardStats } from '../bridge/records';
export type { DashboardStats } from '../bridge/records';


export const statsStore = createStore<{ stats: DashboardStats | null }>({ stats: null });

export async function refreshStats(): Promise<void> {
  try {
    statsStore.set({ stats: await api.stats.dashboard() });
  } catch {
    // a failed refresh keeps the previous figures
  }
}

let started = false;
export function startStats(): void {
  if (started) return;
  started = true;
  void refreshStats();
  void listenEvent<{ entity?: string }>('data:changed', (p) => {
    if (p && (p.entity === 'agents' || p.entity === 'calls' || p.entity === 'numbers')) void refreshStats();
  });
  void listenEvent('call:started', () => void refreshStats());
  void listenEvent('call:ended', () => void refreshStats());
  setInterval(() => void refreshStats(), 60_000);
}
