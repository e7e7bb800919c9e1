// @vitest-environment node
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { policyWithHashes, scriptHash } from './csp-plugin';

describe('script hashes', () => {
  it('hash the text with line feeds only, in the 53-character source form', () => {
    const h = scriptHash('a\r\nb\rc\n');
    expect(h).toBe(`'sha256-${createHash('sha256').update('a\nb\nc\n').digest('base64')}'`);
    expect(h).toHaveLength(53);
  });

  it('go into script-src only', () => {
    const policy = JSON.parse(readFileSync(new URL('../csp.json', import.meta.url), 'utf8')).policy as string;
    const out = policyWithHashes(policy, ["'sha256-A'", "'sha256-B'"]);
    expect(out).toContain("script-src 'self' 'sha256-A' 'sha256-B'; style-src");
    expect(out.replace(" 'sha256-A' 'sha256-B'", '')).toBe(policy);
    expect(policy).not.toMatch(/script-src[^;]*unsafe/);
  });
});
