import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { fill, ordinal, plural, setLanguage, tr, type LangCode } from './index';
import {
  callerLabel, callerLine, callsCount, countryOf, endReasonLabel, formatAgo, formatClock, formatClockPadded,
  formatDuration, formatLongDate, formatMoney, formatNumber, formatPercent, formatSize, formatWhen, isPhoneText, repeatCallerLine,
  searchKey, shownOutcome, sourceLabel, stageLabel, callStatusLabels,
} from './format';
import { inLang, nbsp } from '../testing/lang';

beforeEach(() => setLanguage('en'));
afterEach(() => setLanguage('ro'));

describe('plural and ordinal rules', () => {
  const calls: [LangCode, number, string][] = [
    ['ro', 1, '1 apel'],
    ['ro', 5, '5 apeluri'],
    ['ro', 19, '19 apeluri'],
    ['ro', 20, '20 de apeluri'],
    ['ro', 21, '21 de apeluri'],
    ['ro', 101, '101 apeluri'],
    ['ro', 0, '0 apeluri'],
    ['en', 1, '1 call'],
    ['en', 21, '21 calls'],
    ['en', 0, '0 calls'],
    ['it', 1, '1 chiamata'],
    ['it', 2, '2 chiamate'],
    ['es', 1, '1 llamada'],
    ['es', 1000000, '1.000.000 llamadas'],
  ];
  it.each(calls)('%s: %d -> %s', (lang, n, want) => {
    expect(nbsp(inLang(lang, () => plural(tr().common.counts.calls, n)))).toBe(want);
  });

  const ordinals: [LangCode, number, string][] = [
    ['en', 1, '1st'], ['en', 2, '2nd'], ['en', 3, '3rd'], ['en', 4, '4th'], ['en', 11, '11th'], ['en', 12, '12th'],
    ['en', 13, '13th'], ['en', 22, '22nd'], ['en', 101, '101st'],
    ['ro', 1, 'primul'], ['ro', 2, 'al 2-lea'], ['ro', 10, 'al 10-lea'],
    ['it', 1, '1ª'], ['it', 8, '8ª'],
    ['es', 1, '1.ª'], ['es', 3, '3.ª'],
  ];
  it.each(ordinals)('%s: ordinal %d -> %s', (lang, n, want) => {
    expect(inLang(lang, () => ordinal(tr().common.callers.ordinal, n))).toBe(want);
  });

  it('a missing category falls back to other', () => {
    expect(inLang('ro', () => plural({ other: '{n} x' }, 1))).toBe('1 x');
  });
});

describe('fill', () => {
  it.each([
    ['{a} and {b}', { a: 1, b: 'x' }, '1 and x'],
    ['{a} and {missing}', { a: 1 }, '1 and {missing}'],
    ['say {{salut}} to {name}', { name: 'Ana', salut: 'no' }, 'say {{salut}} to Ana'],
    ['{n}{n}', { n: 0 }, '00'],
  ])('%s', (tmpl, values, want) => {
    expect(fill(tmpl, values)).toBe(want);
  });
});

describe('formatters', () => {
  it.each([
    ['en', 1023, '1,023 B'],
    ['en', 1024, '1 KB'],
    ['en', 1536, '1.5 KB'],
    ['en', 153600, '150 KB'],
    ['en', 1048576, '1 MB'],
    ['en', 1572864, '1.5 MB'],
    ['ro', 1572864, '1,5 MB'],
    ['it', 1572864, '1,5 MB'],
    ['es', 1572864, '1,5 MB'],
    ['en', 1024 ** 5 * 2, '2,048 TB'],
  ] as [LangCode, number, string][])('formatSize %s %d -> %s', (lang, bytes, want) => {
    expect(nbsp(inLang(lang, () => formatSize(bytes)))).toBe(want);
  });

  it('formatSize without a value or a finite value gives the dash', () => {
    expect(formatSize(null)).toBe('—');
    expect(formatSize(Number.NaN)).toBe('—');
    expect(formatSize(Infinity)).toBe('—');
  });

  it.each([
    [0, '$0.00'],
    [0.05, '$0.050'],
    [0.042, '$0.042'],
    [0.1, '$0.10'],
    [1.5, '$1.50'],
    [-0.05, '-$0.050'],
  ])('formatMoney en %d -> %s', (usd, want) => {
    expect(formatMoney(usd)).toBe(want);
  });

  it.each(['ro', 'it', 'es'] as LangCode[])('formatMoney %s uses the dollar sign and the comma', (lang) => {
    const s = nbsp(inLang(lang, () => formatMoney(1.5)));
    expect(s).toContain('$');
    expect(s).toContain('1,50');
    expect(formatMoney(null)).toBe('—');
  });

  it.each([
    [45000, '45s'],
    [59499, '59s'],
    [59500, '1m 00s'],
    [65000, '1m 05s'],
    [3720000, '1h 02m'],
    [-5, '0s'],
  ])('formatDuration %d -> %s', (ms, want) => {
    expect(formatDuration(ms)).toBe(want);
  });

  it.each([
    [125000, '2:05', '02:05'],
    [3725000, '1:02:05', '1:02:05'],
    [999, '0:00', '00:00'],
  ])('formatClock %d -> %s / %s', (ms, plain, padded) => {
    expect(formatClock(ms)).toBe(plain);
    expect(formatClockPadded(ms)).toBe(padded);
  });

  it('formatPercent and formatNumber follow the locale', () => {
    expect(formatPercent(42.4)).toBe('42%');
    expect(formatPercent(42.46, 1)).toBe('42.5%');
    expect(formatPercent(null)).toBe('—');
    expect(inLang('ro', () => formatNumber(1234))).toBe('1.234');
    expect(inLang('en', () => formatNumber(1234))).toBe('1,234');
  });

  const now = new Date(2026, 5, 15, 12, 0, 0).getTime();
  it.each([
    [now - 20_000, 'a few seconds ago'],
    [now - 60_000, 'a minute ago'],
    [now - 5 * 60_000, '5 min ago'],
    [now - 60 * 60_000, 'an hour ago'],
    [now - (5 * 60 + 59) * 60_000, '5 hours ago'],
  ])('formatAgo %d', (t, want) => {
    expect(formatAgo(t, now)).toBe(want);
  });

  it('formatAgo from six hours on gives the formatWhen text', () => {
    const t = now - 6 * 3600_000;
    expect(formatAgo(t, now)).toBe(formatWhen(t, now));
    expect(formatWhen(t, now)).toBe('today, 06:00');
  });

  it('formatLongDate writes the date in the locale, not in the bare language', () => {
    const t = Date.UTC(2025, 0, 5, 12);
    expect(formatLongDate(t)).toBe('5 January 2025');
    expect(inLang('ro', () => formatLongDate(t))).toBe('5 ianuarie 2025');
    expect(inLang('es', () => formatLongDate(t))).toBe('5 de enero de 2025');
  });

  it('formatWhen names today, yesterday, else the date', () => {
    expect(formatWhen(new Date(2026, 5, 14, 23, 5).getTime(), now)).toBe('yesterday, 23:05');
    expect(formatWhen(new Date(2026, 5, 1, 9, 7).getTime(), now)).toBe('1 Jun, 09:07');
    expect(formatWhen(new Date(2025, 11, 31, 9, 7).getTime(), now)).toBe('31 Dec 2025, 09:07');
    expect(inLang('ro', () => formatWhen(new Date(2026, 5, 14, 23, 5).getTime(), now))).toBe('ieri, 23:05');
  });
});

describe('call labels', () => {
  it('labels callers and sources', () => {
    expect(sourceLabel({ source: 'sip', trunk: 'Birou' })).toBe('SIP · Birou');
    expect(sourceLabel({ source: 'sip' })).toBe('SIP');
    expect(callerLabel({ source: 'twilio', from_number: '' })).toBe('Hidden number');
    expect(callerLabel({ source: 'test_chat', from_number: '+40711' })).toBe('Chat test');
    expect(callerLine({ source: 'test_chat', from_number: '+40711' })).toBe('Chat test · +40711');
  });

  it('tells a telephone number, kept whole on one line, from other caller texts', () => {
    for (const number of ['+40721015838', '+40 721 *** 919', '(021) 300-00-00', '0721.015.838', '*100#', '+1 415 555 0100']) {
      expect(isPhoneText(number), number).toBe(true);
    }
    for (const other of ['', null, undefined, 'alice', 'anonymous.caller', 'sip:100@pbx', '12', '+40721015838'.repeat(3)]) {
      expect(isPhoneText(other), String(other)).toBe(false);
    }
  });

  it('end reasons, outcomes and stage labels', () => {
    expect(endReasonLabel(null)).toBe('Unknown');
    expect(endReasonLabel({ kind: 'error', detail: 'timeout' })).toBe('Error — timeout');
    expect(shownOutcome({ status: 'live', outcome: 'achieved' })).toBeNull();
    expect(shownOutcome({ status: 'hangup', outcome: 'partial' })).toBe('partial');
    expect(stageLabel({ provider: 'local_supertonic', model: 'st', voice: '7' }, { st: 'Supertonic' })).toBe('Supertonic · Male voice 3');
    expect(stageLabel({ provider: 'local_supertonic', model: 'st', voice: '0' })).toBe('st · Female voice 1');
    expect(stageLabel({ provider: 'x', model: null, voice: null })).toBe('—');
  });

  it('label maps read the current catalogue', () => {
    expect(callStatusLabels.resolved).toBe('Resolved');
    setLanguage('ro');
    expect(callStatusLabels.resolved).toBe('Rezolvat');
  });

  it('country, search key, counts and repeat lines', () => {
    expect(countryOf('+37360000000')).toBe('MD');
    expect(countryOf('+40722')).toBe('RO');
    expect(countryOf('+999')).toBeNull();
    expect(searchKey('Brașov ȘTIRBEI')).toBe('brasov stirbei');
    expect(callsCount(5, 3)).toBe('5 calls · 3 people');
    expect(callsCount(5, 5)).toBe('5 calls');
    expect(callsCount(1, 0)).toBe('1 call');
    const now = Date.now();
    expect(repeatCallerLine({ grouped: true, seq: 1, total: 1 })).toBeNull();
    expect(repeatCallerLine({ grouped: true, seq: 2, total: 3, previous_at: now - 5 * 60_000 }, now)).toBe(
      'Called once before · last time 5 min ago',
    );
    expect(inLang('ro', () => repeatCallerLine({ grouped: true, seq: 4, total: 4, previous_at: null }, now))).toBe('A mai sunat de 3 ori');
  });
});
