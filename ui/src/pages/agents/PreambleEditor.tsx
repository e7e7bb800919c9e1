// What the agent says before it uses a tool: flexible (a short phrase based on examples), exact
// (one of the listed phrases) or nothing. Shared by the built-in tools, the HTTP tool editor and
// the tool servers attached to an agent.
import { Field, Select, TextArea } from '../../components/forms';
import { BOUNDS } from '../../bridge/bounds';
import { tr } from '../../i18n';
import type { ToolPreamble } from './types';

export function PreambleEditor({ label, value, onChange }: { label: string; value: ToolPreamble | null | undefined; onChange: (p: ToolPreamble) => void }) {
  const t = tr().agents.preamble;
  const p = value ?? { mode: 'flexible' as const, phrases: [] };
  return (
    <Field label={label} hint={p.mode === 'flexible' ? t.flexibleHint : p.mode === 'exact' ? t.exactHint : t.silentHint}>
      <Select aria-label={label} value={p.mode} options={(['flexible', 'exact', 'silent'] as const).map((m) => ({ value: m, label: t[m] }))} onChange={(mode) => onChange({ ...p, mode })} />
      {p.mode !== 'silent' && (
        <TextArea rows={2} bound={BOUNDS.preamblePhrases} aria-label={p.mode === 'exact' ? t.phrases : t.examples} placeholder={p.mode === 'exact' ? t.exactPlaceholder : t.flexiblePlaceholder} value={p.phrases.join('\n')} onChange={(e) => onChange({ ...p, phrases: e.target.value.split('\n') })} />
      )}
    </Field>
  );
}
