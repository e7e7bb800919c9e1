// Choices of the settings page that follow from the stored values: retention, time zones, audio
// devices, the microphone level and the price table's rows. No view code here.
import type { TimezoneInfo } from '../../bridge/records';
import { fill, plural, tr } from '../../i18n';

export const RETENTION_DAYS = [7, 30, 90, 180, 365, 0];

/** The retention choices; a stored value that is not one of them comes first, by itself. */
export function retentionChoices(stored: number): number[] {
  return RETENTION_DAYS.includes(stored) ? RETENTION_DAYS : [stored, ...RETENTION_DAYS];
}

export function retentionLabel(days: number): string {
  const p = tr().settings.privacy;
  if (days === 0) return p.forever;
  if (days === 365) return p.oneYear;
  return plural(p.days, days);
}

/**
 * The time-zone choices: "auto" named after the computer's zone (or saying that none was found,
 * or plain while the information is missing), then a stored zone the list no longer has, then
 * the list.
 */
export function zoneChoices(stored: string, info: TimezoneInfo | undefined): { value: string; label: string }[] {
  const g = tr().settings.general;
  const auto = !info ? g.timezoneAutoPlain : info.system ? fill(g.timezoneAuto, { zone: info.system }) : g.timezoneAutoUnknown;
  const zones = info?.zones ?? [];
  return [{ value: 'auto', label: auto }, ...(stored !== 'auto' && !zones.includes(stored) ? [{ value: stored, label: stored }] : []), ...zones.map((z) => ({ value: z, label: z }))];
}

// ---- audio ----------------------------------------------------------------------------------

export interface DeviceLike {
  deviceId: string;
  kind: string;
  label: string;
}

/** The device choices of one kind: the system default first, then every device but "default". */
export function deviceChoices(devices: DeviceLike[], kind: 'audioinput' | 'audiooutput'): { value: string; label: string }[] {
  const a = tr().settings.audio;
  const mine = devices.filter((d) => d.kind === kind && d.deviceId && d.deviceId !== 'default');
  return [{ value: '', label: a.systemDefault }, ...mine.map((d, i) => ({ value: d.deviceId, label: d.label || fill(kind === 'audioinput' ? a.micN : a.speakerN, { n: i + 1 }) }))];
}

/** The level bar of the microphone test: four times the samples' root mean square, at most 1. */
export function micLevel(samples: Float32Array): number {
  if (samples.length === 0) return 0;
  let sum = 0;
  for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
  return Math.min(1, 4 * Math.sqrt(sum / samples.length));
}

/** The message of a failed microphone start, by the browser's error name. */
export function micError(err: unknown): string {
  const name = (err as { name?: string } | null)?.name ?? '';
  if (name === 'NotAllowedError' || name === 'SecurityError') return tr().common.mic.denied;
  if (name === 'NotFoundError' || name === 'OverconstrainedError') return tr().settings.audio.micNotFound;
  return fill(tr().settings.audio.micFailed, { error: (err as Error)?.message || name || String(err) });
}

// ---- prices ---------------------------------------------------------------------------------

export type PriceStage = 'stt' | 'llm' | 'tts';
export type PriceUnit = 'minute' | 'input_mtok' | 'output_mtok' | 'mchar';

export interface PriceRate {
  provider: string;
  model: string;
  stage: PriceStage;
  unit: PriceUnit;
  usd: number;
}

/** A row as edited: the price stays text until it is read. */
export interface PriceRow {
  provider: string;
  model: string;
  stage: PriceStage;
  unit: PriceUnit;
  price: string;
}

export const rowsOf = (rates: PriceRate[]): PriceRow[] => rates.map((r) => ({ provider: r.provider, model: r.model, stage: r.stage, unit: r.unit, price: String(r.usd) }));

/** A price typed with "," or "." as the decimal separator; null when it is no number. */
export function parsePrice(text: string): number | null {
  const t = text.trim().replace(',', '.');
  if (!/^(\d+\.?\d*|\.\d+)$/.test(t)) return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}

/** The rows as rates, or null when a row lacks a provider, a model or a price of at least 0. */
export function readRows(rows: PriceRow[]): PriceRate[] | null {
  const out: PriceRate[] = [];
  for (const r of rows) {
    const provider = r.provider.trim();
    const model = r.model.trim();
    const usd = parsePrice(r.price);
    if (!provider || !model || usd == null || usd < 0) return null;
    out.push({ provider, model, stage: r.stage, unit: r.unit, usd });
  }
  return out;
}

export function rowsChanged(rows: PriceRow[], stored: PriceRate[]): boolean {
  const read = readRows(rows);
  return read == null || JSON.stringify(read) !== JSON.stringify(stored.map((r) => ({ provider: r.provider, model: r.model, stage: r.stage, unit: r.unit, usd: r.usd })));
}

/** The rows a provider starts with: per token in and out for a model, per minute heard, per character spoken. */
export function defaultRows(provider: string, caps: { llm?: boolean; stt?: boolean; tts?: boolean }): PriceRow[] {
  const row = (stage: PriceStage, unit: PriceUnit): PriceRow => ({ provider, model: '*', stage, unit, price: '' });
  return [...(caps.llm ? [row('llm', 'input_mtok'), row('llm', 'output_mtok')] : []), ...(caps.stt ? [row('stt', 'minute')] : []), ...(caps.tts ? [row('tts', 'mchar')] : [])];
}

export const newRow = (): PriceRow => ({ provider: '', model: '', stage: 'llm', unit: 'input_mtok', price: '' });

// ---- local server ---------------------------------------------------------------------------

/** The port field keeps only the digits typed. */
export const portDigits = (typed: string): string => typed.replace(/\D+/g, '');

/** A port the local server may take: a whole number from 1024 to 65535. */
export function portValid(text: string): boolean {
  if (!/^\d+$/.test(text)) return false;
  const n = Number(text);
  return n >= 1024 && n <= 65535;
}

export interface ServerStatusLike {
  running: boolean;
  local_url: string;
  error: string | null;
}

/**
 * The local server's status line: running at its address, not running (with the reason when
 * there is one), or the status command's own failure; null while the first answer is awaited.
 */
export function serverLine(status: ServerStatusLike | null, loadError: string | null): { on: boolean; text: string } | null {
  const t = tr().settings.server;
  if (status?.running) return { on: true, text: fill(t.running, { url: status.local_url }) };
  if (status) return { on: false, text: status.error ? fill(t.notRunningWhy, { error: status.error }) : t.notRunning };
  if (loadError !== null) return { on: false, text: fill(t.statusUnavailable, { error: loadError }) };
  return null;
}
