import { afterEach, describe, expect, it } from 'vitest';
import { setLanguage, type LangCode } from '../../i18n';
import {
  activeTurn,
  buildFilter,
  confirmWordMatches,
  DAY_MS,
  deletionSelection,
  emptyFilterState,
  emptySelection,
  headerState,
  latencyWidth,
  memoryIds,
  nextSpeed,
  pageCount,
  pageRange,
  parseRange,
  rangeText,
  periodBounds,
  stepPosition,
  toggleAll,
  toggleRow,
  waveform,
  withoutPaging,
} from './logic';

const NOON = new Date(2026, 2, 10, 12, 30).getTime();
const MIDNIGHT = new Date(2026, 2, 10).getTime();

describe('history filter', () => {
  it.each([
    ['any', null, null],
    ['today', MIDNIGHT, null],
    ['yesterday', new Date(2026, 2, 9).getTime(), MIDNIGHT],
    ['last7', MIDNIGHT - 6 * DAY_MS, null],
    ['last30', MIDNIGHT - 29 * DAY_MS, null],
  ] as const)('period %s gives from %s and to %s', (period, from, to) => {
    expect(periodBounds(period, NOON)).toEqual({ from_ms: from, to_ms: to });
  });

  it('sends only one of outcome and status, trims the search and maps show-tests', () => {
    const base = emptyFilterState();
    expect(buildFilter({ ...base, search: '  +4072 ', result: 'partial', showTests: false }, NOON)).toMatchObject({
      query: '+4072',
      outcome: 'partial',
      status: null,
      tests: 'exclude',
    });
    expect(buildFilter({ ...base, search: '   ', result: 'hangup' }, NOON)).toMatchObject({ query: null, outcome: null, status: 'hangup', tests: null });
    expect(buildFilter({ ...base, mode: 'nonsense', agent: 'a1' }, NOON)).toMatchObject({ mode: null, agent_id: 'a1' });
  });

  it('a range from the address wins over the period and keeps finished calls only', () => {
    const f = buildFilter({ ...emptyFilterState(), period: 'today', range: { from: 10, to: 20, bucket: null, tz: null } }, NOON);
    expect(f).toMatchObject({ from_ms: 10, to_ms: 20, finished: true });
  });

  it.each([
    ['from=1&to=2&bucket=day&tz=Europe/Bucharest', { from: 1, to: 2, bucket: 'day', tz: 'Europe/Bucharest' }],
    ['from=1&to=2&bucket=year&tz=Not/AZone', { from: 1, to: 2, bucket: null, tz: null }],
    ['from=5&to=5', null],
    ['from=1.5&to=9', null],
    ['from=1', null],
    [`from=1&to=${2 ** 60}`, null],
  ])('range from "%s"', (q, want) => {
    expect(parseRange(new URLSearchParams(q))).toEqual(want);
  });

  describe('range text', () => {
    afterEach(() => setLanguage('ro'));
    // 23:30 UTC on 4 January is already 5 January in Bucharest.
    const from = Date.UTC(2025, 0, 4, 23, 30);
    const week = { from: Date.UTC(2025, 0, 5, 22), to: Date.UTC(2025, 0, 12, 22) };
    const spaces = (s: string) => s.replace(/[\u00a0\u2009\u202f]/g, ' ');
    it.each([
      // The interface's locale (en-GB), not the bare language: day before month.
      ['en', { from, to: from + DAY_MS, bucket: 'day', tz: 'Europe/Bucharest' }, '5 Jan 2025'],
      ['en', { from, to: from + DAY_MS, bucket: 'month', tz: 'Europe/Bucharest' }, 'January 2025'],
      ['en', { ...week, bucket: 'week', tz: 'Europe/Bucharest' }, '6 – 12 Jan 2025'],
      ['ro', { from, to: from + DAY_MS, bucket: 'month', tz: 'Europe/Bucharest' }, 'ianuarie 2025'],
      ['ro', { ...week, bucket: null, tz: 'Europe/Bucharest' }, '6–12 ian. 2025'],
    ] as [LangCode, Parameters<typeof rangeText>[0], string][])('%s: %j', (lang, range, want) => {
      setLanguage(lang);
      expect(spaces(rangeText(range))).toBe(want);
    });
  });

  it('paging: ranges and page counts', () => {
    expect(pageRange(1, 60)).toEqual({ first: 1, last: 25 });
    expect(pageRange(3, 60)).toEqual({ first: 51, last: 60 });
    expect(pageCount(0)).toBe(1);
    expect(pageCount(50)).toBe(2);
    expect(pageCount(51)).toBe(3);
    expect(withoutPaging({ ...buildFilter(emptyFilterState(), NOON), page: 2, page_size: 25 })).not.toHaveProperty('page');
  });
});

describe('selection', () => {
  const rows = [
    { id: 'a', selectable: true },
    { id: 'b', selectable: false },
    { id: 'c', selectable: true },
    { id: 'd', selectable: true },
  ];

  it('shift-click applies the clicked row state to every selectable row between anchor and click', () => {
    let s = toggleRow(emptySelection(), rows, 0, false);
    s = toggleRow(s, rows, 3, true);
    expect(s.ids.sort()).toEqual(['a', 'c', 'd']);
    expect(headerState(s, rows)).toBe('all');
    s = toggleRow(s, rows, 2, true);
    expect(s.ids.sort()).toEqual(['a']);
    expect(headerState(s, rows)).toBe('some');
  });

  it('a live row cannot be selected and any click ends all-filtered', () => {
    const s = toggleRow({ ids: ['a'], allFiltered: true, anchor: null }, rows, 1, false);
    expect(s.allFiltered).toBe(true);
    expect(toggleRow({ ids: ['a'], allFiltered: true, anchor: 0 }, rows, 2, false).allFiltered).toBe(false);
  });

  it('the header box selects and clears the selectable rows of the page', () => {
    const on = toggleAll(emptySelection(), rows);
    expect(on.ids.sort()).toEqual(['a', 'c', 'd']);
    expect(toggleAll(on, rows).ids).toEqual([]);
    expect(headerState(emptySelection(), [{ id: 'x', selectable: false }])).toBe('none');
  });

  it('all-filtered deletes by filter, otherwise by ids (calls) or by callers (people)', () => {
    const f = buildFilter(emptyFilterState(), NOON);
    expect(deletionSelection({ ids: ['a'], allFiltered: true, anchor: 0 }, 'calls', f)).toEqual({ kind: 'filter', filter: f });
    expect(deletionSelection({ ids: ['a'], allFiltered: false, anchor: 0 }, 'calls', f)).toEqual({ kind: 'ids', ids: ['a'] });
    expect(deletionSelection({ ids: ['a'], allFiltered: false, anchor: 0 }, 'people', f)).toEqual({ kind: 'callers', call_ids: ['a'], filter: f });
  });

  it.each([
    ['DELETE', 'DELETE', true],
    ['  delete ', 'DELETE', true],
    ['sterge', 'ȘTERGE', true],
    ['ȘTERGE', 'ȘTERGE', true],
    ['DELET', 'DELETE', false],
    ['', 'DELETE', false],
  ])('confirmation word %j against %j', (typed, word, ok) => {
    expect(confirmWordMatches(typed, word)).toBe(ok);
  });
});

describe('recording and transcript', () => {
  it('waveform: RMS per bucket scaled to the loudest, silence stays flat', () => {
    const samples = [...Array(80).fill(0.5), ...Array(80).fill(-1)];
    expect(waveform(samples, 2)).toEqual([0.5, 1]);
    expect(waveform(new Float32Array(10), 4)).toEqual([0, 0, 0, 0]);
    expect(waveform([1, 1], 4)).toEqual([1, 1, 0, 0]);
  });

  it('speed cycle, 5 s steps within the length', () => {
    expect([1, 1.25, 1.5, 2, 0.75].map(nextSpeed)).toEqual([1.25, 1.5, 2, 0.75, 1]);
    expect(stepPosition(3000, -1, 10000)).toBe(0);
    expect(stepPosition(8000, 1, 10000)).toBe(10000);
    expect(stepPosition(1000, 1, 10000)).toBe(6000);
  });

  it('the highlighted turn is the last caller or agent turn not after the position', () => {
    const turns = [
      { role: 'agent', at_ms: 0, idx: 0 },
      { role: 'caller', at_ms: 4000, idx: 1 },
      { role: 'tool', at_ms: 5000, idx: 2 },
    ];
    expect(activeTurn(turns, null)).toBeNull();
    expect(activeTurn(turns, 3999)?.idx).toBe(0);
    expect(activeTurn(turns, 9000)?.idx).toBe(1);
  });

  it('memory ids come from a JSON array only', () => {
    expect(memoryIds('["ab12cd34", 3, "ef56"]')).toEqual(['ab12cd34', 'ef56']);
    expect(memoryIds('{"a":1}')).toEqual([]);
    expect(memoryIds('not json')).toEqual([]);
    expect(memoryIds(null)).toEqual([]);
  });

  it('latency bars never scale below 500 ms', () => {
    expect(latencyWidth(200, [200, null, null])).toBe(40);
    expect(latencyWidth(500, [500, 1000, null])).toBe(50);
    expect(latencyWidth(null, [1, 2, 3])).toBe(0);
  });
});
