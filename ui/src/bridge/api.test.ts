// @vitest-environment jsdom
import { act, createElement, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { ApiError, api, callCommand, errorText, listenEvent, toApiError, tzOffsetMin, dayStartMs, monthStartMs } from './api';
import { decodeNativeRejection, deliverEventText, setTransport, pickTransport, type Transport } from './transport';
import { useDataLoader, useEvent, type Loaded } from './hooks';
import { setLanguage } from '../i18n';
import { deferred } from '../testing/deferred';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

class FakeTransport implements Transport {
  sent: { cmd: string; args: Record<string, unknown> }[] = [];
  answer: (cmd: string, args: Record<string, unknown>) => Promise<unknown> = () => Promise.resolve(null);
  invoke(cmd: string, args: Record<string, unknown>) {
    this.sent.push({ cmd, args });
    return this.answer(cmd, args);
  }
}

let fake: FakeTransport;
beforeEach(() => {
  setLanguage('en');
  fake = new FakeTransport();
  setTransport(fake);
});
afterEach(() => {
  setTransport(null);
  setLanguage('ro');
});

describe('ApiError', () => {
  it.each([
    [{ code: 'not_found', message: 'Agent doesn’t exist.' }, 'not_found', 'Agent doesn’t exist.'],
    ['shell refused the call', 'internal', 'shell refused the call'],
    [{ code: 'db' }, 'internal', 'Something went wrong.'],
    [{ message: 'plain' }, 'internal', 'plain'],
    [42, 'internal', 'Something went wrong.'],
    [null, 'internal', 'Something went wrong.'],
  ])('rejection %j becomes %s', (value, code, message) => {
    const e = toApiError(value);
    expect(e).toBeInstanceOf(ApiError);
    expect(e.name).toBe('ApiError');
    expect(e.code).toBe(code);
    expect(e.message).toBe(message);
  });

  it('callCommand turns every rejection into an ApiError', async () => {
    fake.answer = () => Promise.reject({ code: 'wrong_password', message: 'Wrong password.' });
    await expect(callCommand('transfer_inspect', {})).rejects.toMatchObject({ code: 'wrong_password', message: 'Wrong password.' });
    fake.answer = () => Promise.reject('no handler');
    await expect(callCommand('x')).rejects.toMatchObject({ code: 'internal', message: 'no handler' });
  });

  it('errorText picks the best text', () => {
    expect(errorText(new ApiError('db', 'Database failed.'))).toBe('Database failed.');
    expect(errorText('text')).toBe('text');
    expect(errorText({})).toBe('Something went wrong.');
  });
});

describe('operations build the core arguments', () => {
  it('fills defaults and nulls', async () => {
    await api.knowledge.update({ kind: 'doc', id: 'd1' }, { pinned: true });
    await api.calls.list();
    await api.calls.callerHistory('c1');
    await api.providers.setKey('openai', 'sk');
    await api.mcp.save(null, {});
    await api.chatgpt.login();
    await api.zadarma.connect({ api_key: 'k' });
    expect(fake.sent.map((s) => [s.cmd, s.args])).toEqual([
      ['knowledge_update', { node: { kind: 'doc', id: 'd1' }, patch: { name: null, description: null, tags: null, active: null, pinned: true, all_agents: null } }],
      ['call_list', { filter: {} }],
      ['call_caller_history', { call_id: 'c1', filter: null, page: 1, page_size: 50 }],
      ['provider_set_key', { id: 'openai', key: 'sk', region: null }],
      ['mcp_server_save', { id: null, input: {}, confirm_command: false }],
      ['chatgpt_login_start', { mode: 'default' }],
      ['zadarma_connect', { server: null, sip_login: null, sip_password: null, api_key: 'k', api_secret: null }],
    ]);
  });

  it('every operation names a distinct command (162 in all)', () => {
    const names = new Set<string>();
    let count = 0;
    for (const group of Object.values(api)) for (const op of Object.values(group) as ((...a: unknown[]) => Promise<unknown>)[]) {
      count++;
      let p: Promise<unknown>;
      try {
        p = op();
      } catch {
        p = op({}, {});
      }
      void p.catch(() => undefined);
      names.add(fake.sent[fake.sent.length - 1].cmd);
    }
    expect(count).toBe(162);
    expect(names.size).toBe(162);
  });

  it('tz_offset_min is minutes east of UTC', () => {
    expect(tzOffsetMin({ getTimezoneOffset: () => -120 } as Date)).toBe(120);
    expect(tzOffsetMin({ getTimezoneOffset: () => 300 } as Date)).toBe(-300);
    expect(tzOffsetMin({ getTimezoneOffset: () => 0 } as Date)).toBe(0);
  });

  it('day and month starts are local midnights', () => {
    const d = new Date(2026, 2, 17, 15, 30);
    expect(dayStartMs(d)).toBe(new Date(2026, 2, 17).getTime());
    expect(monthStartMs(d)).toBe(new Date(2026, 2, 1).getTime());
  });
});

describe('events', () => {
  it('deliver payloads by name and ignore malformed text', async () => {
    const got: unknown[] = [];
    const stop = await listenEvent('data:changed', (p) => got.push(p));
    deliverEventText('{"event":"data:changed","payload":{"entity":"agents","id":null}}');
    deliverEventText('not json');
    deliverEventText('{"payload":1}');
    deliverEventText('{"event":"call:ended","payload":{}}');
    stop();
    deliverEventText('{"event":"data:changed","payload":2}');
    expect(got).toEqual([{ entity: 'agents', id: null }]);
  });

  it('the native transport is picked when the message handler exists', async () => {
    const posted: unknown[] = [];
    const win = {
      webkit: { messageHandlers: { invoke: { postMessage: (m: unknown) => (posted.push(m), Promise.resolve('ok')) } } },
      location: new URL('vortell://app/index.html'),
    } as unknown as Window;
    const t = pickTransport(win);
    await expect(t.invoke('app_info', {})).resolves.toBe('ok');
    expect(posted).toEqual([{ cmd: 'app_info', args: {} }]);
    expect(typeof window.__vortellEvent).toBe('function');
  });

  it.each([
    [new Error('{"code":"not_found","message":"Gone."}'), { code: 'not_found', message: 'Gone.' }],
    ['{"code":"db","message":"Locked."}', { code: 'db', message: 'Locked.' }],
    [new Error('Unknown command'), 'Unknown command'],
    ['{not json', '{not json'],
    [new Error('{"a":1}'), '{"a":1}'],
    [{ code: 'x', message: 'y' }, { code: 'x', message: 'y' }],
  ])('a native rejection %j is decoded', (err, want) => {
    expect(decodeNativeRejection(err)).toEqual(want);
  });
});

async function mount(node: React.ReactElement) {
  const el = document.createElement('div');
  document.body.append(el);
  const root = createRoot(el);
  await act(async () => root.render(node));
  return {
    unmount: () => act(async () => root.unmount()),
  };
}

describe('data loader', () => {
  it('keeps only the newest answer', async () => {
    const pending: ReturnType<typeof deferred<string>>[] = [];
    let view!: Loaded<string> & { setDep: (n: number) => void };
    function View() {
      const [dep, setDep] = useState(0);
      const l = useDataLoader(() => {
        const d = deferred<string>();
        pending.push(d);
        return d.promise;
      }, [dep]);
      view = { ...l, setDep };
      return null;
    }
    const m = await mount(createElement(View));
    await act(async () => view.setDep(1));
    expect(pending.length).toBe(2);
    await act(async () => pending[1].resolve('second'));
    await act(async () => pending[0].resolve('first'));
    expect(view.data).toBe('second');
    expect(view.loading).toBe(false);
    await act(async () => view.reload());
    await act(async () => pending[2].reject({ code: 'db', message: 'down' }));
    expect(view.error?.code).toBe('db');
    expect(view.data).toBe('second');
    await m.unmount();
  });

  it('reloads on data:changed only for its entities', async () => {
    let runsA = 0;
    let runsB = 0;
    function A() {
      useDataLoader(async () => ++runsA, [], ['numbers', 'agents']);
      return null;
    }
    function B() {
      useDataLoader(async () => ++runsB, [], ['calls']);
      return null;
    }
    const m = await mount(createElement('div', null, createElement(A), createElement(B)));
    expect([runsA, runsB]).toEqual([1, 1]);
    await act(async () => deliverEventText('{"event":"data:changed","payload":{"entity":"numbers","id":"n1"}}'));
    expect([runsA, runsB]).toEqual([2, 1]);
    await m.unmount();
  });

  it('a view removed before its subscription stands leaves none behind', async () => {
    const got: unknown[] = [];
    function V() {
      useEvent('call:turn', (p) => got.push(p));
      return null;
    }
    const m = await mount(createElement(V));
    await m.unmount();
    await act(async () => deliverEventText('{"event":"call:turn","payload":1}'));
    expect(got).toEqual([]);
  });
});
