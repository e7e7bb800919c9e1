import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { tr } from '../i18n';
import { Icon } from './Icon';
import { isTabKey } from './focus';
import { focusItem, takeKey } from './composite';

export interface MenuItem {
  label: ReactNode;
  icon?: string;
  description?: ReactNode;
  badge?: ReactNode;
  section?: string;
  danger?: boolean;
  disabled?: boolean;
  onSelect: () => void;
}

const GAP = 4;
const MARGIN = 8;

/** Where the list goes: below the trigger unless above has more room; scrolls when taller than the room. */
export function placeMenu(trigger: DOMRect, listHeight: number, listWidth: number, viewport: { width: number; height: number }, alignLeft = false) {
  const below = viewport.height - trigger.bottom - GAP - MARGIN;
  const above = trigger.top - GAP - MARGIN;
  const up = listHeight > below && above > below;
  const room = up ? above : below;
  const maxHeight = listHeight > room ? room : undefined;
  const height = Math.min(listHeight, room);
  const top = up ? trigger.top - GAP - height : trigger.bottom + GAP;
  let left = alignLeft ? trigger.left : trigger.right - listWidth;
  left = Math.max(MARGIN, Math.min(left, viewport.width - MARGIN - listWidth));
  return { top, left, maxHeight };
}

export function Menu({ items, trigger, label, alignLeft }: { items: MenuItem[]; trigger?: ReactNode; label?: string; alignLeft?: boolean }) {
  const [open, setOpen] = useState(false);
  const [pos, setPos] = useState<{ top: number; left: number; maxHeight?: number } | null>(null);
  const btn = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);

  const enabledButtons = () => [...(list.current?.querySelectorAll<HTMLButtonElement>('button[role="menuitem"]:not([disabled])') ?? [])];

  const close = (focusTrigger: boolean) => {
    setOpen(false);
    setPos(null);
    if (focusTrigger) btn.current?.focus();
  };

  const place = () => {
    if (!btn.current || !list.current) return;
    const r = btn.current.getBoundingClientRect();
    list.current.style.maxHeight = '';
    const lr = list.current.getBoundingClientRect();
    setPos(placeMenu(r, list.current.scrollHeight || lr.height, lr.width, { width: window.innerWidth, height: window.innerHeight }, alignLeft));
  };

  useLayoutEffect(() => {
    if (!open) return;
    place();
    enabledButtons()[0]?.focus();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const onDown = (ev: MouseEvent) => {
      const t = ev.target as Node;
      if (btn.current?.contains(t) || list.current?.contains(t)) return;
      close(false);
    };
    const onScroll = (ev: Event) => {
      if (list.current?.contains(ev.target as Node)) return;
      close(false);
    };
    const onResize = () => place();
    document.addEventListener('mousedown', onDown, true);
    document.addEventListener('scroll', onScroll, true);
    window.addEventListener('resize', onResize);
    return () => {
      document.removeEventListener('mousedown', onDown, true);
      document.removeEventListener('scroll', onScroll, true);
      window.removeEventListener('resize', onResize);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const onListKey = (ev: React.KeyboardEvent) => {
    const items = enabledButtons();
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    const to = (i: number) => () => focusItem(items[i]);
    const n = items.length;
    if (takeKey(ev, { ArrowDown: to((at + 1) % n), ArrowUp: to((at - 1 + n) % n), Home: to(0), End: to(n - 1) })) return;
    if (isTabKey(ev) || ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      close(true);
    }
  };

  let lastSection: string | undefined;
  const label_ = label ?? tr().common.actions.more;
  return (
    <>
      <button
        ref={btn}
        type="button"
        className={trigger ? 'btn btn-secondary btn-md' : 'icon-btn'}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={trigger ? undefined : label_}
        title={trigger ? undefined : label_}
        onClick={() => (open ? close(false) : setOpen(true))}
        onKeyDown={(ev) => takeKey(ev, { ArrowDown: !open && (() => setOpen(true)) })}
      >
        {trigger ?? <Icon name="more" />}
      </button>
      {open &&
        createPortal(
          <div
            ref={list}
            className="menu"
            role="menu"
            style={{ top: pos?.top ?? -9999, left: pos?.left ?? -9999, maxHeight: pos?.maxHeight, overflowY: pos?.maxHeight ? 'auto' : undefined }}
            onKeyDown={onListKey}
          >
            {items.map((it, i) => {
              const heading = it.section && it.section !== lastSection ? it.section : null;
              lastSection = it.section;
              return (
                <div key={i}>
                  {heading && <div className="menu-section">{heading}</div>}
                  <button
                    type="button"
                    role="menuitem"
                    disabled={it.disabled}
                    className={`menu-item${it.danger ? ' danger' : ''}`}
                    onClick={() => {
                      close(true);
                      it.onSelect();
                    }}
                  >
                    {it.icon && <Icon name={it.icon} size={16} />}
                    <span className="menu-text">
                      <span>{it.label}</span>
                      {it.description && <span className="menu-desc">{it.description}</span>}
                    </span>
                    {it.badge}
                  </button>
                </div>
              );
            })}
          </div>,
          document.body,
        )}
    </>
  );
}
