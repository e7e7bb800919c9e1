// The voice samples the stage picker has fetched, kept so that a voice heard again is not
// synthesised (and paid for) again. Each sample is a blob address (the page's policy admits blob:
// for media, not data:), which holds its audio in memory until it is revoked: the cache keeps at
// most `limit` of them, revokes the least recently used one past that, and revokes them all when
// it is cleared (the picker closing).

export interface CachedSample {
  url: string;
  info: string;
}

export class SampleCache {
  // Insertion order is use order: the first entry is the least recently used.
  private readonly entries = new Map<string, CachedSample>();

  constructor(
    private readonly limit: number,
    private readonly revoke: (url: string) => void = (url) => URL.revokeObjectURL(url),
  ) {}

  get size(): number {
    return this.entries.size;
  }

  get(key: string): CachedSample | undefined {
    const e = this.entries.get(key);
    if (e) {
      this.entries.delete(key);
      this.entries.set(key, e);
    }
    return e;
  }

  /**
   * Keeps a sample under `key` (revoking one it replaces). Past the limit the least recently used
   * samples go, except the one `inUse` names (the sample playing now keeps its address).
   */
  set(key: string, sample: CachedSample, inUse: string | null = null): void {
    const old = this.entries.get(key);
    if (old && old.url !== sample.url) this.revoke(old.url);
    this.entries.delete(key);
    this.entries.set(key, sample);
    for (const [k, e] of this.entries) {
      if (this.entries.size <= this.limit) break;
      if (k === key || k === inUse) continue;
      this.entries.delete(k);
      this.revoke(e.url);
    }
  }

  clear(): void {
    for (const e of this.entries.values()) this.revoke(e.url);
    this.entries.clear();
  }
}
