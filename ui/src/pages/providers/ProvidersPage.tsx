// Cloud providers: one card per connected provider with its key, a key test and deletion, the
// ChatGPT account's card, and a dialog that connects a further one. Keys only come back masked.
import { useEffect, useState } from 'react';
import { fill, plural, tr } from '../../i18n';
import { formatMoney } from '../../i18n/format';
import { api } from '../../bridge/api';
import { openExternal } from '../../bridge/shell';
import { useDataLoader, useEvent } from '../../bridge/hooks';
import { Badge, Button, Card, ComingSoon, EmptyState, PageHeader, Spinner } from '../../components/display';
import { Confirm, Dialog } from '../../components/Dialog';
import { SearchField, Segmented, Select, TextInput } from '../../components/forms';
import { Icon } from '../../components/Icon';
import { toast } from '../../components/toast';
import { useStore } from '../../stores/store';
import { statsStore } from '../../stores/stats';
import { addList, checkKey, cleanKey, ROLES, rolesOf, type KeyWarning, type ProviderInfo, type Role } from './keys';
import { ChatGptCard, ChatGptWelcome } from './ChatGptCard';
import { VaultNotice } from './VaultNotice';
import { chatgptHasCard, welcomedEmail, type ChatGptStatus, type TestState } from './chatgpt';
import '../calls/calls.css';

const AZURE_REGIONS: [string, boolean][] = [
  ['westeurope', true], ['francecentral', true], ['swedencentral', true], ['northeurope', false],
  ['germanywestcentral', false], ['italynorth', false], ['switzerlandnorth', false], ['norwayeast', false],
  ['uksouth', false], ['ukwest', false], ['eastus', true], ['eastus2', true], ['westus2', true],
  ['centralus', false], ['canadacentral', true], ['southeastasia', true],
];

export function warningText(w: KeyWarning, provider: string): string {
  const k = tr().common.keys;
  switch (w.kind) {
    case 'looksLikeUrl':
      return fill(k.looksLikeUrl, { provider });
    case 'hasSpaces':
      return k.hasSpaces;
    case 'hasSlash':
      return k.hasSlash;
    case 'otherProvider':
      return fill(k.otherProvider, { other: w.shared ? k.openaiOrDeepseek : w.other, prefix: w.prefix, provider });
    case 'unexpectedPrefix':
      return fill(k.unexpectedPrefix, { provider, example: w.example });
    case 'tooShort':
      return k.tooShort;
  }
}

const usageText = (p: ProviderInfo) => (p.used_by_agents === 0 ? tr().providers.unused : plural(tr().providers.usedBy, p.used_by_agents));
const initials = (name: string) => name.replace(/[^\p{L}\p{N}]/gu, '').slice(0, 2).toUpperCase();

function KeyCard({ provider, test, setTest, onChange, inDialog }: { provider: ProviderInfo; test: TestState; setTest: (s: TestState) => void; onChange: (p: ProviderInfo) => void; inDialog?: boolean }) {
  const c = tr().providers.card;
  const [changing, setChanging] = useState(false);
  const [text, setText] = useState('');
  const [shown, setShown] = useState(false);
  const [warning, setWarning] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [region, setRegion] = useState(provider.region ?? 'westeurope');
  const withForm = !provider.coming_soon && (!provider.configured || changing);

  const runTest = async () => {
    setTest({ kind: 'testing' });
    try {
      const r = (await api.providers.test(provider.id)) as { detail: string; latency_ms: number };
      setTest({ kind: 'ok', text: fill(c.latency, { detail: r.detail, ms: r.latency_ms }) });
    } catch (err) {
      setTest({ kind: 'error', text: (err as Error).message });
    }
  };
  const saveKey = async (anyway: boolean) => {
    const key = cleanKey(text);
    if (!key) {
      toast.error(c.pasteFirst);
      return;
    }
    if (!anyway) {
      const w = checkKey(key, provider.id);
      if (w) {
        setWarning(warningText(w, provider.name));
        return;
      }
    }
    setWarning(null);
    setSaving(true);
    try {
      const p = await api.providers.setKey(provider.id, key, provider.id === 'azure_speech' ? region : null);
      onChange(p);
      setText('');
      setChanging(false);
      setShown(false);
      toast.success(fill(c.keySaved, { provider: provider.name }));
      void runTest();
    } catch (err) {
      toast.error(err, { title: fill(c.keySaveFailed, { provider: provider.name }) });
    } finally {
      setSaving(false);
    }
  };
  const remove = async () => {
    setDeleting(true);
    try {
      const p = await api.providers.deleteKey(provider.id);
      onChange(p);
      setTest({ kind: 'idle' });
      toast.success(fill(c.keyDeleted, { provider: provider.name }));
    } catch (err) {
      toast.error(err, { title: c.deleteFailed });
    } finally {
      setDeleting(false);
      setConfirmDelete(false);
    }
  };

  const regions = AZURE_REGIONS.some(([r]) => r === provider.region) || !provider.region ? AZURE_REGIONS : [[provider.region, false] as [string, boolean], ...AZURE_REGIONS];
  const rt = tr().providers.regions;
  const regionLabel = ([code, mai]: [string, boolean]) => {
    const name = (rt.names as Record<string, string>)[code];
    return name ? fill(mai ? rt.withMai : rt.plain, { code, name }) : code;
  };

  return (
    <article className="card card-pad-md provider-card wrap-anywhere" aria-label={provider.name} data-provider={provider.id}>
      <div className="provider-head">
        <span className="initials initials-blue" style={{ width: 36, height: 36 }}>
          {initials(provider.name)}
        </span>
        <div className="provider-titles">
          <strong>{provider.name}</strong>
          <span className="muted small">{provider.description}</span>
        </div>
        {provider.coming_soon ? (
          <ComingSoon />
        ) : provider.configured ? (
          <Badge tone="success" size="sm">
            {c.connected}
          </Badge>
        ) : (
          <Badge size="sm">{c.notConfigured}</Badge>
        )}
      </div>
      {withForm ? (
        <form
          className="provider-form"
          onSubmit={(e) => {
            e.preventDefault();
            void saveKey(false);
          }}
        >
          <TextInput
            autoFocus={changing || inDialog}
            type={shown ? 'text' : 'password'}
            autoComplete="off"
            spellCheck={false}
            placeholder={c.pasteKey}
            aria-label={fill(c.keyAria, { provider: provider.name })}
            value={text}
            onChange={(e) => {
              setText(e.target.value);
              setWarning(null);
            }}
            onKeyDown={(e) => {
              if (e.key === 'Escape' && changing) {
                e.stopPropagation();
                setChanging(false);
                setText('');
              }
            }}
            suffix={
              <button type="button" className="icon-btn" aria-label={shown ? c.hideKey : c.showKey} onClick={() => setShown(!shown)}>
                <Icon name={shown ? 'eyeOff' : 'eye'} size={16} />
              </button>
            }
          />
          {provider.id === 'azure_speech' && (
            <Select<string>
              aria-label={c.regionAria}
              value={region}
              options={regions.map((r) => ({ value: r[0], label: regionLabel(r) }))}
              onChange={setRegion}
            />
          )}
        </form>
      ) : (
        <div className="provider-form">
          <TextInput readOnly disabled={provider.coming_soon} value={provider.coming_soon ? c.availableSoon : (provider.masked_key ?? '')} aria-label={fill(c.keyAria, { provider: provider.name })} />
          {provider.configured && (
            <>
              <Button size="sm" onClick={() => setChanging(true)}>
                {c.changeKey}
              </Button>
              <Button size="sm" variant="ghost" onClick={() => setConfirmDelete(true)}>
                {c.deleteKey}
              </Button>
            </>
          )}
        </div>
      )}
      {withForm && warning && (
        <p className="note note-warning small" role="alert">
          {warning}{' '}
          <button type="button" className="link-btn" onClick={() => void saveKey(true)}>
            {c.saveAnyway}
          </button>
        </p>
      )}
      <div className="provider-foot">
        <span className="muted small">
          {provider.coming_soon ? '—' : usageText(provider)}
          {provider.id === 'azure_speech' && provider.configured && !changing && provider.region ? fill(c.region, { region: provider.region }) : ''}
          {withForm && provider.key_url && (
            <>
              {' · '}
              <button type="button" className="link-btn" onClick={() => openExternal(provider.key_url!)}>
                {c.getKey}
              </button>
            </>
          )}
        </span>
        <span className="spacer" />
        {withForm ? (
          <>
            {changing && (
              <Button
                size="sm"
                onClick={() => {
                  setChanging(false);
                  setText('');
                  setWarning(null);
                }}
              >
                {tr().common.actions.cancel}
              </Button>
            )}
            <Button size="sm" variant="primary" loading={saving} onClick={() => void saveKey(false)}>
              {changing ? tr().common.actions.save : tr().common.actions.connect}
            </Button>
          </>
        ) : (
          <Button size="sm" disabled={provider.coming_soon || test.kind === 'testing'} loading={test.kind === 'testing'} onClick={() => void runTest()}>
            {provider.coming_soon ? tr().common.actions.connect : tr().common.actions.test}
          </Button>
        )}
      </div>
      {!withForm && (test.kind === 'ok' || test.kind === 'error') && (
        <p className={`small selectable ${test.kind === 'ok' ? 'tone-success' : 'tone-danger'}`} data-testid="key-test">
          <Icon name={test.kind === 'ok' ? 'check' : 'alert'} size={14} /> {test.text}
        </p>
      )}
      <Confirm
        open={confirmDelete}
        danger
        busy={deleting}
        title={fill(c.deleteTitle, { provider: provider.name })}
        message={provider.used_by_agents > 0 ? fill(c.deleteUsed, { usage: usageText(provider), provider: provider.name }) : c.deleteUnused}
        confirmLabel={c.deleteKey}
        onConfirm={() => void remove()}
        onCancel={() => setConfirmDelete(false)}
      />
    </article>
  );
}

export function ProvidersPage() {
  const t = tr();
  const p = t.providers;
  const list = useDataLoader(() => api.providers.list(), [], ['providers', 'agents']);
  const [overrides, setOverrides] = useState<Record<string, ProviderInfo>>({});
  const [tests, setTests] = useState<Record<string, TestState>>({});
  const [adding, setAdding] = useState(false);
  const [pick, setPick] = useState<string | null>(null);
  const [role, setRole] = useState<Role | 'all'>('all');
  const [search, setSearch] = useState('');
  const stats = useStore(statsStore, (s) => s.stats);
  useEffect(() => setOverrides({}), [list.data]);

  // The ChatGPT account: the loaded status, overridden by the newest event or action answer until
  // the next load.
  const loadedChatgpt = useDataLoader(() => api.chatgpt.status() as Promise<ChatGptStatus>, [], ['providers']);
  const [chatgptOverride, setChatgptOverride] = useState<ChatGptStatus | null>(null);
  const [welcome, setWelcome] = useState<ChatGptStatus | null>(null);
  useEffect(() => setChatgptOverride(null), [loadedChatgpt.data]);
  const chatgpt = chatgptOverride ?? loadedChatgpt.data;
  useEvent<ChatGptStatus>('chatgpt:status', (s) => {
    setChatgptOverride(s);
    if (s.state !== 'connected') return;
    setAdding(false);
    setPick(null);
    if (welcomedEmail() === (s.email ?? '')) toast.success(p.page.chatgptConnected);
    else setWelcome(s);
  });

  const providers = (list.data ?? []).filter((x) => x.group !== 'local').map((x) => overrides[x.id] ?? x);
  const isConnected = (x: ProviderInfo) => x.configured || (x.auth === 'chatgpt' && chatgptHasCard(chatgpt));
  const connected = providers.filter(isConnected);
  const candidates = providers.filter((x) => !isConnected(x));
  const testOf = (id: string): TestState => tests[id] ?? { kind: 'idle' };
  const setTest = (id: string) => (s: TestState) => setTests((all) => ({ ...all, [id]: s }));
  const onChange = (x: ProviderInfo) => setOverrides((o) => ({ ...o, [x.id]: x }));
  const card = (x: ProviderInfo, inDialog = false) =>
    x.auth === 'chatgpt' ? (
      <ChatGptCard
        key={x.id}
        provider={x}
        status={chatgpt}
        statusError={loadedChatgpt.error?.message ?? null}
        onStatus={setChatgptOverride}
        test={testOf(x.id)}
        setTest={setTest(x.id)}
      />
    ) : (
      <KeyCard key={x.id} provider={x} test={testOf(x.id)} setTest={setTest(x.id)} onChange={onChange} inDialog={inDialog} />
    );

  const openAdd = () => {
    setSearch('');
    setRole('all');
    setPick(null);
    setAdding(true);
  };

  let body: React.ReactNode;
  if (list.error && !list.data)
    body = <EmptyState icon="alert" title={p.page.loadFailed} description={list.error.message} actions={<Button onClick={list.reload}>{p.page.retry}</Button>} />;
  else if (!list.data)
    body = (
      <p className="muted">
        <Spinner size={14} /> {p.page.loading}
      </p>
    );
  else if (connected.length === 0)
    body = (
      <EmptyState
        icon="cloud"
        title={p.page.emptyTitle}
        description={p.page.emptyDesc}
        actions={
          <>
            <Button variant="primary" icon="plus" onClick={openAdd}>
              {p.page.addProvider}
            </Button>
            <Button to="/local-models">{t.common.nav.localModels}</Button>
          </>
        }
      />
    );
  else body = <div className="provider-grid">{connected.map((x) => card(x))}</div>;

  const picked = pick ? providers.find((x) => x.id === pick) : undefined;
  const pickDone = picked
    ? picked.auth === 'chatgpt'
      ? chatgpt?.state === 'connected'
      : picked.configured && testOf(picked.id).kind !== 'testing'
    : false;
  const shownList = addList(candidates, role, search);
  const groups: { title: string | null; items: ProviderInfo[] }[] =
    role === 'all'
      ? [
          ...ROLES.map((r) => ({ title: p.roles[r], items: shownList.filter((x) => rolesOf(x)[0] === r) })),
          { title: p.add.others, items: shownList.filter((x) => rolesOf(x).length === 0) },
        ].filter((g) => g.items.length > 0)
      : [{ title: null, items: shownList }];

  return (
    <div className="page" data-page="providers">
      <PageHeader
        title={t.common.nav.providers}
        subtitle={p.page.subtitle}
        actions={
          list.data && connected.length > 0 ? (
            <Button variant="primary" icon="plus" onClick={openAdd}>
              {p.page.addProvider}
            </Button>
          ) : undefined
        }
      />
      <VaultNotice loadedWith={list.data} />
      <Card className="budget-card">
        <div className="budget" aria-label={p.budget.aria} role="group">
          <div>
            <div className="muted small">{p.budget.spent}</div>
            <strong>{stats ? formatMoney(stats.cost_month_usd) : '—'}</strong>
          </div>
          <div>
            <div className="muted small">
              {p.budget.limit} <ComingSoon />
            </div>
            <span className="muted small">{p.budget.note}</span>
          </div>
        </div>
      </Card>
      {body}
      <Dialog
        open={adding}
        onClose={() => {
          setAdding(false);
          setPick(null);
        }}
        icon={picked ? 'key' : 'cloud'}
        width={picked ? 520 : 620}
        title={picked ? fill(p.add.connectTitle, { provider: picked.name }) : p.add.title}
        subtitle={picked ? (picked.auth === 'chatgpt' ? p.add.subtitleChatgpt : p.add.subtitleKey) : p.add.subtitle}
        footer={
          picked ? (
            <>
              {!pickDone && <Button onClick={() => setPick(null)}>{t.common.actions.back}</Button>}
              <span className="spacer" />
              <Button
                variant={pickDone ? 'primary' : 'secondary'}
                onClick={() => {
                  setAdding(false);
                  setPick(null);
                }}
              >
                {pickDone ? t.common.actions.done : t.common.actions.close}
              </Button>
            </>
          ) : undefined
        }
      >
        {picked ? (
          card(picked, true)
        ) : candidates.length === 0 ? (
          <EmptyState icon="check" title={p.add.allConnectedTitle} description={p.add.allConnectedDesc} />
        ) : (
          <>
            <div className="add-filters">
              <Segmented<Role | 'all'>
                label={p.add.filterAria}
                value={role}
                options={[{ value: 'all', label: t.common.state.all }, ...ROLES.map((r) => ({ value: r, label: p.roles[r] }))]}
                onChange={setRole}
              />
              {candidates.length > 6 && <SearchField value={search} onChange={setSearch} placeholder={p.add.searchPlaceholder} />}
            </div>
            {shownList.length === 0 ? (
              <EmptyState icon="search" title={p.add.noMatchTitle} description={p.add.noMatchDesc} />
            ) : (
              groups.map((g, i) => (
                <div key={i} className="add-group">
                  {g.title && <div className="list-heading">{g.title}</div>}
                  {g.items.map((x) => {
                    const roles = rolesOf(x);
                    const noRo = x.without_romanian ?? [];
                    const nonLlm = roles.filter((r) => r !== 'llm');
                    return (
                      <button key={x.id} type="button" className="add-entry" disabled={x.coming_soon} title={x.description} onClick={() => setPick(x.id)}>
                        <span className="initials initials-blue" style={{ width: 32, height: 32 }}>
                          {x.auth === 'chatgpt' ? 'CG' : initials(x.name)}
                        </span>
                        <span className="add-entry-text">
                          <strong>{x.name}</strong>
                          <span className="muted small">{x.description}</span>
                        </span>
                        <span className="add-tags">
                          {x.coming_soon ? (
                            <ComingSoon />
                          ) : (
                            <>
                              {x.used_by_agents > 0 && (
                                <Badge tone="warning" size="sm">
                                  {plural(p.add.requiredBy, x.used_by_agents)}
                                </Badge>
                              )}
                              {noRo.length > 0 && (
                                <Badge size="sm">
                                  {nonLlm.length > 0 && nonLlm.every((r) => noRo.includes(r))
                                    ? p.add.noRomanian
                                    : fill(p.add.rolesNoRomanian, { roles: noRo.map((r) => p.roles[r as Role] ?? r).join(', ') })}
                                </Badge>
                              )}
                              {roles.length === 0 ? (
                                <Badge size="sm">{p.add.noiseRemoval}</Badge>
                              ) : (
                                roles.map((r) => (
                                  <Badge key={r} size="sm" tone="info">
                                    {p.roles[r]}
                                  </Badge>
                                ))
                              )}
                            </>
                          )}
                        </span>
                      </button>
                    );
                  })}
                </div>
              ))
            )}
          </>
        )}
      </Dialog>
      <ChatGptWelcome status={welcome} onClose={() => setWelcome(null)} />
    </div>
  );
}
