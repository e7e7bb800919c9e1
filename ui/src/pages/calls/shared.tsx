// Pieces the call screens share: the result badge and tags, the number control, the compact
// recording player, the deletion dialog and the caller panel.
import { useEffect, useRef, useState } from 'react';
import { fill, plural, tr } from '../../i18n';
import {
  callerLabel,
  callOutcomeLabels,
  callStatusLabels,
  endReasonLabel,
  formatClock,
  formatDuration,
  formatSize,
  formatWhen,
  isPhoneText,
  isTelephone,
  shownOutcome,
  sourceLabel,
  turnOrder,
} from '../../i18n/format';
import { api, errorText, type ApiError } from '../../bridge/api';
import { assetUrl } from '../../bridge/shell';
import { useDataLoader, useEvent, useNowTicker } from '../../bridge/hooks';
import { Badge, Button, EmptyState, Spinner, type BadgeTone } from '../../components/display';
import { Dialog } from '../../components/Dialog';
import { Menu } from '../../components/Menu';
import { TextInput } from '../../components/forms';
import { toast } from '../../components/toast';
import { navigate } from '../../frame/router';
import { useStore } from '../../stores/store';
import { settingsStore } from '../../stores/settings';
import { confirmWordMatches, type CallFilter } from './logic';
import './calls.css';
import type { Call, CallDeletePreview as Preview, CallDeleteResult as DeleteResult } from '../../bridge/records';
export type { Call, Turn } from '../../bridge/records';



const OUTCOME_TONE: Record<string, BadgeTone> = {
  achieved: 'success',
  partial: 'violet',
  not_achieved: 'danger',
  no_conversation: 'neutral',
};
const STATUS_TONE: Record<string, BadgeTone> = {
  live: 'info',
  resolved: 'success',
  transferred: 'warning',
  error: 'danger',
  hangup: 'neutral',
};

export function ResultBadge({ call }: { call: Call }) {
  const outcome = shownOutcome(call);
  if (outcome) {
    return (
      <span title={call.outcome_reason ?? undefined}>
        <Badge tone={OUTCOME_TONE[outcome] ?? 'neutral'} size="sm">
          {callOutcomeLabels[outcome] ?? outcome}
        </Badge>
      </span>
    );
  }
  const text = call.end_reason?.kind === 'rescued' ? tr().common.labels.rescued : (callStatusLabels[call.status] ?? call.status);
  return (
    <Badge tone={STATUS_TONE[call.status] ?? 'neutral'} size="sm" dot={call.status === 'live'}>
      {text}
    </Badge>
  );
}

export function AfterCallTag({ call }: { call: Call }) {
  if (!call.after_call_failed) return null;
  return (
    <span title={tr().callDetail.ac.failedTagTitle}>
      <Badge tone="danger" size="sm">
        {tr().callDetail.ac.failedTag}
      </Badge>
    </span>
  );
}

export function ForwardedMark({ call }: { call: Call }) {
  if (!call.forwarded_from) return null;
  return (
    <span className="muted small" title={fill(tr().calls.table.forwardedFrom, { number: call.forwarded_from })}>
      ↪ {tr().calls.table.forwarded}
    </span>
  );
}

/** Writes a number to the clipboard with its toasts; an empty number copies nothing. */
export async function copyNumber(number: string | null | undefined): Promise<void> {
  if (!number) return;
  try {
    await navigator.clipboard.writeText(number);
    toast.success(tr().calls.caller.copied);
  } catch (err) {
    toast.error(err, { title: tr().calls.caller.copyFailed });
  }
}

/** A caller number: when numbers are masked the first click reveals it, later clicks copy it. */
/**
 * The caller as a call's or a caller's title: the number (click to copy, or to reveal when masked)
 * or the source's label. A peer may send a caller of any length: it takes a few lines at most, cut
 * with an ellipsis, whole on hover, in the copy action and in the call's details.
 */
export function CallerTitle({ callId, call }: { callId: string; call: { source: string; from_number?: string | null; trunk?: string | null } }) {
  if (isTelephone(call.source) && call.from_number) return <span className="caller-clamp"><NumberControl callId={callId} number={call.from_number} /></span>;
  const label = callerLabel(call as Call);
  return (
    <span className="caller-clamp" title={label}>
      {label}
    </span>
  );
}

export function NumberControl({ callId, number }: { callId: string; number: string }) {
  const masked = useStore(settingsStore, (s) => Boolean(s.settings?.mask_numbers));
  const [revealed, setRevealed] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => setRevealed(null), [masked]);
  const c = tr().calls.caller;
  const needsReveal = masked && revealed === null;
  const onClick = async () => {
    if (!needsReveal) {
      await copyNumber(revealed ?? number);
      return;
    }
    setBusy(true);
    try {
      const full = await api.calls.revealNumber(callId);
      setRevealed(full || number);
    } catch (err) {
      toast.error(err, { title: c.revealFailed });
    } finally {
      setBusy(false);
    }
  };
  const shown = revealed ?? number;
  const phone = isPhoneText(shown);
  const hint = needsReveal ? c.reveal : c.clickToCopy;
  // Anything but a telephone number (a SIP peer's From of any length) may be cut to a few lines
  // where it is a title: the hover gives it whole.
  return (
    <button type="button" className={`number-control mono${phone ? ' phone' : ''}`} title={phone ? hint : `${shown}\n${hint}`} disabled={busy} onClick={() => void onClick()}>
      {shown}
      {needsReveal && <span aria-hidden="true"> 👁</span>}
    </button>
  );
}

/** The compact player of the caller panel: nothing loads before play is pressed. */
export function MiniPlayer({ path, durationMs, label }: { path: string; durationMs: number | null; label: string }) {
  const audio = useRef<HTMLAudioElement>(null);
  const [playing, setPlaying] = useState(false);
  const [pos, setPos] = useState(0);
  const [len, setLen] = useState(durationMs ?? 0);
  const [broken, setBroken] = useState(false);
  const p = tr().calls.player;
  const toggle = () => {
    const a = audio.current;
    if (!a) return;
    if (!a.paused) {
      a.pause();
      return;
    }
    if (!a.src) a.src = assetUrl(path);
    a.play().catch((err) => {
      if (!broken) toast.error(err);
    });
  };
  return (
    <div className="mini-player">
      <audio
        ref={audio}
        preload="none"
        onPlay={() => setPlaying(true)}
        onPause={() => setPlaying(false)}
        onEnded={() => setPlaying(false)}
        onTimeUpdate={(e) => setPos(e.currentTarget.currentTime * 1000)}
        onLoadedMetadata={(e) => Number.isFinite(e.currentTarget.duration) && setLen(e.currentTarget.duration * 1000)}
        onError={() => setBroken(true)}
      />
      <Button size="sm" icon={playing ? 'pause' : 'play'} disabled={broken} aria-label={fill(playing ? p.pause : p.play, { label })} onClick={toggle} />
      <input
        type="range"
        min={0}
        max={Math.max(1, Math.round(len / 1000))}
        step={1}
        value={Math.round(pos / 1000)}
        aria-label={p.seek}
        aria-valuetext={fill(p.position, { pos: formatClock(pos), dur: formatClock(len) })}
        disabled={broken}
        onChange={(e) => {
          if (audio.current) {
            if (!audio.current.src) audio.current.src = assetUrl(path);
            audio.current.currentTime = Number(e.target.value);
          }
        }}
      />
      <span className="mono small">
        {formatClock(pos)} / {formatClock(len)}
      </span>
      {broken && <span className="muted small">{p.unplayable}</span>}
    </div>
  );
}

// ---- deletion dialog --------------------------------------------------------------------------

export interface DeleteRequest {
  selection: unknown;
  title: string;
  what?: string;
  confirmLabel?: string;
  firm?: boolean;
  people?: boolean;
}

/** The summary of what a preview would remove. */
export function previewSummary(p: Preview, people: boolean): string {
  const d = tr().calls.dialog;
  const counts = tr().common.counts;
  let calls: string;
  if (p.tests > 0 && p.tests === p.calls) calls = plural(d.tests, p.calls);
  else {
    calls = plural(counts.calls, p.calls);
    if (p.tests > 0) calls = fill(d.ofWhichTests, { calls, tests: plural(d.tests, p.tests) });
  }
  if (people && p.people > 0) calls = fill(d.fromPeople, { calls, people: plural(counts.people, p.people) });
  const size = formatSize(p.recording_bytes);
  let recordings: string;
  if (p.recordings > 0) {
    if (p.recordings === p.calls) recordings = fill(p.calls === 1 ? d.recOne : d.recAll, { size });
    else recordings = fill(d.recSome, { n: p.recordings, size });
  } else recordings = p.calls === 1 ? d.noRecOne : d.noRecMany;
  return fill(d.summary, { calls, recordings });
}

export function DeleteDialog({ request, onClose, onDone }: { request: DeleteRequest | null; onClose: () => void; onDone: (r: DeleteResult) => void }) {
  const [preview, setPreview] = useState<Preview | null>(null);
  const [previewError, setPreviewError] = useState<ApiError | null>(null);
  const [backups, setBackups] = useState<{ count: number; bytes: number } | null>(null);
  const [typed, setTyped] = useState('');
  const [running, setRunning] = useState<'calls' | 'backups' | null>(null);
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [error, setError] = useState<string | null>(null);
  // A preview serves one deletion: the calls it counted, named by its token. Once a deletion with
  // it was tried, the dialog only says how it went; a new count needs the dialog opened again.
  const [spent, setSpent] = useState(false);
  const d = tr().calls.dialog;

  useEffect(() => {
    setPreview(null);
    setSpent(false);
    setPreviewError(null);
    setBackups(null);
    setTyped('');
    setError(null);
    setProgress(null);
    if (!request) return;
    let gone = false;
    api.calls.deletePreview(request.selection).then(
      (p) => !gone && setPreview(p),
      (e) => !gone && setPreviewError(e as ApiError),
    );
    if (request.firm) {
      api.calls.backupsInfo().then(
        (b) => !gone && setBackups(b as { count: number; bytes: number }),
        () => undefined,
      );
    }
    return () => {
      gone = true;
    };
  }, [request]);

  useEvent<{ done: number; total: number }>('calls:delete_progress', (p) => {
    if (running && p) setProgress(p);
  });

  if (!request) return null;
  const wordOk = !request.firm || confirmWordMatches(typed, d.word);
  const can = !!preview && preview.calls > 0 && wordOk && running === null && !spent;

  const run = async (shown: Preview, withBackups: boolean) => {
    setRunning(withBackups ? 'backups' : 'calls');
    setError(null);
    try {
      // Only the calls the owner was shown: none that ended or was stored since.
      const r = await api.calls.deleteWhere(request.selection, shown.token);
      let removedBackups = 0;
      if (withBackups) removedBackups = Number(await api.calls.backupsDelete()) || 0;
      const parts = [plural(d.deleted, r.deleted)];
      if (r.bytes_freed > 0) parts.push(fill(d.freed, { size: formatSize(r.bytes_freed) }));
      if (removedBackups > 0) parts.push(plural(d.backupsDeleted, removedBackups));
      if (r.live_skipped > 0) parts.push(plural(d.liveKept, r.live_skipped));
      toast.success(`${parts.join(' · ')}.`);
      onDone(r);
      onClose();
    } catch (err) {
      setSpent(true);
      setError(errorText(err));
    } finally {
      setRunning(null);
      setProgress(null);
    }
  };

  const nothing = preview && preview.calls === 0;
  return (
    <Dialog
      open
      title={request.title}
      subtitle={request.what}
      icon="trash"
      iconTone="danger"
      width={520}
      dismissible={running === null}
      onClose={() => running === null && onClose()}
      footer={
        <>
          <Button onClick={onClose} disabled={running !== null}>
            {nothing || previewError || spent ? tr().common.actions.close : tr().common.actions.cancel}
          </Button>
          {!nothing && !previewError && !spent && (
            <>
              {request.firm && backups && backups.count > 0 && (
                <Button variant="danger" disabled={!can} loading={running === 'backups'} onClick={() => void (preview && run(preview, true))}>
                  {d.withBackups}
                </Button>
              )}
              <Button variant="danger" disabled={!can} loading={running === 'calls'} onClick={() => void (preview && run(preview, false))}>
                {request.confirmLabel ?? tr().common.actions.delete}
              </Button>
            </>
          )}
        </>
      }
    >
      <div className="delete-body" data-testid="delete-dialog-body">
        {previewError ? (
          <p className="tone-danger" role="alert">
            {previewError.message}
          </p>
        ) : !preview ? (
          <p className="muted">
            <Spinner size={14} /> {d.counting}
          </p>
        ) : nothing ? (
          <p>{preview.live_skipped > 0 ? d.onlyLive : d.nothing}</p>
        ) : (
          <>
            <p>
              {plural(d.willDelete, preview.calls, { summary: '\u0000' })
                .split('\u0000')
                .flatMap((part, i) => (i === 0 ? [part] : [<strong key={i}>{previewSummary(preview, !!request.people)}</strong>, part]))}
            </p>
            {preview.live_skipped > 0 && <p className="muted">{d.liveNote}</p>}
            <p className="muted">{d.irreversible}</p>
            {request.firm && (
              <>
                <p>{d.outsideTitle}</p>
                <ul className="small">
                  <li>{d.outsideTwilio}</li>
                  <li>{d.outsideFiles}</li>
                  <li>
                    {backups && backups.count > 0
                      ? fill(d.outsideBackups, { count: backups.count, size: formatSize(backups.bytes) })
                      : d.outsideNoBackups}
                  </li>
                </ul>
                <label className="field">
                  <span className="field-label">{fill(d.typeToConfirm, { word: d.word })}</span>
                  <TextInput value={typed} onChange={(e) => setTyped(e.target.value)} aria-label={fill(d.typeToConfirm, { word: d.word })} />
                </label>
              </>
            )}
          </>
        )}
        {progress && progress.total > 0 && (
          <p className="muted" aria-live="polite" data-testid="delete-progress">
            {fill(d.progress, { done: progress.done, total: progress.total })}
          </p>
        )}
        {error && (
          <p className="tone-danger" role="alert">
            {error}
          </p>
        )}
      </div>
    </Dialog>
  );
}

// ---- caller panel -----------------------------------------------------------------------------


function PanelTranscript({ id }: { id: string }) {
  const { data, error } = useDataLoader(() => api.calls.get(id), [id]);
  const c = tr().calls.caller;
  if (error) return <p className="tone-danger small">{fill(c.trFailed, { error: error.message })}</p>;
  if (!data) return <p className="muted small">{c.trLoading}</p>;
  const turns = data.turns.filter((t) => t.role !== 'tool').sort(turnOrder);
  if (turns.length === 0) return <p className="muted small">{c.trNone}</p>;
  return (
    <ol className="panel-transcript">
      {turns.map((t) => (
        <li key={t.idx}>
          <span className="mono muted">{formatClock(t.at_ms)}</span> <strong>{t.role === 'caller' ? c.client : c.robot}</strong> {t.text}
        </li>
      ))}
    </ol>
  );
}

function PanelCall({ call, now }: { call: Call; now: number }) {
  const [open, setOpen] = useState(false);
  const c = tr().calls.caller;
  const live = call.status === 'live';
  const when = formatWhen(call.started_at, now);
  return (
    <li
      className="panel-call"
      onClick={(ev) => {
        const t = ev.target as HTMLElement;
        if (t.closest('a, button, input, audio, .panel-transcript') || String(window.getSelection?.() ?? '') !== '') return;
        navigate(`/calls/${call.id}`);
      }}
    >
      <div className="panel-call-head">
        <span>{when}</span>
        <span className="muted">
          {' · '}
          {live ? fill(c.liveFor, { duration: formatDuration(now - call.started_at) }) : formatDuration(call.duration_ms)}
          {' · '}
          {call.agent_name || tr().calls.table.deletedAgent}
          {call.source === 'sip' ? ` · ${sourceLabel(call)}` : ''}
        </span>
        <ResultBadge call={call} />
        <AfterCallTag call={call} />
        <ForwardedMark call={call} />
      </div>
      {call.summary && <div className="small">{call.summary}</div>}
      {!live && (
        <div className="small muted">
          {c.whyEnded} {endReasonLabel(call.end_reason)}
        </div>
      )}
      {call.recording_path ? (
        <MiniPlayer path={call.recording_path} durationMs={call.duration_ms} label={fill(c.recordingOf, { when })} />
      ) : (
        <div className="small muted">{live ? c.recAfter : call.source === 'test_chat' ? c.chatNoAudio : c.noRec}</div>
      )}
      <div className="panel-call-actions">
        <button type="button" className="link-btn" aria-expanded={open} onClick={() => setOpen(!open)}>
          {c.transcript}
        </button>
        <a href={`#/calls/${encodeURIComponent(call.id)}`}>{c.openCall}</a>
      </div>
      {open && <PanelTranscript id={call.id} />}
    </li>
  );
}

/**
 * A caller's history. `returnFocus` says where the focus goes on closing when what opened it is
 * gone (a link on another page that led here).
 */
export function CallerPanel({ callId, filter, onClose, onMove, returnFocus }: { callId: string; filter: CallFilter | null; onClose: () => void; onMove: (id: string) => void; returnFocus?: () => HTMLElement | null }) {
  const [showAll, setShowAll] = useState(false);
  const [extra, setExtra] = useState<Call[]>([]);
  const [del, setDel] = useState<DeleteRequest | null>(null);
  const usedFilter = showAll ? null : filter;
  const { data, error, reload } = useDataLoader(
    () => {
      setExtra([]);
      return api.calls.callerHistory(callId, usedFilter, 1, 50);
    },
    [callId, JSON.stringify(usedFilter)],
    ['calls', 'settings'],
  );
  useEvent('call:started', reload);
  useEvent('call:ended', reload);
  const now = useNowTicker(1000, !!data?.calls.items.some((x) => x.status === 'live'));
  const c = tr().calls.caller;

  let title: React.ReactNode = c.title;
  let subtitle: React.ReactNode = null;
  let body: React.ReactNode;
  let actions: React.ReactNode = null;
  if (!data) {
    body = error ? (
      <EmptyState icon="alert" title={c.loadFailed} description={error.message} actions={<Button onClick={reload}>{c.retry}</Button>} />
    ) : (
      <p className="muted">
        <Spinner size={14} /> {c.loading}
      </p>
    );
  } else {
    const first = data.calls.items[0];
    const shown = [...data.calls.items, ...extra.filter((x) => !data.calls.items.some((y) => y.id === x.id))];
    const fake = { source: data.source, from_number: data.number } as Call;
    title = (
      <span className="caller-title">
        <CallerTitle callId={callId} call={{ source: data.source, from_number: data.number }} />
        {data.name && (
          <span title={c.nameTitle}>
            <Badge tone="neutral" size="sm">
              {data.name}
            </Badge>
          </span>
        )}
      </span>
    );
    subtitle =
      data.calls_total === 1
        ? fill(c.singleCall, { when: formatWhen(data.last_at, now) })
        : fill(c.calledTimes, {
            times: plural(tr().common.callers.times, data.calls_total),
            first: formatWhen(data.first_at, now),
            last: formatWhen(data.last_at, now),
          });
    const hidden = usedFilter ? data.calls_total - data.calls.total : 0;
    actions = (
      <>
        {data.number && (
          <Button size="sm" icon="copy" onClick={() => void copyNumber(data.number)}>
            {c.copyNumber}
          </Button>
        )}
        <Menu
          label={tr().common.actions.more}
          items={[
            {
              label: data.grouped ? c.deleteAll : c.deleteCall,
              danger: true,
              onSelect: () =>
                setDel({
                  selection: { kind: 'callers', call_ids: [callId], filter: {} },
                  title: data.grouped ? c.deleteAllTitle : c.deleteCallTitle,
                  what: fill(tr().calls.del.whoAndWhat, {
                    who: callerLabel(fake),
                    what: plural(c.callsCount, data.calls_total) + (hidden > 0 ? c.inclHidden : ''),
                  }),
                  confirmLabel: data.grouped ? c.deleteCalls : c.deleteCall,
                  people: true,
                }),
            },
          ]}
        />
      </>
    );
    const more = data.calls.total - shown.length;
    body = (
      <>
        {hidden > 0 && (
          <p className="note">
            {fill(c.filteredNote, { shown: data.calls.total, total: data.calls_total })}{' '}
            <button type="button" className="link-btn" onClick={() => setShowAll(true)}>
              {c.showAll}
            </button>
          </p>
        )}
        <ul className="panel-calls" aria-label={c.listAria}>
          {shown.map((x) => (
            <PanelCall key={x.id} call={x} now={now} />
          ))}
        </ul>
        {more > 0 && (
          <Button
            onClick={async () => {
              try {
                const next = await api.calls.callerHistory(callId, usedFilter, Math.floor(shown.length / 50) + 1, 50);
                setExtra((e) => [...e, ...next.calls.items.filter((x) => !shown.some((y) => y.id === x.id))]);
              } catch (err) {
                toast.error(err, { title: c.loadMoreFailed });
              }
            }}
          >
            {fill(c.showMore, { n: more })}
          </Button>
        )}
        {first === undefined && <p className="muted">{c.trNone}</p>}
      </>
    );
  }

  return (
    <>
      <Dialog open title={title} subtitle={subtitle} width={760} onClose={onClose} actions={actions} returnFocus={returnFocus}>
        {body}
      </Dialog>
      <DeleteDialog
        request={del}
        onClose={() => setDel(null)}
        onDone={(r) => {
          const live = data?.calls.items.find((x) => x.status === 'live');
          if (r.live_skipped > 0 && live) onMove(live.id);
          else onClose();
        }}
      />
    </>
  );
}
