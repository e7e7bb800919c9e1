import { useState } from 'react';
import { api } from '../bridge/api';
import { useRepeatEvery } from '../bridge/hooks';
import { fill, tr } from '../i18n';
import { formatSize } from '../i18n/format';
import { ProgressBar } from '../components/display';
import { isMac } from './platform';

export interface SystemStats {
  os?: string;
  arch?: string;
  chip: string | null;
  cpu: { brand: string; physical_cores: number | null; threads: number; usage_pct: number };
  memory: { total_bytes: number; used_bytes: number };
  disk: { models_dir?: string; models_bytes?: number; total_bytes: number; available_bytes: number };
  gpu: { name: string; memory_bytes: number | null; unified_memory: boolean; cores: number | null } | null;
}

export function processorName(s: SystemStats, mac: boolean): string {
  const brand = s.cpu?.brand?.trim() ? s.cpu.brand : null;
  const gpu = s.gpu?.name || null;
  const name = mac ? s.chip || gpu || brand : s.chip || brand || gpu;
  return name || tr().common.nav.processor;
}

export function SystemLoad() {
  const [stats, setStats] = useState<SystemStats | null>(null);
  useRepeatEvery(() => {
    api.system.stats().then(
      (s) => setStats(s as SystemStats),
      () => undefined,
    );
  }, 5000);
  if (!stats) return null;
  const t = tr().common.nav;
  const cpu = Math.round(stats.cpu?.usage_pct ?? 0);
  return (
    <div className="sysload" aria-label={t.systemStatus} role="group">
      <div className="sysload-name" title={processorName(stats, isMac())}>
        {processorName(stats, isMac())}
      </div>
      <div className="sysload-row">
        <span>CPU</span>
        <span className="mono">{cpu}%</span>
      </div>
      <ProgressBar value={cpu / 100} tone={cpu > 85 ? 'danger' : 'accent'} label={t.cpuLoad} />
      <div className="sysload-line mono">
        RAM {formatSize(stats.memory?.used_bytes)} / {formatSize(stats.memory?.total_bytes, 0)}
      </div>
      <div className="sysload-line">{fill(t.diskFree, { size: formatSize(stats.disk?.available_bytes, 0) })}</div>
    </div>
  );
}
