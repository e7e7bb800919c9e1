// The local server block of "Webhooks & API": the port the local server listens on (Twilio's
// webhooks and the voice test reach it there), whether it runs, the manual public address and the
// application's data folder. The port and the address are settings, saved like the others; the
// server follows a saved port by itself and reports where it ended up.
import { useEffect, useState } from 'react';
import { api, toApiError, type ApiError, type ServerStatus } from '../../bridge/api';
import type { AppInfo } from '../../bridge/records';
import { useEvent } from '../../bridge/hooks';
import { revealInFolder } from '../../bridge/shell';
import { Button, Spinner } from '../../components/display';
import { Field, TextInput } from '../../components/forms';
import { toast } from '../../components/toast';
import { isMac } from '../../frame/platform';
import { fill, tr } from '../../i18n';
import type { Settings } from '../../stores/settings';
import { manualUrlValid } from '../numbers/logic';
import { portDigits, portValid, serverLine } from './logic';
import { BOUNDS, overrun } from '../../bridge/bounds';
import '../numbers/numbers.css';
import './settings.css';

export function ServerSection({ settings, pending, save, info }: { settings: Settings; pending: Set<string>; save: (patch: Partial<Settings>, success?: string, fieldError?: (err: ApiError) => boolean) => Promise<void>; info: AppInfo | undefined }) {
  const t = tr().settings.server;
  const storedPort = String(settings.server_port ?? '');
  const storedUrl = typeof settings.public_url === 'string' ? settings.public_url : '';
  const [port, setPort] = useState(storedPort);
  const [url, setUrl] = useState(storedUrl);
  // The command's refusal of the address, shown at its field until it changes.
  const [urlRefusal, setUrlRefusal] = useState<string | null>(null);
  const [status, setStatus] = useState<ServerStatus | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);

  useEffect(() => setPort(storedPort), [storedPort]);
  useEffect(() => setUrl(storedUrl), [storedUrl]);
  // Asked when the block is shown and again after each change of the stored port; the server's
  // own "server:status" tells when a move to the new port has finished (or failed).
  useEffect(() => {
    let live = true;
    api.server.status().then(
      (s) => {
        if (!live) return;
        setStatus(s);
        setStatusError(null);
      },
      (err) => {
        if (!live) return;
        setStatus(null);
        setStatusError(toApiError(err).message);
      },
    );
    return () => {
      live = false;
    };
  }, [storedPort]);
  useEvent<ServerStatus>('server:status', (s) => {
    setStatus(s);
    setStatusError(null);
  });

  const portOk = portValid(port);
  const canSavePort = portOk && port !== storedPort;
  const savePort = () => {
    if (canSavePort && !pending.has('server_port')) void save({ server_port: Number(port) }, t.portSaved);
  };
  const urlOk = manualUrlValid(url);
  const canSaveUrl = urlOk && url.trim() !== storedUrl && !overrun(url, BOUNDS.address);
  const saveUrl = () => {
    if (!canSaveUrl || pending.has('public_url')) return;
    const next = url.trim();
    void save({ public_url: next === '' ? null : next }, next === '' ? t.publicUrlCleared : t.publicUrlSaved, (err) => {
      if (err.code !== 'invalid_input') return false;
      setUrlRefusal(err.message);
      return true;
    });
  };
  const line = serverLine(status, statusError);
  const dataDir = info?.data_dir || null;

  return (
    <div className="server-block">
      <Field label={t.port} hint={fill(t.portHint, { port: storedPort })}>
        <div className="inline-row">
          <TextInput
            style={{ width: 120 }}
            inputMode="numeric"
            invalid={!portOk}
            value={port}
            onChange={(e) => setPort(portDigits(e.target.value))}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                savePort();
              }
            }}
          />
          <Button disabled={!canSavePort} loading={pending.has('server_port')} onClick={savePort}>
            {tr().common.actions.save}
          </Button>
        </div>
      </Field>
      <p className="small server-status" role="status" data-testid="server-status">
        {line ? (
          <>
            <span className={`dot ${line.on ? 'dot-success' : 'dot-neutral'}`} />
            <span>{line.text}</span>
          </>
        ) : (
          <Spinner size={12} />
        )}
      </p>
      <Field label={t.publicUrl} hint={t.publicUrlHint} error={urlRefusal ?? (urlOk ? undefined : t.publicUrlInvalid)}>
        <div className="inline-row">
          <TextInput
            className="server-url"
            bound={BOUNDS.address}
            placeholder={t.publicUrlPlaceholder}
            value={url}
            invalid={!urlOk || urlRefusal !== null}
            onChange={(e) => {
              setUrl(e.target.value);
              setUrlRefusal(null);
            }}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                saveUrl();
              }
            }}
          />
          <Button disabled={!canSaveUrl} loading={pending.has('public_url')} onClick={saveUrl}>
            {tr().common.actions.save}
          </Button>
        </div>
      </Field>
      {dataDir && (
        <div className="setting-row">
          <div className="setting-text">
            <div className="setting-label">{t.dataDir}</div>
            <div className="setting-hint mono selectable">{dataDir}</div>
          </div>
          <div className="setting-control">
            <Button
              size="sm"
              icon="folder"
              onClick={() =>
                void revealInFolder(dataDir).catch((err) => {
                  toast.error(err);
                })
              }
            >
              {isMac() ? t.showInFinder : t.openFolder}
            </Button>
          </div>
        </div>
      )}
    </div>
  );
}
