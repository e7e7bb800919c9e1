// The run view's small texts: how long ago, step lengths, retries, the steps of each model step,
// the lines about the tools a run had, which parts of a decision are shown, and the calls a trial
// offers. The texts must agree with each other: a dry step was not called, a run that never ran
// had no tools, a failed run's error reads once.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../../i18n';
import type { Call } from '../../bridge/records';
import { agoText, itemStatusLabel, lastRunText, offeredLine, retries, showsOutcome, statusLabel, stepDuration, stepsByRound, toolsLine, trialChoices, type AcDetail, type AcRun, type AcStep } from './logic';

beforeEach(() => setLanguage('en'));
afterEach(() => setLanguage('ro'));

const step = (idx: number, tool: string, status: string, round: number | null = 0): AcStep => ({ idx, server_name: 'CRM', tool, args: '{}', status, result: null, started_at: 0, finished_at: 1, round });

describe('after-call run texts', () => {
  it('says how long ago, as the history line does', () => {
    const now = Date.UTC(2025, 5, 10, 12, 0, 0);
    const cases: [number, string][] = [
      [44_000, 'a few seconds ago'],
      [45_000, 'a minute ago'],
      [90_000, '2 min ago'],
      [59 * 60_000, '59 min ago'],
      [60 * 60_000, '1 h ago'],
      [23 * 3600_000, '23 h ago'],
    ];
    for (const [back, text] of cases) expect(agoText(now - back, now)).toBe(text);
    expect(lastRunText({ total: 3, last_at: now - 60_000, last_status: 'error', last_failed: true }, now)).toEqual({ text: 'last failed a minute ago', failed: true });
    // A day or more: the date form, whatever the time zone of the machine.
    expect(agoText(now - 30 * 3600_000, now)).not.toMatch(/ago/);
  });

  it('shows a run waiting for a free slot as queued, with its place', () => {
    expect(statusLabel('pending', 3)).toBe('Queued · number 3 in line');
    expect(statusLabel('pending')).toBe('Queued');
    expect(statusLabel('running', null)).toBe('Working');
    expect(itemStatusLabel({ status: 'pending', skip_reason: null, queue_position: 1 })).toBe('Queued · number 1 in line');
    setLanguage('ro');
    expect(statusLabel('pending', 2)).toBe('În coadă · locul 2');
  });

  it('writes step lengths in milliseconds below a second, else seconds', () => {
    expect([0, 999, 1000, 1450, 61_000].map(stepDuration)).toEqual(['0 ms', '999 ms', '1 s', '1.5 s', '61 s']);
  });

  it('marks retries and groups tool steps under the model step that asked for them', () => {
    const steps = [step(0, 'crm', 'failed'), step(1, 'crm', 'succeeded'), step(2, 'mail', 'dry'), step(3, 'mail', 'succeeded'), step(4, 'crm', 'succeeded', null), step(5, 'x', 'refused', 7)];
    expect([...retries(steps)]).toEqual([1, 4]);
    const { of, orphans } = stepsByRound({ rounds: [{ idx: 0, text: '', error: null, finished_at: 1 }], steps });
    expect(of(0).map((s) => s.idx)).toEqual([0, 1, 2, 3]);
    expect(orphans.map((s) => s.idx)).toEqual([4, 5]);
  });

  it('tells which tools a run had', () => {
    const base: AcDetail = {
      item: { call_id: 'c', run: 1, status: 'done', skip_reason: null, dry: false, created_at: 0, duration_ms: 1, model: null, cost_usd: null, caller: null, call_source: 'sip', outcome: '', failed: false, warnings: [] },
      probe: false,
      answer: null,
      error: null,
      instructions: 'x',
      tools: [{ server_name: 'CRM', tool: 'crm_note', description: '', parameters: '{}' }],
      rounds: [],
      steps: [],
    };
    expect(offeredLine({ ...base, steps: [step(0, 'crm_note', 'succeeded')] })).toBe('Tools offered: crm_note');
    expect(offeredLine({ ...base, steps: [step(0, 'crm_note', 'refused')] })).toBe("Tools offered: crm_note — the model didn't call any.");
    expect(offeredLine({ ...base, tools: [], item: { ...base.item, status: 'error' } })).toBe("No tool could be offered, so the model wasn't asked.");
    expect(offeredLine({ ...base, tools: [] })).toBe('No tool was offered: the model only described what it would do.');
    // A run that did not run offered nothing, whatever servers the agent has.
    expect(offeredLine({ ...base, tools: [], item: { ...base.item, status: 'skipped', skip_reason: 'silent' } })).toBeNull();
  });

  it("says on the call card what a run called, would have called, or couldn't be offered", () => {
    const run = (over: Partial<AcRun>): AcRun => ({ call_id: 'c', run: 1, status: 'done', dry: false, provider: null, model: null, answer: 'ok', error: null, steps: [], duration_ms: 1, cost_usd: null, tools_offered: ['echo', 'add'], warnings: [], ...over });
    const cases: [string, Partial<AcRun>, string | null][] = [
      ['a real call', { steps: [step(0, 'echo', 'succeeded'), step(1, 'echo', 'failed')] }, 'Tools offered: echo, add — it called echo.'],
      ['a dry run', { dry: true, steps: [step(0, 'echo', 'dry')] }, 'Tools offered: echo, add — it would have called echo.'],
      ['refused only', { steps: [step(0, 'add', 'refused')] }, "Tools offered: echo, add — the model didn't call any."],
      ['nothing offered', { tools_offered: [] }, 'No tool was offered: the model only described what it would do.'],
      ['not recorded, no step', { tools_offered: null }, 'No tool was called.'],
      ['skipped', { status: 'skipped', tools_offered: [] }, null],
      ['still running', { status: 'running' }, null],
    ];
    for (const [what, over, want] of cases) expect(toolsLine(run(over)), what).toBe(want);
  });

  it("shows a decision's outcome line only where it adds to the answer or the error", () => {
    const item = (status: string) => ({ call_id: 'c', run: 1, status, skip_reason: null, dry: false, created_at: 0, duration_ms: 1, model: null, cost_usd: null, caller: null, call_source: 'sip', outcome: 'o', failed: false, warnings: [] });
    const cases: [string, string, string | null, string | null, AcStep[], boolean][] = [
      ['a failed run: its error', 'error', null, 'The model refused the key.', [], false],
      ['a failed run after a call: still the error alone', 'error', null, 'Timed out.', [step(0, 'echo', 'succeeded')], false],
      ['a failed run without an error text', 'error', null, null, [], true],
      ['a skipped run: its reason', 'skipped', null, 'caller did not speak', [], false],
      ['a done run that only answered', 'done', 'Nothing to do.', null, [], false],
      ['a done run that called tools', 'done', 'Noted.', null, [step(0, 'echo', 'succeeded')], true],
      ['an interrupted run', 'interrupted', null, 'Stopped.', [], true],
      ['a running run without an answer', 'running', null, null, [], true],
    ];
    for (const [what, status, answer, error, steps, want] of cases) expect(showsOutcome({ item: item(status), answer, error, steps }), what).toBe(want);
  });

  it('tells the calls of a trial apart: seconds within one minute, then a number', () => {
    const at = new Date(2025, 5, 10, 5, 30, 0).getTime();
    const call = (id: string, started_at: number, duration_ms: number | null): Call => ({ id, agent_name: 'A', source: 'test_chat', from_number: null, to_number: null, status: 'resolved', started_at, duration_ms, cost_usd: null });
    const labels = trialChoices([call('a', at + 12_000, 45_000), call('b', at + 40_000, 45_000), call('c', at - 3600_000, 65_000), call('d', at + 40_000, 45_000)], at + 60_000).map((o) => o.label);
    expect(labels).toEqual([
      'today, 05:30:12 · Chat test · 45s',
      'today, 05:30:40 · Chat test · 45s (1)',
      'today, 04:30 · Chat test · 1m 05s',
      'today, 05:30:40 · Chat test · 45s (2)',
    ]);
    expect(new Set(labels).size).toBe(labels.length);
  });
});
