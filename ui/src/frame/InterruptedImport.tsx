// An import that a stop cut short after its data had been saved is finished when the application
// starts again, all but what the file alone could give: its keys, and files that could not be put
// in place. The core keeps those as to-dos; this dialog shows them once the window opens, with the
// same rows as an import's result, until the user closes it.
import { useEffect, useState } from 'react';
import { api } from '../bridge/api';
import { Button } from '../components/display';
import { Dialog } from '../components/Dialog';
import { Icon } from '../components/Icon';
import { toast } from '../components/toast';
import { fillRich, tr } from '../i18n';
import { PathText, TodoList } from '../pages/settings/TransferSection';
import type { Todo } from '../pages/settings/transferLogic';
import { navigate } from './router';

interface Interrupted {
  backup_dir: string;
  todo: Todo[];
}

export function InterruptedImport() {
  const [left, setLeft] = useState<Interrupted | null>(null);
  useEffect(() => {
    api.transfer
      .interrupted()
      .then((r) => setLeft((r as Interrupted | null) ?? null))
      .catch(() => undefined);
  }, []);
  const close = () => {
    setLeft(null);
    api.transfer.interruptedDismiss().catch((e) => toast.error(e));
  };
  const t = tr().backup;
  return (
    <Dialog open={!!left} onClose={close} icon="alert" width={600} title={t.interrupted.title}
      footer={
        <Button variant="primary" onClick={close}>
          {tr().common.actions.done}
        </Button>
      }
    >
      {left && (
        <div data-testid="transfer-interrupted">
          <p>{t.interrupted.text}</p>
          {left.todo.length > 0 && (
            <TodoList
              items={left.todo}
              onProviders={() => {
                close();
                navigate('/providers');
              }}
            />
          )}
          {left.backup_dir && (
            <p className="small muted transfer-shield">
              <Icon name="shield" size={14} />{' '}
              <span>{fillRich(t.result.backupAt, { path: <PathText className="selectable mono" path={left.backup_dir} /> })}</span>
            </p>
          )}
        </div>
      )}
    </Dialog>
  );
}
