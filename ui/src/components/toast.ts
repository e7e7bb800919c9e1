// The toast store: at most five visible, newest last.
import { errorText } from '../bridge/api';
import { createStore } from '../stores/store';

export type ToastKind = 'success' | 'info' | 'error';
export interface Toast {
  id: number;
  kind: ToastKind;
  message: string;
  title?: string;
  duration: number;
}
export interface ToastOptions {
  title?: string;
  duration?: number;
}

export const MAX_TOASTS = 5;
const DEFAULT_DURATION: Record<ToastKind, number> = { success: 3500, info: 4500, error: 7000 };

export const toastStore = createStore<{ toasts: Toast[] }>({ toasts: [] });
let nextId = 1;
const timers = new Map<number, ReturnType<typeof setTimeout>>();

function push(kind: ToastKind, message: string, options: ToastOptions = {}): number {
  const id = nextId++;
  const duration = options.duration ?? DEFAULT_DURATION[kind];
  const t: Toast = { id, kind, message, title: options.title, duration };
  const kept = [...toastStore.get().toasts.slice(-(MAX_TOASTS - 1)), t];
  for (const old of toastStore.get().toasts) if (!kept.includes(old)) clearTimer(old.id);
  toastStore.set({ toasts: kept });
  if (duration > 0 && Number.isFinite(duration)) timers.set(id, setTimeout(() => dismiss(id), duration));
  return id;
}

function clearTimer(id: number): void {
  const tm = timers.get(id);
  if (tm) clearTimeout(tm);
  timers.delete(id);
}

export function dismiss(id: number): void {
  clearTimer(id);
  toastStore.set((s) => ({ toasts: s.toasts.filter((t) => t.id !== id) }));
}

export const toast = {
  success: (message: string, options?: ToastOptions) => push('success', message, options),
  info: (message: string, options?: ToastOptions) => push('info', message, options),
  error: (error: unknown, options?: ToastOptions) => push('error', errorText(error), options),
  dismiss,
};
