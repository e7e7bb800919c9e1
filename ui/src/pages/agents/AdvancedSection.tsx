// The Advanced and Privacy sections: one control per field of the draft.
import { useRef, useState } from 'react';
import { Card, ComingSoon } from '../../components/display';
import { Checkbox, Field, Select, SettingRow, Switch, TextArea, TextInput } from '../../components/forms';
import { BOUNDS } from '../../bridge/bounds';
import { currentLocale, fill, plural, tr } from '../../i18n';
import { useStore } from '../../stores/store';
import { settingsStore } from '../../stores/settings';
import { GREETING_TIME } from './logic';
import { IssueNote, InsertMenu, usePreview } from './GeneralSection';
import { setAdvanced, type SectionProps } from './section';

const digits = (s: string) => s.replace(/\D+/g, '');

export function AdvancedSection({ draft, update, problems }: SectionProps) {
  const t = tr().agents.advanced;
  const a = draft.advanced;
  const conv = a.conversation;
  const mem = a.caller_memory;
  const preview = usePreview(draft);
  const [custom, setCustom] = useState(false);
  const goodbyeRef = useRef<HTMLInputElement>(null);
  const setConv = (patch: Partial<typeof conv>) => update((d) => ({ ...d, advanced: { ...d.advanced, conversation: { ...d.advanced.conversation, ...patch } } }));
  const setMem = (patch: Partial<typeof mem>) => update((d) => ({ ...d, advanced: { ...d.advanced, caller_memory: { ...d.advanced.caller_memory, ...patch } } }));
  const windows = [1, 6, 12, 24, 48, 168];
  const windowOptions = [
    ...windows.map((h) => ({ value: String(h), label: h === 168 ? plural(t.days, 7) : plural(t.hours, h) })),
    ...(windows.includes(mem.window_hours) ? [] : [{ value: String(mem.window_hours), label: plural(t.hours, mem.window_hours) }]),
    { value: 'custom', label: t.custom },
  ];
  const seconds = (v: number) => (Number.isFinite(v) && v > 0 ? String(v) : '');
  const lang = draft.language === 'auto' ? 'ro-RO' : draft.language;

  return (
    <Card title={t.label}>
      <SettingRow label={t.greeting} hint={t.greetingHint}>
        <div className="row">
          <Field label={t.morningUntil}>
            <TextInput style={{ width: 90 }} aria-label={t.morningUntil} invalid={!GREETING_TIME.test(a.greeting_morning_until)} value={a.greeting_morning_until} onChange={(e) => setAdvanced(update, { greeting_morning_until: e.target.value })} />
          </Field>
          <Field label={t.dayUntil}>
            <TextInput style={{ width: 90 }} aria-label={t.dayUntil} invalid={!GREETING_TIME.test(a.greeting_day_until)} value={a.greeting_day_until} onChange={(e) => setAdvanced(update, { greeting_day_until: e.target.value })} />
          </Field>
        </div>
      </SettingRow>
      <IssueNote preview={preview} field="greeting" />
      <SettingRow
        label={t.memory}
        hint={
          <>
            {t.memoryHint}
            <div style={{ marginTop: 2 }}>{tr().afterCall.memoryForgeable}</div>
          </>
        }
      >
        <Switch label={t.memory} checked={mem.enabled} onChange={(v) => setMem({ enabled: v })} />
      </SettingRow>
      {mem.enabled && (
        <div className="row sub-row">
          <Field label={t.memoryWindow}>
            <Select aria-label={t.memoryWindow} value={custom ? 'custom' : String(mem.window_hours)} options={windowOptions} onChange={(v) => (v === 'custom' ? setCustom(true) : (setCustom(false), setMem({ window_hours: Number(v) })))} />
          </Field>
          {custom && (
            <Field label={t.hoursBack}>
              <TextInput style={{ width: 120 }} inputMode="numeric" suffix={t.hoursSuffix} value={String(mem.window_hours)} onChange={(e) => setMem({ window_hours: Math.min(720, Math.max(1, Number(digits(e.target.value) || '1'))) })} />
            </Field>
          )}
          <Field label={t.memoryScope}>
            <Select aria-label={t.memoryScope} value={mem.scope} options={[{ value: 'agent', label: t.scopeAgent }, { value: 'all', label: t.scopeAll }]} onChange={(v) => setMem({ scope: v })} />
          </Field>
          <Field label={t.maxCalls}>
            <TextInput style={{ width: 90 }} inputMode="numeric" aria-label={t.maxCalls} value={String(mem.max_calls)} onChange={(e) => setMem({ max_calls: Math.min(20, Number(digits(e.target.value) || '0')) })} />
          </Field>
        </div>
      )}
      <SettingRow label={t.vad} hint={t.vadHint}>
        <div className="row">
          <Checkbox checked={a.vad_custom} onChange={(v) => setAdvanced(update, { vad_custom: v })} label={t.customCheck} />
          <input type="range" aria-label={t.vad} min={0} max={1} step={0.05} disabled={!a.vad_custom} value={a.vad_sensitivity} onChange={(e) => setAdvanced(update, { vad_sensitivity: Number(e.target.value) })} />
          <span className="mono">{a.vad_custom ? a.vad_sensitivity.toFixed(2) : t.auto}</span>
        </div>
      </SettingRow>
      <SettingRow label={t.creativity} hint={t.creativityHint}>
        <div className="row">
          <input type="range" aria-label={t.creativity} min={0} max={1} step={0.1} value={a.llm_temperature} onChange={(e) => setAdvanced(update, { llm_temperature: Number(e.target.value) })} />
          <span className="mono">{a.llm_temperature.toFixed(1)}</span>
        </div>
      </SettingRow>
      <SettingRow label={t.ambient} hint={t.ambientHint} badge={<ComingSoon />} disabled>
        <Select aria-label={t.ambientLabel} disabled value="none" options={[{ value: 'none', label: t.noSound }]} onChange={() => undefined} />
      </SettingRow>
      <SettingRow label={t.interruptible} hint={t.interruptibleHint}>
        <Switch label={t.interruptible} checked={a.interruptible} onChange={(v) => setAdvanced(update, { interruptible: v })} />
      </SettingRow>
      <SettingRow label={t.greetingBarge} hint={t.greetingBargeHint}>
        <Select aria-label={t.greetingBarge} disabled={!a.interruptible} value={conv.greeting_barge} options={[{ value: 'always', label: t.bargeAlways }, { value: 'after_start', label: t.bargeAfterStart }, { value: 'never', label: t.bargeNever }]} onChange={(v) => setConv({ greeting_barge: v })} />
      </SettingRow>
      <SettingRow label={t.dictation} hint={t.dictationHint}>
        <Select aria-label={t.dictation} value={conv.dictation_patience} options={[{ value: 'normal', label: t.dictationNormal }, { value: 'high', label: t.dictationHigh }, { value: 'off', label: t.dictationOff }]} onChange={(v) => setConv({ dictation_patience: v })} />
      </SettingRow>
      <SettingRow label={t.toolFillers} hint={t.toolFillersHint}>
        <Switch label={t.toolFillers} checked={conv.fillers_for_tools} onChange={(v) => setConv({ fillers_for_tools: v })} />
      </SettingRow>
      <SettingRow label={t.typingSound} hint={t.typingSoundHint}>
        <Switch label={t.typingSound} checked={conv.typing_sound} onChange={(v) => setConv({ typing_sound: v })} />
      </SettingRow>
      <SettingRow label={t.replyFillers} hint={t.replyFillersHint}>
        <Switch label={t.replyFillers} checked={conv.fillers_for_replies} onChange={(v) => setConv({ fillers_for_replies: v })} />
      </SettingRow>
      {(conv.fillers_for_replies || conv.fillers_for_tools) && (
        <div className="row sub-row">
          {conv.fillers_for_replies && (
            <Field label={t.threshold}>
              <ThresholdField ms={conv.filler_after_ms} onChange={(ms) => setConv({ filler_after_ms: ms })} suffix={t.seconds} />
            </Field>
          )}
          {conv.fillers_for_replies && (
            <Field label={t.fillerPhrases}>
              <TextArea rows={3} bound={BOUNDS.fillerPhrases} value={conv.filler_phrases.join('\n')} onChange={(e) => setConv({ filler_phrases: e.target.value.split('\n') })} />
            </Field>
          )}
          {conv.fillers_for_tools && (
            <Field label={t.toolFillerPhrases}>
              <TextArea rows={3} bound={BOUNDS.fillerPhrases} value={conv.tool_filler_phrases.join('\n')} onChange={(e) => setConv({ tool_filler_phrases: e.target.value.split('\n') })} />
            </Field>
          )}
        </div>
      )}
      <SettingRow label={t.delay} hint={t.delayHint}>
        <Switch label={t.delay} checked={a.response_delay} onChange={(v) => setAdvanced(update, { response_delay: v })} />
      </SettingRow>
      <SettingRow label={t.inactivity} hint={t.inactivityHint}>
        <div className="row">
          {a.inactivity_prompt && (
            <TextInput style={{ width: 90 }} inputMode="numeric" suffix="s" aria-label={t.inactivitySeconds} invalid={a.inactivity_after_s < 5} value={String(a.inactivity_after_s)} onChange={(e) => setAdvanced(update, { inactivity_after_s: Number(digits(e.target.value) || '0') })} />
          )}
          <Switch label={t.inactivity} checked={a.inactivity_prompt} onChange={(v) => setAdvanced(update, { inactivity_prompt: v })} />
        </div>
      </SettingRow>
      <SettingRow label={t.denoise} hint={t.denoiseHint} badge={<ComingSoon />} disabled>
        <Switch label={t.denoise} checked={false} disabled onChange={() => undefined} />
      </SettingRow>
      <SettingRow label={t.autoClose} hint={t.autoCloseHint} />
      <div className="row sub-row">
        <Field label={t.maxDuration} error={problems.max_duration_s}>
          <TextInput style={{ width: 160 }} inputMode="numeric" suffix={t.seconds} aria-label={t.maxDurationLabel} invalid={!!problems.max_duration_s} value={seconds(a.max_duration_s)} onChange={(e) => setAdvanced(update, { max_duration_s: Number(digits(e.target.value) || '0') })} />
        </Field>
        <Field label={t.silence} error={problems.silence_timeout_s}>
          <TextInput style={{ width: 160 }} inputMode="numeric" suffix={t.seconds} aria-label={t.silenceLabel} invalid={!!problems.silence_timeout_s} value={seconds(a.silence_timeout_s)} onChange={(e) => setAdvanced(update, { silence_timeout_s: Number(digits(e.target.value) || '0') })} />
        </Field>
      </div>
      <Field label={t.goodbye}>
        <div className="row with-menu">
          <TextInput ref={goodbyeRef} value={a.goodbye_message} placeholder={t.goodbyePlaceholder} onChange={(e) => setAdvanced(update, { goodbye_message: e.target.value })} />
          <InsertMenu field={goodbyeRef} value={a.goodbye_message} onChange={(v) => setAdvanced(update, { goodbye_message: v })} lang={lang} />
        </div>
      </Field>
      <IssueNote preview={preview} field="goodbye_message" />
    </Card>
  );
}

/** Seconds with a comma or a point, clamped to 0.8–6 and stored as whole milliseconds. */
export function thresholdMs(text: string, current: number): number {
  const cleaned = text.replace(/,/g, '.').replace(/[^0-9.]/g, '');
  if (cleaned === '') return 800;
  const v = Number(cleaned);
  if (!Number.isFinite(v)) return current;
  return Math.round(Math.min(6, Math.max(0.8, v)) * 1000);
}

function ThresholdField({ ms, onChange, suffix }: { ms: number; onChange: (ms: number) => void; suffix: string }) {
  const [text, setText] = useState<string | null>(null);
  const shown = text ?? new Intl.NumberFormat(currentLocale(), { maximumFractionDigits: 3, useGrouping: false }).format(ms / 1000);
  return (
    <TextInput
      style={{ width: 140 }}
      inputMode="decimal"
      suffix={suffix}
      value={shown}
      onChange={(e) => {
        setText(e.target.value);
        onChange(thresholdMs(e.target.value, ms));
      }}
      onBlur={() => setText(null)}
    />
  );
}

export function PrivacySection({ draft, update }: SectionProps) {
  const t = tr().agents.privacy;
  const pr = draft.privacy;
  const globalDays = useStore(settingsStore, (s) => s.settings?.retention_days as number | undefined);
  const set = (patch: Partial<typeof pr>) => update((d) => ({ ...d, privacy: { ...d.privacy, ...patch } }));
  const daysLabel = (n: number) => (n === 0 ? t.forever : n === 365 ? t.oneYear : plural(tr().agents.advanced.days, n));
  const fixed = [7, 30, 90, 180, 365, 0];
  const options = [
    { value: 'global', label: globalDays == null ? t.global : fill(t.globalWith, { value: daysLabel(globalDays).toLocaleLowerCase() }) },
    ...fixed.map((n) => ({ value: String(n), label: daysLabel(n) })),
    ...(pr.retention_days != null && !fixed.includes(pr.retention_days) ? [{ value: String(pr.retention_days), label: daysLabel(pr.retention_days) }] : []),
  ];
  return (
    <Card title={t.label}>
      <SettingRow label={t.record} hint={t.recordHint}>
        <Switch label={t.record} checked={pr.record} onChange={(v) => set({ record: v })} />
      </SettingRow>
      <SettingRow label={t.noPersonal} hint={t.noPersonalHint}>
        <Switch label={t.noPersonal} checked={pr.no_personal_data} onChange={(v) => set({ no_personal_data: v })} />
      </SettingRow>
      <SettingRow label={t.dnc} hint={t.dncHint} badge={<ComingSoon />} disabled>
        <Switch label={t.dnc} checked={false} disabled onChange={() => undefined} />
      </SettingRow>
      <SettingRow label={t.redact} hint={t.redactHint}>
        <Switch label={t.redact} checked={pr.redact_sensitive} onChange={(v) => set({ redact_sensitive: v })} />
      </SettingRow>
      <SettingRow label={t.retention} hint={t.retentionHint}>
        <Select aria-label={t.retention} value={pr.retention_days == null ? 'global' : String(pr.retention_days)} options={options} onChange={(v) => set({ retention_days: v === 'global' ? null : Number(v) })} />
      </SettingRow>
    </Card>
  );
}
