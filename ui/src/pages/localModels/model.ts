// The pure rules of the local models page: a card's state, its progress and its error text, and
// the check of the local server address.
import { tr } from '../../i18n';

export type LocalKind = 'stt' | 'llm' | 'tts' | 'embedding';
export type LocalStatus = 'remote' | 'downloading' | 'on_disk' | 'loaded' | 'error';
export type ProgressState = 'downloading' | 'verifying' | 'done' | 'cancelled' | 'error';

export interface LocalModel {
  id: string;
  kind: LocalKind;
  name: string;
  description: string;
  size_bytes: number;
  ro_quality: string;
  speed: string;
  recommended: boolean;
  status: LocalStatus;
  progress: number | null;
  path: string | null;
  coming_soon: boolean;
  error: string | null;
  /** Installed, but data it shares with other models is missing (`error` says what): `local_repair`. */
  needs_repair?: boolean;
}

export interface LocalCatalog {
  models: LocalModel[];
  models_dir: string;
  used_bytes: number;
}

export interface LocalProgressEvent {
  id: string;
  state: ProgressState;
  downloaded_bytes: number;
  total_bytes: number | null;
  error: string | null;
}

export interface LocalLlmStatus {
  endpoint: string;
  reachable: boolean;
  server: 'ollama' | 'lm_studio' | 'openai_compatible' | null;
  models: string[];
  error: string | null;
}

export const KINDS: LocalKind[] = ['stt', 'llm', 'tts', 'embedding'];

export type CardState = 'comingSoon' | 'downloading' | 'loaded' | 'onDisk' | 'idle';

/** The card's state, in the order the page decides it. */
export function cardState(m: LocalModel, live: LocalProgressEvent | undefined): CardState {
  if (m.coming_soon) return 'comingSoon';
  if (live ? live.state === 'downloading' || live.state === 'verifying' : m.status === 'downloading') return 'downloading';
  if (m.status === 'loaded') return 'loaded';
  if (m.status === 'on_disk') return 'onDisk';
  return 'idle';
}

/** The fraction done: the live event's bytes when it has a total, else the model's progress. */
export function fraction(m: LocalModel, live: LocalProgressEvent | undefined): number {
  if (live && live.total_bytes) return Math.min(1, live.downloaded_bytes / live.total_bytes);
  return m.progress ?? 0;
}

export function errorOf(m: LocalModel, live: LocalProgressEvent | undefined): string | null {
  if (live?.state === 'error') return live.error;
  if (m.status === 'error' || m.needs_repair) return m.error;
  return null;
}

/** Empty, or "http://" / "https://" (any case) followed by non-space characters only. */
export function addressValid(text: string): boolean {
  const t = text.trim();
  return t === '' || /^https?:\/\/\S+$/i.test(t);
}

/** Installed models of a kind (on disk or loaded), for the tab labels. */
export function installedCount(models: LocalModel[], kind: LocalKind): number {
  return models.filter((m) => m.kind === kind && (m.status === 'on_disk' || m.status === 'loaded')).length;
}

/**
 * The speed fact of a card: the speed measured in this run, or, for the speech models that get
 * one once they work, a note that it comes after the first use; nothing for the kinds that are
 * never measured.
 */
export function speedFact(m: Pick<LocalModel, 'kind' | 'speed'>): { text: string; measured: boolean } | null {
  if (m.speed) return { text: m.speed, measured: true };
  if (m.kind !== 'stt' && m.kind !== 'tts') return null;
  return { text: tr().localModels.row.speedLater, measured: false };
}
