// Local models: the hardware, the built-in catalogue per category with each model's state,
// downloads with live progress, freeing memory, deleting, importing a model file, and the address
// of the local language-model server. The core owns the catalogue, the downloads and the server
// checks; this page shows them and calls the commands.
import { useCallback, useEffect, useRef, useState } from 'react';
import { fill, fillRich, plural, tr } from '../../i18n';
import { formatPercent, formatSize } from '../../i18n/format';
import { api, errorText } from '../../bridge/api';
import { BOUNDS, overrun } from '../../bridge/bounds';
import { useEvent } from '../../bridge/hooks';
import { openDialog, revealInFolder } from '../../bridge/shell';
import type { SystemStats } from '../../bridge/records';
import { Badge, Button, Card, ComingSoon, EmptyState, PageHeader, ProgressBar, Spinner } from '../../components/display';
import { Confirm } from '../../components/Dialog';
import { Tabs, TextInput } from '../../components/forms';
import { toast } from '../../components/toast';
import { loadLocalCatalog } from '../../stores/localCatalog';
import { loadSettings, settingsStore } from '../../stores/settings';
import { useStore } from '../../stores/store';
import { isMac } from '../../frame/platform';
import {
  KINDS, addressValid, cardState, errorOf, fraction, installedCount, speedFact,
  type LocalCatalog, type LocalKind, type LocalLlmStatus, type LocalModel, type LocalProgressEvent,
} from './model';
import './localModels.css';

const GIB = 1024 ** 3;

function Tile({ label, pct, warn, name, sub, successBelowHalf = true }: { label: string; pct: number | null; warn: boolean; name: string; sub: string; successBelowHalf?: boolean }) {
  const tone = warn ? 'warning' : pct != null && pct < 50 && successBelowHalf ? 'success' : 'accent';
  return (
    <div className="hw-tile">
      <div className="hw-head">
        <span className="muted small">{label}</span>
        <strong>{pct == null ? '—' : formatPercent(pct)}</strong>
      </div>
      <div className="hw-name">{name}</div>
      {pct != null && <ProgressBar value={pct / 100} tone={tone} label={label} />}
      <div className="muted small">{sub}</div>
    </div>
  );
}

function HardwarePanel() {
  const t = tr().localModels.hw;
  const [stats, setStats] = useState<SystemStats | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    const read = () =>
      api.system.stats().then(
        (s) => live && (setStats(s), setError(null)),
        (e) => live && setError(errorText(e)),
      );
    read();
    const timer = setInterval(read, 3000);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);
  if (!stats) {
    return (
      <section className="hw-panel" aria-label={t.aria}>
        {error ? <div className="note note-warning">{fill(t.unavailable, { error })}</div> : <div><Spinner size={12} /> {t.reading}</div>}
      </section>
    );
  }
  const gpu = stats.gpu;
  const ramPct = (stats.memory.used_bytes / Math.max(1, stats.memory.total_bytes)) * 100;
  const diskPct = stats.disk.total_bytes > 0 ? ((stats.disk.total_bytes - stats.disk.available_bytes) / stats.disk.total_bytes) * 100 : null;
  const cores = stats.cpu.physical_cores != null ? [plural(t.cores, stats.cpu.physical_cores)] : [];
  return (
    <section className="hw-panel" aria-label={t.aria}>
      <Tile
        label={t.gpu}
        pct={null}
        warn={false}
        name={gpu ? (gpu.cores != null ? fill(t.gpuName, { name: gpu.name, cores: plural(t.cores, gpu.cores) }) : gpu.name) : t.noGpu}
        sub={!gpu ? t.cpuOnly : gpu.unified_memory ? fill(t.unified, { size: formatSize(stats.memory.total_bytes, 0) }) : gpu.memory_bytes != null ? fill(t.vram, { size: formatSize(gpu.memory_bytes) }) : t.vramUnknown}
      />
      <Tile label={t.ram} pct={ramPct} warn={ramPct > 85} name={formatSize(stats.memory.total_bytes, 0)} sub={fill(t.used, { size: formatSize(stats.memory.used_bytes) })} successBelowHalf={false} />
      <Tile label={t.cpu} pct={stats.cpu.usage_pct} warn={stats.cpu.usage_pct > 85} name={stats.chip ?? stats.cpu.brand} sub={[...cores, plural(t.threads, stats.cpu.threads)].join(' · ')} />
      <Tile
        label={t.disk}
        pct={diskPct}
        warn={stats.disk.available_bytes < 10 * GIB}
        name={fill(t.models, { size: formatSize(stats.disk.models_bytes ?? 0) })}
        sub={fill(t.free, { size: formatSize(stats.disk.available_bytes, 0) })}
      />
    </section>
  );
}

function ServerCard() {
  const t = tr().localModels.llm;
  const c = tr().common;
  const settingsEndpoint = useStore(settingsStore, (s) => (s.settings?.local_llm_endpoint as string | undefined) ?? '');
  const [status, setStatus] = useState<LocalLlmStatus | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [text, setText] = useState('');
  const [saving, setSaving] = useState(false);
  const known = status?.endpoint || settingsEndpoint;
  useEffect(() => setText(known), [known]);

  const check = useCallback(() => {
    setChecking(true);
    api.local.llmStatus().then(
      (s) => (setStatus(s as LocalLlmStatus), setStatusError(null)),
      (e) => setStatusError(errorText(e)),
    ).finally(() => setChecking(false));
  }, []);
  useEffect(check, [check]);

  const trimmed = text.trim();
  const valid = addressValid(text);
  const canSave = trimmed !== '' && valid && !overrun(text, BOUNDS.address) && trimmed !== known && !saving;
  const save = async () => {
    if (!canSave) return;
    setSaving(true);
    try {
      const s = (await api.local.llmSetEndpoint(trimmed)) as LocalLlmStatus;
      setStatus(s);
      setStatusError(null);
      await loadSettings();
      toast.success(t.saved);
    } catch (e) {
      toast.error(e, { title: t.saveFailed });
    } finally {
      setSaving(false);
    }
  };
  const serverName = status?.server === 'ollama' ? 'Ollama' : status?.server === 'lm_studio' ? 'LM Studio' : t.openaiCompatible;
  return (
    <Card title={t.title} subtitle={t.desc} actions={<Button size="sm" loading={checking} onClick={check}>{t.check}</Button>} className="llm-server wrap-anywhere">
      <div className="llm-status" data-testid="llm-status">
        {statusError ? (
          <span className="text-warning">{fill(t.statusUnavailable, { error: statusError })}</span>
        ) : !status ? (
          <Spinner size={12} />
        ) : status.reachable ? (
          <span className="text-success">{fill(t.reachable, { server: serverName, models: plural(t.models, status.models.length) })}</span>
        ) : (
          <span className="text-danger">{status.error ? fill(t.notReachableWhy, { error: status.error }) : t.notReachable}</span>
        )}
      </div>
      {status?.reachable && (
        <div className="llm-models">
          {status.models.map((m) => (
            <Badge key={m} size="sm">{m}</Badge>
          ))}
        </div>
      )}
      <div className="llm-address">
        <TextInput
          mono
          aria-label={t.urlAria}
          bound={BOUNDS.address}
          placeholder="http://127.0.0.1:11434/v1"
          value={text}
          invalid={!valid}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void save();
          }}
        />
        <Button variant="primary" disabled={!canSave} loading={saving} onClick={() => void save()}>{c.actions.save}</Button>
      </div>
      <div className="muted small">Ollama: http://127.0.0.1:11434/v1 · LM Studio: http://127.0.0.1:1234/v1</div>
    </Card>
  );
}

function ModelCard({ m, live, onChanged, onDelete }: { m: LocalModel; live: LocalProgressEvent | undefined; onChanged: () => void; onDelete: (m: LocalModel) => void }) {
  const t = tr().localModels.row;
  const c = tr().common;
  const [busy, setBusy] = useState(false);
  const state = cardState(m, live);
  const speed = speedFact(m);
  const error = errorOf(m, live);
  const frac = fraction(m, live);
  const run = async (work: () => Promise<unknown>, title: string, reload = false) => {
    setBusy(true);
    try {
      await work();
      if (reload) onChanged();
    } catch (e) {
      toast.error(e, { title });
    } finally {
      setBusy(false);
    }
  };
  // The data the voice shares with the others copied again, without downloading the voice.
  const repair = () =>
    run(async () => {
      await api.local.repair(m.id);
      toast.success(fill(t.repaired, { name: m.name }));
    }, t.repairFailed, true);
  return (
    <div className="model-card" data-model={m.id} data-state={state}>
      <div className="model-main">
        <div className="model-title">
          <strong>{m.name}</strong>
          {m.recommended && <Badge tone="accent" size="sm">{t.recommended}</Badge>}
        </div>
        <div className="muted small">{m.description}</div>
        {error && <div className="note note-danger small model-error">{error}</div>}
      </div>
      <dl className="model-facts">
        <div><dt>{t.size}</dt><dd>{formatSize(m.size_bytes)}</dd></div>
        <div><dt>{t.romanian}</dt><dd>{m.ro_quality || '—'}</dd></div>
        {speed && <div><dt>{t.speed}</dt><dd className={speed.measured ? undefined : 'muted'}>{speed.text}</dd></div>}
      </dl>
      <div className="model-actions">
        {state === 'comingSoon' && <ComingSoon />}
        {state === 'downloading' && (
          <div className="model-progress">
            <div className="small" data-testid="progress-text">
              {live?.state === 'verifying' ? t.verifying : fill(t.downloading, { pct: Math.round(frac * 100) })}
            </div>
            <ProgressBar value={frac} label={t.progressAria} />
            {live?.total_bytes ? <div className="muted small">{formatSize(live.downloaded_bytes)} / {formatSize(live.total_bytes)}</div> : null}
            <Button size="sm" disabled={busy} aria-label={fill(t.cancelAria, { name: m.name })} onClick={() => void run(() => api.local.cancel(m.id), t.cancelFailed)}>
              {c.actions.cancel}
            </Button>
          </div>
        )}
        {(state === 'loaded' || state === 'onDisk') && m.needs_repair && (
          <Button variant="primary" size="sm" title={t.repairTip} loading={busy} onClick={() => void repair()}>
            {t.repair}
          </Button>
        )}
        {state === 'loaded' && (
          <>
            <Badge tone="success" dot>{t.loaded}</Badge>
            <Button size="sm" title={t.unloadTip} disabled={busy} onClick={() => void run(() => api.local.unload(m.id), t.unloadFailed, true)}>{t.unload}</Button>
            <Button size="sm" variant="ghost" icon="trash" aria-label={fill(t.deleteAria, { name: m.name })} onClick={() => onDelete(m)} />
          </>
        )}
        {state === 'onDisk' && (
          <>
            <Badge tone="success">{t.onDisk}</Badge>
            <Button size="sm" variant="ghost" icon="trash" aria-label={fill(t.deleteAria, { name: m.name })} onClick={() => onDelete(m)} />
          </>
        )}
        {state === 'idle' && (
          <Button variant="primary" size="sm" loading={busy} onClick={() => void run(() => api.local.download(m.id), fill(t.downloadFailed, { name: m.name }))}>
            {error ? t.retry : c.actions.download}
          </Button>
        )}
      </div>
    </div>
  );
}

export function LocalModelsPage() {
  const t = tr().localModels;
  const n = tr().common.nav;
  const [catalog, setCatalog] = useState<LocalCatalog | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [tab, setTab] = useState<LocalKind>('stt');
  const [live, setLive] = useState<Record<string, LocalProgressEvent>>({});
  const [toDelete, setToDelete] = useState<LocalModel | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [importing, setImporting] = useState(false);
  const seq = useRef(0);

  const reload = useCallback(async () => {
    const mine = ++seq.current;
    try {
      const c = (await api.local.catalog()) as LocalCatalog;
      if (mine !== seq.current) return;
      setCatalog(c);
      setLoadError(null);
    } catch (e) {
      if (mine === seq.current) setLoadError(errorText(e));
    }
  }, []);
  useEffect(() => {
    void reload();
  }, [reload]);

  useEvent<LocalProgressEvent>('local:progress', (e) => {
    setLive((prev) => ({ ...prev, [e.id]: e }));
    if (e.state === 'done' || e.state === 'cancelled' || e.state === 'error') {
      void reload().then(() => {
        if (e.state !== 'error') {
          setLive((prev) => {
            const next = { ...prev };
            delete next[e.id];
            return next;
          });
        }
      });
      void loadLocalCatalog(true);
      if (e.state === 'done') toast.success(t.page.downloadDone);
    }
  });

  const importFile = async () => {
    const picked = await openDialog({ title: t.page.pickTitle, filters: [{ name: t.page.pickFilter, extensions: ['gguf', 'bin', 'onnx'] }] }).catch(() => []);
    if (!picked.length) return;
    setImporting(true);
    try {
      const m = (await api.local.importFile(picked[0])) as LocalModel;
      toast.success(fill(t.page.imported, { name: m.name }));
      setTab(m.kind);
      await reload();
      void loadLocalCatalog(true);
    } catch (e) {
      toast.error(e, { title: t.page.importFailed });
    } finally {
      setImporting(false);
    }
  };

  const confirmDelete = async () => {
    if (!toDelete) return;
    setDeleting(true);
    try {
      await api.local.remove(toDelete.id);
      toast.success(fill(t.page.deleted, { name: toDelete.name }));
      setToDelete(null);
      await reload();
    } catch (e) {
      toast.error(e, { title: t.page.deleteFailed });
    } finally {
      setDeleting(false);
    }
  };

  const models = catalog?.models ?? [];
  const shown = models.filter((m) => m.kind === tab);
  return (
    <div className="page local-models" data-page="localModels">
      <PageHeader
        title={n.localModels}
        subtitle={t.page.subtitle}
        actions={<Button icon="upload" loading={importing} onClick={() => void importFile()}>{t.page.import}</Button>}
      />
      <HardwarePanel />
      <Tabs
        value={tab}
        onChange={setTab}
        tabs={KINDS.map((k) => {
          const count = installedCount(models, k);
          return { value: k, label: count > 0 ? fill(t.page.tabCount, { label: t.tabs[k], n: count }) : t.tabs[k] };
        })}
      />
      {tab === 'llm' && <ServerCard />}
      {!catalog && !loadError && (
        <div className="muted"><Spinner size={14} /> {t.page.loading}</div>
      )}
      {!catalog && loadError && (
        <EmptyState icon="alert" title={fill(t.page.catalogFailed, { error: loadError })} actions={<Button onClick={() => void reload()}>{t.row.retry}</Button>} />
      )}
      {catalog && shown.length === 0 && <EmptyState icon="chip" title={t.page.none} description={tab === 'llm' ? t.page.noneLlm : t.page.noneOther} />}
      {catalog && shown.length > 0 && (
        <div className="model-list-cards">
          {shown.map((m) => (
            <ModelCard key={m.id} m={m} live={live[m.id]} onChanged={() => void reload()} onDelete={setToDelete} />
          ))}
        </div>
      )}
      {catalog && (
        <footer className="local-footer muted small">
          <span>
            {fillRich(t.page.footer, {
              whisper: <strong key="w">whisper.cpp</strong>,
              piper: <strong key="p">Piper</strong>,
              llm: <strong key="l">Ollama / LM Studio</strong>,
              size: <strong key="s">{formatSize(catalog.used_bytes)}</strong>,
            })}
          </span>{' '}
          <button type="button" className="link-button" onClick={() => revealInFolder(catalog.models_dir).catch((e) => toast.error(e, { title: t.page.folderFailed }))}>
            {isMac() ? t.page.revealFinder : t.page.modelsFolder}
          </button>
        </footer>
      )}
      <Confirm
        open={!!toDelete}
        danger
        busy={deleting}
        title={toDelete ? fill(t.page.confirmTitle, { name: toDelete.name }) : ''}
        message={toDelete ? fill(t.page.confirmMsg, { size: formatSize(toDelete.size_bytes) }) : ''}
        confirmLabel={t.page.confirmLabel}
        onConfirm={() => void confirmDelete()}
        onCancel={() => setToDelete(null)}
      />
    </div>
  );
}
