import { describe, expect, it } from 'vitest';
import { RETENTION_DAYS, retentionChoices } from './logic';

describe('retention choices', () => {
  it('a stored value outside the list comes first; a listed one changes nothing', () => {
    expect(retentionChoices(60)).toEqual([60, ...RETENTION_DAYS]);
    expect(retentionChoices(30)).toEqual(RETENTION_DAYS);
    expect(RETENTION_DAYS).toContain(0);
  });
});
