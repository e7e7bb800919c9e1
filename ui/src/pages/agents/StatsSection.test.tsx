// @vitest-environment jsdom
// The statistics chart's one stop and its tooltip: the focused column has it, beside the column
// (never over it), following the arrows whatever the mouse is over; Escape puts it away, and it
// goes with the focus. The keys the columns take are theirs alone, at the chart's ends too.
import { act } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountScreen, resetScreen, settle } from '../../testing/screen';
import { pressKey } from '../../testing/keys';
import type { Transport } from '../../bridge/transport';
import { StatsSection } from './StatsSection';

const DAY = 86_400_000;
const START = Date.UTC(2026, 11, 1);

class Core implements Transport {
  invoke(cmd: string) {
    if (cmd !== 'agent_stats') return Promise.resolve(null);
    const points = Array.from({ length: 30 }, (_, i) => {
      const counts = { total: i % 4, resolved: i % 4, partial: 0, transferred: 0, no_result: 0, no_conversation: 0, error: 0, with_tool: 0 };
      return { start_ms: START + i * DAY, end_ms: START + (i + 1) * DAY, counts };
    });
    const totals = points.reduce((t, p) => ({ ...t, total: t.total + p.counts.total, resolved: t.resolved + p.counts.resolved }), { ...points[0].counts, total: 0, resolved: 0 });
    return Promise.resolve({ period: 'days30', bucket: 'day', timezone: 'UTC', points, totals, avg_duration_ms: null, retention_days: null });
  }
}

let host: HTMLDivElement;
let root: Root;

beforeEach(() => {
  // jsdom lays nothing out: the chart is given its width, and a resize observer that never calls.
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(742);
  vi.stubGlobal('ResizeObserver', class {
    observe() {}
    disconnect() {}
  });
  ({ host, root } = mountScreen(() => new Core()));
});
afterEach(async () => {
  await resetScreen();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const columns = () => [...host.querySelectorAll<SVGRectElement>('[data-bucket]')];
const tip = () => host.querySelector<HTMLElement>('[role="tooltip"]');
const key = (el: Element, k: string) => act(async () => void el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true })));
const focus = (el: HTMLElement | SVGElement) => act(async () => el.focus());
/** The tooltip's left and right edges [px] against the column's (x, width): 700 px of plot from 34. */
const clearOf = (i: number) => {
  const t = tip()!;
  const left = parseFloat(t.style.left);
  const right = left + parseFloat(t.style.width);
  const [x0, x1] = [34 + (i * 700) / 30, 34 + ((i + 1) * 700) / 30];
  return right <= x0 - 4 || left >= x1 + 4;
};

describe('the statistics chart', () => {
  it('gives the focused column its tooltip beside it, following the arrows, and puts it away with Escape or the focus', async () => {
    await act(async () => root.render(<StatsSection agentId="a1" openCalls={() => undefined} />));
    await settle();
    const stops = columns().filter((c) => c.getAttribute('tabindex') === '0');
    expect(stops).toHaveLength(1);
    expect(stops[0].dataset.bucket).toBe('29');
    expect(tip()).toBeNull();

    await focus(stops[0]);
    expect(tip()?.textContent).toContain('30 December 2026');
    expect(stops[0].getAttribute('aria-describedby')).toBe(tip()!.id);
    expect(tip()!.dataset.side).toBe('left');
    expect(clearOf(29)).toBe(true);

    // The arrows move the stop and the tooltip with it; a column under the mouse takes it from
    // the focused one no more.
    await key(stops[0], 'ArrowLeft');
    expect(document.activeElement).toBe(columns()[28]);
    expect(columns()[28].getAttribute('tabindex')).toBe('0');
    await act(async () => void columns()[3].dispatchEvent(new MouseEvent('mouseover', { bubbles: true })));
    expect(tip()?.textContent).toContain('29 December 2026');
    expect(clearOf(28)).toBe(true);
    await key(columns()[28], 'Home');
    expect(document.activeElement).toBe(columns()[0]);
    expect(tip()!.dataset.side).toBe('right');
    expect(clearOf(0)).toBe(true);

    // Escape puts it away (and is taken, so a dialog around stays open); the next move brings it.
    const escape = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    await act(async () => void columns()[0].dispatchEvent(escape));
    expect(escape.defaultPrevented).toBe(true);
    expect(tip()).toBeNull();
    await key(columns()[0], 'ArrowRight');
    expect(tip()?.textContent).toContain('2 December 2026');

    // The focus leaving the chart takes the tooltip with it, once the mouse has left too.
    await act(async () => (document.activeElement as SVGElement).blur());
    expect(tip()?.textContent).toContain('4 December 2026');
    await act(async () => void host.querySelector('.chart')!.dispatchEvent(new MouseEvent('mouseout', { bubbles: true, relatedTarget: document.body })));
    expect(tip()).toBeNull();
  });

  it("takes its keys at either end as well (the page never scrolls under them) and leaves the browser's own keys alone", async () => {
    const opened: string[] = [];
    await act(async () => root.render(<StatsSection agentId="a1" openCalls={(to) => opened.push(to)} />));
    await settle();
    // Column i has i % 4 calls: 28 has none, 29 one.
    const cases: [from: number, key: string, taken: boolean, to: number][] = [
      [29, 'End', true, 29],
      [29, 'ArrowRight', true, 29],
      [29, 'Home', true, 0],
      [0, 'Home', true, 0],
      [0, 'ArrowLeft', true, 0],
      [0, 'End', true, 29],
      [5, 'ArrowRight', true, 6],
      // Keys held with a modifier the chart does not use stay the window's (Alt+Left: back).
      [29, 'Alt+ArrowLeft', false, 29],
      [29, 'Ctrl+Home', false, 29],
      [29, 'Shift+Space', false, 29],
      [29, 'Tab', false, 29],
      // A column without calls opens nothing, and its Space scrolls nothing either.
      [28, 'Space', true, 28],
      [28, 'Enter', true, 28],
    ];
    const seen = [];
    for (const [from, key] of cases) {
      await focus(columns()[from]);
      const taken = await pressKey(columns()[from], key);
      seen.push([from, key, taken, columns().indexOf(document.activeElement as SVGRectElement)]);
    }
    expect(seen).toEqual(cases);
    expect(opened).toEqual([]);
    await focus(columns()[29]);
    expect(await pressKey(columns()[29], 'Enter')).toBe(true);
    expect(opened).toHaveLength(1);
  });
});
