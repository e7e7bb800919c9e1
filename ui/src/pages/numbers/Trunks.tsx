// Hand-made SIP trunks: their rows with the live registration, the form that creates, tests and
// edits one, its deletion, and the dialog that adds a number on a trunk.
import { useEffect, useState, type ReactNode } from 'react';
import { fill, plural, tr } from '../../i18n';
import { api, toApiError } from '../../bridge/api';
import { Badge, Button, ComingSoon, Spinner } from '../../components/display';
import { Confirm, Dialog } from '../../components/Dialog';
import { Checkbox, Field, Select, Switch, TextInput } from '../../components/forms';
import { Icon } from '../../components/Icon';
import { Menu } from '../../components/Menu';
import { toast } from '../../components/toast';
import { defaultConfig, defaultPort, digitsOnly, hostLine, regBadge, regDetail, toggleCodec, trunkComplete, trunkInput, type TrunkForm as FormState } from './logic';
import type { PageData } from './pageData';
import type { Codec, RegStatus, SipAccount, SipConfig, SipTestResult } from './types';
import { BOUNDS, overrun } from '../../bridge/bounds';

export function RegBadge({ status, enabled }: { status: RegStatus | null | undefined; enabled: boolean }) {
  const b = regBadge(status, enabled);
  return (
    <Badge tone={b.tone} size="sm">
      {b.spinner && <Spinner size={10} />}
      {b.text}
    </Badge>
  );
}

export function RegDetail({ status }: { status: RegStatus | null | undefined }) {
  const d = regDetail(status);
  return d ? <div className={`small ${d.error ? 'text-error' : 'muted'}`}>{d.text}</div> : null;
}

/** One connection line of the Connections card: kind tag, titles, counts, badge and menu. */
export function ConnRow({ tag, title, lines, counts, badge, menu, label }: { tag: string; title: ReactNode; lines?: ReactNode; counts?: ReactNode; badge?: ReactNode; menu?: ReactNode; label: string }) {
  return (
    <div className="conn-row" role="group" aria-label={label}>
      <span className="conn-tag">{tag}</span>
      <div className="conn-main wrap-anywhere">
        <div className="conn-title">{title}</div>
        {lines}
      </div>
      {counts && <span className="muted small conn-counts">{counts}</span>}
      {badge}
      {menu}
    </div>
  );
}

export function TrunkRow({ account: a, status, data }: { account: SipAccount; status: RegStatus | null; data: PageData }) {
  const t = tr().numbers;
  const [confirm, setConfirm] = useState(false);
  const [busy, setBusy] = useState(false);
  const remove = async () => {
    setBusy(true);
    try {
      await api.sip.remove(a.id);
      toast.success(fill(t.page.sipDeleted, { name: a.label }));
      setConfirm(false);
      data.reload.accounts();
      data.reload.numbers();  // the trunk's numbers went with it
    } catch (err) {
      toast.error(err, { title: t.page.sipDeleteFailed });
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <ConnRow
        tag="SIP"
        label={a.label}
        title={<strong>{a.label}</strong>}
        lines={
          <>
            <div className="muted small mono">
              {hostLine(a.config)} · {a.config.username}
            </div>
            <RegDetail status={a.enabled ? status : null} />
          </>
        }
        counts={fill(t.sip.countsLine, { numbers: plural(t.shared.numberCount, a.number_count), channels: plural(t.sip.channels, a.config.max_calls) })}
        badge={<RegBadge status={status} enabled={a.enabled} />}
        menu={
          <Menu
            label={fill(t.sip.row.actionsFor, { name: a.label })}
            items={[
              { label: t.sip.row.addNumber, icon: 'plus', onSelect: () => data.open.addNumber(a) },
              { label: tr().common.actions.edit, icon: 'sliders', onSelect: () => data.open.trunk(a) },
              { label: tr().common.actions.delete, icon: 'trash', danger: true, onSelect: () => setConfirm(true) },
            ]}
          />
        }
      />
      <Confirm
        open={confirm}
        danger
        title={fill(t.page.deleteSipTitle, { name: a.label })}
        message={t.page.deleteSipMessage}
        confirmLabel={t.page.deleteSipConfirm}
        busy={busy}
        onConfirm={() => void remove()}
        onCancel={() => setConfirm(false)}
      />
    </>
  );
}

const CODECS: [Codec, string][] = [
  ['g722', 'G.722 (HD)'],
  ['pcmu', 'PCMU (G.711 μ)'],
  ['pcma', 'PCMA (G.711 A)'],
];

const blankForm = (a: SipAccount | null): FormState =>
  a
    ? { label: a.label, enabled: a.enabled, config: { ...structuredClone(a.config), transfer_mode: a.config.transfer_mode === 'rest_twilio' ? 'refer' : a.config.transfer_mode }, password: '' }
    : { label: '', enabled: true, config: defaultConfig(), password: '' };

const optText = (v: string) => (v.trim() === '' ? null : v.trim());

export function TrunkForm({ open, account, onClose, data }: { open: boolean; account: SipAccount | null; onClose: () => void; data: PageData }) {
  const t = tr().numbers.sip.account;
  const [f, setF] = useState<FormState>(() => blankForm(account));
  const [advanced, setAdvanced] = useState(false);
  const [result, setResult] = useState<SipTestResult | null>(null);
  const [testing, setTesting] = useState(false);
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    if (!open) return;
    setF(blankForm(account));
    setAdvanced(false);
    setResult(null);
  }, [open, account]);

  const isNew = !account;
  const c = f.config;
  const set = (p: Partial<SipConfig>) => setF((x) => ({ ...x, config: { ...x.config, ...p } }));
  const complete = trunkComplete(f, isNew);

  const test = async () => {
    setTesting(true);
    setResult(null);
    try {
      setResult((await api.sip.test(account?.id ?? null, trunkInput(f))) as SipTestResult);
    } catch (err) {
      setResult({ ok: false, status_code: null, message: (err as Error).message, expires_s: null, public_addr: null, elapsed_ms: 0 });
    } finally {
      setTesting(false);
    }
  };
  const save = async () => {
    if (!complete || saving) return;
    setSaving(true);
    try {
      const stored = (await api.sip.save(account?.id ?? null, trunkInput(f))) as SipAccount;
      toast.success(fill(isNew ? t.added : t.saved, { name: stored.label }));
      onClose();
      data.reload.accounts();
      if (isNew) data.open.addNumber(stored);
    } catch (err) {
      toast.error(err, { title: t.saveFailed });
    } finally {
      setSaving(false);
    }
  };
  const forgetPin = async () => {
    if (!account) return;
    try {
      await api.sip.forgetPin(account.id);
      toast.success(t.pinForgotten);
    } catch (err) {
      toast.error(err, { title: t.pinForgetFailed });
    }
  };

  const tt = tr().numbers;
  return (
    <Dialog
      open={open}
      onClose={onClose}
      icon="phone"
      width={640}
      title={isNew ? t.newTitle : fill(t.editTitle, { name: account.label })}
      subtitle={t.subtitle}
      footer={
        <>
          <Button icon="refresh" disabled={!complete || saving} loading={testing} onClick={() => void test()}>
            {t.testRegistration}
          </Button>
          <span className="spacer" />
          <Button onClick={onClose}>{tr().common.actions.cancel}</Button>
          <Button variant="primary" disabled={!complete} loading={saving} onClick={() => void save()}>
            {tr().common.actions.save}
          </Button>
        </>
      }
    >
      <form
        className="trunk-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <Field label={t.name} htmlFor="trunk-name">
          <TextInput id="trunk-name" bound={BOUNDS.label} placeholder={t.namePlaceholder} value={f.label} onChange={(e) => setF({ ...f, label: e.target.value })} />
        </Field>
        <Field label={t.mode} htmlFor="trunk-mode">
          <Select
            id="trunk-mode"
            value={c.mode}
            onChange={(mode) => set({ mode })}
            options={[
              { value: 'register', label: t.modeRegister },
              { value: 'ip_trunk', label: t.modeIpTrunk, disabled: true },
            ]}
          />
        </Field>
        <Field label={t.server} hint={t.serverHint} htmlFor="trunk-server">
          <TextInput id="trunk-server" placeholder="192.168.1.20" value={c.server} onChange={(e) => set({ server: e.target.value })} />
        </Field>
        <div className="form-pair">
          <Field label={t.port} hint={fill(t.portHint, { port: defaultPort(c.transport) })} htmlFor="trunk-port">
            <TextInput
              id="trunk-port"
              inputMode="numeric"
              value={c.port == null ? '' : String(c.port)}
              onChange={(e) => {
                const v = digitsOnly(e.target.value);
                set({ port: v === '' ? null : Number(v) });
              }}
            />
          </Field>
          <Field label={t.transport} htmlFor="trunk-transport">
            <Select
              id="trunk-transport"
              value={c.transport}
              onChange={(transport) => set({ transport })}
              options={[
                { value: 'udp', label: 'UDP' },
                { value: 'tcp', label: 'TCP' },
                { value: 'tls', label: tt.sip.tlsEncrypted },
              ]}
            />
          </Field>
        </div>
        <Field label={t.username} htmlFor="trunk-user">
          <TextInput id="trunk-user" placeholder="100" value={c.username} onChange={(e) => set({ username: e.target.value })} />
        </Field>
        <Field label={t.password} htmlFor="trunk-password" hint={account?.password_masked ? fill(t.passwordSaved, { masked: account.password_masked }) : t.passwordVault}>
          <TextInput id="trunk-password" type="password" autoComplete="new-password" value={f.password} onChange={(e) => setF({ ...f, password: e.target.value })} />
        </Field>
        <button type="button" className="link-btn" aria-expanded={advanced} onClick={() => setAdvanced(!advanced)}>
          {advanced ? t.hideAdvanced : t.advanced}
        </button>
        {advanced && (
          <div className="trunk-advanced">
            <Field label={t.authUser} hint={t.authUserHint} htmlFor="trunk-auth">
              <TextInput id="trunk-auth" value={c.auth_username ?? ''} onChange={(e) => set({ auth_username: optText(e.target.value) })} />
            </Field>
            <Field label={t.realm} hint={t.realmHint} htmlFor="trunk-realm">
              <TextInput id="trunk-realm" value={c.realm ?? ''} onChange={(e) => set({ realm: optText(e.target.value) })} />
            </Field>
            <Field label={t.outboundProxy} hint={t.outboundProxyHint} htmlFor="trunk-proxy">
              <TextInput id="trunk-proxy" value={c.outbound_proxy ?? ''} onChange={(e) => set({ outbound_proxy: optText(e.target.value) })} />
            </Field>
            <div className="form-pair">
              <Field label={t.expires} hint={t.expiresHint} htmlFor="trunk-expires">
                <TextInput id="trunk-expires" inputMode="numeric" value={c.register_expires ? String(c.register_expires) : ''} onChange={(e) => set({ register_expires: Number(digitsOnly(e.target.value) || 0) })} />
              </Field>
              <Field label={t.maxCalls} htmlFor="trunk-max">
                <TextInput id="trunk-max" inputMode="numeric" value={String(c.max_calls)} onChange={(e) => set({ max_calls: Number(digitsOnly(e.target.value) || 0) || 1 })} />
              </Field>
            </div>
            <Field label={t.keepalive} hint={t.keepaliveHint}>
              <div className="inline-row">
                <Switch checked={c.keepalive} label={t.keepalive} onChange={(keepalive) => set({ keepalive })} />
                <TextInput
                  small
                  aria-label={t.keepaliveSeconds}
                  inputMode="numeric"
                  disabled={!c.keepalive}
                  value={c.keepalive_interval_s ? String(c.keepalive_interval_s) : ''}
                  onChange={(e) => set({ keepalive_interval_s: Number(digitsOnly(e.target.value) || 0) })}
                />
              </div>
            </Field>
            <Field label={t.codecs} error={c.codecs.length === 0 ? t.codecsNone : undefined} hint={c.codecs.map((x) => x.toUpperCase()).join(' → ')}>
              <div className="inline-row">
                {CODECS.map(([codec, label]) => (
                  <Checkbox key={codec} label={label} checked={c.codecs.includes(codec)} onChange={(on) => set({ codecs: toggleCodec(c.codecs, codec, on) })} />
                ))}
              </div>
            </Field>
            <div className="form-pair">
              <Field label={t.dtmf} htmlFor="trunk-dtmf">
                <Select
                  id="trunk-dtmf"
                  value={c.dtmf_mode}
                  onChange={(dtmf_mode) => set({ dtmf_mode })}
                  options={[
                    { value: 'rfc4733', label: t.dtmfRtp },
                    { value: 'info', label: t.dtmfInfo },
                    { value: 'both', label: t.dtmfBoth },
                  ]}
                />
              </Field>
              <Field label={t.transfer} htmlFor="trunk-transfer">
                <Select
                  id="trunk-transfer"
                  value={c.transfer_mode === 'none' ? 'none' : 'refer'}
                  onChange={(transfer_mode) => set({ transfer_mode })}
                  options={[
                    { value: 'refer', label: t.transferRefer },
                    { value: 'none', label: t.transferOff },
                  ]}
                />
              </Field>
            </div>
            <Field label={t.didSource} htmlFor="trunk-did">
              <Select
                id="trunk-did"
                value={c.did_source}
                onChange={(did_source) => set({ did_source })}
                options={[
                  { value: 'to', label: t.didTo },
                  { value: 'request_uri', label: t.didRequestUri },
                  { value: 'diversion', label: t.didDiversion },
                  { value: 'header', label: t.didHeader },
                ]}
              />
            </Field>
            {c.did_source === 'header' && (
              <Field label={t.header} htmlFor="trunk-header">
                <TextInput id="trunk-header" placeholder="X-Called-Number" value={c.did_header ?? ''} onChange={(e) => set({ did_header: optText(e.target.value) })} />
              </Field>
            )}
            {c.transport === 'tls' && (
              <Field label={t.tlsVerify} hint={c.tls_verify ? t.tlsVerifyHint : t.forgetPinHint}>
                <div className="inline-row">
                  <Switch checked={c.tls_verify} label={t.tlsVerify} onChange={(tls_verify) => set({ tls_verify })} />
                  {!c.tls_verify && account && (
                    <Button size="sm" onClick={() => void forgetPin()}>
                      {t.forgetPin}
                    </Button>
                  )}
                </div>
              </Field>
            )}
            <div className="setting-row">
              <div className="setting-text">
                <div className="setting-label">
                  {t.srtp} <ComingSoon />
                </div>
                <div className="setting-hint">{t.srtpHint}</div>
              </div>
            </div>
          </div>
        )}
        {/* Without an advanced field the transport's certificate switch still shows for TLS. */}
        {!advanced && c.transport === 'tls' && (
          <Field label={t.tlsVerify} hint={t.tlsVerifyHint}>
            <Switch checked={c.tls_verify} label={t.tlsVerify} onChange={(tls_verify) => set({ tls_verify })} />
          </Field>
        )}
        <Checkbox label={t.enabled} checked={f.enabled} onChange={(enabled) => setF({ ...f, enabled })} />
        {result && (
          <p className={`note small ${result.ok ? 'note-success' : 'note-error'}`} role="status" data-testid="sip-test-result">
            <Icon name={result.ok ? 'check' : 'alert'} size={14} /> {result.message}
            {result.public_addr && ` · ${fill(tt.shared.seenAs, { addr: result.public_addr })}`}
            {result.elapsed_ms > 0 && ` · ${result.elapsed_ms} ms`}
          </p>
        )}
        <button type="submit" hidden />
      </form>
    </Dialog>
  );
}

export function AddNumberDialog({ account, onClose }: { account: SipAccount | null; onClose: () => void }) {
  const t = tr().numbers.sip.did;
  const [did, setDid] = useState('');
  const [label, setLabel] = useState('');
  const [busy, setBusy] = useState(false);
  // The command's refusal of the number ("at most 32 digits"), shown at its field until it changes.
  const [didError, setDidError] = useState<string | null>(null);
  const [forId, setForId] = useState<string | null>(null);
  if (account && account.id !== forId) {
    setForId(account.id);
    setDid('');
    setLabel('');
    setDidError(null);
  }
  const over = !!overrun(did, BOUNDS.phone) || !!overrun(label, BOUNDS.label);
  const add = async () => {
    if (!account || did.trim() === '' || busy || over) return;
    setBusy(true);
    try {
      await api.sip.addNumber(account.id, did.trim(), label.trim());
      const shown = did.trim() === '*' ? tr().numbers.shared.anyNumber : did.trim();
      toast.success(fill(t.added, { number: shown, name: account.label }));
      setDid('');
      setLabel('');
      onClose();
    } catch (err) {
      // The label is within its bound here, so a refusal of what was typed is the number's.
      const e = toApiError(err);
      if (e.code === 'invalid_input') setDidError(e.message);
      else toast.error(err, { title: t.addFailed });
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      open={!!account}
      onClose={onClose}
      icon="plus"
      width={520}
      title={fill(t.title, { name: account?.label ?? '' })}
      subtitle={t.subtitle}
      footer={
        <>
          <Button onClick={onClose}>{tr().common.actions.cancel}</Button>
          <Button variant="primary" disabled={did.trim() === '' || over} loading={busy} onClick={() => void add()}>
            {tr().common.actions.add}
          </Button>
        </>
      }
    >
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <Field label={t.number} hint={t.numberHint} error={didError ?? undefined} htmlFor="did-number">
          <TextInput
            id="did-number"
            bound={BOUNDS.phone}
            inputMode="tel"
            placeholder="+40 21 300 1122"
            invalid={didError !== null}
            value={did}
            onChange={(e) => {
              setDid(e.target.value);
              setDidError(null);
            }}
          />
        </Field>
        <Field label={t.label} htmlFor="did-label">
          <TextInput id="did-label" bound={BOUNDS.label} placeholder={t.labelPlaceholder} value={label} onChange={(e) => setLabel(e.target.value)} />
        </Field>
        <button type="submit" hidden />
      </form>
    </Dialog>
  );
}
