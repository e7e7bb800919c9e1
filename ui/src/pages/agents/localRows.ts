// The local rows of the stage picker: the catalogue's models of a listening or speaking stage, and
// the models of the local language-model server, as picker rows with their subtitle and the label
// on the right.
import { fill } from '../../i18n';
import { formatSize } from '../../i18n/format';

export interface PickerRow {
  id: string;
  name: string;
  description?: string;
  /** The label on the right; `link` styles it as a link (a model still to download). */
  right?: string;
  link?: boolean;
  onDisk?: boolean;
}

export interface CatalogModel {
  id: string;
  name: string;
  kind: string;
  size_bytes: number;
  status: string;
  progress: number | null;
  ro_quality: string;
  coming_soon: boolean;
}

export interface ServerStatus {
  endpoint: string;
  reachable: boolean;
  server: string | null;
  models: string[];
  error: string | null;
}

interface RowTexts {
  downloadingPct: string;
  localStatus: Record<string, string>;
  noRomanian: string;
  free: string;
  freeLocal: string;
  download: string;
  localServer: string;
}

/** A Romanian-support label that says the model has none ("Nu (...)", or its translation "No (...)"). */
export function lacksRomanian(label: string): boolean {
  return /^(Nu|No)\b/.test(label);
}

export function localStageRows(models: CatalogModel[], stage: string, language: string | undefined, t: RowTexts): PickerRow[] {
  return models
    .filter((m) => m.kind === stage && !m.coming_soon)
    .map((m) => {
      const onDisk = m.status === 'on_disk' || m.status === 'loaded';
      const state =
        m.status === 'downloading' && m.progress != null
          ? fill(t.downloadingPct, { pct: Math.round(m.progress * 100) })
          : (t.localStatus[m.status] ?? m.status);
      const parts = [formatSize(m.size_bytes), state];
      if (language === 'ro-RO' && lacksRomanian(m.ro_quality)) parts.push(t.noRomanian);
      return {
        id: m.id,
        name: m.name,
        description: parts.join(' · '),
        right: onDisk ? (stage === 'tts' ? t.freeLocal : t.free) : t.download,
        link: !onDisk,
        onDisk,
      };
    });
}

export function serverRows(status: ServerStatus, t: RowTexts): PickerRow[] {
  const sub = status.server === 'lm_studio' ? 'LM Studio' : status.server === 'ollama' ? 'Ollama' : t.localServer;
  return status.models.map((m) => ({ id: m, name: m, description: sub, right: t.free, onDisk: true }));
}

/** The selected model is a catalogue model that is not on this computer. */
export function notDownloaded(models: CatalogModel[], model: string): boolean {
  const m = models.find((x) => x.id === model.trim());
  return !!m && m.status !== 'on_disk' && m.status !== 'loaded';
}
