// One knowledge document inside the knowledge page: Markdown documents are edited (automatic
// saves 1.2 s after the last keystroke, Mod+S for a manual save that keeps a version, a preview,
// the version history); every other kind shows its extracted text read-only with an offer to
// make an editable Markdown copy.
import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { api, toApiError } from '../../bridge/api';
import { BOUNDS, overrun } from '../../bridge/bounds';
import { useEvent } from '../../bridge/hooks';
import { Confirm, Dialog } from '../../components/Dialog';
import { Badge, Button, EmptyState, ScrollBox, Spinner } from '../../components/display';
import { Segmented, useBound } from '../../components/forms';
import { Icon } from '../../components/Icon';
import { Markdown } from '../../components/Markdown';
import { Menu } from '../../components/Menu';
import { toast } from '../../components/toast';
import { fill, plural, tr } from '../../i18n';
import { formatNumber, formatSize, formatWhen } from '../../i18n/format';
import { KindBadge, StatusBadge, type Progress } from './badges';
import { countText, hasQueuedSave, queueSave, savesDone } from './saveQueue';
import { applyEdit, continueList, insertBlock, togglePrefix, wrap, type Edit, type Sel } from './editing';
import type { DocStatus, KnowledgeDoc } from './tree';

type Mode = 'edit' | 'split' | 'preview';
type SaveState = 'saved' | 'dirty' | 'saving' | 'error';
const MODE_KEY = 'vortell.kn.editorMode';
const AUTOSAVE_MS = 1200;

function storedMode(): Mode {
  try {
    const v = localStorage.getItem(MODE_KEY);
    return v === 'split' || v === 'preview' ? v : 'edit';
  } catch {
    return 'edit';
  }
}

interface DocContent {
  doc: KnowledgeDoc;
  text: string;
  editable: boolean;
}

interface DocVersion {
  id: string;
  doc_id: string;
  created_at: number;
  size_bytes: number;
  preview: string;
}

const isMac = () => typeof navigator !== 'undefined' && /Mac/.test(navigator.userAgent);
const modLabel = () => (isMac() ? '⌘' : 'Ctrl+');

/**
 * `listed` is the document as the tree lists it: a web page whose download or indexing failed has
 * no text to open, and its view then says why (with a retry) instead of the opening's own error.
 */
export function DocEditor({ docId, listed, path, fullScreen, onFullScreen, onClose, onDetails, onOpenDoc }: { docId: string; listed?: KnowledgeDoc; path: string; fullScreen: boolean; onFullScreen: (on: boolean) => void; onClose: () => void; onDetails: () => void; onOpenDoc: (id: string) => void }) {
  const t = tr().knowledge.editor;
  const [content, setContent] = useState<DocContent | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const loadErrorRef = useRef<string | null>(null);
  loadErrorRef.current = loadError;
  const [text, setText] = useState('');
  const [name, setName] = useState('');
  const nameNote = useBound(name, BOUNDS.documentName);
  const [nameRefusal, setNameRefusal] = useState<string | null>(null);
  const refusalId = `${useId()}refusal`;
  const [state, setState] = useState<SaveState>('saved');
  const [mode, setModeState] = useState<Mode>(storedMode);
  const [override, setOverride] = useState<{ status: DocStatus; error: string | null; fraction: number } | null>(null);
  const [converting, setConverting] = useState(false);
  const [versionsOpen, setVersionsOpen] = useState(false);
  const [leaveAsk, setLeaveAsk] = useState(false);
  const [reloadKey, setReloadKey] = useState(0);

  // What the asynchronous saves read: the newest values, not those of the render that started them.
  const textRef = useRef('');
  const savedRef = useRef('');
  const progressCount = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  const editable = content?.editable ?? false;
  const editableRef = useRef(false);
  editableRef.current = editable;
  const nameRef = useRef('');
  nameRef.current = content?.doc.name ?? '';

  const setMode = (m: Mode) => {
    setModeState(m);
    try {
      localStorage.setItem(MODE_KEY, m);
    } catch {
      // Storage may be unavailable; the mode holds for this view.
    }
  };

  // Opening: after every queued save of this document.
  useEffect(() => {
    let gone = false;
    setContent(null);
    setLoadError(null);
    savesDone(docId)
      .then(() => api.knowledge.content(docId))
      .then(
        (c) => {
          if (gone) return;
          const dc = c as DocContent;
          setContent(dc);
          setText(dc.text);
          textRef.current = dc.text;
          savedRef.current = dc.text;
          setName(dc.doc.name);
          setState('saved');
          setOverride({ status: dc.doc.status, error: dc.doc.error ?? null, fraction: 0 });
        },
        (e) => {
          if (!gone) setLoadError((e as Error).message);
        },
      );
    return () => {
      gone = true;
    };
  }, [docId, reloadKey]);
  // A page that could not be opened is opened again once the tree lists it in another state (a
  // retried download that has now been indexed, or failed anew).
  const listedStatus = listed?.status;
  useEffect(() => {
    setReloadKey((k) => (loadErrorRef.current !== null ? k + 1 : k));
  }, [listedStatus]);

  const save = useCallback(
    async (manual: boolean): Promise<boolean> => {
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
      if (!editableRef.current) return true;
      const sent = textRef.current;
      if (sent === savedRef.current && !manual && !hasQueuedSave(docId)) {
        setState('saved');
        return true;
      }
      setState('saving');
      const seen = progressCount.current;
      try {
        const doc = (await queueSave(docId, () => api.knowledge.save(docId, sent, manual))) as KnowledgeDoc;
        savedRef.current = sent;
        if (progressCount.current === seen) setOverride({ status: doc.status, error: doc.error ?? null, fraction: 0 });
        setState(textRef.current === sent ? 'saved' : 'dirty');
        return true;
      } catch (e) {
        setState('error');
        toast.error(e, { title: t.saveFailed });
        return false;
      }
    },
    [docId, t.saveFailed],
  );

  // Leaving the document (another one opened, or the view gone) with unsaved text: save it in the background.
  useEffect(() => {
    return () => {
      if (timer.current) clearTimeout(timer.current);
      if (!editableRef.current || textRef.current === savedRef.current) return;
      const sent = textRef.current;
      const label = nameRef.current;
      queueSave(docId, () => api.knowledge.save(docId, sent, false)).catch((e) =>
        toast.error(e, { title: fill(tr().knowledge.editor.leaveSaveFailed, { name: label }) }),
      );
    };
  }, [docId]);

  // The window's own leave confirmation while text is unsaved.
  useEffect(() => {
    const onBefore = (ev: BeforeUnloadEvent) => {
      if (editableRef.current && textRef.current !== savedRef.current) {
        ev.preventDefault();
        ev.returnValue = '';
      }
    };
    window.addEventListener('beforeunload', onBefore);
    return () => window.removeEventListener('beforeunload', onBefore);
  }, []);

  useEvent<Progress>('knowledge:progress', (p) => {
    if (!p || p.doc_id !== docId) return;
    progressCount.current++;
    setOverride({ status: p.status, error: p.error, fraction: p.progress });
  });

  const onText = (v: string) => {
    setText(v);
    textRef.current = v;
    if (v !== savedRef.current) {
      setState((s) => (s === 'saving' ? s : 'dirty'));
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => void save(false), AUTOSAVE_MS);
    }
  };

  // Applies an edit through the browser's undoable insertion when it has one, else directly.
  const apply = (make: (text: string, sel: Sel) => Edit | null) => {
    const el = area.current;
    if (!el) return;
    el.focus();
    const e = make(el.value, { start: el.selectionStart, end: el.selectionEnd });
    if (!e) return;
    const expected = applyEdit(el.value, e);
    el.setSelectionRange(e.from, e.to);
    if (typeof document.execCommand === 'function') document.execCommand('insertText', false, e.insert);
    if (el.value !== expected) {
      el.value = expected;
      onText(expected);
    }
    el.setSelectionRange(e.select.start, e.select.end);
  };
  const bold = () => apply((tx, sel) => wrap(tx, sel, '**', '**', t.boldText));
  const italic = () => apply((tx, sel) => wrap(tx, sel, '*', '*', t.italicText));
  const link = () =>
    apply((tx, sel) => {
      const inner = sel.start === sel.end ? t.linkText : tx.slice(sel.start, sel.end);
      const insert = `[${inner}](https://)`;
      const at = sel.start + inner.length + 3;
      return { from: sel.start, to: sel.end, insert, select: { start: at, end: at + 8 } };
    });
  const prefix = (p: (i: number) => string) => apply((tx, sel) => togglePrefix(tx, sel, p));
  const table = () => {
    const c = t.tableColumn;
    const x = t.tableCell;
    apply((tx, sel) => insertBlock(tx, sel, `| ${c} | ${c} |\n| --- | --- |\n| ${x} | ${x} |`, 2));
  };
  const code = () =>
    apply((tx, sel) => {
      const chosen = tx.slice(sel.start, sel.end);
      if (chosen && !chosen.includes('\n')) return wrap(tx, sel, '`', '`', '');
      return insertBlock(tx, sel, '```\n' + (chosen || t.codeText) + '\n```', 4);
    });

  const onKey = (ev: React.KeyboardEvent<HTMLTextAreaElement>) => {
    const mod = isMac() ? ev.metaKey && !ev.ctrlKey : ev.ctrlKey && !ev.metaKey;
    if (ev.key === 'Enter' && !ev.shiftKey && !ev.metaKey && !ev.ctrlKey && !ev.altKey) {
      const el = ev.currentTarget;
      if (el.selectionStart !== el.selectionEnd) return;
      const e = continueList(el.value, el.selectionStart);
      if (!e) return;
      ev.preventDefault();
      apply(() => e);
      return;
    }
    if (!mod || ev.altKey) return;
    const k = ev.key.toLowerCase();
    if (ev.shiftKey) {
      if (k === 'f') {
        ev.preventDefault();
        onFullScreen(!fullScreen);
      }
      return;
    }
    const action = { s: () => void save(true), b: bold, i: italic, k: link }[k];
    if (action) {
      ev.preventDefault();
      action();
    }
  };

  // Escape leaves full screen while no dialog is open.
  useEffect(() => {
    if (!fullScreen) return;
    const onEsc = (ev: KeyboardEvent) => {
      if (ev.key === 'Escape' && !document.querySelector('[role="dialog"]')) onFullScreen(false);
    };
    window.addEventListener('keydown', onEsc);
    return () => window.removeEventListener('keydown', onEsc);
  }, [fullScreen, onFullScreen]);

  const back = async () => {
    if (editable && textRef.current !== savedRef.current) {
      if (!(await save(false))) {
        setLeaveAsk(true);
        return;
      }
    }
    onClose();
  };

  const rename = async () => {
    const stored = content?.doc.name ?? '';
    const n = name.trim();
    // A name past the store's bound stays as typed, its field saying so: nothing is cut.
    if (overrun(name, BOUNDS.documentName)) return;
    if (!n || n === stored || !content) {
      setName(stored);
      return;
    }
    try {
      await api.knowledge.update({ kind: 'doc', id: docId }, { name: n });
      setContent({ ...content, doc: { ...content.doc, name: n } });
    } catch (e) {
      // A refusal of the name stands at its field, with what was typed, until it changes.
      const err = toApiError(e);
      if (err.code === 'invalid_input') setNameRefusal(err.message);
      else {
        toast.error(e, { title: t.renameFailed });
        setName(stored);
      }
    }
  };

  const convert = async () => {
    setConverting(true);
    try {
      const d = (await api.knowledge.convert(docId)) as KnowledgeDoc;
      toast.success(fill(t.converted, { name: d.name }));
      onOpenDoc(d.id);
    } catch (e) {
      toast.error(e, { title: tr().knowledge.convertFailed });
    }
    setConverting(false);
  };

  if (loadError !== null && listed?.kind === 'url' && listed.status === 'error') {
    return (
      <EmptyState
        icon="alert"
        title={t.pageFailed}
        description={<span data-testid="doc-failed-reason">{listed.error || loadError}</span>}
        actions={
          <>
            <Button onClick={onClose}>{tr().common.actions.back}</Button>
            <Button
              variant="primary"
              onClick={() =>
                api.knowledge.reindex(docId).then(
                  () => setReloadKey((k) => k + 1),
                  (e) => toast.error(e),
                )
              }
            >
              {tr().knowledge.retry}
            </Button>
          </>
        }
      />
    );
  }
  if (loadError !== null) {
    return (
      <EmptyState
        icon="alert"
        title={t.openFailed}
        description={loadError}
        actions={<Button onClick={onClose}>{tr().common.actions.back}</Button>}
      />
    );
  }
  if (!content) {
    return (
      <div className="kn-loading">
        <Spinner /> <span>{t.opening}</span>
      </div>
    );
  }

  const doc = { ...content.doc, name: content.doc.name };
  const status = override ?? { status: doc.status, error: doc.error, fraction: 0 };
  const counts = countText(text);
  const statusView =
    status.status === 'pending' || status.status === 'processing' ? (
      <Badge size="sm" tone="info">
        {t.indexing}
      </Badge>
    ) : status.status === 'empty' ? (
      <StatusBadge doc={{ ...doc, status: 'empty' }} />
    ) : status.status === 'error' ? (
      <span className="row" title={status.error ?? ''}>
        <Badge size="sm" tone="danger">
          {t.indexError}
        </Badge>
        <Button size="sm" variant="ghost" onClick={() => api.knowledge.reindex(docId).catch((e) => toast.error(e))}>
          {tr().knowledge.retry}
        </Button>
      </span>
    ) : (
      <Badge size="sm" tone="success">
        {t.indexed}
      </Badge>
    );
  const saveView = { saved: t.saved, dirty: t.dirty, saving: t.saving, error: t.saveError }[state];
  const moreItems = [
    { label: tr().knowledge.detailsAndAccess, icon: 'info', onSelect: onDetails },
    ...(editable
      ? [
          { label: fill(t.saveNow, { shortcut: `${modLabel()}S` }), icon: 'check', onSelect: () => void save(true) },
          { label: tr().knowledge.versions.title, icon: 'refresh', onSelect: () => setVersionsOpen(true) },
        ]
      : []),
  ];

  return (
    <div
      className={`kn-editor${fullScreen ? ' kn-full' : ''}`}
      data-testid="kn-editor"
      data-doc={doc.name}
      {...(fullScreen ? { role: 'dialog', 'aria-modal': true, 'aria-label': fill(t.docAria, { name: doc.name }) } : {})}
    >
      <div className="kn-editor-head">
        <button type="button" className="icon-btn" aria-label={t.backAria} onClick={() => void back()}>
          <Icon name="arrow-left" size={16} />
        </button>
        <KindBadge kind={doc.kind} />
        <div className="kn-editor-title">
          {path && <span className="muted small">{path}</span>}
          <input
            className={`kn-name-input${nameNote.invalid || nameRefusal ? ' invalid' : ''}`}
            aria-label={t.nameAria}
            value={name}
            aria-invalid={nameNote.invalid || nameRefusal !== null || undefined}
            aria-describedby={[nameNote.describedBy, nameRefusal ? refusalId : undefined].filter(Boolean).join(' ') || undefined}
            onChange={(ev) => {
              setName(ev.target.value);
              setNameRefusal(null);
            }}
            onBlur={() => void rename()}
            onKeyDown={(ev) => {
              if (ev.key === 'Enter') (ev.target as HTMLInputElement).blur();
              if (ev.key === 'Escape') {
                setName(content.doc.name);
                setNameRefusal(null);
                ev.preventDefault();
                requestAnimationFrame(() => (ev.target as HTMLInputElement).blur());
              }
            }}
          />
          {nameNote.note}
          {nameRefusal && (
            <div id={refusalId} className="field-error">
              {nameRefusal}
            </div>
          )}
        </div>
        <span data-testid="kn-index-status">{statusView}</span>
        {editable && (
          <Segmented
            label={t.modeAria}
            value={mode}
            onChange={setMode}
            options={[
              { value: 'edit', label: t.edit },
              { value: 'split', label: t.split },
              { value: 'preview', label: t.preview },
            ]}
          />
        )}
        <button
          type="button"
          className="icon-btn"
          aria-label={fullScreen ? t.exitFull : fill(t.fullAria, { shortcut: isMac() ? '⌘⇧F' : 'Ctrl+Shift+F' })}
          onClick={() => onFullScreen(!fullScreen)}
        >
          <Icon name={fullScreen ? 'shrink' : 'expand'} size={15} />
        </button>
        <Menu items={moreItems} label={t.more} />
      </div>

      {editable && mode !== 'preview' && (
        <div className="kn-toolbar" role="toolbar" aria-label={t.toolbarAria}>
          {/* A button that shows a text ("H1", "1.") has it at the start of its name, so that it
              can be called by what it shows (voice control) as well as by what it does. */}
          {(['h1', 'h2', 'h3'] as const).map((h, i) => (
            <button key={h} type="button" title={t[h]} aria-label={`${h.toUpperCase()} ${t[h]}`} onClick={() => prefix(() => '#'.repeat(i + 1) + ' ')}>
              {h.toUpperCase()}
            </button>
          ))}
          <button type="button" title={fill(t.boldTip, { shortcut: `${modLabel()}B` })} aria-label={fill(t.boldTip, { shortcut: `${modLabel()}B` })} onClick={bold}>
            <strong>B</strong>
          </button>
          <button type="button" title={fill(t.italicTip, { shortcut: `${modLabel()}I` })} aria-label={fill(t.italicTip, { shortcut: `${modLabel()}I` })} onClick={italic}>
            <em>I</em>
          </button>
          <button type="button" title={t.list} aria-label={t.bullets} onClick={() => prefix(() => '- ')}>
            •
          </button>
          <button type="button" title={t.numbered} aria-label={`1. ${t.numbered}`} onClick={() => prefix((i) => `${i + 1}. `)}>
            1.
          </button>
          <button type="button" title={fill(t.linkTip, { shortcut: `${modLabel()}K` })} aria-label={fill(t.linkTip, { shortcut: `${modLabel()}K` })} onClick={link}>
            <Icon name="link" size={13} />
          </button>
          <button type="button" title={t.table} aria-label={t.table} onClick={table}>
            ▦
          </button>
          <button type="button" title={t.code} aria-label={t.code} onClick={code}>
            {'</>'}
          </button>
        </div>
      )}

      {!editable && (
        <div className="kn-readonly-bar">
          <span className="small">{doc.kind === 'url' ? t.readonlyPage : t.readonlyFile}</span>
          <Button size="sm" loading={converting} onClick={convert}>
            {t.convertMd}
          </Button>
        </div>
      )}

      <div className={`kn-editor-body kn-mode-${editable ? mode : 'readonly'}`}>
        {editable && mode !== 'preview' && (
          <textarea
            ref={area}
            className="kn-textarea"
            aria-label={fill(t.textAria, { name: doc.name })}
            spellCheck
            autoFocus
            placeholder={t.placeholder}
            value={text}
            onChange={(ev) => onText(ev.target.value)}
            onKeyDown={onKey}
          />
        )}
        {editable && mode !== 'edit' && (
          <ScrollBox className="kn-preview" data-testid="kn-preview" label={t.preview}>
            {text.trim() ? <Markdown source={text} selectable /> : <p className="muted">{t.nothingToPreview}</p>}
          </ScrollBox>
        )}
        {!editable && (
          <ScrollBox as="pre" className="kn-plain selectable" label={t.textLabel}>
            {text || t.noText}
          </ScrollBox>
        )}
      </div>

      <div className="kn-editor-foot small">
        {editable && (
          <span className="kn-save-state" data-state={state}>
            {state === 'saving' ? <Spinner size={12} /> : <Icon name={state === 'error' ? 'alert' : state === 'dirty' ? 'file' : 'check'} size={12} />} {saveView}
          </span>
        )}
        <span>
          {plural(t.words, counts.words, { n: formatNumber(counts.words) })} · {plural(t.chars, counts.chars, { n: formatNumber(counts.chars) })}
        </span>
        {status.status === 'empty' && <span className="muted">{doc.kind === 'md' ? tr().knowledge.status.emptyMd : tr().knowledge.status.emptyFile}</span>}
        {status.status === 'error' && status.error && <span className="field-error">{status.error}</span>}
        {doc.pinned && <span><Icon name="pin" size={12} /> {t.pinnedNote}</span>}
        {editable && <span className="muted">{fill(fullScreen ? t.hintSaveFull : t.hintSave, { mod: modLabel() })}</span>}
      </div>

      {versionsOpen && (
        <VersionsDialog
          docId={docId}
          onClose={() => setVersionsOpen(false)}
          onRestored={() => {
            setVersionsOpen(false);
            setReloadKey((k) => k + 1);
          }}
        />
      )}
      <Confirm
        open={leaveAsk}
        danger
        title={t.leaveTitle}
        message={t.leaveMsg}
        confirmLabel={t.leaveConfirm}
        onCancel={() => setLeaveAsk(false)}
        onConfirm={() => {
          savedRef.current = textRef.current;
          setLeaveAsk(false);
          onFullScreen(false);
          onClose();
        }}
      />
    </div>
  );
}

function VersionsDialog({ docId, onClose, onRestored }: { docId: string; onClose: () => void; onRestored: () => void }) {
  const t = tr().knowledge.versions;
  const [list, setList] = useState<DocVersion[] | null>(null);
  const [chosen, setChosen] = useState<DocVersion | null>(null);
  const [chosenText, setChosenText] = useState<string | null>(null);
  const [confirm, setConfirm] = useState(false);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    api.knowledge.versions(docId).then(
      (v) => setList(v as DocVersion[]),
      (e) => {
        toast.error(e, { title: t.loadFailed });
        setList([]);
      },
    );
  }, [docId, t.loadFailed]);

  const choose = async (v: DocVersion) => {
    setChosen(v);
    setChosenText(null);
    try {
      setChosenText((await api.knowledge.versionContent(v.id)) as string);
    } catch (e) {
      toast.error(e);
    }
  };

  return (
    <Dialog open onClose={onClose} icon="refresh" title={t.title} subtitle={t.subtitle} width={860}>
      {list === null && <Spinner />}
      {list && list.length === 0 && <EmptyState icon="refresh" title={t.none} description={t.noneDesc} />}
      {list && list.length > 0 && (
        <div className="kn-versions">
          <ul className="kn-version-list" aria-label={t.listAria}>
            {list.map((v) => (
              <li key={v.id}>
                <button type="button" className={`kn-version${chosen?.id === v.id ? ' selected' : ''}`} aria-pressed={chosen?.id === v.id} onClick={() => void choose(v)}>
                  <strong>{formatWhen(v.created_at)}</strong>
                  <span className="muted small">{formatSize(v.size_bytes)}</span>
                  <span className="small kn-version-preview">{v.preview || t.emptyPreview}</span>
                </button>
              </li>
            ))}
          </ul>
          <div className="kn-version-view" data-testid="kn-version-view">
            {!chosen && <p className="muted">{t.pick}</p>}
            {chosen && chosenText === null && <Spinner />}
            {chosen && chosenText !== null && (
              <>
                <ScrollBox className="kn-preview" label={tr().knowledge.editor.preview}>
                  {chosenText.trim() ? <Markdown source={chosenText} selectable /> : <p className="muted">{t.emptyPreview}</p>}
                </ScrollBox>
                <Button variant="primary" onClick={() => setConfirm(true)}>
                  {t.restoreThis}
                </Button>
              </>
            )}
          </div>
        </div>
      )}
      <Confirm
        open={confirm}
        title={t.confirmTitle}
        message={chosen ? fill(t.confirmMsg, { when: formatWhen(chosen.created_at) }) : ''}
        confirmLabel={tr().knowledge.trash.restore}
        busy={busy}
        onCancel={() => setConfirm(false)}
        onConfirm={async () => {
          if (!chosen) return;
          setBusy(true);
          try {
            await api.knowledge.restoreVersion(chosen.id);
            toast.success(t.restored);
            setConfirm(false);
            onRestored();
          } catch (e) {
            toast.error(e, { title: t.restoreFailed });
          }
          setBusy(false);
        }}
      />
    </Dialog>
  );
}
