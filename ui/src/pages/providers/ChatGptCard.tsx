// The ChatGPT account's card: connected by signing in in the browser instead of by a key. Its
// status comes from the page (loaded, then overridden by "chatgpt:status" events and by the
// answers of its own actions), so the card and the add dialog always show the same account.
import { useState } from 'react';
import { currentLocale, fill, fillRich, plural, tr } from '../../i18n';
import { api } from '../../bridge/api';
import { openExternal } from '../../bridge/shell';
import { Badge, Button, Spinner } from '../../components/display';
import { Confirm, Dialog } from '../../components/Dialog';
import { TextInput } from '../../components/forms';
import { Icon } from '../../components/Icon';
import { toast } from '../../components/toast';
import type { ProviderInfo } from './keys';
import { isCancelMessage, rememberWelcome, type ChatGptStatus, type TestState } from './chatgpt';
import './providers.css';

const usageText = (p: ProviderInfo) => (p.used_by_agents === 0 ? tr().providers.unused : plural(tr().providers.usedBy, p.used_by_agents));

function sessionDate(ms: number): string {
  return new Intl.DateTimeFormat(currentLocale(), { day: 'numeric', month: 'long', year: 'numeric', hour: '2-digit', minute: '2-digit', hour12: false }).format(new Date(ms));
}

export function ChatGptCard({
  provider,
  status,
  statusError,
  onStatus,
  test,
  setTest,
}: {
  provider: ProviderInfo;
  status: ChatGptStatus | undefined;
  statusError: string | null;
  onStatus: (s: ChatGptStatus) => void;
  test: TestState;
  setTest: (s: TestState) => void;
}) {
  const c = tr().providers.chatgpt;
  const t = tr();
  const [busy, setBusy] = useState<null | 'login' | 'cancel' | 'logout'>(null);
  const [confirmLogout, setConfirmLogout] = useState(false);
  const state = status?.state;

  const login = async (mode: 'default' | 'new_account' | 'enable_plan') => {
    setTest({ kind: 'idle' });
    setBusy('login');
    try {
      onStatus((await api.chatgpt.login(mode)) as ChatGptStatus);
    } catch (err) {
      toast.error(err, { title: c.loginFailed });
    } finally {
      setBusy(null);
    }
  };
  const cancel = async () => {
    setBusy('cancel');
    try {
      onStatus((await api.chatgpt.cancel()) as ChatGptStatus);
    } catch (err) {
      toast.error(err);
    } finally {
      setBusy(null);
    }
  };
  const logout = async () => {
    setBusy('logout');
    try {
      const s = (await api.chatgpt.logout()) as ChatGptStatus;
      onStatus(s);
      setTest({ kind: 'idle' });
      if (!s.message) toast.success(c.loggedOut);
    } catch (err) {
      toast.error(err, { title: c.logoutFailed });
    } finally {
      setBusy(null);
      setConfirmLogout(false);
    }
  };
  const runTest = async () => {
    setTest({ kind: 'testing' });
    try {
      const r = (await api.providers.test(provider.id)) as { detail: string; latency_ms: number };
      setTest({ kind: 'ok', text: fill(t.providers.card.latency, { detail: r.detail, ms: r.latency_ms }) });
    } catch (err) {
      setTest({ kind: 'error', text: (err as Error).message });
    }
  };
  const copyLink = async () => {
    try {
      await navigator.clipboard.writeText(status?.login_url ?? '');
      toast.success(c.linkCopied);
    } catch {
      toast.error(c.linkCopyFailed);
    }
  };

  const badge =
    state === undefined ? (
      <Spinner size={14} />
    ) : state === 'connected' ? (
      <Badge tone="success" size="sm">
        {c.connected}
      </Badge>
    ) : state === 'pending' ? (
      <Badge tone="info" size="sm">
        {c.connecting}
      </Badge>
    ) : state === 'reconnect_required' ? (
      <Badge tone="warning" size="sm">
        {c.reconnectRequired}
      </Badge>
    ) : state === 'not_enabled' ? (
      <Badge tone="warning" size="sm">
        {c.planNotAllowed}
      </Badge>
    ) : (
      <Badge size="sm">{c.notConnected}</Badge>
    );
  const signedIn = state === 'connected' || state === 'not_enabled';

  return (
    <article className="card card-pad-md provider-card wrap-anywhere" aria-label={provider.name} data-provider={provider.id} data-state={state ?? 'unknown'}>
      <div className="provider-head">
        <span className="initials initials-green" style={{ width: 36, height: 36 }}>
          CG
        </span>
        <div className="provider-titles">
          <strong>{provider.name}</strong>
          <span className="muted small">{provider.description}</span>
        </div>
        {badge}
      </div>
      <p className="muted small">{c.note}</p>
      {!status && statusError && (
        <p className="small tone-danger" role="alert">
          <Icon name="alert" size={14} /> {statusError}
        </p>
      )}
      {status && signedIn && (
        <dl className="chatgpt-facts small">
          <dt className="muted">{c.account}</dt>
          <dd data-testid="chatgpt-email">{status.email ?? '—'}</dd>
          {status.plan && (
            <>
              <dt className="muted">{c.plan}</dt>
              <dd>{status.plan}</dd>
            </>
          )}
          {status.session_expires_at !== null && (
            <>
              <dt className="muted">{c.session}</dt>
              <dd title={c.sessionHint}>{fill(c.sessionExpires, { date: sessionDate(status.session_expires_at) })}</dd>
            </>
          )}
        </dl>
      )}
      {state === 'connected' && (
        <p className="note note-info small">
          {fillRich(c.where, {
            provider: provider.name,
            link: <a href="#/local-models">{c.localModelsLink}</a>,
          })}
        </p>
      )}
      {state === 'not_enabled' && <p className="note note-warning small">{c.notEnabled}</p>}
      {state === 'pending' && (
        <div className="chatgpt-pending">
          <p className="small">
            <Spinner size={14} /> {c.continueInBrowser}
          </p>
          {status?.login_url && (
            <div className="provider-form">
              <TextInput readOnly value={status.login_url} aria-label={c.loginLinkAria} onFocus={(e) => e.currentTarget.select()} />
              <Button size="sm" icon="copy" onClick={() => void copyLink()}>
                {c.copyLink}
              </Button>
            </div>
          )}
        </div>
      )}
      {status?.message &&
        (state === 'pending' || isCancelMessage(status) ? (
          <p className="note note-info small" data-testid="chatgpt-message">
            {status.message}
          </p>
        ) : (
          <p className="small tone-danger" role="alert" data-testid="chatgpt-message">
            <Icon name="alert" size={14} /> {status.message}
          </p>
        ))}
      <div className="provider-foot">
        <span className="muted small">
          {usageText(provider)}
          {signedIn && status && (
            <>
              {' · '}
              <button type="button" className="link-btn" onClick={() => openExternal(status.usage_url)}>
                {c.manageUsage}
              </button>
            </>
          )}
        </span>
        <span className="spacer" />
        {state === 'pending' && (
          <Button size="sm" loading={busy === 'cancel'} onClick={() => void cancel()}>
            {t.common.actions.cancel}
          </Button>
        )}
        {signedIn && (
          <Button size="sm" variant="ghost" onClick={() => setConfirmLogout(true)}>
            {t.common.actions.disconnect}
          </Button>
        )}
        {state === 'connected' && (
          <Button size="sm" disabled={test.kind === 'testing'} loading={test.kind === 'testing'} onClick={() => void runTest()}>
            {t.common.actions.test}
          </Button>
        )}
        {state === 'not_enabled' && (
          <Button size="sm" variant="primary" loading={busy === 'login'} onClick={() => void login('enable_plan')}>
            {c.allowPlan}
          </Button>
        )}
        {(state === 'signed_out' || state === 'reconnect_required') && (
          <Button size="sm" variant="primary" loading={busy === 'login'} onClick={() => void login('default')}>
            {state === 'reconnect_required' ? c.reconnect : c.connect}
          </Button>
        )}
      </div>
      {status?.has_registration && (state === 'signed_out' || state === 'reconnect_required') && (
        <p className="small">
          <button type="button" className="link-btn" onClick={() => void login('new_account')}>
            {c.otherAccount}
          </button>
        </p>
      )}
      {state === 'connected' && (test.kind === 'ok' || test.kind === 'error') && (
        <p className={`small selectable ${test.kind === 'ok' ? 'tone-success' : 'tone-danger'}`} data-testid="key-test">
          <Icon name={test.kind === 'ok' ? 'check' : 'alert'} size={14} /> {test.text}
        </p>
      )}
      <Confirm
        open={confirmLogout}
        danger
        busy={busy === 'logout'}
        title={c.logoutTitle}
        message={provider.used_by_agents > 0 ? fill(c.logoutUsed, { usage: usageText(provider) }) : c.logoutUnused}
        confirmLabel={t.common.actions.disconnect}
        onConfirm={() => void logout()}
        onCancel={() => setConfirmLogout(false)}
      />
    </article>
  );
}

/** Shown once per e-mail when the account becomes connected. */
export function ChatGptWelcome({ status, onClose }: { status: ChatGptStatus | null; onClose: () => void }) {
  const p = tr().providers.page;
  const close = () => {
    rememberWelcome(status?.email ?? null);
    onClose();
  };
  return (
    <Dialog
      open={!!status}
      onClose={close}
      icon="check"
      width={460}
      title={p.welcomeTitle}
      footer={
        <>
          <Button onClick={() => status && openExternal(status.usage_url)}>{tr().providers.chatgpt.manageUsage}</Button>
          <span className="spacer" />
          <Button variant="primary" onClick={close}>
            {p.gotIt}
          </Button>
        </>
      }
    >
      <p>{status?.email ? fill(p.welcomeBodyEmail, { email: status.email }) : p.welcomeBody}</p>
    </Dialog>
  );
}
