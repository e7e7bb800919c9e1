import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../i18n';
import { summarize, orderNumbers, type Availability } from './Availability';
import { bannerVisible, type UpdateStatus } from '../stores/updates';
import { updateStatusText } from './UpdateBanner';
import { isActive, matchRoute, parseHash } from './router';
import { isSidebarShortcut } from './platform';
import { processorName, type SystemStats } from './SystemLoad';
import { resolveTheme } from '../theme/theme';

beforeEach(() => setLanguage('en'));
afterEach(() => setLanguage('ro'));

const rec = (over: Partial<Availability>): Availability => ({
  level: 'online', reason: null, action: null, active_calls: 0, takes_calls: true, other_devices: 0, numbers: [], ...over,
});

describe('availability summary', () => {
  it.each([
    [null, 'neutral', 'Checking…', false],
    [rec({ active_calls: 2, level: 'offline' }), 'warning', 'On a call · 2', true],
    [rec({ active_calls: 1 }), 'success', 'On a call', true],
    [rec({ active_calls: 1, takes_calls: false }), 'warning', 'On a call', true],
    [rec({ takes_calls: false, level: 'offline' }), 'neutral', 'Off · not taking calls', false],
    [rec({ other_devices: 1 }), 'warning', 'Online · another computer connected', false],
    [rec({}), 'success', 'Online · receiving calls', false],
    [rec({ level: 'offline' }), 'danger', 'Offline · not receiving calls', false],
    [rec({ level: 'partial' }), 'warning', 'Partial · not all numbers', false],
    [rec({ level: 'connecting' }), 'warning', 'Connecting…', true],
    [rec({ level: 'unconfigured' }), 'neutral', 'No numbers', false],
  ])('%#: %j', (a, tone, label, pulse) => {
    expect(summarize(a as Availability | null)).toEqual({ tone, label, pulse });
  });

  it('lists numbers without an agent last', () => {
    const n = (id: string, state: Availability['numbers'][number]['state']) =>
      ({ number_id: id, e164: id, label: '', agent_id: null, agent_name: null, path_label: '', reason: null, state });
    expect(orderNumbers([n('a', 'no_agent'), n('b', 'down'), n('c', 'no_agent'), n('d', 'ready')]).map((x) => x.number_id)).toEqual(['b', 'd', 'a', 'c']);
  });
});

const st = (over: Partial<UpdateStatus>): UpdateStatus => ({
  phase: 'available', update: { version: '1.2.0', notes: '' }, progress: null, install_requested: false, self_install: true, active_calls: 0, ...over,
});

describe('update banner', () => {
  it.each([
    ['no update (disabled)', st({ phase: 'disabled', update: null }), null, false, false],
    ['available', st({}), null, false, true],
    ['put off for this version', st({}), '1.2.0', false, false],
    ['newer than the one put off', st({ update: { version: '1.2.1' } }), '1.2.0', false, true],
    ['installing even when put off', st({ phase: 'installing' }), '1.2.0', false, true],
    ['downloading to install', st({ phase: 'downloading', install_requested: true }), '1.2.0', false, true],
    ['error without asking', st({ phase: 'error' }), null, false, false],
    ['error after asking', st({ phase: 'error' }), null, true, true],
    ['up to date', st({ phase: 'up_to_date' }), null, false, false],
  ])('%s', (_n, s, dismissed, tried, want) => {
    expect(bannerVisible(s, dismissed, tried)).toBe(want);
  });

  it.each([
    [st({ phase: 'disabled', update: null }), 'This build has no updates configured.'],
    [st({ self_install: false }), 'Version 1.2.0 is available. On this system the new version is installed from the package on the website.'],
    [st({ phase: 'downloading', progress: 40, install_requested: true }), 'Downloading 40%; then it installs and Vortell restarts.'],
    [st({ phase: 'downloading', progress: null }), 'Downloading…'],
    [st({ phase: 'downloading', progress: 7 }), 'Downloading 7%'],
    [st({ phase: 'waiting_for_calls', active_calls: 1 }), 'It will install once the current call ends.'],
    [st({ phase: 'waiting_for_calls', active_calls: 3 }), 'It will install once the 3 current calls end.'],
    [st({ phase: 'error', error: null }), "The update didn't work"],
    [st({ phase: 'error', error: 'Signature mismatch.' }), 'Signature mismatch.'],
  ])('status text %#', (s, want) => {
    expect(updateStatusText(s)).toBe(want);
  });
});

describe('routes and keys', () => {
  it.each([
    ['', { page: 'dashboard' }],
    ['#/', { page: 'dashboard' }],
    ['#/agents/new?test=voice', { page: 'agent', id: 'new', voiceTest: true }],
    ['#/agents/a%201', { page: 'agent', id: 'a 1', voiceTest: false }],
    ['#/calls?caller=ab12cd34', { page: 'calls', caller: 'ab12cd34' }],
    ['#/calls/ab12cd34', { page: 'call', id: 'ab12cd34' }],
    ['#/local-models', { page: 'localModels' }],
    ['#/nowhere', { page: 'notFound' }],
    ['#/agents/x/y', { page: 'notFound' }],
  ])('%s', (hash, want) => {
    expect(matchRoute(parseHash(hash))).toEqual(want);
  });

  it('marks "/" active only on the exact address', () => {
    expect(isActive('/', '/')).toBe(true);
    expect(isActive('/', '/agents')).toBe(false);
    expect(isActive('/calls', '/calls/ab')).toBe(true);
    expect(isActive('/calls', '/callsx')).toBe(false);
  });

  const key = (k: string, mods: Partial<Record<'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey', boolean>> = {}) => ({
    key: k, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods,
  });
  it.each([
    [key('b', { ctrlKey: true }), false, true],
    [key('B', { ctrlKey: true }), false, true],
    [key('b', { ctrlKey: true }), true, false],
    [key('b', { metaKey: true }), true, true],
    [key('b', { metaKey: true, shiftKey: true }), true, false],
    [key('b', { ctrlKey: true, altKey: true }), false, false],
    [key('b', { ctrlKey: true, metaKey: true }), false, false],
  ])('sidebar shortcut %j on mac=%s -> %s', (ev, mac, want) => {
    expect(isSidebarShortcut(ev, mac)).toBe(want);
  });

  it('processor name order differs on macOS', () => {
    const s = { chip: null, cpu: { brand: ' ', physical_cores: 4, threads: 8, usage_pct: 1 }, memory: { total_bytes: 1, used_bytes: 1 }, disk: { total_bytes: 1, available_bytes: 1 }, gpu: { name: 'GPU X', memory_bytes: null, unified_memory: false, cores: null } } as SystemStats;
    expect(processorName(s, false)).toBe('GPU X');
    expect(processorName({ ...s, cpu: { ...s.cpu, brand: 'Ryzen' } }, false)).toBe('Ryzen');
    expect(processorName({ ...s, cpu: { ...s.cpu, brand: 'Ryzen' } }, true)).toBe('GPU X');
    expect(processorName({ ...s, gpu: null }, false)).toBe('Processor');
  });

  it('theme preference resolves system by the colour scheme', () => {
    expect(resolveTheme('system', true)).toBe('dark');
    expect(resolveTheme('system', false)).toBe('light');
    expect(resolveTheme('dark', false)).toBe('dark');
  });
});
