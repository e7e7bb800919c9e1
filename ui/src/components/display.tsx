import { useEffect, useRef, type CSSProperties, type HTMLAttributes, type MouseEvent, type ReactNode, type RefObject } from 'react';
import { tr } from '../i18n';
import { navigate } from '../frame/router';
import { Icon } from './Icon';
import { tabbables } from './focus';

export type Tone = 'neutral' | 'accent' | 'success' | 'warning' | 'danger';
export type BadgeTone = Tone | 'info' | 'violet' | 'indigo' | 'dark';

export interface ButtonProps {
  variant?: 'primary' | 'secondary' | 'ghost' | 'danger' | 'soft';
  size?: 'sm' | 'md' | 'lg';
  icon?: string;
  loading?: boolean;
  disabled?: boolean;
  to?: string;
  title?: string;
  type?: 'button' | 'submit';
  onClick?: (ev: MouseEvent) => void;
  children?: ReactNode;
  'aria-label'?: string;
  className?: string;
}

export function Button({ variant = 'secondary', size = 'md', icon, loading, disabled, to, title, type = 'button', onClick, children, className, ...rest }: ButtonProps) {
  const square = !children;
  const cls = ['btn', `btn-${variant}`, `btn-${size}`, square ? 'btn-square' : '', className ?? ''].filter(Boolean).join(' ');
  const inner = (
    <>
      {loading ? <Spinner size={14} /> : icon ? <Icon name={icon} size={size === 'sm' ? 14 : 16} /> : null}
      {children && <span>{children}</span>}
    </>
  );
  if (to && !disabled) {
    return (
      <a
        className={cls}
        href={`#${to}`}
        title={title}
        aria-label={rest['aria-label']}
        onClick={(ev) => {
          onClick?.(ev);
          if (ev.defaultPrevented) return;
          ev.preventDefault();
          navigate(to);
        }}
      >
        {inner}
      </a>
    );
  }
  return (
    <button
      type={type}
      className={cls}
      title={title}
      aria-label={rest['aria-label']}
      aria-busy={loading || undefined}
      disabled={disabled || loading}
      onClick={onClick}
    >
      {inner}
    </button>
  );
}

export function Badge({ tone = 'neutral', size = 'md', dot, children }: { tone?: BadgeTone; size?: 'md' | 'sm' | 'square'; dot?: boolean; children?: ReactNode }) {
  return (
    <span className={`badge badge-${tone} badge-${size}`}>
      {dot && <span className="badge-dot" />}
      {children}
    </span>
  );
}

export function ComingSoon() {
  return (
    <Badge size="sm" tone="neutral">
      {tr().common.state.comingSoon}
    </Badge>
  );
}

export function Status({ tone = 'neutral', strong, pulse, children }: { tone?: Tone; strong?: boolean; pulse?: boolean; children?: ReactNode }) {
  return (
    <span className={`status status-${tone}${strong ? ' status-strong' : ''}`}>
      <span className={`dot dot-${tone}${pulse ? ' pulse' : ''}`} />
      {children}
    </span>
  );
}

export function Spinner({ size = 16 }: { size?: number }) {
  return <span className="spinner" role="status" aria-label={tr().common.state.loading} style={{ width: size, height: size }} />;
}

export function ProgressBar({ value, tone = 'accent', label }: { value: number; tone?: Tone; label?: string }) {
  const v = Number.isFinite(value) && value >= 0 && value <= 1 ? value : 0;
  const pct = Math.round(v * 100);
  return (
    <div className={`progress progress-${tone}`} role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={pct} aria-label={label}>
      <div className="progress-fill" style={{ width: `${v * 100}%` }} />
    </div>
  );
}

export function Card({ title, subtitle, actions, padding = 'md', children, className }: { title?: ReactNode; subtitle?: ReactNode; actions?: ReactNode; padding?: 'none' | 'sm' | 'md' | 'lg'; children?: ReactNode; className?: string }) {
  return (
    <section className={`card card-pad-${padding}${className ? ` ${className}` : ''}`}>
      {(title || actions) && (
        <div className="card-head">
          <div>
            {title && <h2 className="card-title">{title}</h2>}
            {subtitle && <div className="card-subtitle">{subtitle}</div>}
          </div>
          {actions && <div className="card-actions">{actions}</div>}
        </div>
      )}
      {children}
    </section>
  );
}

export function EmptyState({ icon = 'info', title, description, actions }: { icon?: string; title: ReactNode; description?: ReactNode; actions?: ReactNode }) {
  return (
    <div className="empty">
      <div className="empty-icon">
        <Icon name={icon} size={22} />
      </div>
      <div className="empty-title">{title}</div>
      {description && <div className="empty-desc">{description}</div>}
      {actions && <div className="empty-actions">{actions}</div>}
    </div>
  );
}

export interface Crumb {
  label: ReactNode;
  to?: string;
}

/**
 * What a box that scrolls on its own needs to be read with the keyboard: a tab stop (WebKit makes
 * none by itself, Chromium only where nothing inside takes the focus), a role and a name. Only
 * while what it holds is wider or taller than it and nothing inside takes the focus: a box whose
 * text fits is a plain box, no stop that would scroll nothing. Named by `label`, or by the element
 * whose id is `labelledBy`. A log (`role` "log": a live transcript) keeps its role and name
 * whether it scrolls or not; only its stop comes and goes.
 */
export function useScrollStop(ref: RefObject<HTMLElement | null>, name: { label: string } | { labelledBy: string }, role: 'region' | 'log' = 'region') {
  const label = 'label' in name ? name.label : null;
  const labelledBy = 'labelledBy' in name ? name.labelledBy : null;
  useEffect(() => {
    const box = ref.current;
    if (!box) return;
    const named = (on: boolean) => {
      if (!on) {
        box.removeAttribute('role');
        box.removeAttribute('aria-labelledby');
        box.removeAttribute('aria-label');
        return;
      }
      box.setAttribute('role', role);
      if (labelledBy) box.setAttribute('aria-labelledby', labelledBy);
      else box.setAttribute('aria-label', label ?? '');
    };
    if (role === 'log') named(true);
    const sync = () => {
      const over = box.scrollHeight > box.clientHeight + 1 || box.scrollWidth > box.clientWidth + 1;
      const stop = over && tabbables(box).length === 0;
      if (stop === (box.getAttribute('tabindex') === '0')) return;
      if (stop) box.tabIndex = 0;
      else box.removeAttribute('tabindex');
      if (role !== 'log') named(stop);
    };
    sync();
    if (typeof ResizeObserver === 'undefined') return;
    // The box's own size, and what it holds (the first child's size, the content that changes).
    const sizes = new ResizeObserver(sync);
    sizes.observe(box);
    if (box.firstElementChild) sizes.observe(box.firstElementChild);
    const changes = new MutationObserver(sync);
    changes.observe(box, { childList: true, subtree: true, characterData: true, attributes: true, attributeFilter: ['open'] });
    return () => {
      sizes.disconnect();
      changes.disconnect();
    };
  }, [ref, label, labelledBy, role]);
}

/**
 * A box of `as` (a `pre` of a tool's arguments, a `div` of a preview) that scrolls on its own, a
 * named stop only while it has something to scroll (`useScrollStop`). `boxRef` is the box, for a
 * caller that scrolls it itself.
 */
export function ScrollBox({ as = 'div', label, role = 'region', className, boxRef, children, ...rest }: { as?: 'div' | 'pre'; label: string; role?: 'region' | 'log'; className?: string; boxRef?: RefObject<HTMLElement | null>; children?: ReactNode } & Omit<HTMLAttributes<HTMLElement>, 'role' | 'className' | 'children'>) {
  const own = useRef<HTMLElement | null>(null);
  const ref = boxRef ?? own;
  useScrollStop(ref, { label }, role);
  const Tag = as;
  return (
    <Tag ref={ref as RefObject<HTMLDivElement & HTMLPreElement>} className={className} {...rest}>
      {children}
    </Tag>
  );
}

export function PageHeader({ crumbs, leading, title, subtitle, actions }: { crumbs?: Crumb[]; leading?: ReactNode; title: ReactNode; subtitle?: ReactNode; actions?: ReactNode }) {
  return (
    <header className="page-header">
      {crumbs && crumbs.length > 0 && (
        <nav className="crumbs" aria-label={tr().common.a11y.breadcrumbs}>
          {crumbs.map((c, i) => (
            <span key={i}>
              {i > 0 && ' / '}
              {c.to ? (
                <a
                  href={`#${c.to}`}
                  onClick={(ev) => {
                    ev.preventDefault();
                    navigate(c.to!);
                  }}
                >
                  {c.label}
                </a>
              ) : (
                c.label
              )}
            </span>
          ))}
        </nav>
      )}
      <div className="page-header-row">
        {leading}
        <div className="page-titles">
          <h1 className="page-title">{title}</h1>
          {subtitle && <div className="page-subtitle">{subtitle}</div>}
        </div>
        {actions && <div className="page-actions">{actions}</div>}
      </div>
    </header>
  );
}

export interface Column<R> {
  key: string;
  header: ReactNode;
  width?: number | string;
  align?: 'left' | 'right' | 'center';
  render: (row: R) => ReactNode;
}

/**
 * A table in a frame that scrolls sideways below `minWidth`. A `fixed` table takes the columns'
 * widths as given (the others share what is left) instead of widening a column for its longest
 * word: its cells cut or wrap what they hold, so a long name never pushes the last columns out of
 * the frame.
 */
export function Table<R>({ columns, rows, rowKey, onRowClick, empty, footer, minWidth = 820, fixed = false }: { columns: Column<R>[]; rows: R[]; rowKey: (r: R) => string; onRowClick?: (r: R) => void; empty?: ReactNode; footer?: ReactNode; minWidth?: number; fixed?: boolean }) {
  return (
    <div className="table-wrap">
      <table className={fixed ? 'table table-fixed' : 'table'} style={{ minWidth }}>
        <thead>
          <tr>
            {columns.map((c) => (
              <th key={c.key} style={{ width: c.width, textAlign: c.align }}>
                {c.header}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {rows.length === 0 ? (
            <tr>
              <td className="table-empty" colSpan={columns.length}>
                {empty}
              </td>
            </tr>
          ) : (
            rows.map((r) => (
              <tr key={rowKey(r)} className={onRowClick ? 'clickable' : undefined} onClick={onRowClick ? () => onRowClick(r) : undefined}>
                {columns.map((c) => (
                  <td key={c.key} style={{ textAlign: c.align }}>
                    {c.render(r)}
                  </td>
                ))}
              </tr>
            ))
          )}
        </tbody>
        {footer && (
          <tfoot>
            <tr>
              <td colSpan={columns.length}>{footer}</td>
            </tr>
          </tfoot>
        )}
      </table>
    </div>
  );
}

export type AgentColor = 'blue' | 'green' | 'violet' | 'amber' | 'rose' | 'teal' | 'slate';
export const AGENT_COLORS: AgentColor[] = ['blue', 'green', 'violet', 'amber', 'rose', 'teal', 'slate'];
const COLOR_TOKENS: Record<AgentColor, string> = {
  blue: 'info', green: 'success', violet: 'violet', amber: 'warning', rose: 'rose', teal: 'teal', slate: 'neutral',
};

export function initialsOf(name: string): string {
  const words = name.trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return '?';
  if (words.length === 1) return [...words[0]].slice(0, 2).join('').toUpperCase();
  return ([...words[0]][0] + [...words[1]][0]).toUpperCase();
}

export function Initials({ name, color = 'blue', size = 42 }: { name: string; color?: AgentColor; size?: number }) {
  const token = COLOR_TOKENS[color] ?? 'info';
  const font = size >= 46 ? 16 : size <= 36 ? 13 : 14;
  const style: CSSProperties = {
    width: size,
    height: size,
    borderRadius: size * 0.28,
    fontSize: font,
    background: `var(--${token}-bg)`,
    color: `var(--${token}-fg)`,
  };
  return (
    <span className="initials" style={style} aria-hidden="true">
      {initialsOf(name)}
    </span>
  );
}
