// The scaffold the component tests mount their screens on: English texts, an optional fake core as
// the transport, and a fresh host div on the page. The teardown puts back what the app starts
// with (Romanian, no transport, real timers, an empty page), so one test file's state never
// reaches the next test.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { vi } from 'vitest';
import { setLanguage } from '../i18n';
import { setTransport, type Transport } from '../bridge/transport';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface Screen<C> {
  core: C;
  host: HTMLDivElement;
  root: Root;
}

let mounted: Root | null = null;

/** Mounts an empty root; `makeCore` (called once English is set) gives the core the screen talks to. */
export function mountScreen(): Screen<null>;
export function mountScreen<C extends Transport>(makeCore: () => C): Screen<C>;
export function mountScreen<C extends Transport>(makeCore?: () => C): Screen<C | null> {
  setLanguage('en');
  const core = makeCore ? makeCore() : null;
  if (core) setTransport(core);
  const host = document.createElement('div');
  document.body.append(host);
  const root = createRoot(host);
  mounted = root;
  return { core, host, root };
}

/** Unmounts the root mounted last; a second call does nothing, so a test may unmount it early. */
export async function unmountScreen(): Promise<void> {
  const root = mounted;
  mounted = null;
  if (root) await act(async () => root.unmount());
}

/** The afterEach of a test using `mountScreen`. */
export async function resetScreen(): Promise<void> {
  await unmountScreen();
  document.body.innerHTML = '';
  setTransport(null);
  setLanguage('ro');
  vi.useRealTimers();
}

/** Lets the promises and zero-delay timers pending now run (real timers). */
export const settle = () => act(async () => new Promise((ok) => setTimeout(ok, 0)));

/** The same under fake timers: runs what is due now without moving the clock. */
export const settleFaked = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));
