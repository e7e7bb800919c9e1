import { api, listenEvent } from '../bridge/api';
import { createStore } from './store';

export interface DashboardStats {
  agents_total: number;
  agents_active: number;
  numbers_total: number;
  calls_live: number;
  calls_today: number;
  people_today: number;
  calls_30d: number;
  resolved_today_pct: number | null;
  cost_today_usd: number | null;
  cost_month_usd: number | null;
  calls_today_by_agent: { agent_id: string; count: number; people: number }[];
}

export const statsStore = createStore<{ stats: DashboardStats | null }>({ stats: null });

export async function refreshStats(): Promise<void> {
  try {
    statsStore.set({ stats: (await api.stats.dashboard()) as DashboardStats });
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
