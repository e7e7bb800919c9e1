// What every page that shows keys says about this folder's vault: that its keys can't be read and
// why (the core's sentence, in the language of now), in place of masks that would not work; and,
// on the providers page, the keys an older version left in the keyring, with the choice to take
// them into this folder or delete them. Both come from `vault_status`, which never reads the
// keyring: what an older version left is known once a list has loaded the vault, so the providers
// page asks again after each load of its list.
import { useState } from 'react';
import { tr } from '../../i18n';
import { api } from '../../bridge/api';
import { useDataLoader } from '../../bridge/hooks';
import type { VaultStatus } from '../../bridge/records';
import { Button } from '../../components/display';
import { Confirm } from '../../components/Dialog';
import { toast } from '../../components/toast';
import './vault.css';

const KEY_ENTITIES = ['providers', 'numbers', 'mcp', 'settings'] as const;

/** The "keys can't be read" notice alone, for the pages that show keys. */
export function VaultProblem() {
  const status = useDataLoader(() => api.vault.status(), [], KEY_ENTITIES);
  return <Unreadable status={status.data} />;
}

function Unreadable({ status }: { status: VaultStatus | undefined }) {
  if (!status?.unreadable) return null;
  return (
    <div className="note note-danger vault-note" role="alert" data-testid="vault-unreadable">
      <strong className="selectable">{status.unreadable}</strong>
    </div>
  );
}

/** Both notices; `loadedWith` changes whenever the page's list was loaded again. */
export function VaultNotice({ loadedWith }: { loadedWith: unknown }) {
  const v = tr().vault;
  const status = useDataLoader(() => api.vault.status(), [loadedWith], KEY_ENTITIES);
  const [shown, setShown] = useState<VaultStatus | null>(null);
  const [asking, setAsking] = useState<'take' | 'drop' | null>(null);
  const [busy, setBusy] = useState(false);
  const current = shown ?? status.data;

  const act = async (which: 'take' | 'drop') => {
    setBusy(true);
    try {
      setShown(which === 'take' ? await api.vault.takeLeft() : await api.vault.dropLeft());
      toast.success(which === 'take' ? v.taken : v.dropped);
    } catch (err) {
      toast.error(err, { title: v.failed });
    } finally {
      setBusy(false);
      setAsking(null);
    }
  };

  if (current?.unreadable) return <Unreadable status={current} />;
  if (!current || current.left.length === 0) return null;
  return (
    <div className="note note-warning vault-note" role="status" data-testid="vault-left">
      <div>
        <strong>{v.leftTitle}</strong> {v.leftBody}
      </div>
      <ul className="vault-left-list">
        {current.left.map((k) => (
          <li key={k.account} data-account={k.account}>
            {k.label} <span className="mono">{k.masked}</span>
          </li>
        ))}
      </ul>
      <div className="vault-note-actions">
        <Button size="sm" variant="primary" onClick={() => setAsking('take')}>
          {v.take}
        </Button>
        <Button size="sm" onClick={() => setAsking('drop')}>
          {v.drop}
        </Button>
      </div>
      <Confirm
        open={asking !== null}
        danger={asking === 'drop'}
        busy={busy}
        title={asking === 'drop' ? v.dropTitle : v.takeTitle}
        message={asking === 'drop' ? v.dropBody : v.takeBody}
        confirmLabel={asking === 'drop' ? v.drop : v.take}
        onConfirm={() => void act(asking ?? 'take')}
        onCancel={() => setAsking(null)}
      />
    </div>
  );
}
