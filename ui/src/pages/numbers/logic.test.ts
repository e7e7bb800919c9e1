import { beforeAll, describe, expect, it } from 'vitest';
import { setLanguage } from '../../i18n';
import {
  agentChoices,
  agentLabel,
  countryCodeOf,
  editorChanges,
  editorInvalid,
  draftOf,
  fallbackInvalid,
  forwardRuleProblems,
  gridToIntervals,
  hostLine,
  isPresetName,
  manualUrlValid,
  mergeStatuses,
  preset,
  recheckDelayS,
  regDetail,
  reportFailure,
  sameSchedule,
  scheduleGrid,
  scheduleSummary,
  setAlwaysOn,
  setHour,
  toInternational,
  toggleCodec,
  trunkComplete,
  defaultConfig,
  zadarmaRegistrar,
} from './logic';
import type { PhoneNumber, RegStatus, SipAccount } from './types';
import { numberFixture } from './fixtures';

beforeAll(() => setLanguage('en'));

const number = (over: Partial<PhoneNumber> = {}) => numberFixture({ agent_id: 'a1', status: 'active', ...over });

describe('typed numbers', () => {
  it.each([
    ['+40 21 300 1122', '+40213001122'],
    ['0040 (21) 300-11.22', '+40213001122'],
    ['+1 212 555 0100', '+1'],
    ['+7 495 000 0000', '+7'],
    ['+3531234567', '+353'],
    ['+40', null],
    ['abc', null],
  ])('country code of %s is %s', (num, cc) => {
    expect(countryCodeOf(num)).toBe(cc === '+40213001122' ? '40' : cc === null ? null : cc.slice(1));
  });

  it.each([
    ['0721 000 000', '+40213001122', '+40721000000'],
    ['40721000000', '+40213001122', '+40721000000'],
    ['4072100', '+40213001122', null],
    ['+40 721\u00a0000 000', '*', '+40721000000'],
    ['0721000000', '*', null],
    ['+0721000000', '+40213001122', null],
    ['07x', '+40213001122', null],
  ])('%s in the country of %s reads %s', (text, ctx, want) => {
    expect(toInternational(text, ctx)).toBe(want);
  });

  it.each([
    ['', false],
    ['0040 21 000 0000', false],
    ['021 000 0000', true],
    ['+40 21', true],
  ])('fallback %j invalid: %s', (text, bad) => expect(fallbackInvalid(text)).toBe(bad));
});

describe('forwarding rules', () => {
  it('reports the first problem of each rule', () => {
    const rules = [
      { from: '+40 721 000 000', agent_id: 'a1' },
      { from: '0721000000', agent_id: 'a2' },
      { from: '  ', agent_id: 'a1' },
      { from: '12', agent_id: 'a1' },
      { from: '0722000000', agent_id: '' },
    ];
    expect(forwardRuleProblems(rules, '+40213001122')).toEqual([
      null,
      'Same number as rule 1.',
      'Enter the number (or delete the rule).',
      'Invalid number: write it in international (+…) or national (0…) format.',
      'Choose the agent.',
    ]);
  });

  it('asks for the international form on the any-number entry', () => {
    expect(forwardRuleProblems([{ from: '0721000000', agent_id: 'a1' }], '*')).toEqual(['Write the number in international format (+…).']);
  });

  it('labels paused, deleted and not yet loaded agents', () => {
    const agents = [
      { id: 'a1', name: 'Ana', status: 'active' },
      { id: 'a2', name: 'Bob', status: 'paused' },
    ];
    expect(agentLabel('a1', undefined).label).toBe('…');
    expect(agentLabel('a2', agents)).toEqual({ label: 'Bob (paused)', problem: 'The agent is paused: calls for this rule go to the default agent.' });
    expect(agentLabel('gone', agents).label).toBe('Deleted agent');
    expect(agentChoices(agents, 'gone').map((c) => c.label)).toEqual(['Ana', 'Bob (paused)', 'Deleted agent']);
    expect(agentChoices(undefined, 'gone')).toEqual([]);
  });
});

describe('schedule', () => {
  it('turns marked hours into intervals per day, without merging across midnight', () => {
    let s = { always_on: false, name: 'Custom', intervals: [] as PhoneNumber['schedule']['intervals'] };
    for (const [d, h] of [[0, 22], [0, 23], [1, 0], [1, 1], [1, 2], [1, 3], [1, 4], [1, 5]]) s = setHour(s, d, h, true);
    expect(s.intervals).toEqual([
      { day: 0, start_min: 1320, end_min: 1440 },
      { day: 1, start_min: 0, end_min: 360 },
    ]);
    expect(scheduleSummary(s)).toBe('Custom · 2 days a week');
    expect(gridToIntervals(scheduleGrid(s))).toEqual(s.intervals);
  });

  it('reads an hour as marked when its middle minute is covered; ignores days out of range', () => {
    const g = scheduleGrid({ always_on: false, name: '', intervals: [{ day: 2, start_min: 510, end_min: 570 }, { day: 9, start_min: 0, end_min: 1440 }] });
    expect(g[2].map((v, h) => (v ? h : -1)).filter((h) => h >= 0)).toEqual([8]);
  });

  it('summarises presets, weekdays and named schedules', () => {
    expect(scheduleSummary(preset('night'))).toBe('Night · daily 20:00–08:00');
    expect(scheduleSummary(preset('work'))).toBe('Business hours · Mon–Fri 09:00–18:00');
    expect(scheduleSummary(preset('work'), false)).toBe('Mon–Fri 09:00–18:00');
    expect(scheduleSummary(preset('always'))).toBe('24/7');
    expect(scheduleSummary({ always_on: false, name: '', intervals: [] })).toBe("The agent doesn't answer (no hours set)");
    const split = { always_on: false, name: '', intervals: [{ day: 3, start_min: 840, end_min: 1440 }, { day: 3, start_min: 480, end_min: 720 }] };
    expect(scheduleSummary(split)).toBe('1 day a week');
  });

  it('renames a preset once an hour is changed, and turning 24/7 off leaves no hours', () => {
    const night = setHour(preset('night'), 0, 12, true);
    expect(scheduleSummary(night)).toBe('Custom · 7 days a week');
    const off = setAlwaysOn(preset('always'), false);
    expect(off).toEqual({ always_on: false, name: 'Custom', intervals: [] });
    expect(setHour(preset('always'), 0, 3, false)).toEqual(preset('always'));
    expect(isPresetName('Noaptea')).toBe(true);
    expect(isPresetName('Noche')).toBe(false);
    expect(sameSchedule(preset('night'), preset('night'))).toBe(true);
  });
});

describe('number editor', () => {
  it('sends only what changed; a route-only change sends no update', () => {
    const twilio = number({ provider: 'twilio', route: 'stream', sip_account_id: null });
    expect(editorChanges(twilio, { ...draftOf(twilio), route: 'sip' })).toEqual({ patch: {}, routeChanged: true });
    const d = { ...draftOf(twilio), agent_id: '', fallback: ' +40210000000 ', schedule: { ...preset('work'), name: '  ' } };
    const { patch } = editorChanges(twilio, d);
    expect(patch).toEqual({ agent_id: null, fallback_number: '+40210000000', schedule: { ...preset('work'), name: 'Schedule' } });
  });

  it('never sends a fallback for a trunk number and ignores its validity', () => {
    const n = number();
    const d = { ...draftOf(n), fallback: '021' };
    expect(editorChanges(n, d).patch).toEqual({});
    expect(editorInvalid(n, d)).toBe(false);
    expect(editorInvalid(number({ provider: 'twilio' }), d)).toBe(true);
    expect(editorInvalid(n, { ...d, schedule: { always_on: false, name: '', intervals: [] } })).toBe(true);
  });
});

describe('SIP trunks', () => {
  it('shows the default port of the transport in the host line', () => {
    expect(hostLine({ server: 'pbx.lan', port: null, transport: 'tls' })).toBe('sip:pbx.lan:5061 · TLS');
    expect(hostLine({ server: '', port: 5080, transport: 'udp' })).toBe('sip:—:5080 · UDP');
  });

  it('orders codecs as ticked', () => {
    expect(toggleCodec(toggleCodec([], 'pcma', true), 'g722', true)).toEqual(['g722', 'pcma']);
    expect(toggleCodec(['g722', 'pcmu'], 'g722', false)).toEqual(['pcmu']);
  });

  it('asks for a password only on a new trunk, and for at least one codec', () => {
    const f = { label: 'Office', enabled: true, config: { ...defaultConfig(), server: 'pbx', username: '100' }, password: '' };
    expect(trunkComplete(f, true)).toBe(false);
    expect(trunkComplete(f, false)).toBe(true);
    expect(trunkComplete({ ...f, config: { ...f.config, codecs: [] } }, false)).toBe(false);
  });

  it('keeps the newer of a listed and a live status', () => {
    const st = (since: number, state: RegStatus['state']): RegStatus => ({ state, error: null, status_code: null, expires_s: null, public_addr: null, since, active_calls: 0 });
    const acc = (id: string, s: RegStatus) => ({ id, status: s }) as SipAccount;
    const merged = mergeStatuses({ a: st(20, 'registered'), b: st(5, 'error') }, [acc('a', st(10, 'registering')), acc('b', st(6, 'registered')), acc('c', st(1, 'error'))]);
    expect([merged.a.state, merged.b.state, merged.c.state]).toEqual(['registered', 'registered', 'error']);
  });

  it('describes a registered trunk', () => {
    const s: RegStatus = { state: 'registered', error: null, status_code: 200, expires_s: 121, public_addr: '198.51.100.7:5060', since: 1, active_calls: 2 };
    expect(regDetail(s)).toEqual({ text: 'renews every 61 s · seen as 198.51.100.7:5060 · 2 active calls', error: false });
    expect(regDetail({ ...s, state: 'error', error: null })).toEqual({ text: 'Registration error', error: true });
  });
});

describe('carriers and the public address', () => {
  it('backs off the re-checks up to five minutes', () => {
    expect([0, 1, 2, 3, 4, 5].map(recheckDelayS)).toEqual([30, 60, 120, 240, 300, 300]);
  });

  it('picks the Zadarma registrar by the login', () => {
    expect(zadarmaRegistrar('1234-100')).toMatch(/^pbx/);
    expect(zadarmaRegistrar('123456')).toMatch(/^sip/);
  });

  it('tells a failed report by its first failed step', () => {
    const steps = [
      { key: 'a', label: 'A', ok: true, detail: null },
      { key: 'b', label: 'B', ok: false, detail: null },
      { key: 'c', label: 'C', ok: false, detail: 'boom' },
    ];
    expect(reportFailure({ ok: false, steps }, 'A step failed.')).toBe('A step failed.');
    expect(reportFailure({ ok: false, steps: steps.slice(2) }, 'x')).toBe('boom');
  });

  it.each([
    ['', true],
    ['https://a.example', true],
    ['HTTPS://A.EXAMPLE', true],
    ['http://a.example', false],
    ['https://a b', false],
  ])('manual address %j valid: %s', (url, ok) => expect(manualUrlValid(url)).toBe(ok));
});
