// The small pieces every knowledge screen shows: a document's kind and indexing status, the
// tri-state box of the access choices, and the loaders of the tree and its progress events.
import { useEffect, useRef, useState } from 'react';
import { api } from '../../bridge/api';
import { useDataLoader, useEvent } from '../../bridge/hooks';
import { Badge, type BadgeTone } from '../../components/display';
import { currentLocale, fill, tr } from '../../i18n';
import { buildIndex, type AccessState, type DocKind, type DocStatus, type KnowledgeDoc, type KnowledgeTree } from './tree';

const KIND_TONE: Record<DocKind, BadgeTone> = { pdf: 'danger', docx: 'info', txt: 'neutral', csv: 'success', md: 'violet', url: 'neutral' };

export function KindBadge({ kind }: { kind: DocKind }) {
  return (
    <Badge size="sm" tone={KIND_TONE[kind] ?? 'neutral'}>
      {tr().knowledge.kind[kind] ?? String(kind).toUpperCase()}
    </Badge>
  );
}

export interface Progress {
  doc_id: string;
  status: DocStatus;
  progress: number;
  chunks_done: number;
  error: string | null;
}

/** The indexing state to show: the latest progress event when one arrived, else the document's own. */
export function shownStatus(doc: KnowledgeDoc, progress?: Progress): { status: DocStatus; error: string | null; fraction: number } {
  if (progress) return { status: progress.status, error: progress.error, fraction: progress.progress };
  return { status: doc.status, error: doc.error, fraction: 0 };
}

/**
 * Nothing for an indexed document. With `reason`, a failed document shows why beside its badge
 * (a download that failed says what the address answered), not only in the badge's hover title.
 */
export function StatusBadge({ doc, progress, reason = false }: { doc: KnowledgeDoc; progress?: Progress; reason?: boolean }) {
  const t = tr().knowledge.status;
  const s = shownStatus(doc, progress);
  if (s.status === 'indexed') return null;
  if (s.status === 'empty') {
    return (
      <span title={doc.kind === 'md' ? t.emptyMd : t.emptyFile} data-status="empty">
        <Badge size="sm">{t.empty}</Badge>
      </span>
    );
  }
  if (s.status === 'error') {
    return (
      <span title={s.error ?? ''} data-status="error">
        <Badge size="sm" tone="danger">
          {t.error}
        </Badge>
        {reason && s.error ? <span className="kn-error-reason"> {s.error}</span> : null}
      </span>
    );
  }
  return (
    <span data-status="indexing">
      <Badge size="sm" tone="info">
        {s.fraction > 0 ? fill(t.indexingPct, { pct: Math.round(s.fraction * 100) }) : t.indexing}
      </Badge>
    </span>
  );
}

/** A box that shows on, off or mixed; a click asks for on unless it is on. */
export function TriBox({ state, label, disabled, onChange }: { state: AccessState; label: string; disabled?: boolean; onChange: (wanted: boolean) => void }) {
  const ref = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (ref.current) ref.current.indeterminate = state === 'some';
  }, [state]);
  return (
    <input
      ref={ref}
      type="checkbox"
      className="kn-tribox"
      aria-label={label}
      aria-checked={state === 'some' ? 'mixed' : state === 'on'}
      checked={state === 'on'}
      disabled={disabled}
      onClick={(ev) => ev.stopPropagation()}
      onChange={() => onChange(state !== 'on')}
    />
  );
}

/** The knowledge tree with its index, reloaded when documents change. */
export function useKnowledgeTree() {
  const loaded = useDataLoader(async () => {
    const tree = (await api.knowledge.tree()) as KnowledgeTree;
    return { tree, index: buildIndex(tree, currentLocale()) };
  }, [], ['documents']);
  return loaded;
}

/** The latest progress event per document, emptied when `resetKey` changes (a tree reload). */
export function useProgress(resetKey: unknown, onFinished?: () => void): Map<string, Progress> {
  const [map, setMap] = useState<Map<string, Progress>>(new Map());
  useEffect(() => setMap(new Map()), [resetKey]);
  useEvent<Progress>('knowledge:progress', (p) => {
    if (!p || typeof p.doc_id !== 'string') return;
    setMap((m) => new Map(m).set(p.doc_id, p));
    if (p.status === 'indexed' || p.status === 'empty' || p.status === 'error') onFinished?.();
  });
  return map;
}
