import { useState } from 'react';
import { api } from '../bridge/api';
import { useRepeatEvery } from '../bridge/hooks';
import { fill, tr } from '../i18n';
import { formatSize } from '../i18n/format';
import { ProgressBar } from '../components/display';
import { isMac } from './platform';
import type { SystemStats } from '../bridge/records';
export type { SystemStats } from '../bridge/records';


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
      (s) => setStats(s),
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
