import { describe, expect, it } from 'vitest';
import { setLanguage } from '../../i18n';
import { addressValid, cardState, errorOf, fraction, installedCount, speedFact, type LocalModel, type LocalProgressEvent } from './model';

const m = (over: Partial<LocalModel> = {}): LocalModel => ({
  id: 'x', kind: 'stt', name: 'X', description: '', size_bytes: 10, ro_quality: '', speed: '', recommended: false,
  status: 'remote', progress: null, path: null, coming_soon: false, error: null, ...over,
});
const ev = (over: Partial<LocalProgressEvent> = {}): LocalProgressEvent => ({ id: 'x', state: 'downloading', downloaded_bytes: 0, total_bytes: null, error: null, ...over });

describe('local model cards', () => {
  it('decides the state in order: coming soon, downloading (live first), loaded, on disk, otherwise', () => {
    expect(cardState(m({ coming_soon: true, status: 'downloading' }), ev())).toBe('comingSoon');
    expect(cardState(m(), ev({ state: 'verifying' }))).toBe('downloading');
    expect(cardState(m({ status: 'downloading' }), undefined)).toBe('downloading');
    expect(cardState(m({ status: 'downloading' }), ev({ state: 'cancelled' }))).toBe('idle');
    expect(cardState(m({ status: 'loaded' }), undefined)).toBe('loaded');
    expect(cardState(m({ status: 'on_disk' }), ev({ state: 'done' }))).toBe('onDisk');
    expect(cardState(m({ status: 'error' }), undefined)).toBe('idle');
  });

  it('takes the fraction from the live bytes when they have a total, else from the catalogue', () => {
    expect(fraction(m({ progress: 0.3 }), ev({ downloaded_bytes: 50, total_bytes: 200 }))).toBe(0.25);
    expect(fraction(m({ progress: 0.3 }), ev({ downloaded_bytes: 50, total_bytes: null }))).toBe(0.3);
    expect(fraction(m(), undefined)).toBe(0);
  });

  it('shows the live error first, then the remembered one or what an installed model lacks', () => {
    expect(errorOf(m({ status: 'error', error: 'old' }), ev({ state: 'error', error: 'new' }))).toBe('new');
    expect(errorOf(m({ status: 'error', error: 'old' }), undefined)).toBe('old');
    expect(errorOf(m({ status: 'on_disk', error: 'old' }), undefined)).toBeNull();
    // An installed model that needs a repair says why.
    expect(errorOf(m({ status: 'on_disk', needs_repair: true, error: 'data missing' }), undefined)).toBe('data missing');
  });

  it('checks the server address and counts installed models', () => {
    for (const ok of ['', ' http://127.0.0.1:11434/v1 ', 'HTTPS://x']) expect(addressValid(ok)).toBe(true);
    for (const bad of ['ftp://x', '127.0.0.1:1234', 'http://', 'http://a b']) expect(addressValid(bad)).toBe(false);
    expect(installedCount([m({ status: 'on_disk' }), m({ status: 'loaded' }), m({ status: 'remote' }), m({ kind: 'llm', status: 'on_disk' })], 'stt')).toBe(2);
  });

  it('shows a measured speed, says a speech model is measured once used, and leaves the rest out', () => {
    setLanguage('en');
    try {
      expect(speedFact(m({ kind: 'tts', speed: '0.2× real time' }))).toEqual({ text: '0.2× real time', measured: true });
      expect(speedFact(m({ kind: 'stt' }))).toEqual({ text: 'after the first use', measured: false });
      expect(speedFact(m({ kind: 'llm' }))).toBeNull();
      expect(speedFact(m({ kind: 'embedding' }))).toBeNull();
    } finally {
      setLanguage('ro');
    }
  });
});
