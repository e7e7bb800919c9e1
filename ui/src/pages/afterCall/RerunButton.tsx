// "Run now" / "Run again" for a call's after-call instruction, asking first when tools already
// acted for the call (a new run could repeat what they did).
import { useState } from 'react';
import { api } from '../../bridge/api';
import { Button } from '../../components/display';
import { Confirm } from '../../components/Dialog';
import { toast } from '../../components/toast';
import { plural, tr } from '../../i18n';

export function RerunButton({ callId, first, effects, disabled }: { callId: string; first: boolean; effects: number; disabled?: boolean }) {
  const a = tr().afterCall;
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const go = async () => {
    setBusy(true);
    try {
      await api.calls.rerunAfterCall(callId);
      toast.success(first ? a.started : a.rerunning);
    } catch (err) {
      toast.error(err, { title: a.rerunFailed });
    } finally {
      setBusy(false);
      setAsking(false);
    }
  };
  return (
    <>
      <Button size="sm" loading={busy} disabled={disabled} onClick={() => (effects > 0 ? setAsking(true) : void go())}>
        {first ? a.runNow : a.runAgain}
      </Button>
      <Confirm
        open={asking}
        title={a.confirmTitle}
        message={plural(a.confirmBody, effects)}
        confirmLabel={a.runAgain}
        busy={busy}
        onConfirm={() => void go()}
        onCancel={() => setAsking(false)}
      />
    </>
  );
}
