// The General section: identity, instructions with the variable menu and preview, and the
// conversation card (opening, first line, hang-up, transfer, DTMF).
import { useEffect, useRef, useState, type RefObject } from 'react';
import { callCommand, errorText } from '../../bridge/api';
import { Dialog } from '../../components/Dialog';
import { Button, Card, ComingSoon, Spinner } from '../../components/display';
import { Field, Select, SettingRow, Switch, TextArea, TextInput, useBound } from '../../components/forms';
import { Menu } from '../../components/Menu';
import { CATALOGS, fill, isLangCode, tr } from '../../i18n';
import { settingsStore } from '../../stores/settings';
import { useStore } from '../../stores/store';
import { formatNumber } from '../../i18n/format';
import { AGENT_COLORS } from '../../components/display';
import { greetingMismatch, openingMode, tokenEstimate } from './logic';
import type { AgentInput } from './types';
import { useDebouncedRequest } from './useDebounced';
import { setAdvanced, type SectionProps } from './section';
import { BOUNDS, overrun } from '../../bridge/bounds';

const VARS: [string, string][] = [
  ['salut', 'salut'], ['ora', 'ora'], ['data', 'data'], ['zi', 'zi'], ['moment', 'moment'],
  ['numar_apelant', 'numarApelant'], ['numar_apelat', 'numarApelat'], ['nume_agent', 'numeAgent'],
  ['numar_redirectionat', 'numarRedirectionat'], ['apel_redirectionat', 'apelRedirectionat'], ['id_apel', 'idApel'],
];

export interface TextsPreview {
  prompt: string;
  first_message: string;
  goodbye_message: string;
  time_line: string;
  issues: { field: string; message: string }[];
}

/** The resolved texts, asked 350 ms after the last change of what they depend on. */
export function usePreview(draft: AgentInput): TextsPreview | null {
  // The greeting and the time variables follow the settings' time zone, which another page may change.
  const timezone = useStore(settingsStore, (s) => s.settings?.timezone ?? null);
  const key = JSON.stringify([draft.prompt, draft.first_message, draft.advanced?.goodbye_message, timezone, draft.advanced?.greeting_morning_until, draft.advanced?.greeting_day_until, draft.language, draft.name]);
  return useDebouncedRequest(key, 350, () => callCommand<TextsPreview>('agent_preview_texts', { agent: draft, at_ms: null, caller_number: null }));
}

export function IssueNote({ preview, field }: { preview: TextsPreview | null; field: string }) {
  const issues = (preview?.issues ?? []).filter((i) => i.field === field);
  if (issues.length === 0) return null;
  return (
    <div className="note note-warning" data-issues={field}>
      {issues.map((i, k) => (
        <div key={k}>{i.message}</div>
      ))}
    </div>
  );
}

/** The forwarded-calls line in the agent's language ("auto" speaks Romanian), whatever the interface's. */
export function redirectLine(agentLang: string): string {
  const code = agentLang === 'auto' ? 'ro' : agentLang.slice(0, 2);
  return (isLangCode(code) ? CATALOGS[code] : CATALOGS.ro).agents.agentLang.redirectSnippet;
}

export function snippet(kind: string, lang: string): string {
  const redirect = redirectLine(lang);
  if (kind === 'interval') return '{{#interval 20:00-08:00}}\n…\n{{#altfel}}\n…\n{{/interval}}';
  if (kind === 'weekdays') return '{{#interval 09:00-18:00 lu-vi}}\n…\n{{/interval}}';
  return `{{#redirectionat}}\n${redirect}\n{{#altfel}}\n…\n{{/redirectionat}}`;
}

/** Puts text at the field's selection (or appends it) and places the caret after it. */
function insertAt(field: HTMLInputElement | HTMLTextAreaElement | null, current: string, text: string, set: (v: string) => void) {
  if (!field) {
    set(current + text);
    return;
  }
  const start = field.selectionStart ?? current.length;
  const end = field.selectionEnd ?? current.length;
  set(current.slice(0, start) + text + current.slice(end));
  requestAnimationFrame(() => {
    field.focus();
    field.setSelectionRange(start + text.length, start + text.length);
  });
}

export function InsertMenu({ field, value, onChange, blocks, lang }: { field: RefObject<HTMLInputElement | HTMLTextAreaElement | null>; value: string; onChange: (v: string) => void; blocks?: boolean; lang: string }) {
  const t = tr().agents.templates;
  const hints = t.vars as Record<string, string>;
  const items = VARS.map(([name, key]) => ({
    label: <code>{`{{${name}}}`}</code>,
    description: hints[key],
    onSelect: () => insertAt(field.current, value, `{{${name}}}`, onChange),
  }));
  if (blocks) {
    for (const [kind, label] of [['interval', t.blockInterval], ['weekdays', t.blockWeekdays], ['redirected', t.blockRedirected]] as const) {
      items.push({ label: <>{label}</>, description: '', onSelect: () => insertAt(field.current, value, snippet(kind, lang), onChange) });
    }
  }
  return <Menu items={items} label={`{{ }} ${t.insert}`} trigger={<span>{`{{ }} ${t.insert}`}</span>} />;
}

/** The present moment as the date-and-time field holds it: local year-month-day "T" hour:minute. */
function localNow(): string {
  const d = new Date();
  d.setMinutes(d.getMinutes() - d.getTimezoneOffset());
  return d.toISOString().slice(0, 16);
}

/**
 * The preview window. It is drawn only while open, so each opening starts at the present moment
 * with nothing shown; once it is closed, or a newer request went out, an answer is dropped.
 */
export function PreviewWindow({ onClose, draft }: { onClose: () => void; draft: AgentInput }) {
  const t = tr().agents.templates;
  const [when, setWhen] = useState(localNow);
  const [res, setRes] = useState<TextsPreview | null>(null);
  const [err, setErr] = useState<string | null>(null);
  const seq = useRef(0);
  useEffect(() => {
    const n = ++seq.current;
    const at = new Date(when).getTime();
    callCommand<TextsPreview>('agent_preview_texts', { agent: draft, at_ms: Number.isFinite(at) ? at : null, caller_number: '+40 7xx xxx xxx' }).then(
      (r) => {
        if (n !== seq.current) return;
        setRes(r);
        setErr(null);
      },
      (e) => {
        if (n !== seq.current) return;
        // The texts of another moment are not shown beside the failure of this one.
        setRes(null);
        setErr(errorText(e));
      },
    );
    // The draft is read as it is when the moment changes; editing it does not ask again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [when]);
  useEffect(
    () => () => {
      seq.current++;
    },
    [],
  );
  return (
    <Dialog open onClose={onClose} icon="eye" width={720} title={t.previewTitle} subtitle={t.previewSubtitle} footer={<Button onClick={onClose}>{tr().common.actions.close}</Button>}>
      <div className="row">
        <Field label={t.when}>
          <TextInput type="datetime-local" value={when} onChange={(e) => setWhen(e.target.value)} />
        </Field>
        <Button onClick={() => setWhen(localNow())}>{t.now}</Button>
      </div>
      {err && (
        <div className="note note-danger" role="alert">
          {err}
        </div>
      )}
      {!res && !err && <Spinner />}
      {res && (
        <div className="preview-texts" data-testid="preview-texts">
          <div className="muted">{res.time_line}</div>
          <h3>{t.first}</h3>
          <pre>{res.first_message || '—'}</pre>
          <h3>{t.prompt}</h3>
          <pre>{res.prompt || '—'}</pre>
          <h3>{t.goodbye}</h3>
          <pre>{res.goodbye_message || '—'}</pre>
          {res.issues.length > 0 && <div className="note note-warning">{res.issues.map((i, k) => <div key={k}>{i.message}</div>)}</div>}
        </div>
      )}
    </Dialog>
  );
}

function HelpWindow({ open, onClose, lang }: { open: boolean; onClose: () => void; lang: string }) {
  const t = tr().agents.templates;
  const hints = t.vars as Record<string, string>;
  return (
    <Dialog open={open} onClose={onClose} icon="info" width={640} title={t.helpTitle} footer={<Button variant="primary" onClick={onClose}>{t.gotIt}</Button>}>
      <p>{t.helpIntro}</p>
      <ul>
        {VARS.map(([n, k]) => (
          <li key={n}>
            <code>{`{{${n}}}`}</code> — {hints[k]}
          </li>
        ))}
      </ul>
      <p>{t.helpThresholds}</p>
      <p>{t.helpParts}</p>
      <pre>{t.helpExample}</pre>
      <ul>
        <li>{t.helpMidnight}</li>
        <li>{t.helpDays}</li>
        <li>{t.helpElse}</li>
        <li>{t.helpDrop}</li>
        <li>{t.helpUnknown}</li>
      </ul>
      <p>{t.helpRedirected}</p>
      <pre>{snippet('redirected', lang)}</pre>
      <p className="muted">{t.helpRedirectedNote}</p>
    </Dialog>
  );
}


export function GeneralSection({ draft, update, problems }: SectionProps) {
  const t = tr().agents.general;
  const preview = usePreview(draft);
  const [showPreview, setShowPreview] = useState(false);
  const [showHelp, setShowHelp] = useState(false);
  const promptRef = useRef<HTMLTextAreaElement>(null);
  const firstRef = useRef<HTMLInputElement>(null);
  const set = (patch: Partial<AgentInput>) => update((d) => ({ ...d, ...patch }));
  const adv = draft.advanced;
  const mode = openingMode(draft);
  const lang = draft.language === 'auto' ? 'ro-RO' : draft.language;
  const tokenText = preview ? preview.prompt : draft.prompt;
  const mismatch = mode === 'caller_first' ? null : greetingMismatch(draft.prompt, draft.first_message);
  // The first line shares its row with the variable menu: its note stands below the row.
  const first = useBound(draft.first_message, BOUNDS.greeting);

  return (
    <div className="section-stack">
      <Card title={t.agent}>
        {/* Past its bound the name says so itself, with its count. */}
        <Field label={t.name} error={overrun(draft.name, BOUNDS.agentName) ? undefined : problems.name} htmlFor="agent-name">
          <TextInput id="agent-name" bound={BOUNDS.agentName} value={draft.name} invalid={!!problems.name} onChange={(e) => set({ name: e.target.value })} />
        </Field>
        <Field label={t.color}>
          <div role="radiogroup" aria-label={t.colorLabel} className="swatches">
            {AGENT_COLORS.map((c) => (
              <button key={c} type="button" role="radio" aria-checked={draft.color === c} aria-label={t.colors[c]} className={`swatch swatch-${c}${draft.color === c ? ' chosen' : ''}`} onClick={() => set({ color: c })} />
            ))}
          </div>
        </Field>
        <Field label={t.description} hint={t.descriptionHint} htmlFor="agent-description">
          <TextInput id="agent-description" bound={BOUNDS.agentDescription} value={draft.description} placeholder={t.descriptionPlaceholder} onChange={(e) => set({ description: e.target.value })} />
        </Field>
        <SettingRow label={t.active} hint={t.activeHint}>
          <Switch label={t.active} checked={draft.status === 'active'} onChange={(v) => set({ status: v ? 'active' : 'paused' })} />
        </SettingRow>
      </Card>

      <Card
        title={t.prompt}
        actions={
          <>
            <InsertMenu field={promptRef} value={draft.prompt} onChange={(v) => set({ prompt: v })} blocks lang={lang} />
            <Button icon="eye" onClick={() => setShowPreview(true)}>
              {t.preview}
            </Button>
            <Button icon="info" aria-label={t.help} title={t.help} onClick={() => setShowHelp(true)} />
            <span className="muted small" title={t.tokensTitle}>
              {fill(t.tokens, { n: formatNumber(tokenEstimate(tokenText)) })}
            </span>
          </>
        }
      >
        <TextArea mono ref={promptRef} id="agent-prompt" rows={14} aria-label={t.prompt} bound={BOUNDS.prompt} value={draft.prompt} placeholder={t.promptPlaceholder} onChange={(e) => set({ prompt: e.target.value })} />
        <IssueNote preview={preview} field="prompt" />
      </Card>

      <Card title={t.conversation}>
        <Field label={t.openingLabel} hint={(t.openingHint as Record<string, string>)[mode]}>
          <Select
            aria-label={t.openingLabel}
            value={mode}
            onChange={(v) => setAdvanced(update, { opening: v, caller_speaks_first: v === 'caller_first' })}
            options={(['generated', 'fixed', 'caller_first'] as const).map((m) => ({ value: m, label: t.opening[m] }))}
          />
        </Field>
        <Field label={mode === 'generated' ? t.firstFallback : t.first} hint={mode === 'caller_first' ? t.firstUnused : t.firstHint} htmlFor="agent-first">
          <div className="row with-menu">
            <div className={`input input-lg${first.invalid ? ' input-invalid' : ''}`}>
              <input id="agent-first" ref={firstRef} disabled={mode === 'caller_first'} aria-invalid={first.invalid || undefined} aria-describedby={first.describedBy} value={draft.first_message} onChange={(e) => set({ first_message: e.target.value })} />
            </div>
            {mode !== 'caller_first' && <InsertMenu field={firstRef} value={draft.first_message} onChange={(v) => set({ first_message: v })} lang={lang} />}
          </div>
          {first.note}
        </Field>
        <IssueNote preview={preview} field="first_message" />
        {mode === 'fixed' && mismatch && (
          <div className="note note-warning" data-note="greeting-mismatch">
            {fill(t.greetingMismatch, { prompt: mismatch, first: draft.first_message })}{' '}
            <Button size="sm" onClick={() => set({ first_message: mismatch })}>
              {t.useGreeting}
            </Button>{' '}
            <Button size="sm" onClick={() => setAdvanced(update, { opening: 'generated', caller_speaks_first: false })}>
              {t.generate}
            </Button>
          </div>
        )}
        <SettingRow label={t.hangup} hint={t.hangupHint}>
          <Switch label={t.hangup} checked={adv.agent_can_hangup} onChange={(v) => setAdvanced(update, { agent_can_hangup: v })} />
        </SettingRow>
        {adv.agent_can_hangup && (
          <>
            <Field label={t.hangupWhen} hint={t.hangupWhenHint}>
              <TextInput bound={BOUNDS.hangupWhen} value={adv.hangup_when} placeholder={t.hangupWhenPlaceholder} onChange={(e) => setAdvanced(update, { hangup_when: e.target.value })} />
            </Field>
            <Field label={t.closing} hint={t.closingHint}>
              <TextArea rows={2} bound={BOUNDS.closingPhrases} value={adv.closing_phrases.join('\n')} placeholder={t.closingPlaceholder} onChange={(e) => setAdvanced(update, { closing_phrases: e.target.value.split('\n') })} />
            </Field>
          </>
        )}
        <SettingRow label={t.transfer} hint={adv.transfer_enabled && adv.transfer_number ? fill(t.transferTo, { number: adv.transfer_number }) : t.transferHint}>
          <Switch label={t.transfer} checked={adv.transfer_enabled} onChange={(v) => setAdvanced(update, { transfer_enabled: v })} />
        </SettingRow>
        {adv.transfer_enabled && (
          <Field label={t.transferNumber} error={problems.transfer_number} htmlFor="agent-transfer">
            <TextInput id="agent-transfer" mono type="tel" inputMode="tel" placeholder="+40 21 000 0000" invalid={!!problems.transfer_number} value={adv.transfer_number ?? ''} onChange={(e) => setAdvanced(update, { transfer_number: e.target.value === '' ? null : e.target.value })} />
          </Field>
        )}
        <SettingRow label={t.voicemail} hint={t.voicemailHint} badge={<ComingSoon />} disabled>
          <Switch label={t.voicemail} checked={false} disabled onChange={() => undefined} />
        </SettingRow>
        <SettingRow label={t.dtmf} hint={t.dtmfHint}>
          <Switch label={t.dtmf} checked={adv.dtmf_enabled} onChange={(v) => setAdvanced(update, { dtmf_enabled: v })} />
        </SettingRow>
      </Card>
      {showPreview && <PreviewWindow onClose={() => setShowPreview(false)} draft={draft} />}
      <HelpWindow open={showHelp} onClose={() => setShowHelp(false)} lang={lang} />
    </div>
  );
}
