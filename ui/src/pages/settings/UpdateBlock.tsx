// The version and update block of the licence section: the frame's update status and its one
// action, install (or download) when an update is there, else a check.
import { useEffect, useState } from 'react';
import { Button } from '../../components/display';
import { toast } from '../../components/toast';
import { fill, tr } from '../../i18n';
import { updateStatusText, installWithToast } from '../../frame/UpdateBanner';
import { useStore } from '../../stores/store';
import { checkUpdates, isUpdateBusy, startUpdates, updateStore } from '../../stores/updates';

export function UpdateBlock({ appVersion }: { appVersion?: string }) {
  const u = tr().layout.updates;
  const status = useStore(updateStore, (s) => s.status);
  const [checking, setChecking] = useState(false);
  useEffect(() => startUpdates(), []);
  const version = status?.current_version || appVersion;
  const busy = !!status && isUpdateBusy(status);
  const offersInstall = !!status?.update && ['available', 'downloading', 'ready', 'error'].includes(status.phase);
  return (
    <div className="update-block" data-updates="">
      {version && <p className="small">{fill(tr().settings.license.version, { version })}</p>}
      {status && <p className={`small ${status.phase === 'error' ? 'field-error' : 'muted'}`}>{updateStatusText(status)}</p>}
      {offersInstall ? (
        <Button size="sm" variant="primary" disabled={busy} onClick={() => void installWithToast()}>
          {status?.self_install ? u.updateNow : u.download}
        </Button>
      ) : (
        <Button
          size="sm"
          loading={checking || status?.phase === 'checking'}
          disabled={!status || status.phase === 'disabled' || busy || checking}
          onClick={async () => {
            setChecking(true);
            try {
              await checkUpdates();
            } catch (err) {
              toast.error(err, { title: u.failed });
            } finally {
              setChecking(false);
            }
          }}
        >
          {u.check}
        </Button>
      )}
    </div>
  );
}
