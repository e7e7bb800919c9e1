// What the Backup & move screen shows, worked out apart from drawing it: the export summary, the
// suggested file name, when a choice of who answers is needed, the preview's counts and grouped
// list, and the result's subtitle. Texts come from the catalogue; counts, sizes and dates go
// through the shared plural and formatting functions.
import type { BadgeTone } from '../../components/display';
import { fill, plural, pluralText, tr, type Plural } from '../../i18n';
import { formatLongDateTime, formatNumber, formatSize, localDayStamp } from '../../i18n/format';

export const MIN_PASSWORD = 8;
export const EXTENSION = 'vortell';

export interface Estimate {
  agents: number;
  numbers: number;
  sip_accounts: number;
  mcp_servers: number;
  documents: number;
  documents_bytes: number;
  calls: number;
  recordings: number;
  recordings_bytes: number;
  secrets: number | null;
  twilio_connected: boolean;
  chatgpt_connected: boolean;
  local_models: string[];
}

export interface FileInfo {
  file_name: string;
  bytes: number;
  encrypted: boolean;
  created_at: number;
  app_version: string;
}

export type ItemKind = 'agent' | 'mcp_server' | 'sip_account' | 'number' | 'document' | 'twilio';
export type ItemAction = 'add' | 'update' | 'same' | 'conflict' | 'remove';

export interface Item {
  kind: ItemKind;
  id: string;
  label: string;
  action: ItemAction;
  detail: string | null;
}

export interface Counts {
  agents: number;
  numbers: number;
  sip_accounts: number;
  mcp_servers: number;
  documents: number;
  secrets: number;
  calls: number;
}

export interface Telephony {
  numbers: number;
  twilio_sip: boolean;
  sip_accounts: number;
  tunnel: boolean;
}

export interface Preview {
  token: string;
  file: FileInfo;
  counts: Counts;
  with_calls: boolean;
  with_secrets: boolean;
  items: Item[];
  removed_on_replace: Item[];
  secrets_included: string[];
  missing_keys: string[];
  missing_models: { id: string; name: string; downloadable: boolean }[];
  chatgpt_reconnect: boolean;
  checks: string[];
  telephony: Telephony;
  migrated_from: number | null;
}

export type TodoKind = 'model' | 'key' | 'chatgpt' | 'telephony' | 'check' | 'document';

export interface Todo {
  kind: TodoKind;
  text: string;
  model_id: string | null;
}

export interface ImportResult {
  backup_dir: string;
  counts: Counts;
  took_calls: boolean;
  todo: Todo[];
}

// ---- export --------------------------------------------------------------------------------------

/** The "Included:" and "Not included:" sentences (without their labels). */
export function exportSummary(e: Estimate): { includes: string; excludes: string } {
  const t = tr().backup;
  const docs = plural(t.count.documents, e.documents);
  const what = [
    plural(t.count.agents, e.agents),
    plural(t.count.numbers, e.numbers),
    plural(t.count.sip, e.sip_accounts),
    plural(t.count.mcp, e.mcp_servers),
    e.documents > 0 ? fill(t.exp.documentsSize, { docs, size: formatSize(e.documents_bytes) }) : docs,
  ].join(' · ');
  const includes = fill(e.twilio_connected ? t.exp.includesTwilio : t.exp.includes, { what });
  const models = e.local_models.length > 0 ? fill(t.exp.localModelsN, { n: formatNumber(e.local_models.length) }) : t.exp.localModels;
  const excludes = fill(t.exp.excludes, { models, chatgpt: e.chatgpt_connected ? t.exp.chatgptReconnect : t.exp.chatgpt });
  return { includes, excludes };
}

/** The name the save dialog suggests: today's local date, so that just after midnight it is today's. */
export const defaultFileName = (now: number = Date.now()): string => `Vortell-${localDayStamp(now)}.${EXTENSION}`;

export interface PasswordState {
  short: boolean;
  mismatch: boolean;
  canExport: boolean;
}

export interface KeysOffer {
  /** Chosen until the owner picks: with keys, unless the estimate counted none. */
  withKeys: boolean;
  /** "Recommended" on the keys choice; with no key to carry there is nothing to recommend. */
  recommended: boolean;
  withKeysText: string;
  noKeysText: string;
}

/** The two choices of the keys as the estimate (or its absence) allows them to be told. */
export function keysOffer(e: Pick<Estimate, 'secrets'> | null): KeysOffer {
  const t = tr().backup.exp;
  const n = e?.secrets ?? null;
  if (n === 0) return { withKeys: false, recommended: false, withKeysText: t.withKeysTextNone, noKeysText: t.noKeysTextNone };
  return {
    withKeys: true,
    recommended: true,
    withKeysText: n != null ? fill(t.withKeysTextN, { keys: plural(tr().backup.count.keys, n) }) : t.withKeysText,
    noKeysText: t.noKeysText,
  };
}

/** Length counted in characters (not UTF-16 units), as the back end counts it. */
export function passwordState(withKeys: boolean, password: string, again: string, exporting: boolean): PasswordState {
  const length = [...password].length;
  return {
    short: withKeys && length > 0 && length < MIN_PASSWORD,
    mismatch: withKeys && again.length > 0 && again !== password,
    canExport: !exporting && (!withKeys || (length >= MIN_PASSWORD && again === password)),
  };
}

/** The export's options as the command takes them: recordings only with the call history. */
export function exportOptions(withKeys: boolean, password: string, withCalls: boolean, withRecordings: boolean) {
  return {
    with_secrets: withKeys,
    password: withKeys ? password : null,
    with_calls: withCalls,
    with_recordings: withCalls && withRecordings,
  };
}

// ---- import --------------------------------------------------------------------------------------

/** "name · size · created · protected", the line under the chosen file. */
export function fileLine(info: FileInfo): string {
  const t = tr().backup;
  return [info.file_name, formatSize(info.bytes), formatLongDateTime(info.created_at), info.encrypted ? t.passwordProtected : t.noKeys].join(' · ');
}

export function previewSubtitle(info: FileInfo): string {
  const t = tr().backup.preview;
  return fill(info.encrypted ? t.subtitleEncrypted : t.subtitle, {
    file: info.file_name,
    date: formatLongDateTime(info.created_at),
    version: info.app_version,
  });
}

/** Whether the import must ask who answers the phone: the file brings numbers or SIP connections. */
export const needsWhoAnswers = (t: Telephony): boolean => t.numbers > 0 || t.twilio_sip || t.sip_accounts > 0;

/** take_calls as the import sends it: the owner's choice when one was needed, else true. */
export const takeCalls = (t: Telephony, choice: boolean | null): boolean => (needsWhoAnswers(t) ? choice === true : true);

export interface CountTile {
  key: string;
  value: string;
  label: string;
}

/** The preview's counts: each number over its label in the plural form for that number. */
export function previewCounts(p: Preview): CountTile[] {
  const l = tr().backup.preview.label;
  const rows: [string, number, Plural][] = [
    ['agents', p.counts.agents, l.agents],
    ['numbers', p.counts.numbers, l.numbers],
    ['sip', p.counts.sip_accounts, l.sip],
    ['mcp', p.counts.mcp_servers, l.mcp],
    ['documents', p.counts.documents, l.documents],
    ['keys', p.counts.secrets, l.keys],
  ];
  if (p.with_calls) rows.push(['calls', p.counts.calls, l.calls]);
  return rows.map(([key, n, label]) => ({ key, value: formatNumber(n), label: pluralText(label, n) }));
}

export const KIND_ORDER: readonly ItemKind[] = ['agent', 'mcp_server', 'sip_account', 'number', 'document', 'twilio'];

/** The full list grouped by kind in the fixed order; kinds without items are left out. */
export function groupItems(items: Item[]): { kind: ItemKind; items: Item[] }[] {
  return KIND_ORDER.map((kind) => ({ kind, items: items.filter((i) => i.kind === kind) })).filter((g) => g.items.length > 0);
}

/** New green, updated blue, unchanged grey, conflict amber, removed red. */
export const ACTION_TONE: Record<ItemAction, BadgeTone> = {
  add: 'success',
  update: 'info',
  same: 'neutral',
  conflict: 'warning',
  remove: 'danger',
};

export const conflictCount = (p: Preview): number => p.items.filter((i) => i.action === 'conflict').length;

/** "3 agents · 2 numbers · 1 document". */
export function resultSubtitle(c: Counts): string {
  const t = tr().backup;
  return fill(t.result.subtitle, {
    agents: plural(t.count.agents, c.agents),
    numbers: plural(t.count.numbers, c.numbers),
    documents: plural(t.count.documents, c.documents),
  });
}

/** The to-do items that send the owner to Cloud providers. */
export const opensProviders = (todo: Todo): boolean => todo.kind === 'key' || todo.kind === 'chatgpt';
