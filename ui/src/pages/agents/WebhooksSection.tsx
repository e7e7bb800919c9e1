// The Webhooks section: the two addresses and the fields sent (in the draft), the authorization
// header (kept in the keychain at once, outside the draft), a test and the last delivery.
import { useEffect, useState } from 'react';
import { api } from '../../bridge/api';
import { Button, Card, Spinner } from '../../components/display';
import { Checkbox, Field, Select, TextInput } from '../../components/forms';
import { toast } from '../../components/toast';
import { fill, fillRich, tr } from '../../i18n';
import { formatWhen } from '../../i18n/format';
import { isMasked } from './logic';
import type { AgentWebhooks } from './types';
import type { SectionProps } from './section';
import type { WebhookDelivery as Delivery, WebhookTestResult as TestResult } from '../../bridge/records';
import { BOUNDS, overrun } from '../../bridge/bounds';


function summary(r: TestResult): string {
  let s = r.status_code != null ? `${r.status_code}${r.ok ? ' OK' : ''}` : r.ok ? 'OK' : tr().agents.webhooks.failed;
  if (r.latency_ms != null) s += ` · ${r.latency_ms} ms`;
  return s;
}

export function WebhooksSection({ draft, update, problems, agentId, storedWebhooks }: SectionProps & { storedWebhooks: AgentWebhooks | null }) {
  const t = tr().agents.webhooks;
  const w = draft.webhooks;
  const [example, setExample] = useState(false);
  const [kind, setKind] = useState<'pre_call' | 'post_call'>(w.post_call_url ? 'post_call' : 'pre_call');
  const [testing, setTesting] = useState(false);
  const [outcome, setOutcome] = useState<TestResult | string | null>(null);
  const [delivery, setDelivery] = useState<Delivery | null>(null);
  const set = (patch: Partial<AgentWebhooks>) => update((d) => ({ ...d, webhooks: { ...d.webhooks, ...patch } }));

  useEffect(() => {
    if (!agentId) return;
    let live = true;
    api.calls
      .list({ agent_id: agentId, page: 1, page_size: 25 })
      .then((page) => {
        const found = page.items.find((c) => c.webhook_status)?.webhook_status ?? null;
        if (live) setDelivery(found);
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [agentId]);

  const urlKey = kind === 'pre_call' ? 'pre_call_url' : 'post_call_url';
  const reason = !agentId ? t.testSaveFirst : !(w[urlKey] ?? '') ? t.testFillUrl : (w[urlKey] ?? '') !== (storedWebhooks?.[urlKey] ?? '') ? t.testSaveChanges : null;
  const runTest = async () => {
    if (!agentId) return;
    setTesting(true);
    setOutcome(null);
    try {
      setOutcome(await api.webhooks.test(agentId, kind));
    } catch (e) {
      setOutcome((e as Error).message);
    } finally {
      setTesting(false);
    }
  };

  const exampleText = [
    `GET ${t.exampleUrl}`,
    '',
    '200 OK',
    `{ "${t.exampleKeyName}": "${t.examplePerson}", "${t.exampleKeyOrders}": 1, "${t.exampleKeyLast}": "#1042" }`,
    '',
    t.exampleNote,
  ].join('\n');

  return (
    <Card title={t.title}>
      <Field label={t.pre} error={overrun(w.pre_call_url, BOUNDS.address) ? undefined : problems.pre_call_url}>
        <div className="muted small">
          {fillRich(t.preHint, { token: <code>{'{numar}'}</code> })}{' '}
          <button type="button" className="link-btn" aria-expanded={example} onClick={() => setExample((x) => !x)}>
            {example ? t.hideExample : t.showExample}
          </button>
        </div>
        <div className="row">
          <span className="method-tag">GET</span>
          <TextInput mono bound={BOUNDS.address} aria-label={t.pre} placeholder={t.prePlaceholder} invalid={!!problems.pre_call_url} value={w.pre_call_url ?? ''} onChange={(e) => set({ pre_call_url: e.target.value === '' ? null : e.target.value })} />
        </div>
      </Field>
      {example && <pre className="selectable">{exampleText}</pre>}
      <Field label={t.post} hint={t.postHint} error={overrun(w.post_call_url, BOUNDS.address) ? undefined : problems.post_call_url}>
        <div className="row">
          <span className="method-tag">POST</span>
          <TextInput mono bound={BOUNDS.address} aria-label={t.post} placeholder={t.postPlaceholder} invalid={!!problems.post_call_url} value={w.post_call_url ?? ''} onChange={(e) => set({ post_call_url: e.target.value === '' ? null : e.target.value })} />
        </div>
      </Field>
      <div role="group" aria-label={t.fieldsLabel} className="row wrap">
        {(['transcript', 'summary', 'extracted', 'recording', 'duration', 'cost'] as const).map((f) => (
          <Checkbox key={f} label={t.fields[f]} checked={w.fields[f]} onChange={(v) => set({ fields: { ...w.fields, [f]: v } })} />
        ))}
      </div>
      <AuthHeader agentId={agentId} />
      <div className="row">
        <Select aria-label={t.testWhich} value={kind} options={[{ value: 'pre_call', label: t.testPre }, { value: 'post_call', label: t.testPost }]} onChange={setKind} />
        <Button icon="send" loading={testing} disabled={!!reason} title={reason ?? undefined} onClick={() => void runTest()}>
          {t.sendTest}
        </Button>
        <span aria-live="polite" className="webhook-status small wrap-anywhere">
          {outcome != null ? (
            typeof outcome === 'string' ? (
              <span className="field-error">{outcome}</span>
            ) : (
              <span className={outcome.ok ? 'tone-success' : 'tone-danger'}>
                {summary(outcome)}
                {outcome.detail && <span className="selectable"> · {outcome.detail}</span>}
              </span>
            )
          ) : reason ? (
            <span className="muted">{reason}</span>
          ) : delivery ? (
            <span>
              {fill(t.lastDelivery, { when: formatWhen(delivery.at), result: summary(delivery) })}
              {delivery.error && ` · ${delivery.error}`}
            </span>
          ) : (
            <span className="muted">{t.noDelivery}</span>
          )}
        </span>
      </div>
    </Card>
  );
}

function AuthHeader({ agentId }: { agentId: string | null }) {
  const t = tr().agents.webhooks;
  const [stored, setStored] = useState<string | null | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  const [change, setChange] = useState(false);
  const [value, setValue] = useState('');
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!agentId) return;
    let live = true;
    setStored(undefined);
    setError(null);
    api.agents.webhookAuthGet(agentId).then(
      (v) => live && setStored(v ?? null),
      (e) => live && setError((e as Error).message),
    );
    return () => {
      live = false;
    };
  }, [agentId]);

  if (!agentId) {
    return (
      <Field label={t.authHeader} hint={t.authSaveFirst}>
        <TextInput mono disabled placeholder="Bearer …" aria-label={t.authHeader} />
      </Field>
    );
  }
  const leave = () => {
    setChange(false);
    setValue('');
  };
  const save = async () => {
    const v = value.trim();
    if (!v || busy) return;
    // The masked form is a placeholder for the stored value; it is never sent as a new one.
    if (isMasked(v)) {
      toast.error(t.authMasked, { title: t.authSaveFailed });
      return;
    }
    setBusy(true);
    try {
      setStored(await api.agents.webhookAuthSet(agentId, v));
      leave();
      toast.success(t.authSaved);
    } catch (e) {
      toast.error(e, { title: t.authSaveFailed });
    } finally {
      setBusy(false);
    }
  };
  const remove = async () => {
    setBusy(true);
    try {
      await api.agents.webhookAuthDelete(agentId);
      setStored(null);
      toast.success(t.authDeleted);
    } catch (e) {
      toast.error(e, { title: t.authDeleteFailed });
    } finally {
      setBusy(false);
    }
  };
  return (
    <Field label={t.authHeader} hint={t.authHint} error={error ?? undefined}>
      {error ? null : stored === undefined ? (
        <Spinner size={12} />
      ) : stored === null || change ? (
        <div className="row" data-auth="entry">
          <TextInput
            mono
            type="password"
            autoComplete="off"
            aria-label={t.authHeader}
            placeholder="Bearer eyJ…"
            value={value}
            onChange={(e) => setValue(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                void save();
              } else if (e.key === 'Escape' && change) {
                e.preventDefault();
                e.stopPropagation();
                leave();
              }
            }}
          />
          {change && <Button onClick={leave}>{tr().common.actions.cancel}</Button>}
          <Button variant="primary" loading={busy} disabled={value.trim() === ''} onClick={() => void save()}>
            {tr().common.actions.save}
          </Button>
        </div>
      ) : (
        <div className="row" data-auth="stored">
          <TextInput mono readOnly aria-label={t.authHeader} value={stored} />
          <Button icon="key" onClick={() => setChange(true)}>
            {t.change}
          </Button>
          <Button icon="trash" aria-label={t.authDelete} loading={busy} onClick={() => void remove()} />
        </div>
      )}
    </Field>
  );
}
