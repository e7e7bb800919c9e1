// The run view's small texts: how long ago, step lengths, retries, the steps of each model step
// and the line about the tools a run had.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../../i18n';
import { agoText, itemStatusLabel, offeredLine, retries, statusLabel, stepDuration, stepsByRound, type AcDetail, type AcStep } from './logic';

beforeEach(() => setLanguage('en'));
afterEach(() => setLanguage('ro'));

const step = (idx: number, tool: string, status: string, round: number | null = 0): AcStep => ({ idx, server_name: 'CRM', tool, args: '{}', status, result: null, started_at: 0, finished_at: 1, round });

describe('after-call run texts', () => {
  it('says how long ago, as the history line does', () => {
    const now = Date.UTC(2025, 5, 10, 12, 0, 0);
    const cases: [number, string][] = [
      [44_000, 'a few seconds ago'],
      [45_000, '1 min ago'],
      [59 * 60_000, '59 min ago'],
      [60 * 60_000, '1 h ago'],
      [23 * 3600_000, '23 h ago'],
    ];
    for (const [back, text] of cases) expect(agoText(now - back, now)).toBe(text);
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
    expect(offeredLine({ ...base, tools: [] })).toBe('No tools connected: the model only described what it would do.');
  });
});
