import { useId, type InputHTMLAttributes, type ReactNode, type TextareaHTMLAttributes } from 'react';
import { tr } from '../i18n';
import { Icon } from './Icon';

export function Field({ label, error, hint, children, htmlFor }: { label?: ReactNode; error?: ReactNode; hint?: ReactNode; children: ReactNode; htmlFor?: string }) {
  return (
    <div className="field">
      {label && (
        <label className="field-label" htmlFor={htmlFor}>
          {label}
        </label>
      )}
      {children}
      {error ? <div className="field-error">{error}</div> : hint ? <div className="field-hint">{hint}</div> : null}
    </div>
  );
}

export interface TextInputProps extends Omit<InputHTMLAttributes<HTMLInputElement>, 'size' | 'prefix'> {
  small?: boolean;
  mono?: boolean;
  muted?: boolean;
  invalid?: boolean;
  prefix?: ReactNode;
  suffix?: ReactNode;
}

export function TextInput({ small, mono, muted, invalid, prefix, suffix, className, ...rest }: TextInputProps) {
  const cls = ['input', small ? 'input-sm' : 'input-lg', mono ? 'mono' : '', muted ? 'input-muted' : '', invalid ? 'input-invalid' : '', className ?? '']
    .filter(Boolean)
    .join(' ');
  return (
    <div className={cls}>
      {prefix && <span className="input-affix">{prefix}</span>}
      <input spellCheck={false} aria-invalid={invalid || undefined} {...rest} />
      {suffix && <span className="input-affix">{suffix}</span>}
    </div>
  );
}

export function TextArea({ mono, className, ...rest }: TextareaHTMLAttributes<HTMLTextAreaElement> & { mono?: boolean }) {
  return <textarea className={['textarea', mono ? 'mono' : '', className ?? ''].filter(Boolean).join(' ')} spellCheck={false} {...rest} />;
}

export function SearchField({ value, onChange, placeholder, width = 240, flexible }: { value: string; onChange: (v: string) => void; placeholder?: string; width?: number; flexible?: boolean }) {
  return (
    <div style={flexible ? { flex: 1 } : { width }}>
      <TextInput
        small
        type="search"
        value={value}
        prefix={<Icon name="search" size={14} />}
        placeholder={placeholder ?? tr().common.actions.search}
        onChange={(ev) => onChange(ev.target.value)}
        onKeyDown={(ev) => {
          if (ev.key === 'Escape' && value !== '') {
            ev.preventDefault();
            ev.stopPropagation();
            onChange('');
          }
        }}
      />
    </div>
  );
}

export function Switch({ checked, onChange, disabled, label }: { checked: boolean; onChange: (v: boolean) => void; disabled?: boolean; label?: string }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled}
      className={`switch${checked ? ' on' : ''}`}
      onClick={() => onChange(!checked)}
    >
      <span className="switch-knob" />
    </button>
  );
}

export function Checkbox({ checked, onChange, label, disabled }: { checked: boolean; onChange: (v: boolean) => void; label: ReactNode; disabled?: boolean }) {
  return (
    <label className="checkbox">
      <input type="checkbox" checked={checked} disabled={disabled} onChange={(ev) => onChange(ev.target.checked)} />
      <span>{label}</span>
    </label>
  );
}

export interface Option<V extends string> {
  value: V;
  label: string;
  disabled?: boolean;
}

export function Select<V extends string>({ value, options, onChange, label, disabled, id, 'aria-label': ariaLabel }: { value: V; options: Option<V>[]; onChange: (v: V) => void; label?: string; disabled?: boolean; id?: string; 'aria-label'?: string }) {
  const chosen = options.find((o) => o.value === value);
  return (
    <div className={`select${disabled ? ' disabled' : ''}`}>
      {label && (
        <span className="select-face" aria-hidden="true">
          {label}: {chosen?.label}
        </span>
      )}
      <select id={id} value={value} disabled={disabled} aria-label={ariaLabel ?? label} onChange={(ev) => onChange(ev.target.value as V)} className={label ? 'select-overlay' : undefined}>
        {options.map((o) => (
          <option key={o.value} value={o.value} disabled={o.disabled}>
            {o.label}
          </option>
        ))}
      </select>
    </div>
  );
}

export function Segmented<V extends string>({ value, options, onChange, label, disabled }: { value: V; options: Option<V>[]; onChange: (v: V) => void; label?: string; disabled?: boolean }) {
  const name = useId();
  return (
    <div className="segmented" role="radiogroup" aria-label={label}>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          role="radio"
          name={name}
          aria-checked={o.value === value}
          disabled={disabled || o.disabled}
          className={o.value === value ? 'active' : undefined}
          onClick={() => onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function Chips<V extends string>({ value, options, onChange }: { value: V; options: Option<V>[]; onChange: (v: V) => void }) {
  return (
    <div className="chips">
      {options.map((o) => (
        <button key={o.value} type="button" aria-pressed={o.value === value} className={`chip${o.value === value ? ' active' : ''}`} disabled={o.disabled} onClick={() => onChange(o.value)}>
          {o.label}
        </button>
      ))}
    </div>
  );
}

export interface TabItem<V extends string> {
  value: V;
  label: ReactNode;
  badge?: ReactNode;
  disabled?: boolean;
}

export function Tabs<V extends string>({ value, tabs, onChange, label }: { value: V; tabs: TabItem<V>[]; onChange: (v: V) => void; label?: string }) {
  return (
    <div className="tabs" role="tablist" aria-label={label}>
      {tabs.map((tb) => (
        <button key={tb.value} type="button" role="tab" aria-selected={tb.value === value} disabled={tb.disabled} className={tb.value === value ? 'active' : undefined} onClick={() => onChange(tb.value)}>
          {tb.label}
          {tb.badge != null && <span className="tab-badge">{tb.badge}</span>}
        </button>
      ))}
    </div>
  );
}

export function SettingRow({ label, hint, badge, children, strong, disabled }: { label: ReactNode; hint?: ReactNode; badge?: ReactNode; children?: ReactNode; strong?: boolean; disabled?: boolean }) {
  return (
    <div className={`setting-row${strong ? ' strong' : ''}${disabled ? ' disabled' : ''}`}>
      <div className="setting-text">
        <div className="setting-label">
          {label} {badge}
        </div>
        {hint && <div className="setting-hint">{hint}</div>}
      </div>
      <div className="setting-control">{children}</div>
    </div>
  );
}
