// Shell facilities the page calls directly. On this platform they are commands of the native
// shell (answered by the window's message handler, or by the test bridge), not plug-in calls.
import { callCommand, listenEvent } from './api';

export interface DialogFilter {
  name: string;
  extensions: string[];
}
export interface OpenDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  filters?: DialogFilter[];
  default_path?: string;
}
export interface SaveDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  default_path?: string;
}

const SAFE_SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];

export function isExternalAddress(href: string): boolean {
  try {
    return SAFE_SCHEMES.includes(new URL(href).protocol);
  } catch {
    return false;
  }
}

/** Opens an address with the system's handler. Only http(s), mailto and tel leave the app. */
export async function openUrl(url: string): Promise<void> {
  if (!isExternalAddress(url)) throw new Error(`refused address: ${url}`);
  await callCommand('shell_open_url', { url });
}

/**
 * Opens an external link in the system browser. The view itself never navigates to it; if the
 * shell cannot open it, a new browsing context without opener or referrer is the last resort.
 */
export function openExternal(url: string): void {
  openUrl(url).catch(() => {
    if (isExternalAddress(url)) window.open(url, '_blank', 'noopener,noreferrer');
  });
}

export function revealInFolder(paths: string | string[]): Promise<void> {
  return callCommand('shell_reveal', { paths: Array.isArray(paths) ? paths : [paths] });
}

/** Resolves with the chosen paths (empty when the user cancelled). */
export async function openDialog(options: OpenDialogOptions = {}): Promise<string[]> {
  const r = await callCommand<string[] | string | null>('shell_open_dialog', { options });
  if (r == null) return [];
  return Array.isArray(r) ? r : [r];
}

/** Resolves with the chosen path, or null when the user cancelled. */
export function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return callCommand<string | null>('shell_save_dialog', { options });
}

/**
 * The address under which the shell serves a local file of the recordings folder. A page on the
 * test transport has no custom scheme: its bridge serves the same files under /asset/ beside the
 * page, behind the same token.
 */
export function assetUrl(path: string): string {
  if (typeof window !== 'undefined' && !window.webkit?.messageHandlers?.invoke && /^https?:$/.test(window.location.protocol)) {
    const token = new URLSearchParams(window.location.search).get('token');
    if (token) return `${window.location.origin}/asset/${encodeURIComponent(path)}?token=${encodeURIComponent(token)}`;
  }
  return `asset://localhost/${encodeURIComponent(path)}`;
}

export function setWindowTheme(theme: 'light' | 'dark' | 'system'): Promise<void> {
  return callCommand('shell_set_theme', { theme });
}

export type FileDropEvent =
  | { kind: 'enter' | 'over'; paths?: string[]; x: number; y: number }
  | { kind: 'drop'; paths: string[]; x: number; y: number }
  | { kind: 'leave' };

export function onFileDrop(handler: (ev: FileDropEvent) => void): Promise<() => void> {
  return listenEvent<FileDropEvent>('shell:file_drop', handler);
}

const INTERACTIVE = 'a, button, input, textarea, select, [role="button"], [contenteditable="true"]';

/**
 * Window-wide behaviour installed once at start: link clicks that would open a new window go to
 * the system browser, and drag regions (elements marked data-drag-region) move the window.
 */
export function installShellGuards(): void {
  document.addEventListener(
    'click',
    (ev) => {
      if (ev.button !== 0 || ev.metaKey || ev.altKey || ev.defaultPrevented) return;
      const target = ev.target as Element | null;
      const link = target?.closest?.('a[href]') as HTMLAnchorElement | null;
      if (!link) return;
      const baseTarget = document.querySelector('base[target]')?.getAttribute('target');
      const newWindow = link.target === '_blank' || (!link.target && baseTarget === '_blank');
      if (!(newWindow || ev.ctrlKey || ev.shiftKey)) return;
      if (!isExternalAddress(link.href)) return;
      ev.preventDefault();
      openUrl(link.href).catch(() => undefined);
    },
    true,
  );
  document.addEventListener('mousedown', (ev) => {
    if (ev.button !== 0) return;
    const target = ev.target as Element | null;
    if (!target?.closest?.('[data-drag-region]') || target.closest(INTERACTIVE)) return;
    if (ev.detail === 2) callCommand('shell_window_toggle_maximize').catch(() => undefined);
    else callCommand('shell_window_drag').catch(() => undefined);
  });
}
