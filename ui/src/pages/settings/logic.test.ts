import { beforeAll, describe, expect, it } from 'vitest';
import { CATALOGS, setLanguage } from '../../i18n';
import { defaultRows, deviceChoices, portDigits, portValid, serverLine, micError, micLevel, parsePrice, readRows, RETENTION_DAYS, retentionChoices, retentionLabel, rowsChanged, rowsOf, zoneChoices, type PriceRate, type PriceRow } from './logic';

const en = CATALOGS.en.settings;
beforeAll(() => setLanguage('en'));

describe('retention', () => {
  it('a stored value outside the list comes first; a listed one changes nothing', () => {
    expect(retentionChoices(60)).toEqual([60, ...RETENTION_DAYS]);
    expect(retentionChoices(30)).toEqual(RETENTION_DAYS);
    expect(RETENTION_DAYS).toContain(0);
  });

  it.each([
    [365, '1 year'],
    [0, 'Forever'],
    [1, '1 day'],
    [60, '60 days'],
  ])('%s days reads %s', (n, text) => expect(retentionLabel(n)).toBe(text));
});

describe('time zones', () => {
  it.each([
    ['before the information arrives', 'auto', undefined, ['Automatic']],
    ['with the computer zone', 'auto', { system: 'Europe/Bucharest', zones: ['Europe/Bucharest'] }, ['Automatic (Europe/Bucharest)', 'Europe/Bucharest']],
    ['without one', 'auto', { system: null, zones: ['UTC'] }, [en.general.timezoneAutoUnknown, 'UTC']],
    ['a stored zone the list lost stays selectable', 'Europe/Kyiv', { system: null, zones: ['UTC'] }, [en.general.timezoneAutoUnknown, 'Europe/Kyiv', 'UTC']],
  ] as [string, string, { system: string | null; zones: string[] } | undefined, string[]][])('%s', (_n, stored, info, labels) => {
    expect(zoneChoices(stored, info).map((o) => o.label)).toEqual(labels);
  });
});

describe('audio', () => {
  it('lists the default first, skips the "default" alias and names unnamed devices by their place', () => {
    const devices = [
      { deviceId: 'default', kind: 'audioinput', label: 'Default' },
      { deviceId: 'a1', kind: 'audioinput', label: '' },
      { deviceId: 'o1', kind: 'audiooutput', label: 'HDMI' },
      { deviceId: 'a2', kind: 'audioinput', label: 'USB Mic' },
      { deviceId: '', kind: 'audioinput', label: 'no id' },
    ];
    expect(deviceChoices(devices, 'audioinput')).toEqual([
      { value: '', label: 'Default (system)' },
      { value: 'a1', label: 'Microphone 1' },
      { value: 'a2', label: 'USB Mic' },
    ]);
    expect(deviceChoices(devices, 'audiooutput').map((o) => o.label)).toEqual(['Default (system)', 'HDMI']);
  });

  it('the level is four times the RMS, capped at 1', () => {
    expect(micLevel(new Float32Array(0))).toBe(0);
    expect(micLevel(new Float32Array([0.1, -0.1, 0.1, -0.1]))).toBeCloseTo(0.4);
    expect(micLevel(new Float32Array([0.5, -0.5]))).toBe(1);
  });

  it.each([
    ['NotAllowedError', CATALOGS.en.common.mic.denied],
    ['NotFoundError', en.audio.micNotFound],
    ['OverconstrainedError', en.audio.micNotFound],
    ['NotReadableError', "The microphone couldn't be started: busy"],
  ])('%s', (name, text) => expect(micError(Object.assign(new Error('busy'), { name }))).toBe(text));
});

describe('price table', () => {
  const row = (over: Partial<PriceRow>): PriceRow => ({ provider: 'openai', model: 'gpt', stage: 'llm', unit: 'input_mtok', price: '1', ...over });
  it.each([
    ['0,25', 0.25],
    ['.5', 0.5],
    [' 3 ', 3],
    ['0', 0],
    ['', null],
    ['-1', null],
    ['1,2,3', null],
    ['abc', null],
    ['1e3', null],
  ] as [string, number | null][])('price %j reads %s', (text, n) => expect(parsePrice(text)).toBe(n));

  it.each([
    ['an empty provider', row({ provider: ' ' })],
    ['an empty model', row({ model: '' })],
    ['an empty price', row({ price: '' })],
    ['a negative price', row({ price: '-0.1' })],
  ])('%s makes the table invalid', (_n, r) => {
    expect(readRows([row({}), r])).toBeNull();
    expect(rowsChanged([r], [])).toBe(true);
  });

  it('reads trimmed rows and sees no change against what is stored', () => {
    const stored: PriceRate[] = [{ provider: 'deepgram', model: 'nova-3', stage: 'stt', unit: 'minute', usd: 0.0043 }];
    expect(readRows([row({ provider: ' deepgram ', model: ' nova-3', stage: 'stt', unit: 'minute', price: '0,0043' })])).toEqual(stored);
    expect(rowsChanged(rowsOf(stored), stored)).toBe(false);
    expect(rowsChanged([...rowsOf(stored), row({})], stored)).toBe(true);
  });

  it('a provider that thinks and listens starts with three rows for every model', () => {
    const rows = defaultRows('openai', { llm: true, stt: true, tts: false });
    expect(rows.map((r) => [r.stage, r.unit, r.model, r.price])).toEqual([
      ['llm', 'input_mtok', '*', ''],
      ['llm', 'output_mtok', '*', ''],
      ['stt', 'minute', '*', ''],
    ]);
    expect(defaultRows('elevenlabs', { tts: true }).map((r) => r.unit)).toEqual(['mchar']);
  });
});

describe('local server', () => {
  it.each([
    ['80', false],
    ['1023', false],
    ['1024', true],
    ['8787', true],
    ['65535', true],
    ['65536', false],
    ['', false],
  ])('port %j valid: %s', (text, ok) => expect(portValid(text)).toBe(ok));

  it('keeps only the digits typed', () => {
    expect(portDigits(' 8a7-87 ')).toBe('8787');
  });

  it('says whether the server runs, why not, or that its status is unknown', () => {
    expect(serverLine(null, null)).toBeNull();
    expect(serverLine({ running: true, local_url: 'http://127.0.0.1:8787', error: null }, null)).toEqual({ on: true, text: 'The local server is running at http://127.0.0.1:8787' });
    expect(serverLine({ running: false, local_url: 'http://127.0.0.1:8787', error: 'Address in use' }, null)?.text).toBe("The local server isn't running: Address in use");
    expect(serverLine({ running: false, local_url: '', error: null }, null)?.text).toBe("The local server isn't running");
    expect(serverLine(null, 'Internal error')).toEqual({ on: false, text: "The local server status isn't available: Internal error" });
  });
});
