import { tr } from '../i18n';
import { useStore } from '../stores/store';
import { Icon } from './Icon';
import { dismiss, toastStore } from './toast';
import { dockStore } from '../stores/dock';

const ICON = { success: 'check', info: 'info', error: 'alert' } as const;

export function Toasts() {
  const toasts = useStore(toastStore, (s) => s.toasts);
  const panelWidth = useStore(dockStore, (s) => s.panelWidth);
  const t = tr();
  return (
    <div className="toast-stack" aria-live="polite" style={panelWidth > 0 ? { right: 16 + panelWidth + 12 } : undefined}>
      {toasts.map((x) => (
        <div key={x.id} className={`toast toast-${x.kind}`} role={x.kind === 'error' ? 'alert' : 'status'} data-testid="toast">
          <Icon name={ICON[x.kind]} className="toast-icon" />
          <div className="toast-body">
            {x.title && <div className="toast-title">{x.title}</div>}
            <div className="toast-message selectable">{x.message}</div>
          </div>
          <button type="button" className="icon-btn" aria-label={t.common.a11y.closeNotification} onClick={() => dismiss(x.id)}>
            <Icon name="close" size={16} />
          </button>
        </div>
      ))}
    </div>
  );
}
