// One call: header, banners, the waveform player, the transcript (growing live), the side cards
// and deletion.
import { useEffect, useMemo, useRef, useState } from 'react';
import { fill, tr } from '../../i18n';
import {
  ordinalText,
  callOutcomeLabels,
  endReasonLabel,
  formatClock,
  formatDuration,
  formatMoney,
  formatWhen,
  phaseLabels,
  shownOutcome,
  sourceLabel,
  stageLabels,
  turnOrder,
} from '../../i18n/format';
import { api, errorText } from '../../bridge/api';
import { assetUrl } from '../../bridge/shell';
import { useCallerInfo, useDataLoader, useEvent, useNowTicker } from '../../bridge/hooks';
import { Button, Card, ComingSoon, EmptyState, PageHeader, Spinner } from '../../components/display';
import { Confirm } from '../../components/Dialog';
import { Menu } from '../../components/Menu';
import { toast } from '../../components/toast';
import { useStore } from '../../stores/store';
import { loadLocalCatalog, localCatalogStore } from '../../stores/localCatalog';
import { activeTurn, latencyWidth, memoryIds, nextSpeed, stepPosition, WAVE_BARS, waveform } from './logic';
import { CallerTitle, ResultBadge, type Turn } from './shared';
import type { CallFull } from '../../bridge/records';
import { AfterCallCard } from '../afterCall/AfterCallViews';
import { runText, type AcRun } from '../afterCall/logic';

interface StageConfig {
  kind: string;
  provider?: string | null;
  model?: string | null;
  voice?: string | null;
}

const MEMORY_TOOL = 'memorie_apelant';

function stageName(stage: string | number): string {
  const key = typeof stage === 'number' ? (['stt', 'llm', 'tts'] as const)[stage] : stage;
  const l = tr().callDetail.latency as Record<string, string>;
  return (key && ['stt', 'llm', 'tts'].includes(key) && l[key]) || String(stage);
}

function modelName(stage: StageConfig | string | null | undefined, names: Record<string, string>): string {
  if (!stage) return '—';
  if (typeof stage === 'string') return names[stage] ?? stage;
  return (stage.model && names[stage.model]) || stage.model || '—';
}

/** The conversation as text, one line per turn, as the Copy button writes it. */
export function transcriptText(call: CallFull, turns: Turn[], live: boolean, afterCall: AcRun | null = null): string {
  const d = tr().callDetail.transcript;
  const lines: string[] = [];
  if (call.forwarded_from) lines.push(fill(d.copyForwarded, { number: call.forwarded_from }));
  for (const t of turns) {
    const at = `[${formatClock(t.at_ms)}]`;
    if (t.role === 'tool') {
      if (t.meta?.tool_name === MEMORY_TOOL) {
        lines.push(`${at} · ${t.text}`);
        continue;
      }
      let line = `${at} · ${fill(d.copyTool, { name: t.meta?.tool_name || '?' })}`;
      if (t.meta?.tool_args && t.meta.tool_args !== '{}') line += ` ${t.meta.tool_args}`;
      if (t.meta?.tool_ok === false) line += d.copyToolError;
      const first = (t.meta?.tool_result ?? '').split('\n')[0];
      if (first) line += ` → ${first.length > 140 ? `${first.slice(0, 140)}…` : first}`;
      lines.push(line);
    } else {
      lines.push(`${at} ${t.role === 'caller' ? d.caller : d.agent}: ${t.text}`);
    }
  }
  if (!live) lines.push(`[${formatClock(call.duration_ms ?? 0)}] · ${fill(d.copyEnded, { reason: endReasonLabel(call.end_reason) })}`);
  if (afterCall) lines.push(runText(afterCall));
  return lines.join('\n');
}

function WavePlayer({ path, durationMs, seekTo, onPosition }: { path: string; durationMs: number | null; seekTo: { at: number; n: number } | null; onPosition: (ms: number) => void }) {
  const audio = useRef<HTMLAudioElement>(null);
  const [bars, setBars] = useState<number[]>(() => Array(WAVE_BARS).fill(0.15));
  const [len, setLen] = useState(durationMs ?? 0);
  const [pos, setPos] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [broken, setBroken] = useState(false);
  const [startError, setStartError] = useState<string | null>(null);
  const [speed, setSpeed] = useState(1);
  const p = tr().callDetail.player;
  const src = assetUrl(path);

  useEffect(() => {
    let gone = false;
    (async () => {
      try {
        const res = await fetch(src);
        if (!res.ok) throw new Error(String(res.status));
        const buf = await res.arrayBuffer();
        const ctx = new OfflineAudioContext(1, 1, 8000);
        const decoded = await ctx.decodeAudioData(buf);
        if (!gone) setBars(waveform(decoded.getChannelData(0)));
      } catch {
        if (!gone) setBars(Array(WAVE_BARS).fill(0.25));
      }
    })();
    return () => {
      gone = true;
    };
  }, [src]);

  const play = () => {
    const a = audio.current;
    if (!a) return;
    setStartError(null);
    a.play().catch((err) => setStartError(errorText(err)));
  };
  const toggle = () => {
    const a = audio.current;
    if (!a) return;
    if (a.paused) play();
    else a.pause();
  };
  const seek = (ms: number) => {
    if (audio.current) audio.current.currentTime = ms / 1000;
    setPos(ms);
  };
  useEffect(() => {
    if (!seekTo) return;
    seek(seekTo.at);
    play();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [seekTo?.n]);

  const playedBars = len > 0 ? Math.floor((pos / len) * WAVE_BARS) : 0;
  return (
    <div className="wave-player" data-testid="wave-player">
      <audio
        ref={audio}
        preload="metadata"
        src={src}
        onPlay={() => setPlaying(true)}
        onPause={() => setPlaying(false)}
        onEnded={() => setPlaying(false)}
        onTimeUpdate={(e) => {
          const ms = e.currentTarget.currentTime * 1000;
          setPos(ms);
          onPosition(ms);
        }}
        onLoadedMetadata={(e) => Number.isFinite(e.currentTarget.duration) && setLen(e.currentTarget.duration * 1000)}
        onError={() => setBroken(true)}
      />
      <Button variant="primary" icon={playing ? 'pause' : 'play'} disabled={broken} aria-label={playing ? p.pause : p.play} onClick={toggle} />
      <div
        className="wave"
        role="slider"
        tabIndex={0}
        aria-label={p.position}
        aria-valuemin={0}
        aria-valuemax={Math.round(len)}
        aria-valuenow={Math.round(pos)}
        aria-valuetext={fill(p.positionValue, { pos: formatClock(pos), dur: formatClock(len) })}
        onClick={(e) => {
          const r = e.currentTarget.getBoundingClientRect();
          seek(Math.max(0, Math.min(1, (e.clientX - r.left) / r.width)) * len);
        }}
        onKeyDown={(e) => {
          if (e.key === 'ArrowRight' || e.key === 'ArrowLeft') {
            e.preventDefault();
            seek(stepPosition(pos, e.key === 'ArrowRight' ? 1 : -1, len));
          } else if (e.key === ' ') {
            e.preventDefault();
            toggle();
          }
        }}
      >
        {bars.map((v, i) => (
          <span key={i} className={i < playedBars ? 'played' : undefined} style={{ height: `${Math.max(12, Math.round(v * 100))}%` }} />
        ))}
      </div>
      <span className="mono small" data-testid="player-clock">
        {formatClock(pos)} / {formatClock(len)}
      </span>
      <Button
        size="sm"
        variant="ghost"
        aria-label={fill(p.speed, { speed: String(speed) })}
        onClick={() => {
          const s = nextSpeed(speed);
          setSpeed(s);
          if (audio.current) audio.current.playbackRate = s;
        }}
      >
        {`${Number(speed.toFixed(2))}×`}
      </Button>
      {broken && <span className="muted small">{p.unplayable}</span>}
      {startError && <span className="tone-danger small">{startError}</span>}
    </div>
  );
}

export function CallDetailPage({ id }: { id: string }) {
  const { data, error, reload } = useDataLoader(() => api.calls.get(id), [id], ['calls', 'settings']);
  const [liveTurns, setLiveTurns] = useState<Turn[]>([]);
  const [partial, setPartial] = useState<{ role: string; text: string } | null>(null);
  const [phase, setPhase] = useState<string | null>(null);
  const [position, setPosition] = useState<number | null>(null);
  const [seekTo, setSeekTo] = useState<{ at: number; n: number } | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const names = useStore(localCatalogStore, (s) => s.names);
  const info = useCallerInfo([id])[id];
  const endRef = useRef<HTMLLIElement>(null);
  const t = tr();
  const d = t.callDetail;

  useEffect(() => void loadLocalCatalog(), []);
  // A new stored record replaces whatever the events added.
  useEffect(() => {
    setLiveTurns([]);
    setPartial(null);
  }, [data]);

  useEvent<{ call_id: string; turn: Turn }>('call:turn', (p) => {
    if (p?.call_id !== id) return;
    setLiveTurns((l) => (l.some((x) => x.idx === p.turn.idx) ? l : [...l, p.turn]));
    setPartial((x) => (x && x.role === p.turn.role ? null : x));
  });
  useEvent<{ call_id: string; role: string; text: string }>('call:partial', (p) => {
    if (p?.call_id === id) setPartial({ role: p.role, text: p.text });
  });
  useEvent<{ call_id: string; phase: string }>('call:state', (p) => {
    if (p?.call_id === id) setPhase(p.phase);
  });
  useEvent<{ call_id: string }>('call:ended', (p) => {
    if (p?.call_id !== id) return;
    setPartial(null);
    setPhase(null);
    reload();
  });

  const call = data?.call;
  const live = call?.status === 'live';
  const now = useNowTicker(1000, !!live);
  const turns = useMemo(() => {
    const stored = data?.turns ?? [];
    const extra = liveTurns.filter((x) => !stored.some((s) => s.idx === x.idx));
    return [...stored, ...extra].sort(turnOrder);
  }, [data, liveTurns]);
  useEffect(() => {
    if (live) endRef.current?.scrollIntoView?.({ block: 'nearest' });
  }, [turns.length, partial, live]);

  if (!call) {
    return (
      <div className="page" data-page="call">
        <PageHeader crumbs={[{ label: t.common.nav.calls, to: '/calls' }, { label: id }]} title={error ? d.page.call : <Spinner />} />
        {error && (
          <EmptyState
            icon="alert"
            title={d.page.loadFailed}
            description={error.message}
            actions={
              <>
                <Button onClick={reload}>{d.page.retry}</Button>
                <Button to="/calls">{d.page.backToHistory}</Button>
              </>
            }
          />
        )}
      </div>
    );
  }

  const hasRecording = !!call.recording_path;
  const active = activeTurn(turns, position);
  const outcome = shownOutcome(call);
  const subtitle = [
    call.agent_name || d.page.deletedAgent,
    call.source !== 'twilio' ? sourceLabel(call) : '',
    formatWhen(call.started_at, now),
    formatDuration(live ? now - call.started_at : call.duration_ms),
    formatMoney(call.cost_usd),
  ]
    .filter(Boolean)
    .join(' · ');

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(transcriptText(call, turns, !!live, (data?.after_call as AcRun | null) ?? null));
      toast.success(d.page.copied);
    } catch (err) {
      toast.error(err, { title: d.page.copyFailed });
    }
  };
  const remove = async () => {
    setDeleting(true);
    try {
      await api.calls.remove([id]);
      toast.success(d.page.deleted);
      window.location.replace('#/calls');
    } catch (err) {
      toast.error(err, { title: d.page.deleteFailed });
      setDeleting(false);
    }
  };

  const lat = call.latency;
  const latValues = lat ? [lat.stt_ms, lat.llm_ms, lat.tts_ms] : [];
  return (
    <div className="page" data-page="call">
      <PageHeader
        crumbs={[{ label: t.common.nav.calls, to: '/calls' }, { label: <span className="mono">{id}</span> }]}
        title={
          <span className="call-title">
            <CallerTitle callId={id} call={call} /> <ResultBadge call={call} />
          </span>
        }
        subtitle={
          <>
            <div>
              {subtitle}
              {live && phase ? ` · ${phaseLabels[phase] ?? phase}` : ''}
            </div>
            {info?.grouped && info.total > 1 && (
              <div className="small">
                {(() => {
                  const s = fill(d.page.callerSeq, { ordinal: ordinalText(info.seq), total: info.total });
                  return s.charAt(0).toUpperCase() + s.slice(1);
                })()}{' '}
                · <a href={`#/calls?caller=${encodeURIComponent(id)}`}>{d.page.seeAll}</a>
              </div>
            )}
          </>
        }
        actions={
          <>
            <span title={d.page.soon}>
              <Button disabled>{d.page.sendSms}</Button> <ComingSoon />
            </span>
            <span title={d.page.soon}>
              <Button disabled>{d.page.callBack}</Button> <ComingSoon />
            </span>
            <Menu label={t.common.actions.more} items={[{ label: d.page.deleteCall, danger: true, disabled: !!live, onSelect: () => setConfirmDelete(true) }]} />
          </>
        }
      />
      <div className="call-banners">
        {call.error && (
          <p className="note note-warning" role="alert">
            {call.error}
          </p>
        )}
        {call.forwarded_from && (
          <p className="small">
            {d.page.forwardedFrom}
            <span className="mono">{call.forwarded_from}</span>
            {call.to_number ? ` → ${call.to_number}` : ''}
          </p>
        )}
        {!live && (
          <p className="small" data-testid="why-ended">
            {d.page.whyEnded}
            {endReasonLabel(call.end_reason)}
          </p>
        )}
        {outcome && (
          <p className="small">
            {d.page.verdict}
            {callOutcomeLabels[outcome]}
            {call.outcome_reason ? ` — ${call.outcome_reason}` : ''}
          </p>
        )}
      </div>
      <div className="call-grid">
        <div className="call-main">
          <Card title={d.player.title}>
            {hasRecording ? (
              <WavePlayer path={call.recording_path!} durationMs={call.duration_ms} seekTo={seekTo} onPosition={setPosition} />
            ) : (
              <p className="muted">{live ? d.page.recAfter : call.source === 'test_chat' ? d.page.chatNoRec : d.page.recOff}</p>
            )}
          </Card>
          <Card
            title={d.transcript.title}
            actions={
              <Button size="sm" icon="copy" disabled={!turns.some((x) => x.role !== 'tool')} onClick={() => void copy()}>
                {t.common.actions.copy}
              </Button>
            }
          >
            {turns.length === 0 && !partial ? (
              <p className="muted">{live ? d.transcript.started : d.transcript.none}</p>
            ) : (
              <ol className="transcript">
                {turns.map((x) => {
                  const time = <span className="mono muted turn-time">{formatClock(x.at_ms)}</span>;
                  if (x.role === 'tool') {
                    if (x.meta?.tool_name === MEMORY_TOOL) {
                      const ids = memoryIds(x.meta?.tool_result);
                      return (
                        <li key={`t${x.idx}`} className="turn turn-tool">
                          {time} <strong>{d.transcript.memory}</strong> {x.text}:{' '}
                          {ids.map((m, i) => (
                            <span key={m}>
                              {i > 0 && ', '}
                              <a className="mono" href={`#/calls/${encodeURIComponent(m)}`}>
                                {m}
                              </a>
                            </span>
                          ))}
                        </li>
                      );
                    }
                    return (
                      <li key={`t${x.idx}`} className="turn turn-tool">
                        {time} <strong>{d.transcript.tool}</strong> <span className="mono">{x.meta?.tool_name || d.transcript.toolFallback}</span>
                        {x.meta?.tool_ok === false ? ` · ${d.transcript.toolError}` : x.meta?.tool_ok === true ? ` · ${d.transcript.toolOk}` : ''}
                        {x.meta?.tool_args ? <span className="mono small"> {x.meta.tool_args}</span> : null}
                      </li>
                    );
                  }
                  const content = (
                    <>
                      {time} <strong>{x.role === 'caller' ? d.transcript.caller : d.transcript.agent}</strong> {x.text}
                      {x.meta?.interrupted ? <span className="muted"> — {d.transcript.interrupted}</span> : null}
                    </>
                  );
                  const cls = `turn turn-${x.role}${active && active.idx === x.idx ? ' turn-active' : ''}`;
                  // The button is named by what it shows, with the words of "Play from {at}" around
                  // the shown time for a screen reader: a separate label would hide the turn's text.
                  const [playBefore, playAfter = ''] = d.transcript.playFrom.split('{at}');
                  return hasRecording ? (
                    <li key={`t${x.idx}`} className={cls}>
                      <button type="button" className="turn-button" onClick={() => setSeekTo((s) => ({ at: x.at_ms, n: (s?.n ?? 0) + 1 }))}>
                        {playBefore && <span className="sr-only">{playBefore}</span>}
                        {content}
                        {playAfter && <span className="sr-only">{playAfter}</span>}
                      </button>
                    </li>
                  ) : (
                    <li key={`t${x.idx}`} className={cls}>
                      {content}
                    </li>
                  );
                })}
                {partial && (
                  <li className="turn turn-partial">
                    <span className="mono muted turn-time">…</span> <strong>{partial.role === 'caller' ? d.transcript.caller : d.transcript.agent}</strong> {partial.text}
                  </li>
                )}
                <li ref={endRef} aria-hidden="true" />
              </ol>
            )}
          </Card>
        </div>
        <div className="call-side">
          <AfterCallCard callId={id} run={(data?.after_call as AcRun | null) ?? null} runnable={!!data?.after_call_runnable} live={!!live} />
          <Card title={d.side.summary}>
            <p>{call.summary || (live ? d.side.summaryPending : d.side.noSummary)}</p>
          </Card>
          <Card title={d.side.extracted}>
            {call.extracted && call.extracted.length > 0 ? (
              <dl className="extracted">
                {call.extracted.map((f) => (
                  <div key={f.key}>
                    <dt>{f.label || f.key}</dt>
                    <dd>{f.value}</dd>
                  </div>
                ))}
              </dl>
            ) : (
              <p className="muted">{live ? d.side.extractedPending : d.side.noExtracted}</p>
            )}
            <p className="small muted">
              {call.webhook_status
                ? call.webhook_status.ok
                  ? `${d.side.webhookSent} · ${call.webhook_status.status_code} OK${call.webhook_status.latency_ms != null ? ` · ${call.webhook_status.latency_ms} ms` : ''}`
                  : [d.side.webhookFailed, call.webhook_status.status_code ?? '', call.webhook_status.error ?? ''].filter((x) => x !== '').join(' · ')
                : live
                  ? d.side.webhookPending
                  : d.side.webhookNone}
            </p>
          </Card>
          <Card title={d.latency.title}>
            {!lat || (lat.stt_ms === null && lat.llm_ms === null && lat.tts_ms === null && lat.switches.length === 0) ? (
              <p className="muted">{d.latency.none}</p>
            ) : (
              <div className="latency">
                {(['stt', 'llm', 'tts'] as const).map((s, i) => {
                  const stage = call.engine?.[s];
                  const v = latValues[i] ?? null;
                  return (
                    <div key={s} className="latency-row">
                      <span>
                        {stage ? modelName(stage, names) : stageLabels[s]}
                        {stage && <span className="muted"> · {stage.kind}</span>}
                      </span>
                      <span className="mono">{v === null ? '—' : `${v} ms`}</span>
                      <span className={`latency-bar${stage?.kind === 'local' ? ' local' : ''}`}>
                        <span style={{ width: `${latencyWidth(v, latValues)}%` }} />
                      </span>
                    </div>
                  );
                })}
                {lat.switches.map((sw, i) => (
                  <p key={i} className="small" title={fill(d.latency.switchAt, { at: formatClock(sw.at_ms) })}>
                    {fill(d.latency.switched, {
                      stage: fill(d.latency.stageName, { name: stageName(sw.stage) }),
                      cause: sw.cause,
                      to: modelName(sw.to, names),
                    })}
                    {sw.ms != null ? ` · ${sw.ms} ms` : ''}
                  </p>
                ))}
              </div>
            )}
          </Card>
          {call.clock && (
            <Card title={d.clock.title}>
              <p className="small">
                {fill(d.clock.line, {
                  time: call.clock.local_time,
                  date: call.clock.local_date,
                  zone: call.clock.timezone,
                  source: d.clock.source[call.clock.source] ?? call.clock.source,
                })}
              </p>
              <p className="small muted">
                {fill(d.clock.greeting, { greeting: call.clock.greeting, morning: call.clock.morning_until, day: call.clock.day_until })}
              </p>
            </Card>
          )}
        </div>
      </div>
      <Confirm
        open={confirmDelete}
        danger
        busy={deleting}
        title={d.page.deleteTitle}
        message={d.page.deleteMessage}
        confirmLabel={d.page.deleteCall}
        onConfirm={() => void remove()}
        onCancel={() => setConfirmDelete(false)}
      />
    </div>
  );
}

