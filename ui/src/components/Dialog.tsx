// Modal dialogs: stacked, only the topmost reacts to keys; focus stays inside while open and
// returns to where it was on closing.
import { createContext, useContext, useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { tr } from '../i18n';
import { Icon } from './Icon';
import { Button } from './display';

// Open dialogs. The topmost is the deepest nested one (a confirmation drawn inside a dialog sits
// above it even though its effects run first), and among equals the one opened last.
interface Entry {
  depth: number;
  seq: number;
}
const stack: Entry[] = [];
let nextSeq = 0;
// Where each open dialog gives the focus back. A dialog opened from inside another that closes at
// the same moment (a choice that leads to its form) gives it back where the first one would have.
const restoreOf = new WeakMap<HTMLElement, HTMLElement>();

function restoreTarget(el: HTMLElement | null): HTMLElement | null {
  for (let i = 0; el && !el.isConnected && i < 8; i++) {
    const root = el.closest<HTMLElement>('.dialog');
    el = root ? (restoreOf.get(root) ?? null) : null;
  }
  return el && el.isConnected ? el : null;
}
const DepthContext = createContext(0);

function topmost(): Entry | undefined {
  let top: Entry | undefined;
  for (const e of stack) if (!top || e.depth > top.depth || (e.depth === top.depth && e.seq > top.seq)) top = e;
  return top;
}

const FOCUSABLE =
  'a[href], input:not([disabled]), textarea:not([disabled]), select:not([disabled]), button:not([disabled]), [tabindex]:not([tabindex="-1"])';

function visible(el: HTMLElement): boolean {
  if (el.hidden) return false;
  const style = getComputedStyle(el);
  if (style.visibility === 'hidden' || style.display === 'none') return false;
  return el.getClientRects().length > 0;
}

export function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => el.getAttribute('tabindex') !== '-1' && visible(el),
  );
}

export interface DialogProps {
  open: boolean;
  onClose: () => void;
  title: ReactNode;
  subtitle?: ReactNode;
  icon?: string;
  /** Colours the icon: "danger" for a dangerous action. */
  iconTone?: 'accent' | 'danger';
  actions?: ReactNode;
  footer?: ReactNode;
  width?: number;
  dismissible?: boolean;
  children?: ReactNode;
}

export function Dialog(props: DialogProps) {
  if (!props.open) return null;
  return createPortal(<DialogInner {...props} />, document.body);
}

function DialogInner({ onClose, title, subtitle, icon, iconTone = 'accent', actions, footer, width = 580, dismissible = true, children }: DialogProps) {
  const ref = useRef<HTMLDivElement>(null);
  const depth = useContext(DepthContext);
  const me = useRef<Entry>({ depth, seq: 0 });
  const titleId = useId();
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const dismissRef = useRef(dismissible);
  dismissRef.current = dismissible;
  // Taken at the first render, before anything inside the dialog (a field with autoFocus) takes
  // the focus: that is the control that opened it.
  const [before] = useState(() => document.activeElement as HTMLElement | null);
  const bodyRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const self = me.current;
    self.seq = nextSeq++;
    stack.push(self);
    const root = ref.current!;
    if (before) restoreOf.set(root, before);
    const first = [...root.querySelectorAll<HTMLElement>('input:not([disabled]), textarea:not([disabled]), select:not([disabled]), button:not([disabled])')].find(
      (el) => !el.dataset.dialogClose && visible(el),
    );
    const isTop = () => topmost() === self;
    // A dialog opened together with one nested inside it leaves the focus to the nested one.
    if (isTop()) (first ?? root).focus();
    const onKey = (ev: KeyboardEvent) => {
      if (!isTop()) return;
      if (ev.key === 'Escape') {
        if (dismissRef.current) {
          ev.preventDefault();
          ev.stopPropagation();
          closeRef.current();
        }
        return;
      }
      if (ev.key !== 'Tab') return;
      const items = focusables(root);
      if (items.length === 0) {
        ev.preventDefault();
        root.focus();
        return;
      }
      const at = items.indexOf(document.activeElement as HTMLElement);
      ev.preventDefault();
      const next = ev.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at === -1 || at === items.length - 1 ? 0 : at + 1;
      items[next].focus();
    };
    const onFocusIn = (ev: FocusEvent) => {
      if (!isTop()) return;
      if (!root.contains(ev.target as Node)) (focusables(root)[0] ?? root).focus();
    };
    document.addEventListener('keydown', onKey, true);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('focusin', onFocusIn);
      const i = stack.indexOf(self);
      if (i >= 0) stack.splice(i, 1);
      restoreTarget(before)?.focus();
    };
  }, []);

  // A body that scrolls with nothing focusable in it (a long help text) is itself a tab stop, so
  // that it can be scrolled from the keyboard; it is named by the dialog's title.
  useEffect(() => {
    const body = bodyRef.current!;
    const sync = () => {
      const stop = body.scrollHeight > body.clientHeight + 1 && focusables(body).length === 0;
      if (stop === (body.tabIndex === 0)) return;
      if (stop) {
        body.tabIndex = 0;
        body.setAttribute('role', 'region');
        body.setAttribute('aria-labelledby', titleId);
      } else {
        body.removeAttribute('tabindex');
        body.removeAttribute('role');
        body.removeAttribute('aria-labelledby');
      }
    };
    sync();
    if (typeof ResizeObserver === 'undefined') return;
    const sizes = new ResizeObserver(sync);
    sizes.observe(body);
    const changes = new MutationObserver(sync);
    changes.observe(body, { childList: true, subtree: true });
    return () => {
      sizes.disconnect();
      changes.disconnect();
    };
  }, [titleId]);

  return (
    <div
      className="dialog-backdrop"
      data-dialog-open=""
      onMouseDown={(ev) => {
        if (ev.target === ev.currentTarget && dismissible) onClose();
      }}
    >
      <div
        ref={ref}
        className="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        style={{ maxWidth: width }}
      >
        <div className="dialog-head">
          {icon && <Icon name={icon} className={`dialog-icon tone-${iconTone}`} />}
          <div className="dialog-titles">
            <h2 id={titleId} className="dialog-title">
              {title}
            </h2>
            {subtitle && <div className="dialog-subtitle">{subtitle}</div>}
          </div>
          {actions && <div className="dialog-actions">{actions}</div>}
          <button type="button" className="icon-btn" data-dialog-close="1" aria-label={tr().common.actions.close} onClick={onClose}>
            <Icon name="close" size={16} />
          </button>
        </div>
        <div ref={bodyRef} className="dialog-body">
          <DepthContext.Provider value={depth + 1}>{children}</DepthContext.Provider>
        </div>
        {footer && (
          <div className="dialog-footer">
            <DepthContext.Provider value={depth + 1}>{footer}</DepthContext.Provider>
          </div>
        )}
      </div>
    </div>
  );
}

export interface ConfirmProps {
  open: boolean;
  title: ReactNode;
  message?: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
  busy?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

export function Confirm({ open, title, message, confirmLabel, cancelLabel, danger, busy, onConfirm, onCancel }: ConfirmProps) {
  const t = tr().common.actions;
  return (
    <Dialog
      open={open}
      onClose={() => {
        if (!busy) onCancel();
      }}
      title={title}
      icon={danger ? 'alert' : 'info'}
      iconTone={danger ? 'danger' : 'accent'}
      width={460}
      footer={
        <>
          <Button onClick={onCancel} disabled={busy}>
            {cancelLabel ?? t.cancel}
          </Button>
          <Button variant={danger ? 'danger' : 'primary'} onClick={onConfirm} loading={busy}>
            {confirmLabel ?? t.confirm}
          </Button>
        </>
      }
    >
      {message && <p className="muted">{message}</p>}
    </Dialog>
  );
}
