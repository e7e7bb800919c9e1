// The live monitor in the frame's dock: a chip while a phone call runs, and a panel with one tab
// per call (caller, line, phase, levels, transcript) and the Listen control, which plays the call
// through the local server's monitor socket. Test calls never appear; a running voice test mutes it.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { api } from '../bridge/api';
import { useEvent, useNowTicker, useCallerInfo } from '../bridge/hooks';
import { Badge, Button, ScrollBox, type BadgeTone } from '../components/display';
import { Switch } from '../components/forms';
import { Icon } from '../components/Icon';
import { focusFirst, tabbables } from '../components/focus';
import { LevelMeter } from '../components/LevelMeter';
import { toast } from '../components/toast';
import { fill, plural, tr } from '../i18n';
import { callStatusLabels, endReasonLabels, formatClockPadded, isPhoneText, phaseLabels, repeatCallerLine } from '../i18n/format';
import { settingsStore, updateSettings } from '../stores/settings';
import { createStore, useStore } from '../stores/store';
import * as listener from '../audio/listener';
import {
  applyActive,
  applyMonitorEvent,
  applyStoredTurns,
  chipCall,
  chipText,
  dropExpired,
  durationOf,
  ensureSelection,
  focusCall,
  inProgress,
  initialMonitor,
  MONITOR_EVENTS,
  orderedEntries,
  toolVerdict,
  type MonitorEntry,
  type MonitorEvent,
  type MonitorState,
  type MonitorTurn,
} from './monitorLogic';

export const monitorStore = createStore<MonitorState>(initialMonitor());
const update = (fn: (s: MonitorState) => MonitorState) => monitorStore.set(fn(monitorStore.get()));
const considered = new Set<string>();

/** Starts listening to a phone call and shows it in the panel, selected and expanded. */
export function listenInMonitor(callId: string): void {
  update((s) => focusCall(s, callId));
  void listener.listen(callId);
}

function showEvery(): boolean {
  return (settingsStore.get().settings?.monitor_calls as boolean | undefined) ?? true;
}

/** Feeds the store for the whole run of the frame; asks active_calls once. */
function useMonitorFeed(): void {
  for (const name of MONITOR_EVENTS) {
    // The list of events is fixed, so the hooks run in the same order every draw.
    // eslint-disable-next-line react-hooks/rules-of-hooks
    useEvent(name, (payload) => update((s) => applyMonitorEvent(s, { name, payload } as MonitorEvent, Date.now(), showEvery())));
  }
  useEffect(() => {
    api.calls.active().then(
      (list: { call: MonitorEntry['call']; phase: string }[]) => {
        update((s) => applyActive(s, list ?? [], Date.now()));
        for (const a of list ?? []) {
          if (a.call.source !== 'twilio' && a.call.source !== 'sip') continue;
          api.calls.get(a.call.id).then(
            (c: { turns?: MonitorTurn[] }) => update((s) => applyStoredTurns(s, a.call.id, c?.turns ?? [])),
            () => undefined,
          );
        }
      },
      () => undefined,
    );
    const timer = setInterval(() => update((s) => dropExpired(s, Date.now())), 1000);
    return () => clearInterval(timer);
  }, []);
}

/** Audio follows the settings and the local tests; automatic listening and the gesture unlock. */
function useListening(state: MonitorState): void {
  const listen = useStore(listener.listenStore, (s) => s);
  const auto = useStore(settingsStore, (s) => (s.settings?.monitor_auto_listen as boolean | undefined) ?? false);
  const output = useStore(settingsStore, (s) => (s.settings?.audio_output_device as string | null | undefined) ?? null);
  useEffect(() => listener.setOutputDevice(output), [output]);
  useEffect(() => listener.setSuppressed(state.localTests.length > 0), [state.localTests.length]);
  useEffect(() => {
    if (!auto || (listen.status !== 'idle' && listen.status !== 'error')) return;
    const fresh = orderedEntries(state)
      .filter((e) => inProgress(e) && !considered.has(e.call.id))
      .pop();
    if (!fresh) return;
    for (const e of orderedEntries(state)) considered.add(e.call.id);
    void listener.listen(fresh.call.id);
  }, [auto, listen.status, state]);
  useEffect(() => {
    const onGesture = () => {
      const s = listener.listenStore.get();
      if (s.status === 'blocked' || (auto && !listener.audioRunning())) void listener.unlock();
    };
    window.addEventListener('pointerdown', onGesture, true);
    window.addEventListener('keydown', onGesture, true);
    return () => {
      window.removeEventListener('pointerdown', onGesture, true);
      window.removeEventListener('keydown', onGesture, true);
    };
  }, [auto]);
}

const PHASE_TONE: Record<string, BadgeTone> = { speaking: 'accent', thinking: 'violet', tool: 'violet', transferring: 'warning', ending: 'warning' };

function lineText(e: MonitorEntry): string {
  const m = tr().layout.monitor;
  const parts: string[] = [];
  if (e.call.forwarded_from) parts.push(fill(m.forwardedFrom, { number: e.call.forwarded_from }));
  if (e.call.to_number) parts.push(fill(m.onNumber, { number: e.call.to_number }));
  parts.push(e.call.source === 'sip' ? (e.call.trunk ? `SIP · ${e.call.trunk}` : 'SIP') : 'Twilio');
  return parts.join(' · ');
}

function AudioControls({ entry }: { entry: MonitorEntry }) {
  const m = tr().layout.monitor;
  const s = useStore(listener.listenStore, (x) => x);
  const current = s.callId === entry.call.id && s.status !== 'idle';
  const busyElsewhere = s.status !== 'idle' && s.callId !== entry.call.id;
  let statusText: string | null = null;
  let warn = false;
  if (!current) statusText = busyElsewhere ? m.otherCall : null;
  else if (s.status === 'connecting') statusText = m.connecting;
  else if (s.status === 'blocked') {
    statusText = m.blocked;
    warn = true;
  } else if (s.status === 'error') {
    statusText = s.error;
    warn = true;
  } else if (s.suppressed) statusText = m.suppressed;
  else if (s.muted) statusText = m.muted;
  else statusText = s.delayMs !== null ? fill(m.playingLatency, { ms: Math.round(s.delayMs) }) : m.playing;
  const button = current && s.status === 'blocked'
    ? { label: m.unmute, act: () => void listener.unlock() }
    : current && (s.status === 'playing' || s.status === 'connecting')
      ? { label: m.stopListening, act: () => listener.stop() }
      : { label: m.listen, act: () => void listener.listen(entry.call.id) };
  return (
    <div className="monitor-audio">
      <div className="row">
        <Button size="sm" icon="headphones" onClick={button.act}>
          {button.label}
        </Button>
        {current && (
          <>
            <button type="button" className="icon-btn" aria-label={s.muted ? m.unmute : m.mute} onClick={() => listener.setMuted(!s.muted)}>
              <Icon name={s.muted ? 'close' : 'speaker'} size={16} />
            </button>
            <input type="range" min={0} max={100} step={1} aria-label={m.volume} value={s.muted ? 0 : Math.round(s.volume * 100)} onChange={(e) => listener.setVolume(Number(e.target.value) / 100)} />
          </>
        )}
      </div>
      {statusText && (
        <div className={`small ${warn ? 'warning' : 'muted'}`} data-testid="monitor-audio-status">
          {statusText}
        </div>
      )}
    </div>
  );
}

function CallCard({ entry, now }: { entry: MonitorEntry; now: number }) {
  const m = tr().layout.monitor;
  const info = useCallerInfo([entry.call.id])[entry.call.id];
  const repeat = repeatCallerLine(info, now);
  const list = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  useEffect(() => {
    stick.current = true;
  }, [entry.call.id]);
  useEffect(() => {
    const el = list.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  });
  const turns = entry.turns.filter((t) => t.meta?.tool_name !== 'memorie_apelant');
  const fresh = now - entry.level.at < 1500;
  const tone: BadgeTone = entry.ended ? (entry.ended.status === 'error' ? 'danger' : 'neutral') : (PHASE_TONE[entry.phase] ?? 'success');
  return (
    <div className="monitor-card">
      <div className="monitor-top">
        <div>
          <strong className={`monitor-caller${isPhoneText(entry.call.from_number) ? ' phone' : ''}`} title={entry.call.from_number ?? undefined}>
            {entry.call.from_number ?? m.hidden}
          </strong>
          <div className="small muted">{lineText(entry)}</div>
          {repeat && (
            <a className="small" href={`#/calls?caller=${encodeURIComponent(entry.call.id)}`} title={m.allCalls}>
              {repeat}
            </a>
          )}
        </div>
        <span className="mono monitor-clock" aria-label={m.duration}>
          {formatClockPadded(durationOf(entry, now))}
        </span>
      </div>
      <div className="row">
        <span className="small">{entry.call.agent_name}</span>
        <Badge tone={tone} size="sm">
          {entry.ended ? (callStatusLabels[entry.ended.status] ?? entry.ended.status) : (phaseLabels[entry.phase] ?? entry.phase)}
        </Badge>
      </div>
      {!entry.ended && (
        <div className="monitor-levels">
          <LevelMeter level={fresh ? entry.level.caller : 0} bars={16} label={m.who.caller} />
          <LevelMeter level={fresh ? entry.level.agent : 0} bars={16} label={m.who.agent} tone="violet" />
        </div>
      )}
      {/* Read out as a log that grows; reachable by the keyboard once it scrolls. */}
      <ScrollBox
        className="monitor-transcript"
        boxRef={list}
        role="log"
        label={m.transcript}
        onScroll={(e) => {
          const el = e.currentTarget;
          stick.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 24;
        }}
      >
        {turns.length === 0 && !entry.partial?.text && <p className="muted small">{entry.ended ? m.noTurns : m.starting}</p>}
        {turns.map((t) =>
          t.role === 'tool' ? (
            <p key={`${t.idx}-${t.at_ms}`} className="small" title={t.meta?.tool_result ?? undefined}>
              <span className="mono">{t.meta?.tool_name || m.toolFallback}</span>
              {toolVerdict(t.meta?.tool_ok) !== null && ` · ${toolVerdict(t.meta?.tool_ok)}`}
            </p>
          ) : (
            <p key={`${t.idx}-${t.at_ms}`} className="small">
              <strong>{t.role === 'caller' ? m.who.caller : m.who.agent}</strong> {t.text}
              {t.meta?.interrupted ? ` · ${m.interrupted}` : ''}
            </p>
          ),
        )}
        {entry.partial?.text && (
          <p className="small muted">
            <strong>{entry.partial.role === 'caller' ? m.who.caller : m.who.agent}</strong> {entry.partial.text}
          </p>
        )}
      </ScrollBox>
      {entry.ended ? (
        <div className="small">
          {fill(m.ended, { status: callStatusLabels[entry.ended.status] ?? entry.ended.status })}
          {entry.ended.end_reason?.kind ? ` · ${endReasonLabels[entry.ended.end_reason.kind] ?? entry.ended.end_reason.kind}` : ''}{' '}
          <a href={`#/calls/${encodeURIComponent(entry.call.id)}`}>{m.viewCall}</a>
        </div>
      ) : (
        <AudioControls entry={entry} />
      )}
    </div>
  );
}

export function LiveMonitor({ availabilityOpen, onPanelChange }: { availabilityOpen: boolean; onPanelChange: (open: boolean) => void }) {
  useMonitorFeed();
  const state = useStore(monitorStore, (s) => s);
  useListening(state);
  const m = tr().layout.monitor;
  const settings = useStore(settingsStore, (s) => s.settings);
  const listenStatus = useStore(listener.listenStore, (s) => s.status);
  const listenCall = useStore(listener.listenStore, (s) => s.callId);
  const muted = useStore(listener.listenStore, (s) => s.muted || s.suppressed);
  const entries = orderedEntries(state);
  const now = useNowTicker(1000, entries.length > 0);
  const every = (settings?.monitor_calls as boolean | undefined) ?? true;
  const visible = entries.length > 0 && (every || listenStatus !== 'idle') && !availabilityOpen;
  const selected = state.selected ? state.entries[state.selected] : null;
  const panelOpen = visible && state.expanded && selected !== null;
  useEffect(() => onPanelChange(panelOpen), [panelOpen, onPanelChange]);
  const setSetting = useCallback(async (patch: Record<string, boolean>) => {
    try {
      await updateSettings(patch);
    } catch (err) {
      toast.error(err);
    }
  }, []);
  const [, force] = useState(0);
  // Folding the panel (Escape, the minimise button) gives the focus to the chip that replaces it,
  // and opening it from the chip to the panel (its chosen tab, or its first control), never to the
  // page's body.
  const chipRef = useRef<HTMLButtonElement>(null);
  const panelRef = useRef<HTMLElement>(null);
  const focusChip = useRef(false);
  const focusPanel = useRef(false);
  const fold = () => {
    focusChip.current = true;
    update((s) => ({ ...s, expanded: false }));
  };
  useLayoutEffect(() => {
    if (focusChip.current && !panelOpen) {
      focusChip.current = false;
      chipRef.current?.focus();
    }
    const panel = panelRef.current;
    if (focusPanel.current && panelOpen && panel) {
      focusPanel.current = false;
      focusFirst([...panel.querySelectorAll<HTMLElement>('[role="tab"][aria-selected="true"]'), ...tabbables(panel), panel]);
    }
  });
  // The tabs, once shown, stay while the panel is open, down to the last call's one: a tab that
  // goes (its call ended) leaves the focus on a tab that remains, not on whatever the panel holds
  // first, and the panel does not change its shape under the pointer.
  const keptTabs = useRef(false);
  if (!panelOpen) keptTabs.current = false;
  else if (entries.length > 1) keptTabs.current = true;
  const showTabs = entries.length > 1 || (keptTabs.current && entries.length === 1);
  if (!visible) return null;
  const live = entries.filter(inProgress);
  const chip = chipCall(state);
  const text = chipText(state, now, formatClockPadded);
  if (!panelOpen) {
    return (
      <button
        type="button"
        ref={chipRef}
        className="monitor-chip"
        data-testid="monitor-chip"
        aria-label={fill(m.pillOpen, { text })}
        onClick={() => {
          focusPanel.current = true;
          update((s) => ensureSelection({ ...s, expanded: true }));
          force((n) => n + 1);
        }}
      >
        {live.length > 0 && <span className="dot dot-success pulse" />}
        {text}
        {listenStatus !== 'idle' && chip && listenCall === chip.call.id && <Icon name={muted ? 'close' : 'headphones'} size={14} />}
      </button>
    );
  }
  return (
    <section
      ref={panelRef}
      tabIndex={-1}
      className="monitor-panel card"
      data-testid="monitor-panel"
      aria-label={live.length === 0 ? m.titleEnded : plural(m.liveCalls, live.length)}
      onPointerEnter={() => update((s) => ({ ...s, hover: true }))}
      onPointerLeave={() => update((s) => ({ ...s, hover: false }))}
      onKeyDown={(e) => {
        if (e.key === 'Escape') fold();
      }}
    >
      <header className="monitor-head">
        {live.length > 0 && <span className="dot dot-success pulse" />}
        <strong>{live.length === 0 ? m.titleEnded : plural(m.liveCalls, live.length)}</strong>
        <button type="button" className="icon-btn" aria-label={m.minimize} onClick={fold}>
          <Icon name="shrink" size={16} />
        </button>
      </header>
      {showTabs && (
        <div className="monitor-tabs" role="tablist" aria-label={m.tabs}>
          {entries.map((e) => (
            <button key={e.call.id} type="button" role="tab" aria-selected={e.call.id === state.selected} onClick={() => update((s) => ({ ...s, selected: e.call.id }))}>
              <span className={`dot dot-${e.ended ? 'neutral' : 'success'}`} />
              <span className="monitor-tab-caller" title={e.call.from_number ?? undefined}>
                {e.call.from_number ?? m.hidden}
              </span>
              <span className="monitor-tab-clock">· {formatClockPadded(durationOf(e, now))}</span>
              {listenCall === e.call.id && listenStatus !== 'idle' && <Icon name="headphones" size={12} />}
            </button>
          ))}
        </div>
      )}
      {selected && <CallCard entry={selected} now={now} />}
      <footer className="monitor-switches">
        <div className="row">
          <Switch checked={every} onChange={(v) => void setSetting({ monitor_calls: v })} label={m.showEvery} />
          <span className="small">{m.showEvery}</span>
        </div>
        <div className="row">
          <Switch
            checked={(settings?.monitor_auto_listen as boolean | undefined) ?? false}
            onChange={(v) => {
              if (v) void listener.unlock();
              void setSetting({ monitor_auto_listen: v });
            }}
            label={m.autoListen}
          />
          <span className="small">{m.autoListen}</span>
        </div>
      </footer>
    </section>
  );
}
