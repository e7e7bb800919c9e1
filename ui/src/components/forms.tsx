import { createContext, forwardRef, useContext, useId, type InputHTMLAttributes, type ReactNode, type TextareaHTMLAttributes } from 'react';
import { boundCount, boundMax, nearBound, overrun, type Bound, type Overrun } from '../bridge/bounds';
import { fill, plural, tr } from '../i18n';
import { formatNumber } from '../i18n/format';
import { Icon } from './Icon';

/**
 * What a field tells the control drawn inside it: the id its label points at, the label's own id
 * (for groups, which a label cannot point at) and the id of the hint or error below.
 */
interface FieldIds {
  controlId: string | undefined;
  labelId: string | undefined;
  describedBy: string | undefined;
}
const FieldContext = createContext<FieldIds | null>(null);

/**
 * The attributes that tie a control to the field around it. A control that names itself (its own
 * id, `aria-label` or `aria-labelledby`) keeps that name, so a field holding several controls, each
 * named, never hands one id to two of them; an unnamed control takes the field's id and so its
 * label. The hint or error below describes every control of the field.
 */
export function useFieldControl(own: { id?: string; 'aria-label'?: string; 'aria-labelledby'?: string; 'aria-describedby'?: string }): { id?: string; 'aria-describedby'?: string } {
  const f = useContext(FieldContext);
  const named = own.id !== undefined || own['aria-label'] !== undefined || own['aria-labelledby'] !== undefined;
  return {
    id: own.id ?? (named ? undefined : f?.controlId),
    'aria-describedby': own['aria-describedby'] ?? f?.describedBy,
  };
}

/**
 * Label, control, then the error (when there is one) or the hint. The label is tied to the
 * control: to `htmlFor` when the caller names the control's id, else to the unnamed text input,
 * text area or select inside (see `useFieldControl`).
 */
export function Field({ label, error, hint, children, htmlFor }: { label?: ReactNode; error?: ReactNode; hint?: ReactNode; children: ReactNode; htmlFor?: string }) {
  const base = useId();
  const labelId = label ? `${base}label` : undefined;
  const noteId = error || hint ? `${base}note` : undefined;
  // With `htmlFor` the caller has tied its control already; no other control takes that id.
  const ids: FieldIds = { controlId: label && !htmlFor ? `${base}control` : undefined, labelId, describedBy: noteId };
  return (
    <div className="field">
      {label && (
        <label className="field-label" id={labelId} htmlFor={htmlFor ?? ids.controlId}>
          {label}
        </label>
      )}
      <FieldContext.Provider value={ids}>{children}</FieldContext.Provider>
      {error ? (
        <div className="field-error" id={noteId}>
          {error}
        </div>
      ) : hint ? (
        <div className="field-hint" id={noteId}>
          {hint}
        </div>
      ) : null}
    </div>
  );
}

/** What is wrong with a text past its bound, in the interface language, with its count. */
function boundMessage(over: Overrun, bound: Bound): string {
  const t = tr().common.bounds;
  const tags = typeof bound !== 'number' && 'items' in bound && bound.separator === ',';
  const values = { count: formatNumber(over.count) };
  if (over.kind === 'chars') return plural(t.chars, over.max, values);
  if (over.kind === 'items') return plural(tags ? t.tags : t.lines, over.max, values);
  return plural(tags ? t.tag : t.line, over.max, { ...values, item: formatNumber(over.item) });
}

/**
 * What a control whose command keeps at most `bound` shows of it: past the bound, the message with
 * the count below the control, the control marked invalid and described by it; near it (nine
 * tenths), the count alone. `describedBy` is what the control is described by besides (its field's
 * hint or error), kept after the note. Nothing of the text is cut: the form that holds the
 * control does not save it past the bound (`overrun`).
 */
export function useBound(value: string | null | undefined, bound: Bound | undefined, describedBy?: string): { invalid: boolean; describedBy: string | undefined; note: ReactNode } {
  const id = `${useId()}bound`;
  if (bound === undefined) return { invalid: false, describedBy, note: null };
  const over = overrun(value, bound);
  const text = over ? boundMessage(over, bound) : nearBound(value, bound) ? fill(tr().common.bounds.count, { count: formatNumber(boundCount(value, bound)), max: formatNumber(boundMax(bound) ?? 0) }) : null;
  if (text === null) return { invalid: false, describedBy, note: null };
  return {
    invalid: over !== null,
    describedBy: [id, describedBy].filter(Boolean).join(' '),
    note: (
      <div id={id} className={over ? 'field-error' : 'field-hint field-count'} data-bound={over ? 'over' : 'near'}>
        {text}
      </div>
    ),
  };
}

export interface TextInputProps extends Omit<InputHTMLAttributes<HTMLInputElement>, 'size' | 'prefix'> {
  small?: boolean;
  mono?: boolean;
  muted?: boolean;
  invalid?: boolean;
  prefix?: ReactNode;
  suffix?: ReactNode;
  /** The most its command keeps (see `useBound`). */
  bound?: Bound;
}

export const TextInput = forwardRef<HTMLInputElement, TextInputProps>(function TextInput({ small, mono, muted, invalid, prefix, suffix, className, bound, ...rest }, ref) {
  const tie = useFieldControl(rest);
  const b = useBound(typeof rest.value === 'string' ? rest.value : undefined, bound, tie['aria-describedby']);
  const wrong = invalid || b.invalid;
  const cls = ['input', small ? 'input-sm' : 'input-lg', mono ? 'mono' : '', muted ? 'input-muted' : '', wrong ? 'input-invalid' : '', className ?? '']
    .filter(Boolean)
    .join(' ');
  return (
    <>
      <div className={cls}>
        {prefix && <span className="input-affix">{prefix}</span>}
        <input ref={ref} spellCheck={false} {...rest} {...tie} aria-invalid={wrong || undefined} aria-describedby={b.describedBy} />
        {suffix && <span className="input-affix">{suffix}</span>}
      </div>
      {b.note}
    </>
  );
});

export const TextArea = forwardRef<HTMLTextAreaElement, TextareaHTMLAttributes<HTMLTextAreaElement> & { mono?: boolean; bound?: Bound }>(function TextArea({ mono, className, bound, ...rest }, ref) {
  const tie = useFieldControl(rest);
  const b = useBound(typeof rest.value === 'string' ? rest.value : undefined, bound, tie['aria-describedby']);
  return (
    <>
      <textarea ref={ref} className={['textarea', mono ? 'mono' : '', className ?? ''].filter(Boolean).join(' ')} spellCheck={false} {...rest} {...tie} aria-invalid={b.invalid || rest['aria-invalid'] || undefined} aria-describedby={b.describedBy} />
      {b.note}
    </>
  );
});

/** A search field. Its name is `label`, else its placeholder's text, which then stays once typing starts. */
export function SearchField({ value, onChange, placeholder, label, width = 240, flexible }: { value: string; onChange: (v: string) => void; placeholder?: string; label?: string; width?: number; flexible?: boolean }) {
  return (
    <div style={flexible ? { flex: 1 } : { width }}>
      <TextInput
        small
        type="search"
        value={value}
        prefix={<Icon name="search" size={14} />}
        placeholder={placeholder ?? tr().common.actions.search}
        aria-label={label ?? placeholder ?? tr().common.actions.search}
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

/**
 * A list of choices. With `label` it shows "label: choice"; with `fit` it takes the width of its
 * room (a field's whole width) and a choice longer than that (an agent's name) ends in an ellipsis,
 * the list itself showing every choice whole. Both draw the choice on a face of their own under
 * the real, transparent select: the engines do not all cut a select's own text with an ellipsis.
 */
export function Select<V extends string>({ value, options, onChange, label, fit, disabled, id, 'aria-label': ariaLabel }: { value: V; options: Option<V>[]; onChange: (v: V) => void; label?: string; fit?: boolean; disabled?: boolean; id?: string; 'aria-label'?: string }) {
  const chosen = options.find((o) => o.value === value);
  const tie = useFieldControl({ id, 'aria-label': ariaLabel ?? label });
  const face = label ? `${label}: ${chosen?.label ?? ''}` : fit ? (chosen?.label ?? '') : null;
  return (
    <div className={`select${fit ? ' select-fit' : ''}${disabled ? ' disabled' : ''}`}>
      {face !== null && (
        <span className="select-face" aria-hidden="true">
          {face}
        </span>
      )}
      {fit && !label && <Icon name="chevronDown" size={16} className="select-chevron" />}
      <select id={tie.id} aria-describedby={tie['aria-describedby']} value={value} disabled={disabled} aria-label={ariaLabel ?? label} onChange={(ev) => onChange(ev.target.value as V)} className={face !== null ? 'select-overlay' : undefined}>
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
  // A group cannot be the target of a label: unnamed, it takes the field's label by reference.
  const f = useContext(FieldContext);
  return (
    <div className="segmented" role="radiogroup" aria-label={label} aria-labelledby={label ? undefined : f?.labelId}>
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
