// @vitest-environment jsdom
// The weekly schedule's grid from the keyboard: its cursor moves with the arrows (wrapping), Home
// and End (the day's ends, with Ctrl the week's), Space marks the hour; each key it takes is its
// own, so the dialog around never scrolls under it, and a key it does not take stays the browser's.
import { act, useState } from 'react';
import type { Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { mountScreen, resetScreen } from '../../testing/screen';
import { pressKey } from '../../testing/keys';
import { ScheduleEditor } from './NumberEditor';
import type { Schedule } from './types';

let root: Root;
beforeEach(() => {
  ({ root } = mountScreen());
});
afterEach(resetScreen);

describe('the schedule grid', () => {
  it('moves its cursor with the keys it takes, and leaves the others to the browser', async () => {
    let latest: Schedule = { always_on: false, name: 'Custom', intervals: [] };
    function Editor() {
      const [s, setS] = useState(latest);
      return <ScheduleEditor schedule={s} onChange={(next) => setS((latest = next))} />;
    }
    await act(async () => root.render(<Editor />));
    const grid = document.querySelector<HTMLElement>('[role="grid"]')!;
    grid.focus();
    const cursor = () => document.getElementById(grid.getAttribute('aria-activedescendant')!)?.getAttribute('aria-label');
    expect(cursor()).toBe('Monday 08:00–09:00');
    const cases: [key: string, taken: boolean, cursor: string][] = [
      ['ArrowRight', true, 'Monday 09:00–10:00'],
      ['Home', true, 'Monday 00:00–01:00'],
      ['Home', true, 'Monday 00:00–01:00'],
      ['ArrowLeft', true, 'Monday 23:00–24:00'],
      ['End', true, 'Monday 23:00–24:00'],
      ['ArrowUp', true, 'Sunday 23:00–24:00'],
      ['Ctrl+Home', true, 'Monday 00:00–01:00'],
      ['Ctrl+End', true, 'Sunday 23:00–24:00'],
      ['ArrowDown', true, 'Monday 23:00–24:00'],
      ['Alt+ArrowRight', false, 'Monday 23:00–24:00'],
      ['Shift+Home', false, 'Monday 23:00–24:00'],
      ['Tab', false, 'Monday 23:00–24:00'],
      ['Space', true, 'Monday 23:00–24:00'],
    ];
    const seen = [];
    for (const [key] of cases) seen.push([key, await pressKey(grid, key), cursor()]);
    expect(seen).toEqual(cases);
    // Space marked the cursor's hour, Monday 23:00 to midnight.
    expect(latest.intervals).toEqual([{ day: 0, start_min: 23 * 60, end_min: 24 * 60 }]);
  });
});
