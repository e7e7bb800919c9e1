import { fill, plural, tr } from '../i18n';
import { Button, ProgressBar, Spinner } from '../components/display';
import { Markdown } from '../components/Markdown';
import { toast } from '../components/toast';
import { useStore } from '../stores/store';
import { bannerVisible, laterUpdate, runInstallAction, updateStore, type UpdateStatus } from '../stores/updates';

/** The status line of an update state (banner and settings page). */
export function updateStatusText(s: UpdateStatus): string {
  const t = tr().layout.updates;
  const pct = s.progress ?? 0;
  switch (s.phase) {
    case 'disabled':
      return t.disabled;
    case 'idle':
      return t.idle;
    case 'checking':
      return t.checking;
    case 'up_to_date':
      return t.upToDate;
    case 'available': {
      const text = fill(t.available, { version: s.update?.version ?? '' });
      return s.self_install ? text : `${text}. ${t.manualHint}`;
    }
    case 'downloading':
      if (s.install_requested) return fill(t.downloadThenInstall, { pct });
      if (s.progress == null) return t.downloadingPlain;
      return fill(t.downloading, { pct });
    case 'ready':
      return t.ready;
    case 'waiting_for_calls':
      return plural(t.waiting, s.active_calls);
    case 'installing':
      return t.installing;
    case 'error':
      return s.error || t.failed;
    default:
      return '';
  }
}

export async function installWithToast(): Promise<void> {
  try {
    await runInstallAction();
  } catch (err) {
    toast.error(err, { title: tr().layout.updates.failed });
  }
}

export function UpdateBanner() {
  const { status, dismissed, tried } = useStore(updateStore, (s) => s);
  if (!status || !bannerVisible(status, dismissed, tried)) return null;
  const t = tr().layout.updates;
  const busy =
    status.phase === 'waiting_for_calls' || status.phase === 'installing' || (status.phase === 'downloading' && status.install_requested);
  const failed = status.phase === 'error';
  return (
    <div className="panel update-banner" role="region" aria-label={t.label}>
      <div className="update-title">{fill(t.available, { version: status.update?.version ?? '' })}</div>
      {status.update?.notes && <Markdown source={status.update.notes} className="update-notes" label={t.notes} />}
      {busy && (
        <div className="update-status">
          {status.phase === 'installing' && <Spinner size={14} />} {updateStatusText(status)}
        </div>
      )}
      {status.phase === 'downloading' && status.progress != null && <ProgressBar value={status.progress / 100} />}
      {failed && tried && <div className="field-error">{updateStatusText(status)}</div>}
      {!status.self_install && <div className="muted small">{t.manualHint}</div>}
      {status.phase !== 'installing' && (
        <div className="panel-actions">
          <Button size="sm" variant="ghost" onClick={() => laterUpdate().catch(() => undefined)}>
            {t.later}
          </Button>
          {!busy && (
            <Button size="sm" variant="primary" onClick={() => void installWithToast()}>
              {status.self_install ? t.updateNow : t.download}
            </Button>
          )}
        </div>
      )}
    </div>
  );
}
