// @vitest-environment jsdom
// The after-call section asks for its server check 300 ms after it is turned on or its servers
// change (one request for a burst of changes), again when a tool server changes, and shows the
// newest answer's line under each server.
import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountScreen, resetScreen } from '../../testing/screen';
import { deliverEventText, type Transport } from '../../bridge/transport';
import { AfterCallSection } from './AfterCallSection';
import type { AgentInput } from './types';

const server = { id: 's1', prefix: 'crm', name: 'CRM', transport: 'http', url: 'https://crm.example/mcp', command: '', args: [], cwd: null, env: [], auth: 'none', bearer_token: '', headers: [], timeout_ms: 8000, enabled: true, tools: [], tools_at: null, status: { state: 'connected', error: null, error_code: null, protocol: null, server_name: null, transport_used: null, since: null }, used_by: [], created_at: 0, updated_at: 0 };

class Core implements Transport {
  checks: unknown[] = [];
  invoke(cmd: string, args: Record<string, unknown>) {
    if (cmd === 'after_call_check') {
      this.checks.push(args.agent);
      const n = this.checks.length;
      return Promise.resolve({ servers: [{ server_id: 's1', server_name: 'CRM', state: 'ready', ticked: n, offered: Array(n).fill('t'), missing: [], problem: null }], usable: n, warning: null });
    }
    if (cmd === 'mcp_server_list') return Promise.resolve([server]);
    if (cmd === 'call_list') return Promise.resolve({ items: [], total: 0, page: 1, page_size: 40 });
    return Promise.resolve(null);
  }
}

let core: Core;
let host: HTMLDivElement;
let root: Root;
let draft: AgentInput;
const update = (fn: (d: AgentInput) => AgentInput) => {
  draft = fn(draft);
  show();
};
const show = () => root.render(<AfterCallSection draft={draft} update={update} problems={{}} agentId="a1" summary={null} />);
const attached = (tools: string[]) => ({ ...draft, after_call: { ...draft.after_call, mcp_servers: [{ server_id: 's1', enabled: true, allowed_tools: tools, preamble: { mode: 'flexible', phrases: [] } }] } }) as AgentInput;

beforeEach(() => {
  vi.useFakeTimers();
  ({ core, host, root } = mountScreen(() => new Core()));
  draft = { name: 'Ana', llm: { kind: 'cloud', provider: 'openai', model: 'gpt', voice: null }, advanced: {}, after_call: { enabled: false, instructions: 'Note it.', llm: null, mcp_servers: [], run_on_tests: false } } as unknown as AgentInput;
});
afterEach(resetScreen);

const wait = (ms: number) => act(async () => vi.advanceTimersByTimeAsync(ms));
const line = () => host.querySelector('[data-testid="mcp-check"]')?.textContent;

describe('after-call section', { timeout: 30_000 }, () => {
  it('checks its servers a moment after they change, and when a tool server changes', async () => {
    draft = attached(['a']);
    await act(async () => show());
    await wait(1000);
    expect(core.checks).toHaveLength(0);

    // Turned on: one check 300 ms later; a burst of changes of the servers gives one more.
    await act(async () => update((d) => ({ ...d, after_call: { ...d.after_call, enabled: true } })));
    await wait(299);
    expect(core.checks).toHaveLength(0);
    await wait(1);
    expect(core.checks).toHaveLength(1);
    expect(line()).toBe('Connected · 1 tool selected');
    await act(async () => update(() => attached(['a', 'b'])));
    await wait(200);
    await act(async () => update(() => attached(['a', 'b', 'c'])));
    await wait(200);
    expect(core.checks).toHaveLength(1);
    // Typing the instruction is no change of the servers: the check still comes 300 ms after the
    // last one, with the whole draft as it stands then.
    await act(async () => update((d) => ({ ...d, after_call: { ...d.after_call, instructions: 'Note it, please.' } })));
    await wait(100);
    expect(core.checks).toHaveLength(2);
    const sent = (core.checks[1] as AgentInput).after_call as unknown as { instructions: string; mcp_servers: { allowed_tools: string[] }[] };
    expect(sent.instructions).toBe('Note it, please.');
    expect(sent.mcp_servers[0].allowed_tools).toEqual(['a', 'b', 'c']);
    expect(line()).toBe('Connected · 2 tools selected');

    await act(async () => deliverEventText(JSON.stringify({ event: 'data:changed', payload: { entity: 'mcp', id: null } })));
    await wait(300);
    expect(core.checks).toHaveLength(3);
    expect(line()).toBe('Connected · 3 tools selected');
  });
});
