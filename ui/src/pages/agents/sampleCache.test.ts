import { describe, expect, it } from 'vitest';
import { SampleCache } from './sampleCache';

const sample = (url: string) => ({ url, info: '' });

describe('voice sample cache', () => {
  it('revokes the least recently used sample past its limit, never the one playing', () => {
    const revoked: string[] = [];
    const c = new SampleCache(2, (u) => revoked.push(u));
    c.set('a', sample('blob:a'));
    c.set('b', sample('blob:b'));
    c.get('a'); // "b" is now the oldest
    c.set('c', sample('blob:c'));
    expect(revoked).toEqual(['blob:b']);
    // "a" is the oldest but playing: the next one goes instead.
    c.set('d', sample('blob:d'), 'a');
    expect(revoked).toEqual(['blob:b', 'blob:c']);
    expect(c.get('a')?.url).toBe('blob:a');
    expect(c.size).toBe(2);
  });

  it('revokes a replaced sample and every sample when cleared', () => {
    const revoked: string[] = [];
    const c = new SampleCache(5, (u) => revoked.push(u));
    c.set('a', sample('blob:a1'));
    c.set('a', sample('blob:a2'));
    c.set('b', sample('blob:b'));
    expect(revoked).toEqual(['blob:a1']);
    c.clear();
    expect(revoked.sort()).toEqual(['blob:a1', 'blob:a2', 'blob:b']);
    expect(c.size).toBe(0);
  });
});
