// The route lives in the address fragment (#/calls/abc?x=1), so the window only ever loads the
// one index page.
import { useSyncExternalStore } from 'react';

export interface Location {
  path: string;
  query: URLSearchParams;
}

export function parseHash(hash: string): Location {
  let h = hash.startsWith('#') ? hash.slice(1) : hash;
  if (!h.startsWith('/')) h = '/' + h;
  const q = h.indexOf('?');
  const path = q >= 0 ? h.slice(0, q) : h;
  return { path: path || '/', query: new URLSearchParams(q >= 0 ? h.slice(q + 1) : '') };
}

/** Replaces the address's query without a new history entry. */
export function replaceQuery(mutate: (q: URLSearchParams) => void): void {
  const h = window.location.hash.slice(1);
  const i = h.indexOf('?');
  const path = i >= 0 ? h.slice(0, i) : h;
  const q = new URLSearchParams(i >= 0 ? h.slice(i + 1) : '');
  mutate(q);
  const s = q.toString();
  const url = `${window.location.pathname}${window.location.search}#${path}${s ? `?${s}` : ''}`;
  window.history.replaceState(window.history.state, '', url);
  window.dispatchEvent(new HashChangeEvent('hashchange'));
}

export function navigate(to: string): void {
  const target = to.startsWith('#') ? to : `#${to}`;
  if (window.location.hash !== target) window.location.hash = target;
}

const subscribe = (fn: () => void) => {
  window.addEventListener('hashchange', fn);
  return () => window.removeEventListener('hashchange', fn);
};

export function useHash(): string {
  return useSyncExternalStore(subscribe, () => window.location.hash);
}

export function useLocation(): Location {
  return parseHash(useHash());
}

export type RouteMatch =
  | { page: 'dashboard' }
  | { page: 'agents' }
  | { page: 'agent'; id: string; voiceTest: boolean }
  | { page: 'calls'; caller: string | null }
  | { page: 'call'; id: string }
  | { page: 'numbers' }
  | { page: 'knowledge' }
  | { page: 'localModels' }
  | { page: 'providers' }
  | { page: 'settings' }
  | { page: 'notFound' };

export function matchRoute(loc: Location): RouteMatch {
  const p = loc.path.length > 1 ? loc.path.replace(/\/+$/, '') : loc.path;
  if (p === '/') return { page: 'dashboard' };
  if (p === '/agents') return { page: 'agents' };
  let m = p.match(/^\/agents\/([^/]+)$/);
  if (m) return { page: 'agent', id: decodeURIComponent(m[1]), voiceTest: loc.query.get('test') === 'voice' };
  if (p === '/calls') return { page: 'calls', caller: loc.query.get('caller') };
  m = p.match(/^\/calls\/([^/]+)$/);
  if (m) return { page: 'call', id: decodeURIComponent(m[1]) };
  if (p === '/numbers') return { page: 'numbers' };
  if (p === '/knowledge') return { page: 'knowledge' };
  if (p === '/local-models') return { page: 'localModels' };
  if (p === '/providers') return { page: 'providers' };
  if (p === '/settings') return { page: 'settings' };
  return { page: 'notFound' };
}

/** Whether a navigation entry is the current one ("/" only on the exact address). */
export function isActive(entry: string, path: string): boolean {
  if (entry === '/') return path === '/';
  return path === entry || path.startsWith(entry + '/');
}
