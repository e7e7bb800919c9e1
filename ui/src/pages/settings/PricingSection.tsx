// Pricing: the rates the cost figures are computed from, edited as rows and saved together.
import { useEffect, useMemo, useState } from 'react';
import { api } from '../../bridge/api';
import { Button } from '../../components/display';
import { Select, TextInput } from '../../components/forms';
import { Icon } from '../../components/Icon';
import { tr } from '../../i18n';
import { offers, type ProviderInfo } from '../agents/pickerLogic';
import type { Settings } from '../../stores/settings';
import { defaultRows, newRow, readRows, rowsChanged, rowsOf, type PriceRate, type PriceRow, type PriceStage, type PriceUnit } from './logic';
import { BOUNDS, overrun } from '../../bridge/bounds';

export function PricingSection({ settings, pending, save }: { settings: Settings; pending: Set<string>; save: (patch: Partial<Settings>, success?: string) => Promise<void> }) {
  const t = tr().settings.pricing;
  const stages = tr().common.labels.stage;
  const stored = useMemo(() => (Array.isArray(settings.pricing) ? (settings.pricing as PriceRate[]) : []), [settings.pricing]);
  const [rows, setRows] = useState<PriceRow[]>(() => rowsOf(stored));
  const [providers, setProviders] = useState<ProviderInfo[]>([]);
  useEffect(() => setRows(rowsOf(stored)), [stored]);
  useEffect(() => {
    let live = true;
    api.providers.list().then(
      (l) => live && setProviders(Array.isArray(l) ? (l as ProviderInfo[]) : []),
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);

  const keyed = providers.filter((p) => p.requires_key && !p.coming_soon);
  const missing = keyed.filter((p) => p.configured && !rows.some((r) => r.provider.trim() === p.id));
  const valid = readRows(rows) != null;
  // A provider or a model past its bound says so at its field, and the rates are not saved.
  const long = rows.some((r) => overrun(r.provider, BOUNDS.priceProvider) || overrun(r.model, BOUNDS.priceModel));
  const changed = rowsChanged(rows, stored);
  const set = (i: number, patch: Partial<PriceRow>) => setRows((rs) => rs.map((r, k) => (k === i ? { ...r, ...patch } : r)));
  const units: { value: PriceUnit; label: string }[] = [
    { value: 'minute', label: t.unitMinute },
    { value: 'input_mtok', label: t.unitInput },
    { value: 'output_mtok', label: t.unitOutput },
    { value: 'mchar', label: t.unitChar },
  ];

  return (
    <div className="pricing">
      <p className="muted small">{t.hint}</p>
      <datalist id="pricing-providers">
        {keyed.map((p) => (
          <option key={p.id} value={p.id}>
            {p.name}
          </option>
        ))}
      </datalist>
      {rows.length === 0 && <p className="small">{t.empty}</p>}
      {rows.map((r, i) => (
        <div key={i} className="row price-row" data-price-row={i}>
          <TextInput small className="price-provider" bound={BOUNDS.priceProvider} list="pricing-providers" aria-label={`${t.provider} ${i + 1}`} placeholder="openai" value={r.provider} onChange={(e) => set(i, { provider: e.target.value })} />
          <TextInput small className="price-model" bound={BOUNDS.priceModel} aria-label={`${t.model} ${i + 1}`} placeholder={t.modelPlaceholder} value={r.model} onChange={(e) => set(i, { model: e.target.value })} />
          <Select<PriceStage> aria-label={`${t.stage} ${i + 1}`} value={r.stage} options={(['stt', 'llm', 'tts'] as const).map((s) => ({ value: s, label: stages[s] }))} onChange={(stage) => set(i, { stage })} />
          <Select<PriceUnit> aria-label={`${t.unit} ${i + 1}`} value={r.unit} options={units} onChange={(unit) => set(i, { unit })} />
          <TextInput small className="price-usd" inputMode="decimal" aria-label={`${t.price} ${i + 1}`} value={r.price} onChange={(e) => set(i, { price: e.target.value })} />
          <button type="button" className="icon-btn" aria-label={t.remove} onClick={() => setRows((rs) => rs.filter((_, k) => k !== i))}>
            <Icon name="trash" size={14} />
          </button>
        </div>
      ))}
      {missing.length > 0 && (
        <div className="row wrap small">
          <span className="muted">{t.missing}</span>
          {missing.map((p) => (
            <Button key={p.id} size="sm" onClick={() => setRows((rs) => [...rs, ...defaultRows(p.id, Array.isArray(p.capabilities) ? { llm: offers(p.capabilities, 'llm'), stt: offers(p.capabilities, 'stt'), tts: offers(p.capabilities, 'tts') } : p.capabilities)])}>
              {p.name}
            </Button>
          ))}
        </div>
      )}
      {!valid && (
        <div className="field-error small" role="alert">
          {t.invalid}
        </div>
      )}
      <div className="row">
        <Button size="sm" icon="plus" onClick={() => setRows((rs) => [...rs, newRow()])}>
          {t.add}
        </Button>
        <Button
          size="sm"
          variant="primary"
          loading={pending.has('pricing')}
          disabled={!changed || !valid || long || pending.has('pricing')}
          onClick={() => {
            const read = readRows(rows);
            if (read && !long) void save({ pricing: read }, t.saved);
          }}
        >
          {t.save}
        </Button>
      </div>
    </div>
  );
}
