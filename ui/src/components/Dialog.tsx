// Modal dialogs: stacked, only the topmost reacts to keys; focus stays inside while open and
// returns to where it was on closing (or, when that is gone, to what stands nearest it).
//
// Tab is the browser's own inside a dialog: the dialog only wraps the walk at its two ends (from
// its last stop to its first, and back), so a stop the browser skips (what a closed fold hides)
// can never hold the walk, and one it takes (a fold's summary, a box that scrolls) is reached.
import { createContext, useContext, useId, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { tr } from '../i18n';
import { Icon } from './Icon';
import { Button, useScrollStop } from './display';
import { focusFirst, focusNear, isTabKey, isTabbable, tabbables, trailOf } from './focus';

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
  /**
   * Where the focus goes on closing when the control that opened the dialog is no longer on the
   * page (the dialog came with a new page): none leaves it to what stands nearest the opener.
   */
  returnFocus?: () => HTMLElement | null;
  children?: ReactNode;
}

export function Dialog(props: DialogProps) {
  if (!props.open) return null;
  return createPortal(<DialogInner {...props} />, document.body);
}

function DialogInner({ onClose, title, subtitle, icon, iconTone = 'accent', actions, footer, width = 580, dismissible = true, returnFocus, children }: DialogProps) {
  const ref = useRef<HTMLDivElement>(null);
  const depth = useContext(DepthContext);
  const me = useRef<Entry>({ depth, seq: 0 });
  const titleId = useId();
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const dismissRef = useRef(dismissible);
  dismissRef.current = dismissible;
  const returnRef = useRef(returnFocus);
  returnRef.current = returnFocus;
  // Taken at the first render, before anything inside the dialog (a field with autoFocus) takes
  // the focus: that is the control that opened it, and the parts of the page around it.
  const [before] = useState(() => {
    const active = document.activeElement;
    return active instanceof HTMLElement && active !== document.body ? active : null;
  });
  const [beforeTrail] = useState(() => trailOf(before));
  const bodyRef = useRef<HTMLDivElement>(null);

  // Layout effects: the focus goes in as the dialog comes, and back as it leaves the page, before
  // anything else can take it.
  useLayoutEffect(() => {
    const self = me.current;
    self.seq = nextSeq++;
    stack.push(self);
    const root = ref.current!;
    if (before) restoreOf.set(root, before);
    const fields = [...root.querySelectorAll<HTMLElement>('input, textarea, select, button')].filter((el) => !el.dataset.dialogClose && isTabbable(el));
    const isTop = () => topmost() === self;
    // A dialog opened together with one nested inside it leaves the focus to the nested one.
    if (isTop() && !focusFirst(fields)) root.focus();
    // The direction of the last Tab, for a focus that the browser took out of the dialog.
    let backwards = false;
    const inMenu = (el: Element | null) => !!el?.closest('[role="menu"]');
    // Escape closes the innermost thing open: a menu, a search field's text or anything else
    // inside the dialog that takes the key first (and marks it taken) keeps it, so the key reaches
    // the dialog only as it bubbles out untaken. Tab is taken on the way in, before the browser
    // moves the focus.
    const onEscape = (ev: KeyboardEvent) => {
      if (ev.key !== 'Escape' || ev.defaultPrevented || !isTop() || !dismissRef.current) return;
      ev.preventDefault();
      closeRef.current();
    };
    const onKey = (ev: KeyboardEvent) => {
      if (!isTop()) return;
      if (!isTabKey(ev) || ev.defaultPrevented) return;
      const active = document.activeElement as HTMLElement | null;
      // A menu opened from inside the dialog handles its own keys.
      if (inMenu(active)) return;
      backwards = ev.shiftKey;
      const items = tabbables(root);
      if (items.length === 0) {
        ev.preventDefault();
        root.focus();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      const inside = !!active && active !== root && root.contains(active);
      // Past an end the walk starts again at the other one; every other step is the browser's.
      const atEnd = !inside || (ev.shiftKey ? active === first || !!(active.compareDocumentPosition(first) & Node.DOCUMENT_POSITION_FOLLOWING) : active === last || !!(last.compareDocumentPosition(active) & Node.DOCUMENT_POSITION_FOLLOWING));
      if (!atEnd) return;
      ev.preventDefault();
      focusFirst(ev.shiftKey ? [...items].reverse() : items);
    };
    const onFocusIn = (ev: FocusEvent) => {
      if (!isTop()) return;
      const target = ev.target as Element;
      if (root.contains(target) || inMenu(target)) return;
      // Taken out by a stop the browser has and the list does not: back in at the end it left by.
      const items = tabbables(root);
      if (!focusFirst(backwards ? [...items].reverse() : items)) root.focus();
    };
    document.addEventListener('keydown', onKey, true);
    document.addEventListener('keydown', onEscape);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('keydown', onEscape);
      document.removeEventListener('focusin', onFocusIn);
      const i = stack.indexOf(self);
      if (i >= 0) stack.splice(i, 1);
      const back = restoreTarget(before) ?? returnRef.current?.() ?? null;
      if (back && focusFirst([back])) return;
      // Only when the focus was the dialog's (a dialog closed under another one leaves it alone).
      const active = document.activeElement;
      if (active && active !== document.body && !root.contains(active)) return;
      focusNear(beforeTrail, root);
    };
  }, []);

  // A body that scrolls with nothing focusable in it (a long help text) is itself a tab stop, so
  // that it can be scrolled from the keyboard; it is named by the dialog's title.
  useScrollStop(bodyRef, { labelledBy: titleId });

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
