// Alerts: the owner's phone number (a setting), the Web2SMS account, the Telegram bot and a check
// that sends a test message on every configured channel. Every failure of an action is the
// command's own error text, shown under the section; a status that cannot be read leaves the
// unconfigured texts.
import { useEffect, useId, useRef, useState } from 'react';
import { api, type ApiError } from '../../bridge/api';
import { Button } from '../../components/display';
import { SettingRow, TextInput } from '../../components/forms';
import { fill, tr } from '../../i18n';
import type { Settings } from '../../stores/settings';
import { VaultProblem } from '../providers/VaultNotice';

export interface AlertStatus {
  telegram: { has_token: boolean; bot: string | null; chat_name: string | null };
  web2sms: { configured: boolean; api_key: string | null; sender: string | null };
}
interface AlertResult {
  channel: string;
  ok: boolean;
  message: string;
}

const NONE: AlertStatus = { telegram: { has_token: false, bot: null, chat_name: null }, web2sms: { configured: false, api_key: null, sender: null } };
const WAIT_EVERY_MS = 3000;
const WAIT_FOR_MS = 180_000;
const messageOf = (e: unknown) => (e as Error)?.message ?? String(e);

export function AlertsSection({ settings, pending, save }: { settings: Settings; pending: Set<string>; save: (patch: Partial<Settings>, success?: string, fieldError?: (err: ApiError) => boolean) => Promise<void> }) {
  const t = tr().settings.alerts;
  const c = tr().common.actions;
  const stored = (settings.alert_phone as string | null) ?? '';
  const [phone, setPhone] = useState(stored);
  // The core's refusal of the number (no country prefix, …), shown at the field until it changes.
  const [phoneError, setPhoneError] = useState<string | null>(null);
  const phoneErrorId = useId();
  const [status, setStatus] = useState<AlertStatus>(NONE);
  const [smsForm, setSmsForm] = useState(false);
  const [sms, setSms] = useState({ api_key: '', secret_key: '', sender: '' });
  const [busy, setBusy] = useState<'sms' | 'remove' | 'telegram' | 'test' | null>(null);
  const [note, setNote] = useState<{ error: boolean; text: string } | null>(null);
  const [token, setToken] = useState('');
  const [waiting, setWaiting] = useState(false);
  const [results, setResults] = useState<AlertResult[]>([]);
  const live = useRef(true);
  // The Telegram wait: one timer at a time, and a number that a stop changes, so an answer of an
  // earlier wait (or one that comes after the page closed) is dropped.
  const wait = useRef<ReturnType<typeof setTimeout> | null>(null);
  const waitRun = useRef(0);
  // Every Telegram command of this section runs after the previous one answered: two connects in
  // flight could each find the chat and send the "connected" message twice.
  const telegramQueue = useRef<Promise<unknown>>(Promise.resolve());
  const telegram = (command: () => Promise<unknown>): Promise<unknown> => {
    const next = telegramQueue.current.then(command);
    telegramQueue.current = next.catch(() => undefined);
    return next;
  };

  useEffect(() => setPhone(stored), [stored]);
  const stopWait = () => {
    waitRun.current++;
    if (wait.current) clearTimeout(wait.current);
    wait.current = null;
    if (live.current) setWaiting(false);
  };
  useEffect(() => {
    live.current = true;
    api.alerts.status().then(
      (s) => live.current && setStatus((s as AlertStatus) ?? NONE),
      // The section keeps its unconfigured texts.
      () => undefined,
    );
    return () => {
      live.current = false;
      waitRun.current++;
      if (wait.current) clearTimeout(wait.current);
    };
  }, []);

  const run = async (what: typeof busy, action: () => Promise<unknown>, success?: (s: AlertStatus) => void) => {
    setBusy(what);
    setNote(null);
    try {
      const s = (await action()) as AlertStatus;
      if (!live.current) return;
      setStatus(s ?? NONE);
      success?.(s ?? NONE);
    } catch (e) {
      if (live.current) setNote({ error: true, text: messageOf(e) });
    } finally {
      if (live.current) setBusy(null);
    }
  };

  /** Asks again 3 s after each answer (failures included) until a chat is linked or 180 s passed. */
  const startWait = () => {
    stopWait();
    const mine = waitRun.current;
    setWaiting(true);
    const began = Date.now();
    const next = () => {
      wait.current = setTimeout(() => {
        wait.current = null;
        if (mine !== waitRun.current) return;
        if (Date.now() - began >= WAIT_FOR_MS) return stopWait();
        telegram(() => api.alerts.telegramConnect(null)).then(
          (r) => {
            if (mine !== waitRun.current || !live.current) return;
            const s = r as AlertStatus;
            if (!s?.telegram?.chat_name) return next();
            setStatus(s);
            stopWait();
            setNote({ error: false, text: fill(t.telegramConnected, { name: s.telegram.chat_name }) });
          },
          () => {
            if (mine === waitRun.current && live.current) next();
          },
        );
      }, WAIT_EVERY_MS);
    };
    next();
  };

  const connect = () => {
    stopWait();
    return run('telegram', () => telegram(() => api.alerts.telegramConnect(token.trim() || null)), (s) => {
      setToken('');
      if (s.telegram.chat_name) setNote({ error: false, text: fill(t.telegramConnected, { name: s.telegram.chat_name }) });
      else startWait();
    });
  };
  const disconnect = () => {
    stopWait();
    void run('telegram', () => telegram(() => api.alerts.telegramDisconnect()));
  };

  const tg = status.telegram;
  const tgHint = tg.chat_name ? fill(t.telegramHintConnected, { name: tg.chat_name }) : tg.has_token ? (waiting ? fill(t.telegramHintWaiting, { bot: tg.bot ?? '' }) : t.telegramHintPending) : t.telegramHintSetup;
  const w = status.web2sms;
  const savePhone = () => {
    if (phone.trim() === stored) return;
    setPhoneError(null);
    void save({ alert_phone: phone.trim() || null }, t.phoneSaved, (err) => {
      if (err.code !== 'invalid_input') return false;
      setPhoneError(err.message);
      return true;
    });
  };

  return (
    <>
      <VaultProblem />
      <SettingRow label={t.phone} hint={t.phoneHint}>
        <div className="row">
          <TextInput
            small
            type="tel"
            inputMode="tel"
            aria-label={t.phone}
            placeholder="+40 7xx xxx xxx"
            value={phone}
            disabled={pending.has('alert_phone')}
            invalid={phoneError !== null}
            aria-describedby={phoneError !== null ? phoneErrorId : undefined}
            onChange={(e) => {
              setPhone(e.target.value);
              setPhoneError(null);
            }}
            onKeyDown={(e) => e.key === 'Enter' && savePhone()}
          />
          <Button size="sm" disabled={phone.trim() === stored || pending.has('alert_phone')} onClick={savePhone}>
            {c.save}
          </Button>
        </div>
        {phoneError !== null && (
          <div className="field-error" id={phoneErrorId} role="alert">
            {phoneError}
          </div>
        )}
      </SettingRow>
      <SettingRow label={t.web2sms} hint={w.configured ? fill(t.web2smsOn, { sender: w.sender ?? '', key: w.api_key ?? '' }) : t.web2smsOff}>
        {w.configured ? (
          <div className="row">
            <Button size="sm" onClick={() => setSmsForm((x) => !x)}>
              {t.change}
            </Button>
            <Button size="sm" variant="danger" loading={busy === 'remove'} onClick={() => void run('remove', () => api.alerts.web2smsRemove())}>
              {c.remove}
            </Button>
          </div>
        ) : (
          !smsForm && (
            <Button size="sm" onClick={() => setSmsForm(true)}>
              {c.add}
            </Button>
          )
        )}
      </SettingRow>
      {smsForm && (
        <div className="row sub-row" data-form="web2sms">
          <TextInput small aria-label={t.apiKey} placeholder={w.configured ? t.apiKeyKept : t.apiKey} value={sms.api_key} onChange={(e) => setSms({ ...sms, api_key: e.target.value })} />
          <TextInput small type="password" aria-label={t.secretKey} placeholder={w.configured ? t.secretKeyKept : t.secretKey} value={sms.secret_key} onChange={(e) => setSms({ ...sms, secret_key: e.target.value })} />
          <TextInput small aria-label={t.sender} placeholder={w.sender ?? t.sender} value={sms.sender} onChange={(e) => setSms({ ...sms, sender: e.target.value })} />
          <Button
            size="sm"
            variant="primary"
            loading={busy === 'sms'}
            onClick={() =>
              void run('sms', () => api.alerts.web2smsSet(sms), () => {
                setSms({ api_key: '', secret_key: '', sender: '' });
                setSmsForm(false);
                setNote({ error: false, text: t.web2smsSaved });
              })
            }
          >
            {c.save}
          </Button>
          <Button size="sm" onClick={() => setSmsForm(false)}>
            {t.cancel}
          </Button>
        </div>
      )}
      <SettingRow label="Telegram" hint={tgHint}>
        {tg.chat_name ? (
          <Button size="sm" loading={busy === 'telegram'} onClick={disconnect}>
            {tr().common.actions.disconnect}
          </Button>
        ) : (
          <div className="row">
            {!tg.has_token && <TextInput small type="password" aria-label={t.botToken} placeholder={t.botToken} value={token} onChange={(e) => setToken(e.target.value)} />}
            <Button size="sm" loading={busy === 'telegram'} disabled={busy === 'telegram' || (!tg.has_token && token.trim() === '')} onClick={() => void connect()}>
              {c.connect}
            </Button>
            {tg.has_token && (
              <Button size="sm" onClick={disconnect}>
                {t.cancel}
              </Button>
            )}
          </div>
        )}
      </SettingRow>
      <SettingRow
        label={t.check}
        hint={
          results.length > 0 ? (
            <span data-alert-results="">
              {results.map((r, i) => (
                <span key={i} className={r.ok ? 'text-success' : 'text-danger'} style={{ display: 'block' }}>
                  {r.message}
                </span>
              ))}
            </span>
          ) : (
            t.checkHint
          )
        }
      >
        <Button
          size="sm"
          loading={busy === 'test'}
          onClick={async () => {
            setResults([]);
            setBusy('test');
            setNote(null);
            try {
              const r = (await api.alerts.test()) as AlertResult[];
              if (live.current) setResults(Array.isArray(r) ? r : []);
            } catch (e) {
              if (live.current) setNote({ error: true, text: messageOf(e) });
            } finally {
              if (live.current) setBusy(null);
            }
          }}
        >
          {t.sendTest}
        </Button>
      </SettingRow>
      {note && (
        <div className={note.error ? 'note note-danger' : 'note'} role="status" data-alert-note="">
          {note.text}
        </div>
      )}
    </>
  );
}
