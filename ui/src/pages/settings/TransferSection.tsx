// Backup & move: the export card writes one backup file (with keys: encrypted with a password of
// at least 8 characters), the import card reads a file, shows what it would change, lets the
// owner choose replace or merge and who answers the calls, imports it and lists what is left.
import { useEffect, useState } from 'react';
import { api } from '../../bridge/api';
import { useEvent } from '../../bridge/hooks';
import { openDialog, revealInFolder, saveDialog } from '../../bridge/shell';
import { Badge, Button, Card, Spinner } from '../../components/display';
import { Dialog } from '../../components/Dialog';
import { Checkbox, Field, TextInput } from '../../components/forms';
import { toast } from '../../components/toast';
import { fill, tr } from '../../i18n';
import { loadSettings } from '../../stores/settings';

const MIN_PASSWORD = 8;

interface Estimate {
  agents: number;
  numbers: number;
  sip_accounts: number;
  mcp_servers: number;
  documents: number;
  documents_bytes: number;
  calls: number;
  recordings: number;
  recordings_bytes: number;
  secrets: number | null;
}
interface FileInfo {
  file_name: string;
  bytes: number;
  encrypted: boolean;
  created_at: number;
  app_version: string;
}
interface Item {
  kind: string;
  id: string;
  label: string;
  action: 'add' | 'update' | 'same' | 'conflict' | 'remove';
  detail: string | null;
}
interface Preview {
  token: string;
  file: FileInfo;
  counts: Record<string, number>;
  items: Item[];
  removed_on_replace: Item[];
  secrets_included: string[];
  missing_keys: string[];
  checks: string[];
  telephony: { numbers: number; twilio_sip: boolean; sip_accounts: number };
  migrated_from: number | null;
}
interface Todo {
  kind: string;
  text: string;
  model_id: string | null;
}
interface ImportResult {
  backup_dir: string;
  todo: Todo[];
}
interface Failure {
  code?: string;
  message?: string;
}

const size = (n: number) => (n >= 1e6 ? `${(n / 1e6).toFixed(1)} MB` : `${Math.max(1, Math.round(n / 1e3))} KB`);
const today = () => new Date().toISOString().slice(0, 10);
const messageOf = (e: unknown) => (e as Failure)?.message ?? String(e);

export function TransferSection() {
  const t = tr().backup;
  const filters = [{ name: t.fileType, extensions: ['vortell'] }];
  const [phase, setPhase] = useState<string | null>(null);
  useEvent<{ phase: string }>('transfer:progress', (p) => setPhase(p.phase));

  // ---- export ----
  const [estimate, setEstimate] = useState<Estimate | null>(null);
  const [withKeys, setWithKeys] = useState(true);
  const [password, setPassword] = useState('');
  const [again, setAgain] = useState('');
  const [withCalls, setWithCalls] = useState(false);
  const [withRecs, setWithRecs] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [exportError, setExportError] = useState<string | null>(null);
  const [done, setDone] = useState<{ path: string; bytes: number; encrypted: boolean } | null>(null);
  useEffect(() => {
    api.transfer.estimate().then((e) => setEstimate(e as Estimate), () => undefined);
  }, []);
  const pwShort = withKeys && password.length > 0 && [...password].length < MIN_PASSWORD;
  const pwMismatch = withKeys && again.length > 0 && again !== password;
  const canExport = !exporting && (!withKeys || ([...password].length >= MIN_PASSWORD && again === password));

  const doExport = async () => {
    setExportError(null);
    setDone(null);
    let path: string | null;
    try {
      path = await saveDialog({ title: t.saveTitle, default_path: `Vortell-${today()}.vortell`, filters });
    } catch (e) {
      toast.error(e, { title: t.saveDialogFailed });
      return;
    }
    if (!path) return;
    setExporting(true);
    try {
      const options = { with_secrets: withKeys, password: withKeys ? password : null, with_calls: withCalls, with_recordings: withCalls && withRecs };
      const r = (await api.transfer.export(path, options)) as { path: string; bytes: number; encrypted: boolean };
      setDone(r);
      setPassword('');
      setAgain('');
    } catch (e) {
      setExportError(messageOf(e));
    } finally {
      setExporting(false);
      setPhase(null);
    }
  };

  // ---- import ----
  const [file, setFile] = useState<{ path: string; info: FileInfo } | null>(null);
  const [filePassword, setFilePassword] = useState('');
  const [reading, setReading] = useState(false);
  const [readError, setReadError] = useState<Failure | null>(null);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [mode, setMode] = useState<'replace' | 'merge'>('replace');
  const [take, setTake] = useState<boolean | null>(null);
  const [importing, setImporting] = useState(false);
  const [importError, setImportError] = useState<string | null>(null);
  const [result, setResult] = useState<ImportResult | null>(null);

  const inspect = async (path: string, pw: string | null) => {
    setReading(true);
    setReadError(null);
    try {
      const p = (await api.transfer.inspect(path, pw)) as Preview;
      setPreview(p);
      setMode('replace');
      setTake(null);
      setImportError(null);
    } catch (e) {
      setReadError(e as Failure);
    } finally {
      setReading(false);
      setPhase(null);
    }
  };
  const pick = async () => {
    setReadError(null);
    let chosen: string[];
    try {
      chosen = await openDialog({ title: t.pickTitle, filters });
    } catch (e) {
      toast.error(e, { title: t.pickFailed });
      return;
    }
    if (!chosen.length) return;
    setFile(null);
    setFilePassword('');
    try {
      const info = (await api.transfer.peek(chosen[0])) as FileInfo;
      setFile({ path: chosen[0], info });
      if (!info.encrypted) await inspect(chosen[0], null);
    } catch (e) {
      setReadError(e as Failure);
    }
  };
  const telephony = preview ? preview.telephony.numbers > 0 || preview.telephony.twilio_sip || preview.telephony.sip_accounts > 0 : false;
  const closePreview = () => {
    if (preview) api.transfer.cancel(preview.token).catch(() => undefined);
    setPreview(null);
    setFile(null);
    setFilePassword('');
  };
  const doImport = async () => {
    if (!preview) return;
    setImporting(true);
    setImportError(null);
    try {
      const r = (await api.transfer.import(preview.token, { mode, take_calls: telephony ? take === true : true })) as ImportResult;
      setPreview(null);
      setFile(null);
      setFilePassword('');
      setResult(r);
      loadSettings().catch(() => undefined);
    } catch (e) {
      setImportError(messageOf(e));
    } finally {
      setImporting(false);
      setPhase(null);
    }
  };
  const wrongPassword = readError?.code === 'wrong_password';
  const conflicts = preview?.items.filter((i) => i.action === 'conflict').length ?? 0;

  return (
    <div data-testid="transfer-section" style={{ display: 'grid', gridTemplateColumns: 'repeat(auto-fit, minmax(320px, 1fr))', gap: 16 }}>
      <Card title={t.exportTitle} subtitle={t.exportSub}>
        {estimate && (
          <p className="small muted" data-testid="transfer-estimate">
            {fill(t.includes, { agents: estimate.agents, numbers: estimate.numbers, documents: estimate.documents, calls: estimate.calls })}
          </p>
        )}
        <div role="radiogroup" aria-label={t.keysAria}>
          <label className="radio-row">
            <input type="radio" checked={withKeys} onChange={() => setWithKeys(true)} /> {t.withKeys} <Badge tone="success" size="sm">{t.recommended}</Badge>
          </label>
          <label className="radio-row">
            <input type="radio" checked={!withKeys} onChange={() => setWithKeys(false)} /> {t.noKeys}
          </label>
        </div>
        {withKeys && (
          <>
            <Field label={t.filePassword} error={pwShort ? fill(t.pwShort, { n: MIN_PASSWORD }) : undefined}>
              <TextInput type="password" autoComplete="new-password" value={password} invalid={pwShort} onChange={(e) => setPassword(e.target.value)} />
            </Field>
            <Field label={t.pwAgain} error={pwMismatch ? t.pwMismatch : undefined}>
              <TextInput type="password" autoComplete="new-password" value={again} invalid={pwMismatch} onChange={(e) => setAgain(e.target.value)} />
            </Field>
            <p className="small muted">{t.keysWarning}</p>
          </>
        )}
        <Checkbox checked={withCalls} onChange={setWithCalls} label={fill(t.withCalls, { calls: estimate?.calls ?? 0 })} />
        {withCalls && (
          <Checkbox
            checked={withRecs && !!estimate?.recordings}
            disabled={!estimate?.recordings}
            onChange={setWithRecs}
            label={estimate?.recordings ? fill(t.withRecs, { files: estimate.recordings, size: size(estimate.recordings_bytes) }) : t.noRecs}
          />
        )}
        {exportError && <p className="note danger" role="alert">{exportError}</p>}
        {done && (
          <p className="small" data-testid="transfer-done">
            {done.encrypted ? t.doneEncrypted : t.donePlain}: <span className="selectable">{done.path}</span> ({size(done.bytes)}){' '}
            <Button size="sm" onClick={() => revealInFolder(done.path).catch((e) => toast.error(e))}>
              {t.openFolder}
            </Button>
          </p>
        )}
        <div className="row gap">
          {exporting && (
            <span className="small muted">
              <Spinner size={14} /> {phase ?? t.preparing}…
            </span>
          )}
          {exporting && (
            <Button size="sm" onClick={() => api.transfer.exportCancel().catch(() => undefined)}>
              {tr().common.actions.cancel}
            </Button>
          )}
          <Button variant="primary" loading={exporting} disabled={!canExport} onClick={doExport}>
            {t.export}
          </Button>
        </div>
      </Card>

      <Card title={t.importTitle} subtitle={t.importSub}>
        <Button onClick={pick} disabled={reading}>
          {t.pick}
        </Button>
        {file && (
          <p className="small" data-testid="transfer-file">
            {file.info.file_name} · {size(file.info.bytes)} · {new Date(file.info.created_at).toLocaleString()} ·{' '}
            {file.info.encrypted ? t.passwordProtected : t.noKeysFile}
          </p>
        )}
        {file?.info.encrypted && !preview && (
          <form
            onSubmit={(e) => {
              e.preventDefault();
              if (filePassword) inspect(file.path, filePassword);
            }}
          >
            <Field label={t.filePassword} error={wrongPassword ? readError?.message : undefined}>
              <TextInput type="password" autoFocus value={filePassword} invalid={wrongPassword} onChange={(e) => setFilePassword(e.target.value)} />
            </Field>
            <Button type="submit" disabled={!filePassword} loading={reading}>
              {tr().common.actions.open}
            </Button>
          </form>
        )}
        {reading && (
          <p className="small muted">
            <Spinner size={14} /> {phase ?? t.reading}…
          </p>
        )}
        {readError && !wrongPassword && (
          <p className="note danger" role="alert">
            {readError.message}
          </p>
        )}
        <p className="small muted">{t.backupNote}</p>
      </Card>

      <Dialog
        open={!!preview}
        onClose={closePreview}
        dismissible={!importing}
        width={720}
        icon="download"
        title={t.previewTitle}
        subtitle={preview ? fill(t.previewSubtitle, { file: preview.file.file_name, version: preview.file.app_version }) : undefined}
        footer={
          <>
            {importing && (
              <span className="small muted">
                <Spinner size={14} /> {phase ?? t.importing}…
              </span>
            )}
            <Button onClick={closePreview} disabled={importing}>
              {tr().common.actions.cancel}
            </Button>
            <Button variant="primary" loading={importing} disabled={telephony && take === null} onClick={doImport}>
              {mode === 'replace' ? t.replaceImport : t.mergeImport}
            </Button>
          </>
        }
      >
        {preview && (
          <div data-testid="transfer-preview">
            <p className="small">
              {fill(t.counts, { agents: preview.counts.agents, numbers: preview.counts.numbers, documents: preview.counts.documents, keys: preview.counts.secrets })}
            </p>
            {preview.migrated_from !== null && <p className="note">{t.migrated}</p>}
            <div role="radiogroup" aria-label={t.how}>
              <label className="radio-row">
                <input type="radio" checked={mode === 'replace'} onChange={() => setMode('replace')} /> {t.replace}
              </label>
              <label className="radio-row">
                <input type="radio" checked={mode === 'merge'} onChange={() => setMode('merge')} /> {t.merge}
              </label>
            </div>
            {mode === 'replace' && preview.removed_on_replace.length > 0 && (
              <p className="note warning">{fill(t.removed, { list: preview.removed_on_replace.map((i) => i.label).join(', ') })}</p>
            )}
            {mode === 'merge' && conflicts > 0 && <p className="note warning">{fill(t.conflicts, { n: conflicts })}</p>}
            {telephony && (
              <div role="radiogroup" aria-label={t.whoAnswers}>
                <p className="small strong">{t.whoAnswers}</p>
                <label className="radio-row">
                  <input type="radio" checked={take === true} onChange={() => setTake(true)} /> {t.take}
                </label>
                <label className="radio-row">
                  <input type="radio" checked={take === false} onChange={() => setTake(false)} /> {t.copyOnly}
                </label>
              </div>
            )}
            {preview.secrets_included.length > 0 && <p className="small">{fill(t.fromFile, { list: preview.secrets_included.join(', ') })}</p>}
            {preview.missing_keys.length > 0 && <p className="note warning">{fill(t.missingKeys, { list: preview.missing_keys.join('; ') })}</p>}
            {preview.checks.length > 0 && (
              <ul className="small">
                {preview.checks.map((c) => (
                  <li key={c}>{c}</li>
                ))}
              </ul>
            )}
            <ul className="small" data-testid="transfer-items">
              {preview.items.map((i) => (
                <li key={`${i.kind}:${i.id}`}>
                  {i.label || '—'} <Badge size="sm">{t.action[i.action]}</Badge> {i.detail}
                </li>
              ))}
            </ul>
            <p className="small muted">{t.backupNote}</p>
            {importError && (
              <p className="note danger" role="alert">
                {importError}
              </p>
            )}
          </div>
        )}
      </Dialog>

      <Dialog
        open={!!result}
        onClose={() => setResult(null)}
        icon="check"
        width={600}
        title={t.resultTitle}
        footer={
          <Button variant="primary" onClick={() => setResult(null)}>
            {tr().common.actions.close}
          </Button>
        }
      >
        {result && (
          <div data-testid="transfer-result">
            {result.todo.length > 0 ? (
              <>
                <p className="strong">{t.todo}</p>
                <ul className="small">
                  {result.todo.map((item, n) => (
                    <li key={n}>{item.text}</li>
                  ))}
                </ul>
              </>
            ) : (
              <p>{t.allSet}</p>
            )}
            <p className="small">
              {t.backupAt} <span className="selectable">{result.backup_dir}</span>
            </p>
          </div>
        )}
      </Dialog>
    </div>
  );
}
