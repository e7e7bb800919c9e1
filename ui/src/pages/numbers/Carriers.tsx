// Carrier connections: the Twilio card with its SIP panel and public address, the Telnyx and
// Zadarma cards, the dialog that connects a carrier and the dialog that imports its numbers.
import { useEffect, useState } from 'react';
import { fill, fillRich, plural, tr } from '../../i18n';
import { api, toApiError } from '../../bridge/api';
import { openExternal } from '../../bridge/shell';
import { Badge, Button, EmptyState, Spinner } from '../../components/display';
import { Confirm, Dialog } from '../../components/Dialog';
import { Checkbox, Field, Segmented, Select, TextInput } from '../../components/forms';
import { Icon } from '../../components/Icon';
import { Menu, type MenuItem } from '../../components/Menu';
import { toast } from '../../components/toast';
import { hostLine, regWord, reportFailure, ZADARMA_REGISTRARS, zadarmaRegistrar } from './logic';
import type { ConnectStep, PageData } from './pageData';
import { PublicUrlPanel } from './PublicUrl';
import { ConnRow, RegBadge, RegDetail } from './Trunks';
import type { Carrier, ImportRow, ProvisionReport, TelnyxStatus, Transport, TwilioStatus, ZadarmaStatus } from './types';

const LINKS = {
  twilioPricing: 'https://www.twilio.com/en-us/voice/pricing',
  twilioConsole: 'https://console.twilio.com/',
  telnyxKeys: 'https://portal.telnyx.com/#/app/api-keys',
  zadarmaApi: 'https://my.zadarma.com/api/',
};

const EDGES = ['dublin', 'frankfurt', 'ashburn', 'umatilla', 'sao-paulo', 'singapore', 'tokyo', 'sydney'] as const;
const edgeLabel = (e: string): string => {
  const named = tr().numbers.sip.edges as Record<string, string>;
  return named[e] ?? { 'sao-paulo': 'São Paulo', singapore: 'Singapore', tokyo: 'Tokyo', sydney: 'Sydney' }[e] ?? e;
};

const twilioOf = (data: PageData): TwilioStatus | null => (data.twilio && data.twilio.connected !== undefined ? (data.twilio as TwilioStatus) : null);

/** Runs a command that answers with a provisioning report, with its toasts. */
async function withReport(run: () => Promise<unknown>, texts: { ok: string; unfinished: string; fallback: string; failed: string }): Promise<ProvisionReport | null> {
  try {
    const r = (await run()) as ProvisionReport;
    if (r.ok) toast.success(texts.ok);
    else toast.error(reportFailure(r, texts.fallback), { title: texts.unfinished });
    return r;
  } catch (err) {
    toast.error(err, { title: texts.failed });
    return null;
  }
}

export async function runFunctionUpdate(data: PageData, setBusy: (b: boolean) => void): Promise<void> {
  const t = tr().numbers.page;
  setBusy(true);
  await withReport(() => api.twilioSip.updateFunction(), { ok: t.fnUpdated, unfinished: t.fnNotUpdated, fallback: t.publishFailed, failed: t.fnNotUpdated });
  setBusy(false);
  data.reload.twilioSip();
}

export function FunctionBanner({ data }: { data: PageData }) {
  const t = tr().numbers.page;
  const [busy, setBusy] = useState(false);
  if (!data.twilioSip?.ready || !data.twilioSip.function_outdated) return null;
  return (
    <div className="note note-warning numbers-banner" role="status">
      <div>
        <strong>{t.fnOutdatedTitle}</strong> {t.fnOutdatedBody}
      </div>
      <Button size="sm" loading={busy} onClick={() => void runFunctionUpdate(data, setBusy)}>
        {tr().numbers.shared.update}
      </Button>
    </div>
  );
}

export function TwilioUnavailableRow({ error, onRetry }: { error: string; onRetry: () => void }) {
  const t = tr().numbers;
  return (
    <ConnRow
      tag="API"
      label="Twilio"
      title={<strong>Twilio</strong>}
      lines={<div className="small text-error">{error}</div>}
      badge={
        <Badge tone="warning" size="sm">
          {t.page.check}
        </Badge>
      }
      menu={
        <Button size="sm" icon="refresh" onClick={onRetry}>
          {t.shared.retry}
        </Button>
      }
    />
  );
}

function RefusedNote({ name, error, onRetry }: { name: string; error: string | null; onRetry: () => Promise<void> }) {
  const t = tr().numbers.shared;
  const [busy, setBusy] = useState(false);
  return (
    <div className="note note-warning small" role="alert">
      <strong>{fill(t.refusedTitle, { name })}</strong> {t.refusedBody} {error && <span className="mono">{error}</span>}{' '}
      <Button
        size="sm"
        loading={busy}
        onClick={async () => {
          setBusy(true);
          await onRetry();
          setBusy(false);
        }}
      >
        {t.retryNow}
      </Button>
    </div>
  );
}

const toneClass = (tone: 'ok' | 'warn' | 'error') => (tone === 'ok' ? 'text-success' : tone === 'warn' ? 'text-warning' : 'text-error');

function StatusBadge({ rejected }: { rejected: boolean }) {
  const t = tr().numbers.shared;
  return rejected ? (
    <Badge tone="warning" size="sm">
      {t.refusedBadge}
    </Badge>
  ) : (
    <Badge tone="success" size="sm">
      {t.connectedBadge}
    </Badge>
  );
}

function ReportList({ report }: { report: ProvisionReport | null }) {
  if (!report || report.steps.length === 0) return null;
  return (
    <ul className="report-steps" role="list" aria-label={tr().numbers.sip.reportSteps}>
      {report.steps.map((s) => (
        <li key={s.key} className="small">
          <Icon name={s.ok ? 'check' : 'alert'} size={14} /> {s.label}
          {s.detail ? `: ${s.detail}` : ''}
        </li>
      ))}
    </ul>
  );
}

export function CarrierCards({ data }: { data: PageData }) {
  const tw = twilioOf(data);
  return (
    <>
      {tw?.connected && <TwilioCard status={tw} data={data} />}
      {data.telnyx?.connected && <TelnyxCard status={data.telnyx} data={data} />}
      {data.zadarma?.connected && <ZadarmaCard status={data.zadarma} data={data} />}
    </>
  );
}

function TwilioCard({ status, data }: { status: TwilioStatus; data: PageData }) {
  const t = tr().numbers;
  const sip = data.twilioSip;
  const nums = data.numbers.filter((n) => n.provider === 'twilio');
  const onStream = nums.filter((n) => n.route === 'stream').length;
  const [details, setDetails] = data.twilioDetails;
  const [mode, setMode] = useState<'sip' | 'tunnel' | null>(null);
  const [confirm, setConfirm] = useState(false);
  const [busy, setBusy] = useState(false);
  const open = details ?? (!sip?.ready && onStream === 0);
  const shownMode = mode ?? (sip?.ready || onStream === 0 ? 'sip' : 'tunnel');
  const reg = regWord(sip?.account ? data.statuses[sip.account.id] ?? sip.account.status : null);

  let summary: { text: string; tone: 'ok' | 'warn' | 'error' };
  if (sip?.ready)
    summary = {
      text: onStream > 0 ? fill(t.twilio.summarySipExtra, { reg: reg.text, extra: plural(t.twilio.onTunnel, onStream) }) : fill(t.twilio.summarySip, { reg: reg.text }),
      tone: reg.tone,
    };
  else if (onStream > 0) summary = { text: t.twilio.summaryTunnel, tone: 'ok' };
  else if (nums.length === 0) summary = { text: t.twilio.summaryImport, tone: 'warn' };
  else summary = { text: t.twilio.summaryChoose, tone: 'warn' };

  const items: MenuItem[] = [{ label: t.twilio.importNumbers, icon: 'download', disabled: status.rejected, onSelect: () => data.open.import('twilio') }];
  if (status.rejected) items.push({ label: t.shared.changeAccess, icon: 'key', onSelect: () => data.open.connect('twilio') });
  items.push({ label: t.shared.disconnect, icon: 'power', danger: true, onSelect: () => setConfirm(true) });

  const disconnect = async () => {
    setBusy(true);
    try {
      await api.twilio.disconnect();
      toast.success(t.twilio.disconnected);
      setConfirm(false);
    } catch (err) {
      toast.error(err, { title: t.twilio.disconnectFailed });
    } finally {
      setBusy(false);
      data.reload.twilio();
    }
  };

  return (
    <div className="carrier">
      <ConnRow
        tag="API"
        label="Twilio"
        title={
          <>
            <strong>Twilio</strong>
            {status.friendly_name ? ` · ${status.friendly_name}` : ''} <span className="muted mono small">{status.account_sid_masked}</span>
          </>
        }
        lines={
          <>
            <div className={`small ${toneClass(summary.tone)}`}>{summary.text}</div>
            {status.error && !status.rejected && <div className="small muted">{fill(t.shared.lastCheck, { error: status.error })}</div>}
          </>
        }
        counts={plural(t.shared.numberCount, nums.length)}
        badge={<StatusBadge rejected={status.rejected} />}
        menu={
          <>
            <Button size="sm" variant="ghost" onClick={() => setDetails(!open)}>
              {open ? t.twilio.hideDetails : t.twilio.details}
            </Button>
            <Menu label={t.twilio.actions} items={items} />
          </>
        }
      />
      {status.rejected && <RefusedNote name="Twilio" error={status.error} onRetry={async () => { data.reload.twilio(); data.reload.numbers(); }} />}
      {open && (
        <div className="carrier-details">
          <Segmented
            label={t.twilio.receiveMode}
            value={shownMode}
            onChange={setMode}
            options={[
              { value: 'sip', label: t.twilio.modeSip },
              { value: 'tunnel', label: t.twilio.modeTunnel },
            ]}
          />
          {shownMode === 'sip' ? <TwilioSipPanel data={data} /> : <p className="muted small">{sip?.ready ? t.twilio.tunnelMixed : t.twilio.tunnelOnly}</p>}
          {(shownMode === 'tunnel' || onStream > 0) && <PublicUrlPanel />}
        </div>
      )}
      <Confirm
        open={confirm}
        danger
        title={t.twilio.confirmTitle}
        message={t.twilio.confirmMessage}
        confirmLabel={t.shared.disconnect}
        busy={busy}
        onConfirm={() => void disconnect()}
        onCancel={() => setConfirm(false)}
      />
    </div>
  );
}

function TwilioSipPanel({ data }: { data: PageData }) {
  const t = tr().numbers.sip.panel;
  const st = data.twilioSip;
  const account = st?.account ?? null;
  const ready = !!st?.ready;
  const nums = data.numbers.filter((n) => n.provider === 'twilio');
  const [edge, setEdge] = useState(account?.config.twilio_edge ?? 'dublin');
  const [transport, setTransport] = useState<Transport>(account?.config.transport ?? 'tls');
  const [chosen, setChosen] = useState<Set<string>>(() => new Set(nums.filter((n) => n.route === 'sip').map((n) => n.id)));
  const [seen, setSeen] = useState<Set<string>>(() => new Set());
  const [report, setReport] = useState<ProvisionReport | null>(st?.last_report ?? null);
  const [busy, setBusy] = useState(false);
  const [confirm, setConfirm] = useState(false);

  useEffect(() => {
    setEdge(account?.config.twilio_edge ?? 'dublin');
    setTransport(account?.config.transport ?? 'tls');
  }, [account?.config.twilio_edge, account?.config.transport]);
  // Numbers not seen before join the set when on SIP already, or all of them while SIP isn't ready.
  useEffect(() => {
    const fresh = nums.filter((n) => !seen.has(n.id));
    if (fresh.length === 0) return;
    setSeen((s) => new Set([...s, ...fresh.map((n) => n.id)]));
    setChosen((c) => new Set([...c, ...fresh.filter((n) => n.route === 'sip' || !ready).map((n) => n.id)]));
  }, [nums, ready, seen]);

  const reloadAll = () => {
    data.reload.twilioSip();
    data.reload.accounts();
    data.reload.numbers();
  };
  const connect = async (via: Transport) => {
    setBusy(true);
    const r = await withReport(() => api.twilioSip.connect({ edge, transport: via, number_ids: nums.filter((n) => chosen.has(n.id)).map((n) => n.id) }), {
      ok: t.connected,
      unfinished: t.connectUnfinished,
      fallback: t.stepFailed,
      failed: t.connectFailed,
    });
    if (r) setReport(r);
    setBusy(false);
    reloadAll();
  };
  const disconnect = async () => {
    setBusy(true);
    const r = await withReport(() => api.twilioSip.disconnect(), { ok: t.disconnected, unfinished: t.disconnectUnfinished, fallback: t.stepFailed, failed: t.disconnectFailed });
    if (r) setReport(r);
    setBusy(false);
    setConfirm(false);
    reloadAll();
  };

  const status = account ? data.statuses[account.id] ?? account.status : null;
  return (
    <div className="twilio-sip">
      {ready && account ? (
        <ConnRow
          tag="SIP"
          label={t.name}
          title={<strong>{t.name}</strong>}
          lines={
            <>
              <div className="muted small mono">{hostLine(account.config)}</div>
              <RegDetail status={status} />
            </>
          }
          counts={plural(tr().numbers.shared.numberCount, account.number_count)}
          badge={<RegBadge status={status} enabled={account.enabled} />}
          menu={
            <Menu
              label={t.actions}
              items={[
                { label: t.resume, onSelect: () => void connect(transport) },
                account.config.transport === 'tls' ? { label: t.toUdp, onSelect: () => void connect('udp') } : { label: t.toTls, onSelect: () => void connect('tls') },
                { label: t.disconnect, danger: true, onSelect: () => setConfirm(true) },
              ]}
            />
          }
        />
      ) : (
        <div className="twilio-sip-setup">
          <p className="small">
            {fillRich(t.intro, {
              link: (
                <button type="button" className="link-btn" onClick={() => openExternal(LINKS.twilioPricing)}>
                  {t.pricing}
                </button>
              ),
            })}
          </p>
          <div className="form-pair">
            <Field label={t.edgeLabel} hint={t.edgeHint} htmlFor="twilio-edge">
              <Select id="twilio-edge" value={edge} onChange={setEdge} options={EDGES.map((e) => ({ value: e, label: edgeLabel(e) }))} />
            </Field>
            <Field label={tr().numbers.sip.account.transport} hint={t.transportHint} htmlFor="twilio-transport">
              <Select
                id="twilio-transport"
                value={transport}
                onChange={setTransport}
                options={[
                  { value: 'udp', label: 'UDP' },
                  { value: 'tcp', label: 'TCP' },
                  { value: 'tls', label: tr().numbers.sip.tlsEncrypted },
                ]}
              />
            </Field>
          </div>
          {nums.length > 0 && (
            <fieldset className="check-group">
              <legend className="field-label">{t.numbersGroup}</legend>
              {nums.map((n) => (
                <Checkbox
                  key={n.id}
                  label={n.label ? `${n.e164} · ${n.label}` : n.e164}
                  checked={chosen.has(n.id)}
                  onChange={(on) =>
                    setChosen((c) => {
                      const next = new Set(c);
                      if (on) next.add(n.id);
                      else next.delete(n.id);
                      return next;
                    })
                  }
                />
              ))}
            </fieldset>
          )}
          <Button variant="primary" loading={busy} onClick={() => void connect(transport)}>
            {t.connect}
          </Button>
          {account && !ready && <p className="muted small">{t.resumeHint}</p>}
        </div>
      )}
      <ReportList report={report} />
      <Confirm
        open={confirm}
        danger
        title={t.confirmTitle}
        message={t.confirmMessage}
        confirmLabel={t.disconnect}
        busy={busy}
        onConfirm={() => void disconnect()}
        onCancel={() => setConfirm(false)}
      />
    </div>
  );
}

interface CarrierTexts {
  summaryNotReady: string;
  summaryEmpty: string;
  summary: string;
  actions: string;
  resumed: string;
  resumeFailed: string;
  confirmTitle: string;
  confirmMessage: string;
  disconnected: string;
  disconnectFailed: string;
  disconnectUnfinished: string;
}

/**
 * A carrier whose calls arrive over a SIP registration the application set up (Telnyx, Zadarma):
 * summary, counts, badge, menu, the refused note, reconnecting and disconnecting.
 */
function SipCarrierCard({
  name,
  tag,
  detail,
  status,
  numberCount,
  texts,
  reload,
  resume,
  disconnect,
  items,
  data,
}: {
  name: string;
  tag: string;
  detail: string;
  status: { ready: boolean; account_id: string | null; error: string | null; rejected: boolean };
  numberCount: number;
  texts: CarrierTexts;
  reload: () => void;
  resume: () => Promise<unknown>;
  disconnect: () => Promise<unknown>;
  items: (run: { resume: () => void }) => MenuItem[];
  data: PageData;
}) {
  const t = tr().numbers;
  const [confirm, setConfirm] = useState(false);
  const [busy, setBusy] = useState(false);
  const reg = regWord(status.account_id ? data.statuses[status.account_id] : null);
  const summary = !status.ready
    ? { text: texts.summaryNotReady, tone: 'error' as const }
    : numberCount === 0
      ? { text: texts.summaryEmpty, tone: 'warn' as const }
      : { text: fill(texts.summary, { reg: reg.text }), tone: reg.tone };
  const reloads = () => {
    reload();
    data.reload.accounts();
    data.reload.numbers();
  };
  const runResume = async () => {
    try {
      await resume();
      toast.success(texts.resumed);
    } catch (err) {
      toast.error(err, { title: texts.resumeFailed });
    }
    reloads();
  };
  const runDisconnect = async () => {
    setBusy(true);
    await withReport(disconnect, { ok: texts.disconnected, unfinished: texts.disconnectUnfinished, fallback: texts.disconnectFailed, failed: texts.disconnectFailed });
    setBusy(false);
    setConfirm(false);
    reloads();
  };
  const menu = [...items({ resume: () => void runResume() }), { label: t.shared.disconnect, icon: 'power', danger: true, onSelect: () => setConfirm(true) }];
  return (
    <div className="carrier">
      <ConnRow
        tag={tag}
        label={name}
        title={
          <>
            <strong>{name}</strong> <span className="muted mono small">{detail}</span>
          </>
        }
        lines={
          <>
            <div className={`small ${toneClass(summary.tone)}`}>{summary.text}</div>
            {status.error && !status.rejected && <div className="small muted">{fill(t.shared.lastCheck, { error: status.error })}</div>}
          </>
        }
        counts={plural(t.shared.numberCount, numberCount)}
        badge={<StatusBadge rejected={status.rejected} />}
        menu={<Menu label={texts.actions} items={menu} />}
      />
      {status.rejected && (
        <RefusedNote
          name={name}
          error={status.error}
          onRetry={async () => {
            reload();
            data.reload.numbers();
          }}
        />
      )}
      <Confirm open={confirm} danger title={texts.confirmTitle} message={texts.confirmMessage} confirmLabel={t.shared.disconnect} busy={busy} onConfirm={() => void runDisconnect()} onCancel={() => setConfirm(false)} />
    </div>
  );
}

function TelnyxCard({ status, data }: { status: TelnyxStatus; data: PageData }) {
  const t = tr().numbers;
  return (
    <SipCarrierCard
      name="Telnyx"
      tag="API"
      detail={[status.key_masked, status.registrar].filter(Boolean).join(' · ')}
      status={status}
      numberCount={data.numbers.filter((n) => n.provider === 'telnyx').length}
      texts={{ ...t.telnyx, summaryEmpty: t.telnyx.summaryImport }}
      reload={data.reload.telnyx}
      resume={() => api.telnyx.connect(null)}
      disconnect={() => api.telnyx.disconnect()}
      data={data}
      items={({ resume }) => [
        { label: t.telnyx.importNumbers, icon: 'download', disabled: !status.ready || status.rejected, onSelect: () => data.open.import('telnyx') },
        { label: t.telnyx.resume, icon: 'refresh', onSelect: resume },
        ...(status.rejected ? [{ label: t.shared.changeAccess, icon: 'key', onSelect: () => data.open.connect('telnyx') }] : []),
      ]}
    />
  );
}

function ZadarmaCard({ status, data }: { status: ZadarmaStatus; data: PageData }) {
  const t = tr().numbers;
  const account = data.accounts.find((a) => a.id === status.account_id);
  const who = status.sip_login ? (status.registrar ? `${status.sip_login}@${status.registrar}` : status.sip_login) : null;
  return (
    <SipCarrierCard
      name="Zadarma"
      tag="SIP"
      detail={[who, status.key_masked].filter(Boolean).join(' · ')}
      status={status}
      numberCount={data.numbers.filter((n) => n.provider === 'zadarma' || (!!status.account_id && n.sip_account_id === status.account_id)).length}
      texts={{ ...t.zadarma, summaryEmpty: status.key_masked ? t.zadarma.summaryImport : t.zadarma.summaryManual }}
      reload={data.reload.zadarma}
      resume={() => api.zadarma.connect({})}
      disconnect={() => api.zadarma.disconnect()}
      data={data}
      items={({ resume }) => [
        status.key_masked
          ? { label: t.zadarma.importNumbers, icon: 'download', disabled: !status.ready || status.rejected, onSelect: () => data.open.import('zadarma') }
          : { label: t.zadarma.addNumber, icon: 'plus', disabled: !account, onSelect: () => account && data.open.addNumber(account) },
        { label: t.zadarma.resume, icon: 'refresh', disabled: !status.ready, onSelect: resume },
        { label: t.zadarma.edit, icon: 'key', onSelect: () => data.open.connect('zadarma') },
      ]}
    />
  );
}

// ---- the connection dialog ----------------------------------------------------------------------

export function ConnectDialog({ step, onStep, data }: { step: ConnectStep | null; onStep: (s: ConnectStep | null) => void; data: PageData }) {
  const t = tr().numbers;
  const z = data.zadarma;
  const [sid, setSid] = useState('');
  const [secret, setSecret] = useState('');
  const [busy, setBusy] = useState(false);
  const [zForm, setZForm] = useState({ server: '', login: '', password: '', key: '', apiSecret: '', byHand: false });
  const [openedAt, setOpenedAt] = useState<ConnectStep | null>(null);
  if (step !== openedAt) {
    setOpenedAt(step);
    if (step && !openedAt) {
      setSid('');
      setSecret('');
      const login = z?.sip_login ?? '';
      const known = z?.registrar && Object.values(ZADARMA_REGISTRARS).includes(z.registrar as never);
      setZForm({ server: known ? z!.registrar! : zadarmaRegistrar(login), login, password: '', key: '', apiSecret: '', byHand: !!known });
    }
  }
  const close = () => onStep(null);
  const back = () => {
    setSecret('');
    onStep('choose');
  };
  const tw = twilioOf(data);

  const connectTwilio = async () => {
    if (!sid.trim() || !secret.trim() || busy) return;
    setBusy(true);
    try {
      const s = (await api.twilio.connect(sid.trim(), secret.trim())) as TwilioStatus;
      toast.success(s.friendly_name ? fill(t.addConn.connectedNamed, { name: s.friendly_name }) : t.addConn.connected);
      close();
      data.twilioDetails[1](true);
      data.reload.twilio();
      data.open.import('twilio');
    } catch (err) {
      toast.error(err, { title: t.addConn.connectFailed });
    } finally {
      setBusy(false);
    }
  };
  const connectTelnyx = async () => {
    if (!secret.trim() || busy) return;
    setBusy(true);
    try {
      await api.telnyx.connect(secret.trim());
      toast.success(t.telnyx.connected);
      close();
      data.reload.telnyx();
      data.reload.accounts();
      data.open.import('telnyx');
    } catch (err) {
      toast.error(err, { title: t.telnyx.connectFailed });
    } finally {
      setBusy(false);
    }
  };
  const zReadySame = !!z?.ready && zForm.login.trim() === (z.sip_login ?? '');
  const zEnabled = zForm.login.trim() !== '' && (zForm.password !== '' || zReadySame) && (zForm.key.trim() === '') === (zForm.apiSecret.trim() === '');
  const connectZadarma = async () => {
    if (!zEnabled || busy) return;
    setBusy(true);
    const wasConnected = !!z?.connected;
    const orNull = (v: string) => (v.trim() === '' ? null : v.trim());
    try {
      const s = (await api.zadarma.connect({
        server: orNull(zForm.server),
        sip_login: orNull(zForm.login),
        sip_password: orNull(zForm.password),
        api_key: orNull(zForm.key),
        api_secret: orNull(zForm.apiSecret),
      })) as ZadarmaStatus;
      toast.success(t.zadarma.connected);
      close();
      data.reload.zadarma();
      data.reload.accounts();
      data.reload.numbers();
      if (!wasConnected && s.api_ok) data.open.import('zadarma');
      else if (!wasConnected && s.account_id) data.open.addNumberWhenListed(s.account_id);
    } catch (err) {
      toast.error(err, { title: t.zadarma.connectFailed });
    } finally {
      setBusy(false);
    }
  };

  if (step === 'choose' || step === null) {
    const choices: { tag: string; name: string; desc: string; go: () => void }[] = [];
    if (!tw?.connected) choices.push({ tag: 'API', name: 'Twilio', desc: t.addConn.twilioDesc, go: () => onStep('twilio') });
    if (!data.telnyx?.connected) choices.push({ tag: 'API', name: 'Telnyx', desc: t.addConn.telnyxDesc, go: () => onStep('telnyx') });
    if (!z?.connected) choices.push({ tag: 'API', name: 'Zadarma', desc: t.addConn.zadarmaDesc, go: () => onStep('zadarma') });
    choices.push({
      tag: 'SIP',
      name: t.addConn.sipTrunk,
      desc: t.addConn.sipTrunkDesc,
      go: () => {
        close();
        data.open.trunk(null);
      },
    });
    return (
      <Dialog open={step === 'choose'} onClose={close} icon="link" width={560} title={t.addConn.title} subtitle={t.addConn.subtitle}>
        <div className="conn-choices">
          {choices.map((c) => (
            <button key={c.name} type="button" className="conn-choice" onClick={c.go}>
              <span className="conn-tag">{c.tag}</span>
              <span className="conn-main">
                <strong>{c.name}</strong>
                <span className="muted small">{c.desc}</span>
              </span>
              <Icon name="chevronRight" size={16} />
            </button>
          ))}
        </div>
      </Dialog>
    );
  }

  const footer = (enabled: boolean, run: () => void) => (
    <>
      <Button onClick={back}>{tr().common.actions.back}</Button>
      <span className="spacer" />
      <Button variant="primary" disabled={!enabled} loading={busy} onClick={run}>
        {tr().common.actions.connect}
      </Button>
    </>
  );
  const submit = (run: () => void) => (e: React.FormEvent) => {
    e.preventDefault();
    run();
  };

  if (step === 'twilio')
    return (
      <Dialog open onClose={close} icon="key" width={520} title={t.addConn.titleTwilio} subtitle={t.addConn.subtitleTwilio} footer={footer(!!sid.trim() && !!secret.trim(), () => void connectTwilio())}>
        <form onSubmit={submit(() => void connectTwilio())}>
          <Field label="Account SID" htmlFor="twilio-sid">
            <TextInput id="twilio-sid" autoFocus placeholder="AC…" value={sid} onChange={(e) => setSid(e.target.value)} />
          </Field>
          <Field label="Auth token" htmlFor="twilio-token">
            <TextInput id="twilio-token" type="password" autoComplete="off" placeholder={t.addConn.tokenPlaceholder} value={secret} onChange={(e) => setSecret(e.target.value)} />
          </Field>
          <button type="button" className="link-btn small" onClick={() => openExternal(LINKS.twilioConsole)}>
            {t.addConn.whereToFind}
          </button>
          <button type="submit" hidden />
        </form>
      </Dialog>
    );
  if (step === 'telnyx')
    return (
      <Dialog open onClose={close} icon="key" width={520} title={t.telnyx.title} subtitle={t.telnyx.subtitle} footer={footer(!!secret.trim(), () => void connectTelnyx())}>
        <form onSubmit={submit(() => void connectTelnyx())}>
          <Field label={t.telnyx.keyLabel} htmlFor="telnyx-key">
            <TextInput id="telnyx-key" autoFocus type="password" autoComplete="off" placeholder={t.telnyx.keyPlaceholder} value={secret} onChange={(e) => setSecret(e.target.value)} />
          </Field>
          <button type="button" className="link-btn small" onClick={() => openExternal(LINKS.telnyxKeys)}>
            {t.telnyx.whereToFind}
          </button>
          <button type="submit" hidden />
        </form>
      </Dialog>
    );
  const keep = t.zadarma.keepSaved;
  return (
    <Dialog open onClose={close} icon="key" width={520} title={t.zadarma.title} subtitle={t.zadarma.subtitle} footer={footer(zEnabled, () => void connectZadarma())}>
      <form onSubmit={submit(() => void connectZadarma())}>
        <Field label={t.zadarma.serverLabel} hint={t.zadarma.serverHint} htmlFor="zadarma-server">
          <Select
            id="zadarma-server"
            value={zForm.server}
            onChange={(server) => setZForm({ ...zForm, server, byHand: true })}
            options={Object.values(ZADARMA_REGISTRARS).map((h) => ({ value: h, label: h }))}
          />
        </Field>
        <Field label={t.zadarma.loginLabel} htmlFor="zadarma-login">
          <TextInput
            id="zadarma-login"
            autoFocus
            placeholder={t.zadarma.loginPlaceholder}
            value={zForm.login}
            onChange={(e) => setZForm({ ...zForm, login: e.target.value, server: zForm.byHand ? zForm.server : zadarmaRegistrar(e.target.value) })}
          />
        </Field>
        <Field label={t.zadarma.passwordLabel} hint={t.zadarma.passwordHint} htmlFor="zadarma-password">
          <TextInput id="zadarma-password" type="password" autoComplete="off" placeholder={zReadySame ? keep : t.addConn.tokenPlaceholder} value={zForm.password} onChange={(e) => setZForm({ ...zForm, password: e.target.value })} />
        </Field>
        <hr />
        <strong>{t.zadarma.apiTitle}</strong>
        <p className="muted small">
          {t.zadarma.apiDesc}{' '}
          <button type="button" className="link-btn" onClick={() => openExternal(LINKS.zadarmaApi)}>
            {t.zadarma.whereToFind}
          </button>
        </p>
        <div className="form-pair">
          <Field label={t.zadarma.keyLabel} htmlFor="zadarma-key">
            <TextInput id="zadarma-key" placeholder={z?.key_masked ? keep : undefined} value={zForm.key} onChange={(e) => setZForm({ ...zForm, key: e.target.value })} />
          </Field>
          <Field label={t.zadarma.secretLabel} htmlFor="zadarma-secret">
            <TextInput id="zadarma-secret" type="password" autoComplete="off" placeholder={z?.key_masked ? keep : undefined} value={zForm.apiSecret} onChange={(e) => setZForm({ ...zForm, apiSecret: e.target.value })} />
          </Field>
        </div>
        <button type="submit" hidden />
      </form>
    </Dialog>
  );
}

// ---- the import dialog --------------------------------------------------------------------------

interface TwilioNumber {
  sid: string;
  e164: string;
  friendly_name: string;
  voice_url: string | null;
  imported: boolean;
}
interface TelnyxNumber {
  id: string;
  e164: string;
  connection_name: string | null;
  imported: boolean;
}
interface ZadarmaNumber {
  id: string;
  e164: string;
  sip: string | null;
  imported: boolean;
}

async function listImportable(carrier: Carrier): Promise<ImportRow[]> {
  const t = tr().numbers;
  if (carrier === 'twilio')
    return ((await api.twilio.listNumbers()) as TwilioNumber[]).map((n) => ({
      id: n.sid,
      e164: n.e164,
      detail: (n.friendly_name && n.friendly_name !== n.e164 ? `${n.friendly_name} · ` : '') + (n.voice_url ? fill(t.import.voiceUrl, { url: n.voice_url }) : t.import.noVoiceWebhook),
      tooltip: n.voice_url,
      imported: n.imported,
    }));
  if (carrier === 'telnyx')
    return ((await api.telnyx.listNumbers()) as TelnyxNumber[]).map((n) => ({
      id: n.id,
      e164: n.e164,
      detail: n.connection_name ? fill(t.telnyx.onConnection, { name: n.connection_name }) : t.telnyx.noConnection,
      tooltip: null,
      imported: n.imported,
    }));
  return ((await api.zadarma.listNumbers()) as ZadarmaNumber[]).map((n) => ({
    id: n.id,
    e164: n.e164,
    detail: n.sip ? fill(t.zadarma.onSip, { name: n.sip }) : t.zadarma.noSip,
    tooltip: null,
    imported: n.imported,
  }));
}

export function ImportDialog({ carrier, onClose, data }: { carrier: Carrier | null; onClose: () => void; data: PageData }) {
  const t = tr().numbers;
  const [rows, setRows] = useState<ImportRow[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState<string | null>(null);
  useEffect(() => {
    if (!carrier) return;
    let alive = true;
    setRows(null);
    setError(null);
    listImportable(carrier).then(
      (r) => alive && setRows(r),
      (err) => alive && setError(toApiError(err).message),
    );
    return () => {
      alive = false;
    };
  }, [carrier]);
  if (!carrier) return null;

  const texts = {
    twilio: { title: t.import.title, subtitle: data.twilioSip?.ready ? t.import.subtitleSip : t.import.subtitleTunnel, loading: t.import.loading, empty: t.import.emptyTitle, emptyDesc: t.import.emptyDesc },
    telnyx: { title: t.telnyx.importTitle, subtitle: t.telnyx.importSubtitle, loading: t.telnyx.loading, empty: t.telnyx.emptyTitle, emptyDesc: t.telnyx.emptyDesc },
    zadarma: {
      title: t.zadarma.importTitle,
      subtitle: data.zadarma?.extension ? t.zadarma.importSubtitlePbx : t.zadarma.importSubtitle,
      loading: t.zadarma.loading,
      empty: t.zadarma.emptyTitle,
      emptyDesc: t.zadarma.emptyDesc,
    },
  }[carrier];

  const importOne = async (row: ImportRow) => {
    setRunning(row.id);
    try {
      if (carrier === 'twilio') await api.numbers.import(row.id);
      else if (carrier === 'telnyx') await api.telnyx.importNumber(row.id);
      else await api.zadarma.importNumber(row.id);
      setRows((rs) => rs?.map((r) => (r.id === row.id ? { ...r, imported: true } : r)) ?? rs);
      toast.success(fill(t.import.imported, { number: row.e164 }));
    } catch (err) {
      toast.error(err, { title: fill(t.import.importFailed, { number: row.e164 }) });
    } finally {
      setRunning(null);
    }
  };

  return (
    <Dialog open onClose={onClose} icon="download" title={texts.title} subtitle={texts.subtitle} footer={<Button onClick={onClose}>{tr().common.actions.done}</Button>}>
      {error ? (
        <p className="note note-error small" role="alert">
          {error}
        </p>
      ) : rows === null ? (
        <div className="numbers-loading">
          <Spinner /> {texts.loading}
        </div>
      ) : rows.length === 0 ? (
        <EmptyState icon="phone" title={texts.empty} description={texts.emptyDesc} />
      ) : (
        <ul className="import-list">
          {rows.map((r) => (
            <li key={r.id} className="import-row">
              <span className="mono">{r.e164}</span>
              <span className="muted small" title={r.tooltip ?? undefined}>
                {r.detail}
              </span>
              {r.imported ? (
                <Badge tone="success" size="sm">
                  {t.import.importedBadge}
                </Badge>
              ) : (
                <Button size="sm" loading={running === r.id} disabled={running !== null && running !== r.id} onClick={() => void importOne(r)}>
                  {t.import.importOne}
                </Button>
              )}
            </li>
          ))}
        </ul>
      )}
    </Dialog>
  );
}
