import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { plural, setLanguage, tr, type LangCode } from '../../i18n';
import {
  defaultFileName, exportOptions, exportSummary, fileLine, groupItems, needsWhoAnswers, passwordState, previewCounts,
  previewSubtitle, resultSubtitle, takeCalls, type Estimate, type Item, type Preview,
} from './transferLogic';
import { inLang, nbsp } from '../../testing/lang';

beforeEach(() => setLanguage('en'));
afterEach(() => setLanguage('ro'));

const estimate: Estimate = {
  agents: 1, numbers: 2, sip_accounts: 0, mcp_servers: 21, documents: 3, documents_bytes: 1536,
  calls: 5, recordings: 0, recordings_bytes: 0, secrets: 4, twilio_connected: false, chatgpt_connected: false, local_models: [],
};

describe('counts in the four languages', () => {
  // Romanian has three forms (one, few for 0 and 2-19, "de" from 20); the others two.
  const table: [LangCode, 'agents' | 'sip' | 'keys' | 'documents', number, string][] = [
    ['ro', 'agents', 1, '1 agent'],
    ['ro', 'agents', 2, '2 agenți'],
    ['ro', 'agents', 19, '19 agenți'],
    ['ro', 'agents', 20, '20 de agenți'],
    ['ro', 'agents', 101, '101 agenți'],
    ['ro', 'agents', 0, '0 agenți'],
    ['ro', 'sip', 1, '1 conexiune SIP'],
    ['ro', 'keys', 20, '20 de chei'],
    ['ro', 'documents', 1000, '1.000 de documente'],
    ['en', 'agents', 1, '1 agent'],
    ['en', 'agents', 2, '2 agents'],
    ['en', 'agents', 0, '0 agents'],
    ['en', 'sip', 1, '1 SIP connection'],
    ['en', 'documents', 1000, '1,000 documents'],
    ['it', 'agents', 1, '1 agente'],
    ['it', 'agents', 20, '20 agenti'],
    ['it', 'sip', 2, '2 connessioni SIP'],
    ['it', 'keys', 1, '1 chiave'],
    ['es', 'agents', 1, '1 agente'],
    ['es', 'agents', 20, '20 agentes'],
    ['es', 'sip', 2, '2 conexiones SIP'],
    ['es', 'documents', 1000000, '1.000.000 documentos'],
  ];
  it.each(table)('%s: %s %d -> %s', (lang, key, n, want) => {
    expect(nbsp(inLang(lang, () => plural(tr().backup.count[key], n)))).toBe(want);
  });

  it.each([
    ['ro', 'agents', 1, 'agent'],
    ['ro', 'agents', 3, 'agenți'],
    ['ro', 'agents', 25, 'de agenți'],
    ['en', 'keys', 1, 'key / password'],
    ['en', 'keys', 2, 'keys and passwords'],
    ['es', 'keys', 2, 'claves y contraseñas'],
  ] as [LangCode, string, number, string][])('%s: the preview labels %s counted %d as %s', (lang, key, n, want) => {
    const p = { counts: { agents: n, numbers: 0, sip_accounts: 0, mcp_servers: 0, documents: 0, secrets: n, calls: 0 }, with_calls: false } as Preview;
    const tile = inLang(lang, () => previewCounts(p)).find((x) => x.key === key)!;
    expect(tile.label).toBe(want);
    expect(tile.value).toBe(String(n));
  });
});

describe('export', () => {
  it('the summary names what travels, with the document size, and what does not', () => {
    expect(exportSummary(estimate)).toEqual({
      includes: '1 agent · 2 numbers · 0 SIP connections · 21 MCP servers · 3 documents (1.5 KB), settings and rates.',
      excludes: 'local models, the ChatGPT session, logs.',
    });
    const full = exportSummary({ ...estimate, documents: 0, twilio_connected: true, chatgpt_connected: true, local_models: ['Whisper', 'Piper'] });
    expect(full.includes).toBe('1 agent · 2 numbers · 0 SIP connections · 21 MCP servers · 0 documents, the Twilio account, settings and rates.');
    expect(full.excludes).toBe('local models (2, downloaded again there), the ChatGPT session (reconnect it there), logs.');
    expect(inLang('ro', () => exportSummary({ ...estimate, agents: 20 }).includes)).toMatch(/^20 de agenți · 2 numere · 0 conexiuni SIP/);
  });

  it('the suggested file name carries the local date, also just after midnight east of UTC', () => {
    const zone = process.env.TZ;
    try {
      process.env.TZ = 'Europe/Bucharest';
      const justAfterMidnight = Date.UTC(2025, 2, 9, 22, 30); // 00:30 on 10 March in Bucharest
      expect(defaultFileName(justAfterMidnight)).toBe('Vortell-2025-03-10.vortell');
      process.env.TZ = 'America/New_York';
      expect(defaultFileName(justAfterMidnight)).toBe('Vortell-2025-03-09.vortell');
    } finally {
      if (zone === undefined) delete process.env.TZ;
      else process.env.TZ = zone;
    }
  });

  it.each([
    ['keys, short password', true, 'abc', '', { short: true, mismatch: false, canExport: false }],
    ['keys, 8 accented letters', true, 'ăîșțâăîș', 'ăîșțâăîș', { short: false, mismatch: false, canExport: true }],
    ['keys, repetition differs', true, 'parola-buna', 'parola-rea', { short: false, mismatch: true, canExport: false }],
    ['without keys', false, 'x', 'y', { short: false, mismatch: false, canExport: true }],
  ] as [string, boolean, string, string, object][])('%s', (_name, keys, pw, again, want) => {
    expect(passwordState(keys, pw, again, false)).toEqual(want);
  });

  it('without keys no password is sent; without the history no recordings', () => {
    expect(exportOptions(false, 'secret-pw', false, true)).toEqual({ with_secrets: false, password: null, with_calls: false, with_recordings: false });
    expect(exportOptions(true, 'secret-pw', true, true)).toEqual({ with_secrets: true, password: 'secret-pw', with_calls: true, with_recordings: true });
  });
});

describe('import', () => {
  const info = { file_name: 'move.vortell', bytes: 1572864, encrypted: true, created_at: Date.UTC(2025, 0, 5, 12, 7), app_version: '1.4.0' };

  it('the file line and the subtitle give the long date in the interface language', () => {
    const zone = process.env.TZ;
    try {
      process.env.TZ = 'UTC';
      expect(nbsp(fileLine(info))).toBe('move.vortell · 1.5 MB · 5 January 2025 at 12:07 · password-protected');
      expect(nbsp(previewSubtitle({ ...info, encrypted: false }))).toBe('move.vortell · created 5 January 2025 at 12:07 with Vortell 1.4.0');
      expect(nbsp(inLang('ro', () => previewSubtitle(info)))).toMatch(/^move\.vortell · protejat cu parolă · creat pe 5 ianuarie 2025.*12:07 cu Vortell 1\.4\.0$/);
    } finally {
      if (zone === undefined) delete process.env.TZ;
      else process.env.TZ = zone;
    }
  });

  it('groups the full list by kind in the fixed order, leaving out empty kinds', () => {
    const item = (kind: Item['kind'], id: string): Item => ({ kind, id, label: id, action: 'add', detail: null });
    const groups = groupItems([item('document', 'd1'), item('twilio', 'twilio'), item('agent', 'a1'), item('document', 'd2'), item('number', 'n1')]);
    expect(groups.map((g) => [g.kind, g.items.map((i) => i.id)])).toEqual([
      ['agent', ['a1']],
      ['number', ['n1']],
      ['document', ['d1', 'd2']],
      ['twilio', ['twilio']],
    ]);
  });

  it.each([
    [{ numbers: 0, twilio_sip: false, sip_accounts: 0, tunnel: false }, null, false, true],
    [{ numbers: 1, twilio_sip: false, sip_accounts: 0, tunnel: true }, null, true, false],
    [{ numbers: 0, twilio_sip: true, sip_accounts: 0, tunnel: false }, false, true, false],
    [{ numbers: 0, twilio_sip: false, sip_accounts: 2, tunnel: false }, true, true, true],
  ])('telephony %j with choice %s: asks %s, takes calls %s', (tel, choice, asks, takes) => {
    expect(needsWhoAnswers(tel)).toBe(asks);
    expect(takeCalls(tel, choice)).toBe(takes);
  });

  it('the result subtitle counts with plural forms', () => {
    const counts = { agents: 1, numbers: 2, sip_accounts: 0, mcp_servers: 0, documents: 20, secrets: 0, calls: 0 };
    expect(resultSubtitle(counts)).toBe('1 agent · 2 numbers · 20 documents');
    expect(inLang('ro', () => resultSubtitle(counts))).toBe('1 agent · 2 numere · 20 de documente');
  });
});
