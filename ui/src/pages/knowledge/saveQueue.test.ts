import { describe, expect, it } from 'vitest';
import { countText, hasQueuedSave, queueSave, savesDone } from './saveQueue';

describe('save queue', () => {
  it('runs the saves of one document one after another, a failure not stopping the next', async () => {
    const log: string[] = [];
    let release!: () => void;
    const first = queueSave('d', () => new Promise<void>((ok) => (release = () => (log.push('first'), ok()))));
    const second = queueSave('d', async () => {
      log.push('second');
      throw new Error('refused');
    });
    const third = queueSave('d', async () => log.push('third'));
    const other = queueSave('e', async () => log.push('other'));
    await other;
    expect(log).toEqual(['other']);
    expect(hasQueuedSave('d')).toBe(true);
    release();
    await first;
    await expect(second).rejects.toThrow('refused');
    await third;
    await savesDone('d');
    expect(log).toEqual(['other', 'first', 'second', 'third']);
    await Promise.resolve();
    expect(hasQueuedSave('d')).toBe(false);
  });

  it.each([
    ['', 0, 0],
    ['# Title\n\nIt’s open 9-17, isn\'t it?', 6, 34],
    ['Prețuri: 250 lei — ora 10', 5, 25],
  ])('counts %j', (text, words, chars) => expect(countText(text)).toEqual({ words, chars }));
});
