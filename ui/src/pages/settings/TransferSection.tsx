// Backup & move: the export card writes one backup file (with keys: encrypted with a password of
// at least 8 characters), the import card reads a file, shows what it would change, lets the
// owner choose replace or merge and who answers the calls, imports it and lists what is left.
import { useEffect, useId, useState, type ReactNode } from 'react';
import { api } from '../../bridge/api';
import { useEvent } from '../../bridge/hooks';
import { openDialog, revealInFolder, saveDialog } from '../../bridge/shell';
import { Badge, Button, Card, Spinner } from '../../components/display';
import { Dialog } from '../../components/Dialog';
import { Icon } from '../../components/Icon';
import { Checkbox, Field, TextInput } from '../../components/forms';
import { toast } from '../../components/toast';
import { navigate } from '../../frame/router';
import { fill, fillRich, plural, tr } from '../../i18n';
import { callsCount, formatSize } from '../../i18n/format';
import { loadSettings } from '../../stores/settings';
import {
  ACTION_TONE, conflictCount, defaultFileName, EXTENSION, exportOptions, exportSummary, fileLine, groupItems, MIN_PASSWORD,
  keysOffer, needsWhoAnswers, opensProviders, passwordState, previewCounts, previewSubtitle, resultSubtitle, takeCalls,
  type Estimate, type FileInfo, type ImportResult, type Preview, type Todo,
} from './transferLogic';
import './transfer.css';

interface Failure {
  code?: string;
  message?: string;
}

const messageOf = (e: unknown) => (e as Failure)?.message ?? String(e);

/** One choice of a radio group; the group's `name` lets the arrow keys move within it. */
function Radio({ name, checked, onChange, label, text, badge }: { name: string; checked: boolean; onChange: () => void; label: string; text?: string; badge?: string }) {
  return (
    <label className="transfer-radio">
      <input type="radio" name={name} checked={checked} onChange={onChange} />
      <span>
        <span className="transfer-radio-label">
          {label} {badge && <Badge tone="success" size="sm">{badge}</Badge>}
        </span>
        {text && <span className="transfer-radio-text">{text}</span>}
      </span>
    </label>
  );
}

/** A file path that wraps after its separators rather than inside a name. */
export function PathText({ path, className }: { path: string; className?: string }) {
  const parts = path.split(/(?<=[/\\])/);
  return (
    <span className={`transfer-path ${className ?? ''}`.trim()}>
      {parts.map((p, i) => (
        <span key={i}>
          {p}
          {i < parts.length - 1 && <wbr />}
        </span>
      ))}
    </span>
  );
}

function Note({ tone = 'info', children, testId }: { tone?: 'info' | 'warning' | 'danger'; children: ReactNode; testId?: string }) {
  return (
    <div className={`transfer-note transfer-note-${tone}`} role={tone === 'danger' ? 'alert' : undefined} data-testid={testId}>
      {children}
    </div>
  );
}

export function TransferSection() {
  const t = tr().backup;
  const filters = [{ name: t.fileType, extensions: [EXTENSION] }];
  const [phase, setPhase] = useState<string | null>(null);
  useEvent<{ phase: string }>('transfer:progress', (p) => setPhase(p.phase));

  // ---- export ----
  const groups = useId();
  const [estimate, setEstimate] = useState<Estimate | null>(null);
  // The keys choice follows the estimate until the owner makes it.
  const [keysChosen, setKeysChosen] = useState<boolean | null>(null);
  const offer = keysOffer(estimate);
  const withKeys = keysChosen ?? offer.withKeys;
  const setWithKeys = (v: boolean) => setKeysChosen(v);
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
  const pw = passwordState(withKeys, password, again, exporting);
  const summary = estimate ? exportSummary(estimate) : null;
  const recordings = estimate?.recordings ?? 0;

  const doExport = async () => {
    setExportError(null);
    setDone(null);
    let path: string | null;
    try {
      path = await saveDialog({ title: t.exp.saveTitle, default_path: defaultFileName(), filters });
    } catch (e) {
      toast.error(e, { title: t.exp.saveDialogFailed });
      return;
    }
    if (!path) return;
    setExporting(true);
    try {
      const r = (await api.transfer.export(path, exportOptions(withKeys, password, withCalls, withRecs))) as { path: string; bytes: number; encrypted: boolean };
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

  const inspect = async (path: string, pwText: string | null) => {
    setReading(true);
    setReadError(null);
    try {
      const p = (await api.transfer.inspect(path, pwText)) as Preview;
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
      chosen = await openDialog({ title: t.imp.pickTitle, filters });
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
  const whoNeeded = preview ? needsWhoAnswers(preview.telephony) : false;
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
      const r = (await api.transfer.import(preview.token, { mode, take_calls: takeCalls(preview.telephony, take) })) as ImportResult;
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
  const conflicts = preview ? conflictCount(preview) : 0;

  return (
    <div data-testid="transfer-section" className="transfer-cards">
      <Card
        title={
          <span className="transfer-title">
            <Icon name="upload" size={16} /> {t.exp.title}
          </span>
        }
        subtitle={t.exp.sub}
      >
        {summary && (
          <div className="transfer-summary small" data-testid="transfer-estimate">
            <p>
              <strong>{t.exp.includesLabel}</strong> {summary.includes}
            </p>
            <p className="muted">
              <strong>{t.exp.excludesLabel}</strong> {summary.excludes}
            </p>
          </div>
        )}
        <div role="radiogroup" aria-label={t.exp.keysAria} className="transfer-radios">
          <Radio
            name={`${groups}-keys`}
            checked={withKeys}
            onChange={() => setWithKeys(true)}
            label={t.exp.withKeys}
            badge={offer.recommended ? t.recommended : undefined}
            text={offer.withKeysText}
          />
          <Radio name={`${groups}-keys`} checked={!withKeys} onChange={() => setWithKeys(false)} label={t.exp.noKeys} text={offer.noKeysText} />
        </div>
        {withKeys && (
          <>
            <Field label={t.filePassword} error={pw.short ? fill(t.exp.pwShort, { n: MIN_PASSWORD }) : undefined}>
              <TextInput type="password" autoComplete="new-password" value={password} invalid={pw.short} onChange={(e) => setPassword(e.target.value)} />
            </Field>
            <Field label={t.exp.pwAgain} error={pw.mismatch ? t.exp.pwMismatch : undefined}>
              <TextInput type="password" autoComplete="new-password" value={again} invalid={pw.mismatch} onChange={(e) => setAgain(e.target.value)} />
            </Field>
            <Note tone="warning">{t.exp.keysWarning}</Note>
          </>
        )}
        <Checkbox
          checked={withCalls}
          onChange={setWithCalls}
          label={estimate ? fill(t.exp.withCallsN, { calls: callsCount(estimate.calls) }) : t.exp.withCalls}
        />
        {withCalls && (
          <div className="transfer-indent">
            <Checkbox
              checked={withRecs && recordings > 0}
              disabled={recordings === 0}
              onChange={setWithRecs}
              label={recordings > 0 ? fill(t.exp.withRecs, { files: plural(t.count.files, recordings), size: formatSize(estimate?.recordings_bytes) }) : t.exp.noRecs}
            />
          </div>
        )}
        {withCalls && withRecs && recordings > 0 && <Note testId="transfer-both-on">{t.exp.bothOn}</Note>}
        {exportError && <Note tone="danger">{exportError}</Note>}
        {done && (
          <div className="transfer-done small" data-testid="transfer-done">
            <Icon name="check" size={16} />
            <span>
              {done.encrypted ? t.exp.doneEncrypted : t.exp.donePlain}
              <br />
              <PathText className="selectable mono" path={done.path} /> <span className="selectable">({formatSize(done.bytes)})</span>
            </span>
            <Button size="sm" onClick={() => revealInFolder(done.path).catch((e) => toast.error(e))}>
              {t.exp.openFolder}
            </Button>
          </div>
        )}
        <div className="transfer-actions">
          {exporting && (
            <span className="small muted">
              <Spinner size={14} /> {phase ?? t.exp.preparing}…
            </span>
          )}
          {exporting && (
            <Button size="sm" onClick={() => api.transfer.exportCancel().catch(() => undefined)}>
              {tr().common.actions.cancel}
            </Button>
          )}
          <Button variant="primary" loading={exporting} disabled={!pw.canExport} onClick={doExport}>
            {t.exp.export}
          </Button>
        </div>
      </Card>

      <Card
        title={
          <span className="transfer-title">
            <Icon name="download" size={16} /> {t.imp.title}
          </span>
        }
        subtitle={t.imp.sub}
      >
        {/* Not disabled while the file is read: a disabled button drops the focus, and the
            preview could then not give it back here when it closes. */}
        <Button onClick={() => void (reading || pick())} aria-disabled={reading || undefined}>
          {t.imp.pick}
        </Button>
        {file && (
          <p className="small" data-testid="transfer-file">
            {fileLine(file.info)}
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
            <Spinner size={14} /> {phase ?? t.imp.reading}…
          </p>
        )}
        {readError && !wrongPassword && <Note tone="danger">{readError.message}</Note>}
        <ul className="small muted transfer-tips">
          <li>{t.imp.tipModes}</li>
          <li>{t.backupNote}</li>
        </ul>
      </Card>

      <Dialog
        open={!!preview}
        onClose={closePreview}
        dismissible={!importing}
        width={720}
        icon="download"
        title={t.preview.title}
        subtitle={preview ? previewSubtitle(preview.file) : undefined}
        footer={
          <>
            {importing && (
              <span className="small muted">
                <Spinner size={14} /> {phase ?? t.preview.importing}…
              </span>
            )}
            <Button onClick={closePreview} disabled={importing}>
              {tr().common.actions.cancel}
            </Button>
            <Button variant="primary" loading={importing} disabled={whoNeeded && take === null} onClick={doImport}>
              {mode === 'replace' ? t.preview.replaceImport : t.preview.mergeImport}
            </Button>
          </>
        }
      >
        {preview && <PreviewBody preview={preview} mode={mode} setMode={setMode} take={take} setTake={setTake} whoNeeded={whoNeeded} conflicts={conflicts} error={importError} />}
      </Dialog>

      <ResultDialog result={result} onClose={() => setResult(null)} />
    </div>
  );
}

function PreviewBody({
  preview, mode, setMode, take, setTake, whoNeeded, conflicts, error,
}: {
  preview: Preview;
  mode: 'replace' | 'merge';
  setMode: (m: 'replace' | 'merge') => void;
  take: boolean | null;
  setTake: (v: boolean) => void;
  whoNeeded: boolean;
  conflicts: number;
  error: string | null;
}) {
  const t = tr().backup;
  const p = t.preview;
  const groups = groupItems(preview.items);
  const names = useId();
  return (
    <div data-testid="transfer-preview" className="transfer-preview">
      <div className="transfer-counts" data-testid="transfer-counts">
        {previewCounts(preview).map((c) => (
          <div key={c.key} className="transfer-count" data-count={c.key}>
            <div className="transfer-count-value">{c.value}</div>
            <div className="transfer-count-label">{c.label}</div>
          </div>
        ))}
      </div>
      {preview.migrated_from !== null && <Note>{p.migrated}</Note>}

      <section>
        <h3 className="transfer-heading">{p.how}</h3>
        <div role="radiogroup" aria-label={p.modeAria} className="transfer-radios">
          <Radio name={`${names}-mode`} checked={mode === 'replace'} onChange={() => setMode('replace')} label={p.replace} text={p.replaceText} />
          <Radio name={`${names}-mode`} checked={mode === 'merge'} onChange={() => setMode('merge')} label={p.merge} text={p.mergeText} />
        </div>
        {mode === 'replace' && preview.removed_on_replace.length > 0 && (
          <Note tone="warning">{fill(p.removed, { list: preview.removed_on_replace.map((i) => i.label || '—').join(', ') })}</Note>
        )}
        {mode === 'merge' && conflicts > 0 && <Note tone="warning">{plural(p.conflicts, conflicts)}</Note>}
      </section>

      {whoNeeded && (
        <section>
          <h3 className="transfer-heading">{p.whoAnswers}</h3>
          <p className="small muted">{preview.telephony.tunnel ? p.whoTextTunnel : p.whoText}</p>
          <div role="radiogroup" aria-label={p.takeAria} className="transfer-radios">
            <Radio name={`${names}-take`} checked={take === true} onChange={() => setTake(true)} label={p.take} text={p.takeText} />
            <Radio name={`${names}-take`} checked={take === false} onChange={() => setTake(false)} label={p.copyOnly} text={p.copyOnlyText} />
          </div>
        </section>
      )}

      <section data-testid="transfer-keys">
        <h3 className="transfer-heading">{p.keysTitle}</h3>
        {preview.with_secrets ? (
          <p className="small">{fill(p.fromFile, { list: preview.secrets_included.length ? preview.secrets_included.join(', ') : p.none })}</p>
        ) : preview.missing_keys.length > 0 ? (
          <Note tone="warning">{fill(p.missingKeys, { list: preview.missing_keys.join('; ') })}</Note>
        ) : (
          <p className="small">{p.nothingMissing}</p>
        )}
        {preview.chatgpt_reconnect && <Note testId="transfer-chatgpt">{p.chatgpt}</Note>}
        {preview.missing_models.length > 0 && (
          <Note testId="transfer-models">{fill(p.missingModels, { list: preview.missing_models.map((m) => m.name).join(', ') })}</Note>
        )}
      </section>

      {preview.checks.length > 0 && (
        <section>
          <h3 className="transfer-heading">{p.checks}</h3>
          <ul className="small transfer-checks">
            {preview.checks.map((c) => (
              <li key={c}>{c}</li>
            ))}
          </ul>
        </section>
      )}

      <details className="transfer-list" data-testid="transfer-items">
        <summary>{fill(p.fullList, { items: plural(t.count.items, preview.items.length) })}</summary>
        {groups.map((g) => (
          <div key={g.kind} className="transfer-group" data-kind={g.kind}>
            <h4>{t.kind[g.kind]}</h4>
            <ul>
              {g.items.map((i) => (
                <li key={i.id} data-action={i.action}>
                  <span className="transfer-item-label">{i.label || '—'}</span> <Badge tone={ACTION_TONE[i.action]} size="sm">{t.action[i.action]}</Badge>
                  {i.detail && <div className="small muted">{i.detail}</div>}
                </li>
              ))}
            </ul>
          </div>
        ))}
      </details>

      <p className="small muted transfer-shield">
        <Icon name="shield" size={14} /> <span>{p.backup}</span>
      </p>
      {error && <Note tone="danger">{error}</Note>}
    </div>
  );
}

// What is left to do after an import (its result, or the notice of an import cut short): a heading
// and a row per to-do; a row that leads to the cloud providers calls `onProviders` first.
export function TodoList({ items, onProviders }: { items: Todo[]; onProviders: () => void }) {
  return (
    <>
      <h3 className="transfer-heading">{tr().backup.result.todo}</h3>
      <ul className="small transfer-todos">
        {items.map((item, n) => (
          <TodoRow key={n} item={item} onProviders={onProviders} />
        ))}
      </ul>
    </>
  );
}

function TodoRow({ item, onProviders }: { item: Todo; onProviders: () => void }) {
  const [state, setState] = useState<'idle' | 'busy' | 'started'>('idle');
  const download = async () => {
    if (!item.model_id) return;
    setState('busy');
    try {
      await api.local.download(item.model_id);
      setState('started');
      toast.info(tr().backup.result.downloadStarted);
    } catch (e) {
      setState('idle');
      toast.error(e);
    }
  };
  return (
    <li className="transfer-todo" data-kind={item.kind}>
      <span>{item.text}</span>
      {item.kind === 'model' && item.model_id && (
        <Button size="sm" icon="download" loading={state === 'busy'} disabled={state === 'started'} onClick={download}>
          {tr().common.actions.download}
        </Button>
      )}
      {opensProviders(item) && (
        <Button size="sm" onClick={onProviders}>
          {tr().common.nav.providers}
        </Button>
      )}
    </li>
  );
}

function ResultDialog({ result, onClose }: { result: ImportResult | null; onClose: () => void }) {
  const t = tr().backup;
  return (
    <Dialog
      open={!!result}
      onClose={onClose}
      icon="check"
      width={600}
      title={t.result.title}
      subtitle={result ? resultSubtitle(result.counts) : undefined}
      footer={
        <Button variant="primary" onClick={onClose}>
          {tr().common.actions.done}
        </Button>
      }
    >
      {result && (
        <div data-testid="transfer-result">
          {result.todo.length > 0 ? (
            <TodoList
              items={result.todo}
              onProviders={() => {
                onClose();
                navigate('/providers');
              }}
            />
          ) : (
            <p>{t.result.allSet}</p>
          )}
          <p className="small muted transfer-shield">
            <Icon name="shield" size={14} />{' '}
            <span>{fillRich(t.result.backupAt, { path: <PathText className="selectable mono" path={result.backup_dir} /> })}</span>
          </p>
        </div>
      )}
    </Dialog>
  );
}
