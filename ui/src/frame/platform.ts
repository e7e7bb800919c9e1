export const isMac = (): boolean => typeof navigator !== 'undefined' && navigator.userAgent.includes('Mac');

/** Cmd+B on macOS (Meta without Ctrl), Ctrl+B elsewhere (Ctrl without Meta); never with Alt or Shift. */
export function isSidebarShortcut(ev: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey'>, mac: boolean): boolean {
  if (ev.altKey || ev.shiftKey) return false;
  if (ev.key !== 'b' && ev.key !== 'B') return false;
  return mac ? ev.metaKey && !ev.ctrlKey : ev.ctrlKey && !ev.metaKey;
}

const TEXT_INPUT_EXCLUDED = new Set(['button', 'checkbox', 'radio', 'range', 'color', 'file', 'submit', 'reset', 'image', 'hidden']);

/**
 * Off macOS: no reload (F5, Ctrl+R) and no print (Ctrl+P); the native context menu only where
 * text is edited or selected.
 */
export function installWindowGuards(): void {
  if (isMac()) return;
  window.addEventListener(
    'keydown',
    (ev) => {
      const k = ev.key.toLowerCase();
      if (ev.key === 'F5' || (ev.ctrlKey && !ev.metaKey && !ev.altKey && (k === 'r' || k === 'p'))) ev.preventDefault();
    },
    true,
  );
  window.addEventListener('contextmenu', (ev) => {
    const t = ev.target as HTMLElement | null;
    if (t instanceof HTMLTextAreaElement) return;
    if (t?.isContentEditable) return;
    if (t instanceof HTMLInputElement && !TEXT_INPUT_EXCLUDED.has(t.type)) return;
    const sel = window.getSelection();
    if (sel && sel.toString() !== '') return;
    ev.preventDefault();
  });
}
