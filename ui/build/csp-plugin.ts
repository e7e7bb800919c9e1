// Writes dist.meta.json beside the built folder: the content security policy and the
// script-source hashes of the two script assets (the bundle first, the audio-worklet module
// second). The shell embeds dist/ and appends these hashes to script-src when it serves a page.
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import type { Plugin } from 'vite';

export function scriptHash(text: string): string {
  const normalised = text.replace(/\r\n?/g, '\n');
  return `'sha256-${createHash('sha256').update(normalised, 'utf8').digest('base64')}'`;
}

export function policyWithHashes(policy: string, hashes: string[]): string {
  return policy
    .split(';')
    .map((d) => d.trim())
    .filter(Boolean)
    .map((d) => (d.startsWith('script-src ') || d === 'script-src' ? [d, ...hashes].join(' ') : d))
    .join('; ');
}

export function cspPlugin(root: string): Plugin {
  return {
    name: 'vortell-csp-meta',
    apply: 'build',
    writeBundle(options) {
      const out = options.dir ?? resolve(root, 'dist');
      const assets = readdirSync(join(out, 'assets'));
      const pick = (re: RegExp) => {
        const found = assets.filter((f) => re.test(f));
        if (found.length !== 1) throw new Error(`expected one asset matching ${re}, found ${found.length}`);
        return found[0];
      };
      const bundle = pick(/^index-[\w-]+\.js$/);
      const worklet = pick(/^voice-worklets-[\w-]+\.js$/);
      const hashes = [bundle, worklet].map((f) => scriptHash(readFileSync(join(out, 'assets', f), 'utf8')));
      const policy: string = JSON.parse(readFileSync(resolve(root, 'csp.json'), 'utf8')).policy;
      const meta = {
        policy,
        script_hashes: hashes,
        script_assets: [`/assets/${bundle}`, `/assets/${worklet}`],
        page_inline_hashes: { '/index.html': [] as string[] },
        policy_with_hashes: policyWithHashes(policy, hashes),
      };
      writeFileSync(resolve(root, 'dist.meta.json'), JSON.stringify(meta, null, 2) + '\n');
    },
  };
}
