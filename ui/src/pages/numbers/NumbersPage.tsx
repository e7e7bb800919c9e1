// The Numbers & SIP page: every stored number with its agent, path and hours, then the ways calls
// reach the application (carrier accounts, the public address, hand-made SIP trunks).
import { useEffect, useMemo, useRef, useState } from 'react';
import { fill, tr } from '../../i18n';
import { api } from '../../bridge/api';
import { useDataLoader, useEvent } from '../../bridge/hooks';
import { Badge, Button, Card, EmptyState, PageHeader, Spinner, Table, type Column } from '../../components/display';
import { Confirm } from '../../components/Dialog';
import { Menu, type MenuItem } from '../../components/Menu';
import { toast } from '../../components/toast';
import { agentLabel, connectionText, countryTag, displayNumber, mergeStatuses, recheckDelayS, scheduleSummary } from './logic';
import { NumberEditor } from './NumberEditor';
import { AddNumberDialog, TrunkForm, TrunkRow } from './Trunks';
import { CarrierCards, ConnectDialog, FunctionBanner, ImportDialog, TwilioUnavailableRow } from './Carriers';
import { VaultProblem } from '../providers/VaultNotice';
import type { ConnectStep, PageData } from './pageData';
import type { AgentRef, Carrier, PhoneNumber, RegStatus, SipAccount, TelnyxStatus, TwilioSipStatus, TwilioStatus, ZadarmaStatus } from './types';
import '../calls/calls.css';
import './numbers.css';

/** Loads again after 30 s, 60 s, … (at most 300 s) while the condition holds; starts over once it clears. */
export function useRecheck(condition: boolean, reload: () => void): void {
  const count = useRef(0);
  const reloadRef = useRef(reload);
  reloadRef.current = reload;
  useEffect(() => {
    if (!condition) {
      count.current = 0;
      return;
    }
    const id = setTimeout(() => {
      count.current++;
      reloadRef.current();
    }, recheckDelayS(count.current) * 1000);
    return () => clearTimeout(id);
  });
}

// A carrier status command that fails leaves the page usable: the failure counts as "arrived".
const orFailed = <T,>(p: Promise<T>) => p.then((v) => v, () => undefined);

export function NumbersPage() {
  const t = tr().numbers;
  const numbers = useDataLoader(() => api.numbers.list() as Promise<PhoneNumber[]>, [], ['numbers']);
  const agents = useDataLoader(() => api.agents.list() as Promise<AgentRef[]>, [], ['agents']);
  const accounts = useDataLoader(() => api.sip.list() as Promise<SipAccount[]>, [], ['numbers']);
  const twilio = useDataLoader(
    () => (api.twilio.status() as Promise<TwilioStatus>).catch((err: Error) => ({ error: err.message }) as PageData['twilio']),
    [],
  );
  const twilioSip = useDataLoader(() => orFailed(api.twilioSip.status() as Promise<TwilioSipStatus>), [], ['numbers']);
  const telnyx = useDataLoader(() => orFailed(api.telnyx.status() as Promise<TelnyxStatus>), []);
  const zadarma = useDataLoader(() => orFailed(api.zadarma.status() as Promise<ZadarmaStatus>), []);

  const [statuses, setStatuses] = useState<Record<string, RegStatus>>({});
  useEffect(() => {
    if (accounts.data) setStatuses((kept) => mergeStatuses(kept, accounts.data!));
  }, [accounts.data]);
  useEvent<{ account_id: string; status: RegStatus }>('sip:status', (p) => {
    if (p && typeof p.account_id === 'string' && p.status) setStatuses((s) => ({ ...s, [p.account_id]: p.status }));
  });

  const [editing, setEditing] = useState<string | null>(null);
  const [removing, setRemoving] = useState<PhoneNumber | null>(null);
  const [removeBusy, setRemoveBusy] = useState(false);
  const [connectStep, setConnectStep] = useState<ConnectStep | null>(null);
  const [trunk, setTrunk] = useState<{ account: SipAccount | null } | null>(null);
  const [didFor, setDidFor] = useState<SipAccount | null>(null);
  const [importing, setImporting] = useState<Carrier | null>(null);
  const [didPending, setDidPending] = useState<string | null>(null);
  const [twilioDetails, setTwilioDetails] = useState<boolean | null>(null);
  useEffect(() => {
    const account = didPending ? accounts.data?.find((a) => a.id === didPending) : undefined;
    if (!account) return;
    setDidPending(null);
    setDidFor(account);
  }, [didPending, accounts.data]);

  const tw = twilio.data;
  const twUnavailable = !!tw && 'error' in tw && tw.connected === undefined;
  const twStatus = tw && !twUnavailable ? (tw as TwilioStatus) : null;
  useRecheck(twUnavailable || (!!twStatus?.connected && !!twStatus.error), twilio.reload);
  useRecheck(!!telnyx.data?.connected && !!telnyx.data.error, telnyx.reload);
  useRecheck(!!zadarma.data?.connected && !!zadarma.data.error, zadarma.reload);

  const data: PageData = {
    numbers: numbers.data ?? [],
    agents: agents.data,
    accounts: accounts.data ?? [],
    statuses,
    twilio: tw,
    twilioSip: twilioSip.data,
    telnyx: telnyx.data,
    zadarma: zadarma.data,
    reload: { numbers: numbers.reload, accounts: accounts.reload, twilio: twilio.reload, twilioSip: twilioSip.reload, telnyx: telnyx.reload, zadarma: zadarma.reload },
    open: {
      connect: setConnectStep,
      trunk: (account) => setTrunk({ account }),
      addNumber: setDidFor,
      addNumberWhenListed: setDidPending,
      import: setImporting,
    },
    twilioDetails: [twilioDetails, setTwilioDetails],
  };

  const generic = data.accounts.filter((a) => a.kind === 'generic');
  const twConnected = !!twStatus?.connected;
  const telnyxOn = !!telnyx.data?.connected;
  const zadarmaOn = !!zadarma.data?.connected;
  const anyConnection = twConnected || generic.length > 0 || telnyxOn || zadarmaOn;

  const sources = useMemo(() => {
    const out: MenuItem[] = [];
    if (twConnected) out.push({ label: t.page.fromTwilio, description: t.page.fromTwilioDesc, onSelect: () => setImporting('twilio') });
    if (telnyxOn && telnyx.data?.ready) out.push({ label: t.telnyx.fromTelnyx, onSelect: () => setImporting('telnyx') });
    if (zadarmaOn && zadarma.data?.api_ok && zadarma.data.ready) out.push({ label: t.zadarma.fromZadarma, onSelect: () => setImporting('zadarma') });
    const trunks = [...(zadarmaOn && !zadarma.data?.key_masked ? data.accounts.filter((a) => a.id === zadarma.data?.account_id) : []), ...generic];
    for (const a of trunks) out.push({ label: fill(t.page.onTrunk, { name: a.label }), description: t.page.onTrunkDesc, onSelect: () => setDidFor(a) });
    return out;
  }, [twConnected, telnyxOn, zadarmaOn, telnyx.data, zadarma.data, data.accounts, generic, t]);

  const addNumberControl =
    sources.length === 0 ? null : sources.length === 1 ? (
      <Button variant="primary" size="lg" icon="plus" onClick={sources[0].onSelect}>
        {t.page.addNumber}
      </Button>
    ) : (
      <Menu items={sources} label={t.page.addNumber} trigger={<span className="numbers-add">{t.page.addNumber}</span>} />
    );
  const addConnButton = (primary: boolean) => (
    <Button variant={primary ? 'primary' : 'secondary'} icon="link" onClick={() => setConnectStep('choose')}>
      {t.page.addConnection}
    </Button>
  );

  // A build without the number commands yet answers "coming soon": the table's place says so and
  // the connections stay usable.
  const listMissing = !numbers.data && numbers.error?.code === 'coming_soon';
  const listFailed = !numbers.data && !!numbers.error && !listMissing;
  const ready =
    (numbers.data !== undefined || listMissing) && twilio.data !== undefined && accounts.data !== undefined && !telnyx.loading && !zadarma.loading;

  const setRoute = async (n: PhoneNumber, route: 'sip' | 'stream') => {
    try {
      await api.numbers.setRoute(n.id, route);
      toast.success(fill(route === 'sip' ? t.page.routeSipDone : t.page.routeTunnelDone, { number: n.e164 }));
    } catch (err) {
      toast.error(err, { title: t.page.routeFailed });
    }
  };
  const remove = async () => {
    if (!removing) return;
    setRemoveBusy(true);
    try {
      await api.numbers.remove(removing.id);
      toast.success(fill(t.page.numberRemoved, { number: removing.e164 }));
      setRemoving(null);
    } catch (err) {
      toast.error(err, { title: t.page.numberRemoveFailed });
    } finally {
      setRemoveBusy(false);
    }
  };

  const sipReady = !!twilioSip.data?.ready;
  const columns: Column<PhoneNumber>[] = [
    {
      key: 'number',
      header: t.page.colNumber,
      width: '30%',
      render: (n) => (
        <span className="number-cell">
          <Badge size="square">{countryTag(n)}</Badge>
          <button
            type="button"
            className="link-btn number-open"
            aria-label={fill(t.page.editNumber, { number: displayNumber(n.e164) })}
            onClick={(ev) => {
              ev.stopPropagation();
              setEditing(n.id);
            }}
          >
            {displayNumber(n.e164)}
          </button>
          {n.label && n.label !== n.e164 && (
            <span className="muted small truncate" title={n.label}>
              {n.label}
            </span>
          )}
        </span>
      ),
    },
    {
      key: 'conn',
      header: t.page.colConnection,
      width: '22%',
      render: (n) => (
        <div className="muted truncate" title={connectionText(n, data.accounts)}>
          {connectionText(n, data.accounts)}
        </div>
      ),
    },
    {
      key: 'agent',
      header: t.page.colAgent,
      render: (n) => {
        if (!n.agent_id)
          return (
            <span className="status status-neutral">
              <span className="dot dot-neutral" />
              {t.page.noAgent}
            </span>
          );
        const name = agentLabel(n.agent_id, data.agents).label;
        const tone = n.status === 'error' ? 'danger' : n.status === 'active' ? 'success' : 'neutral';
        return (
          <span className={`status status-${tone} number-agent`} title={n.status === 'error' ? fill(t.page.agentError, { name }) : name}>
            <span className={`dot dot-${tone}`} />
            <span className="truncate">{name}</span>
            {n.status === 'error' && (
              <Badge tone="danger" size="sm">
                {t.page.errorTag}
              </Badge>
            )}
          </span>
        );
      },
    },
    {
      key: 'schedule',
      header: t.page.colSchedule,
      width: '15%',
      render: (n) => <span title={scheduleSummary(n.schedule)}>{scheduleSummary(n.schedule, false)}</span>,
    },
    {
      key: 'actions',
      header: <span className="sr-only">{t.page.colActions}</span>,
      align: 'right',
      width: 56,
      render: (n) => {
        const items: MenuItem[] = [{ label: tr().common.actions.edit, icon: 'sliders', onSelect: () => setEditing(n.id) }];
        if (n.provider === 'twilio') {
          if (n.route === 'sip') items.push({ label: t.page.receiveViaTunnel, onSelect: () => void setRoute(n, 'stream') });
          else items.push({ label: t.page.receiveViaSip, disabled: !sipReady, onSelect: () => void setRoute(n, 'sip') });
        }
        items.push({ label: t.page.removeFromApp, icon: 'trash', danger: true, onSelect: () => setRemoving(n) });
        return (
          <span onClick={(ev) => ev.stopPropagation()}>
            <Menu items={items} label={fill(t.page.actionsFor, { number: displayNumber(n.e164) })} />
          </span>
        );
      },
    },
  ];

  const editingNumber = editing ? data.numbers.find((n) => n.id === editing) ?? null : null;
  const removeMessage = removing?.provider === 'telnyx' ? t.telnyx.removeMessage : removing?.provider === 'zadarma' ? t.zadarma.removeMessage : t.page.removeMessage;

  const loadFailed = numbers.error && (
    <EmptyState
      icon="alert"
      title={t.page.loadFailed}
      description={numbers.error.message}
      actions={
        <Button icon="refresh" onClick={numbers.reload}>
          {t.shared.retry}
        </Button>
      }
    />
  );
  const empty = data.numbers.length === 0 && !anyConnection && !twUnavailable && !listMissing;
  let body;
  if (listFailed) {
    body = loadFailed;
  } else if (!ready) {
    body = (
      <div className="numbers-loading">
        <Spinner /> {t.page.loading}
      </div>
    );
  } else if (empty) {
    body = <EmptyState icon="phone" title={t.page.addConnTitle} description={t.page.addConnDesc} actions={addConnButton(true)} />;
  } else {
    body = (
      <>
        <FunctionBanner data={data} />
        <section aria-label={t.page.tableLabel}>
          {listMissing ? loadFailed : (
          <Table
            columns={columns}
            rows={data.numbers}
            rowKey={(n) => n.id}
            onRowClick={(n) => setEditing(n.id)}
            fixed
            minWidth={640}
            empty={
              <EmptyState
                icon="phone"
                title={t.page.emptyTitle}
                description={anyConnection ? t.page.emptyWithConn : t.page.emptyNoConn}
                actions={anyConnection ? addNumberControl : addConnButton(true)}
              />
            }
          />
          )}
        </section>
        <Card title={t.page.connections} className="numbers-connections">
          <div className="conn-list">
            {twUnavailable && <TwilioUnavailableRow error={(tw as { error: string }).error} onRetry={twilio.reload} />}
            <CarrierCards data={data} />
            {generic.map((a) => (
              <TrunkRow key={a.id} account={a} status={statuses[a.id] ?? a.status} data={data} />
            ))}
            {!anyConnection && !twUnavailable && <EmptyState icon="link" title={t.page.addConnTitle} description={t.page.orphanDesc} actions={addConnButton(true)} />}
          </div>
        </Card>
      </>
    );
  }

  const full = ready && !listFailed && !empty;
  return (
    <div className="page" data-page="numbers">
      <PageHeader
        title={tr().common.nav.numbers}
        subtitle={t.page.subtitle}
        actions={
          full ? (
            <>
              {addConnButton(!anyConnection)}
              {addNumberControl}
            </>
          ) : undefined
        }
      />
      <VaultProblem />
      {body}
      {editingNumber && <NumberEditor key={editingNumber.id} number={editingNumber} data={data} onClose={() => setEditing(null)} />}
      <Confirm
        open={!!removing}
        danger
        title={fill(t.page.removeTitle, { number: removing?.e164 ?? '' })}
        message={removeMessage}
        confirmLabel={t.page.removeConfirm}
        busy={removeBusy}
        onConfirm={() => void remove()}
        onCancel={() => setRemoving(null)}
      />
      <ConnectDialog step={connectStep} onStep={setConnectStep} data={data} />
      <TrunkForm open={!!trunk} account={trunk?.account ?? null} onClose={() => setTrunk(null)} data={data} />
      <AddNumberDialog account={didFor} onClose={() => setDidFor(null)} />
      <ImportDialog carrier={importing} onClose={() => setImporting(null)} data={data} />
    </div>
  );
}
