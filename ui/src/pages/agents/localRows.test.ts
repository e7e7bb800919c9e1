import { describe, expect, it } from 'vitest';
import { lacksRomanian, localStageRows, notDownloaded, serverRows, type CatalogModel } from './localRows';

const t = {
  downloadingPct: 'downloading {pct}%',
  localStatus: { loaded: 'loaded', on_disk: 'downloaded', downloading: 'downloading', remote: 'not downloaded', error: 'error' },
  noRomanian: 'no Romanian',
  free: 'free',
  freeLocal: 'free, local',
  download: 'download',
  localServer: 'Local server',
};

const model = (over: Partial<CatalogModel>): CatalogModel => ({
  id: 'm', name: 'M', kind: 'tts', size_bytes: 1024, status: 'remote', progress: null, ro_quality: '', coming_soon: false, ...over,
});

describe('local picker rows', () => {
  it('shows size, state and the Romanian warning, and what is free or still to download', () => {
    const rows = localStageRows(
      [
        model({ id: 'a', status: 'on_disk', ro_quality: 'Nativă' }),
        model({ id: 'b', status: 'downloading', progress: 0.424, ro_quality: 'No (English)' }),
        model({ id: 'c', status: 'downloading' }),
        model({ id: 'd', coming_soon: true }),
        model({ id: 'e', kind: 'stt' }),
      ],
      'tts',
      'ro-RO',
      t,
    );
    expect(rows.map((r) => r.id)).toEqual(['a', 'b', 'c']);
    expect(rows[0]).toMatchObject({ right: 'free, local', link: false });
    expect(rows[0].description).toMatch(/ · downloaded$/);
    expect(rows[1].description).toMatch(/ · downloading 42% · no Romanian$/);
    expect(rows[1]).toMatchObject({ right: 'download', link: true });
    expect(rows[2].description).toMatch(/ · downloading$/);
    // Outside Romanian no warning.
    expect(localStageRows([model({ ro_quality: 'Nu (engleză)' })], 'tts', 'en-US', t)[0].description).not.toMatch(/Romanian/);
    expect(localStageRows([model({ kind: 'stt', status: 'loaded' })], 'stt', 'ro-RO', t)[0].right).toBe('free');
  });

  it('labels the server models by the kind of server', () => {
    const st = { endpoint: 'x', reachable: true, server: 'lm_studio', models: ['a'], error: null };
    expect(serverRows(st, t)[0]).toMatchObject({ id: 'a', description: 'LM Studio', right: 'free' });
    expect(serverRows({ ...st, server: null }, t)[0].description).toBe('Local server');
  });

  it('knows which labels mean no Romanian and which choices are not downloaded', () => {
    expect(['Nu (fără română)', 'No (no Romanian)', 'No (inglés)'].every(lacksRomanian)).toBe(true);
    expect(['Nativă', 'Native', 'Nativa', 'Supportata', ''].some(lacksRomanian)).toBe(false);
    const list = [model({ id: 'a', status: 'on_disk' }), model({ id: 'b' })];
    expect(notDownloaded(list, 'a')).toBe(false);
    expect(notDownloaded(list, ' b ')).toBe(true);
    expect(notDownloaded(list, 'other')).toBe(false);
  });
});
