// The public address panel: the https address Twilio reaches this computer at, the cloudflared
// tunnel that can provide it, and a manual address that replaces the tunnel.
import { useEffect, useState } from 'react';
import { fill, tr } from '../../i18n';
import { api, toApiError } from '../../bridge/api';
import { useEvent } from '../../bridge/hooks';
import { Button, ProgressBar } from '../../components/display';
import { Field, TextInput } from '../../components/forms';
import { Icon } from '../../components/Icon';
import { toast } from '../../components/toast';
import { loadSettings, settingsStore } from '../../stores/settings';
import { useStore } from '../../stores/store';
import { manualUrlValid } from './logic';
import type { PublicUrlResult, TunnelStatus } from './types';
import { BOUNDS, overrun } from '../../bridge/bounds';

export function PublicUrlPanel() {
  const t = tr().numbers.publicUrl;
  const stored = useStore(settingsStore, (s) => (typeof s.settings?.public_url === 'string' ? (s.settings.public_url as string) : null));
  const [status, setStatus] = useState<TunnelStatus | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [text, setText] = useState(stored ?? '');
  const [result, setResult] = useState<PublicUrlResult | null>(null);
  const [tunnelBusy, setTunnelBusy] = useState(false);
  const [saving, setSaving] = useState(false);

  useEffect(() => setText(stored ?? ''), [stored]);
  useEffect(() => {
    let alive = true;
    (api.tunnel.status() as Promise<TunnelStatus>).then(
      (s) => alive && setStatus(s),
      (err) => alive && setLoadError(toApiError(err).message),
    );
    return () => {
      alive = false;
    };
  }, []);
  useEvent<TunnelStatus>('tunnel:status', (s) => {
    setStatus(s);
    setLoadError(null);
  });

  const manual = stored !== null && stored !== '';
  const address = manual ? stored : status?.state === 'running' ? status.url : null;
  const live = status?.state === 'running' || status?.state === 'starting' || status?.state === 'downloading';

  let line: string;
  if (loadError) line = fill(t.tunnelUnavailable, { error: loadError });
  else if (manual) line = t.unusedManual;
  else if (status?.state === 'running') line = t.running;
  else if (status?.state === 'downloading') line = t.downloading;
  else if (status?.state === 'starting') line = t.starting;
  else if (status?.state === 'error') line = fill(t.error, { error: status.error || t.unknownError });
  else line = t.stopped;

  const control = async () => {
    setTunnelBusy(true);
    try {
      setStatus((await (live ? api.tunnel.stop() : api.tunnel.start())) as TunnelStatus);
      setLoadError(null);
    } catch (err) {
      toast.error(err, { title: t.tunnelControlFailed });
    } finally {
      setTunnelBusy(false);
    }
  };
  // The command's refusal of the address, shown at its field until it changes.
  const [refusal, setRefusal] = useState<string | null>(null);
  const canSave = text.trim() !== (stored ?? '') && manualUrlValid(text) && !overrun(text, BOUNDS.address);
  const save = async () => {
    if (!canSave || saving) return;
    setSaving(true);
    try {
      const url = text.trim() === '' ? null : text.trim();
      setResult((await api.tunnel.setPublicUrl(url)) as PublicUrlResult);
      await loadSettings();
      toast.success(url ? t.saved : t.usingTunnel);
    } catch (err) {
      const e = toApiError(err);
      if (e.code === 'invalid_input') setRefusal(e.message);
      else toast.error(err, { title: t.saveFailed });
    } finally {
      setSaving(false);
    }
  };
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(address ?? '');
      toast.success(t.copied);
    } catch (err) {
      toast.error(err);
    }
  };

  return (
    <section className="public-url wrap-anywhere" aria-label={t.title}>
      <div className="public-url-head">
        <strong>{t.title}</strong>
        <span className="muted small">{t.desc}</span>
      </div>
      <div className="public-url-row">
        {address ? (
          <>
            <span className="dot dot-success" />
            <span className="mono selectable">{address}</span>
            <button type="button" className="icon-btn" aria-label={t.copyUrl} title={t.copyUrl} onClick={() => void copy()}>
              <Icon name="copy" size={16} />
            </button>
          </>
        ) : (
          <>
            <span className="dot dot-warning" />
            <span className="small">{t.none}</span>
          </>
        )}
      </div>
      <div className={`public-url-row${manual ? ' muted-row' : ''}`}>
        <div className="conn-main">
          <div className="small">
            <strong>{t.tunnelName}</strong>
          </div>
          <div className="small muted" data-testid="tunnel-line">
            {line}
          </div>
          {!manual && !loadError && status?.program && (status.state === 'running' || status.state === 'starting') && (
            <div className="small muted" data-testid="tunnel-program">
              {fill(tr().tunnel.program[status.program.source], { path: status.program.path })}
            </div>
          )}
          {!manual && !loadError && status?.state === 'downloading' && status.download_progress != null && <ProgressBar value={status.download_progress} label={t.downloadProgress} />}
        </div>
        <Button size="sm" variant={live ? 'secondary' : 'primary'} disabled={!!loadError || manual} loading={tunnelBusy} onClick={() => void control()}>
          {live ? t.stop : t.startTunnel}
        </Button>
      </div>
      <Field label={t.manualLabel} htmlFor="public-url-manual" hint={t.manualHint} error={refusal ?? (manualUrlValid(text) ? undefined : t.manualInvalid)}>
        <div className="inline-row">
          <TextInput
            id="public-url-manual"
            bound={BOUNDS.address}
            placeholder={t.manualPlaceholder}
            value={text}
            invalid={!manualUrlValid(text) || refusal !== null}
            onChange={(e) => {
              setText(e.target.value);
              setRefusal(null);
            }}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                void save();
              }
            }}
          />
          <Button disabled={!canSave} loading={saving} onClick={() => void save()}>
            {tr().common.actions.save}
          </Button>
        </div>
      </Field>
      {result && result.synced.length > 0 && (
        <ul className="sync-list">
          {result.synced.map((s) => (
            <li key={s.number_id} className="small">
              <Icon name={s.ok ? 'check' : 'alert'} size={14} /> {s.e164}: {s.ok ? t.webhookUpdated : s.error || t.syncError}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
