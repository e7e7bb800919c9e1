// The test panel beside the agent editor: a voice test through the microphone and the local
// server's voice socket, and a chat test by typing (optionally hearing the agent). Both run a real
// call session with the draft as it is now; the transcript arrives as call events.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { api, errorText, type TestStarted, type TestVoiceStarted } from '../../bridge/api';
import { BOUNDS, overrun } from '../../bridge/bounds';
import { useEvent, useNowTicker } from '../../bridge/hooks';
import { Button, ScrollBox, Spinner } from '../../components/display';
import { Switch, Tabs, TextInput, Select } from '../../components/forms';
import { VoiceVisualiser } from '../../components/VoiceVisualiser';
import { fill, tr } from '../../i18n';
import { settingsStore } from '../../stores/settings';
import { useStore } from '../../stores/store';
import { DeleteDialog, type DeleteRequest } from '../calls/shared';
import { pcmFromBase64, VoiceAudioSession, VoicePlayer } from '../../audio/voiceSession';
import {
  applyTestEvent,
  callerArg,
  elapsedText,
  emptyTranscript,
  endedText,
  pendingSent,
  SignalMonitor,
  TEST_EVENTS,
  TestEventRouter,
  voiceDisplay,
  voiceFloor,
  type CallEvent,
  type TestTurn,
  type Transcript,
} from './testLogic';
import type { AgentInput } from './types';

type RunStatus = 'idle' | 'starting' | 'running' | 'ended';
type Kind = 'voice' | 'chat';

// The simulated caller number lives as long as the application runs.
let simulatedCaller = '';

interface TabState {
  status: RunStatus;
  startedAt: number | null;
  callId: string | null;
}

/** Call events routed into one test's transcript. */
function useTestTranscript() {
  const [transcript, setTranscript] = useState<Transcript>(emptyTranscript);
  const router = useMemo(() => new TestEventRouter((ev) => setTranscript((t) => applyTestEvent(t, ev))), []);
  for (const name of TEST_EVENTS) {
    // The list of events is fixed, so the hooks run in the same order every draw.
    // eslint-disable-next-line react-hooks/rules-of-hooks
    useEvent(name, (payload) => router.push({ name, payload } as CallEvent));
  }
  const reset = useCallback(() => setTranscript(emptyTranscript()), []);
  return { transcript, setTranscript, router, reset };
}

function ToolTurn({ turn }: { turn: TestTurn }) {
  const t = tr().editor.test;
  const ok = turn.meta?.tool_ok;
  return (
    <details className="test-tool">
      <summary>
        <span className="mono">{turn.meta?.tool_name || t.tool}</span> · {ok === false ? t.toolError : ok === true ? t.toolOk : t.toolRunning}
      </summary>
      {turn.meta?.tool_args && <pre className="mono small">{turn.meta.tool_args}</pre>}
      <pre className="mono small">{turn.meta?.tool_result ?? turn.text}</pre>
    </details>
  );
}

function EndedLine({ transcript, localError }: { transcript: Transcript; localError?: string | null }) {
  if (localError) return null;
  const ended = transcript.ended;
  if (!ended) return null;
  if (ended.error) {
    return (
      <div className="test-alert" role="alert">
        {ended.error}
      </div>
    );
  }
  return <div className="test-ended muted small">{endedText(ended)}</div>;
}

// ---- chat ---------------------------------------------------------------------------------------

function ChatTest({ agentId, draft, caller, onState, register }: { agentId: string | null; draft: AgentInput; caller: string; onState: (s: TabState) => void; register: (callId: string) => void }) {
  const t = tr().editor.test;
  const { transcript, router, reset } = useTestTranscript();
  const [status, setStatus] = useState<RunStatus>('idle');
  const [error, setError] = useState<string | null>(null);
  const [speak, setSpeak] = useState(false);
  const [sent, setSent] = useState<string[]>([]);
  const [text, setText] = useState('');
  const [sending, setSending] = useState(false);
  const session = useRef<{ id: string; callId: string; startedAt: number; draftJson: string } | null>(null);
  const player = useRef<VoicePlayer | null>(null);
  const heldAudio = useRef<{ call_id: string; sample_rate: number; pcm16_b64: string }[]>([]);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const outputDevice = useStore(settingsStore, (s) => (s.settings?.audio_output_device as string | null | undefined) ?? null);

  const closePlayer = () => {
    if (closeTimer.current) clearTimeout(closeTimer.current);
    closeTimer.current = null;
    player.current?.close();
    player.current = null;
  };

  useEffect(() => {
    onState({ status, startedAt: session.current?.startedAt ?? null, callId: session.current?.callId ?? null });
  }, [status, onState]);

  useEffect(() => {
    list.current?.scrollTo?.({ top: list.current.scrollHeight });
  }, [transcript, sent, status]);

  // The end of the call ends the test; its voice player goes fifteen seconds later.
  useEffect(() => {
    if (!transcript.ended || status !== 'running') return;
    setStatus('ended');
    closeTimer.current = setTimeout(closePlayer, 15_000);
  }, [transcript.ended, status]);

  useEvent<{ call_id: string; sample_rate: number; pcm16_b64: string }>('call:audio', (a) => {
    const callId = router.attachedCall;
    if (callId === null) {
      if (status === 'starting' && heldAudio.current.length < 500) heldAudio.current.push(a);
      return;
    }
    if (a.call_id === callId && player.current) player.current.push(pcmFromBase64(a.pcm16_b64), a.sample_rate);
  });

  // The clean-up runs once, when the panel goes (the editor is left or the language changes): it
  // reads the status through a ref, as the status of its first draw would always say "idle".
  const statusRef = useRef<RunStatus>(status);
  statusRef.current = status;
  const gone = useRef(false);
  useEffect(
    () => () => {
      gone.current = true;
      if (session.current && statusRef.current === 'running') void api.test.stop(session.current.id).catch(() => undefined);
      closePlayer();
    },
    // Only when the panel goes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  const start = async () => {
    setError(null);
    setSent([]);
    reset();
    closePlayer();
    heldAudio.current = [];
    router.begin();
    setStatus('starting');
    try {
      if (speak) player.current = await VoicePlayer.open(outputDevice);
      if (gone.current) {
        closePlayer();
        return;
      }
      const r: TestStarted = await api.test.chatStart({ agent_id: agentId, draft, speak, caller_number: callerArg(caller) });
      if (gone.current) {
        // The panel went while the session was starting: nobody is left to end it.
        void api.test.stop(r.session_id).catch(() => undefined);
        closePlayer();
        return;
      }
      router.attach(r.call_id);
      register(r.call_id);
      for (const a of heldAudio.current) if (a.call_id === r.call_id) player.current?.push(pcmFromBase64(a.pcm16_b64), a.sample_rate);
      heldAudio.current = [];
      session.current = { id: r.session_id, callId: r.call_id, startedAt: Date.now(), draftJson: JSON.stringify(draft) };
      setStatus('running');
    } catch (err) {
      router.abandon();
      closePlayer();
      setError(errorText(err));
      setStatus('idle');
    }
  };

  const send = async () => {
    const s = session.current;
    const value = text.trim();
    // A turn keeps this many characters: a longer line is not sent cut, its field says so.
    if (!s || value === '' || sending || overrun(value, BOUNDS.chatMessage)) return;
    setSent((x) => [...x, value]);
    setText('');
    setSending(true);
    try {
      await api.test.chatSend(s.id, value);
    } catch (err) {
      setError(errorText(err));
      setSent((x) => {
        const i = x.lastIndexOf(value);
        return i < 0 ? x : [...x.slice(0, i), ...x.slice(i + 1)];
      });
    } finally {
      setSending(false);
    }
  };

  const end = async () => {
    const s = session.current;
    if (!s) return;
    try {
      await api.test.stop(s.id);
    } catch (err) {
      setError(errorText(err));
    }
    if (!transcript.ended) {
      router.push({ name: 'call:ended', payload: { call_id: s.callId, status: 'hangup', duration_ms: Date.now() - s.startedAt, error: null, end_reason: null } });
    }
    setStatus('ended');
    closeTimer.current = setTimeout(closePlayer, 15_000);
  };

  const running = status === 'running';
  const changed = running && session.current !== null && JSON.stringify(draft) !== session.current.draftJson;
  const pending = pendingSent(sent, transcript.turns);
  const typing = running && !transcript.partial && (transcript.phase?.phase === 'thinking' || transcript.phase?.phase === 'tool');

  return (
    <div className="test-chat" data-testid="chat-test">
      {status === 'idle' && (
        <div className="test-idle">
          <p className="muted small">{speak ? t.chatHintVoice : t.chatHint}</p>
          <div className="row">
            <Switch checked={speak} onChange={setSpeak} label={t.speak} />
            <span className="small">{t.speak}</span>
          </div>
        </div>
      )}
      <ScrollBox className="test-messages" boxRef={list} aria-live="polite" label={t.chatLog} role="log">
        {status === 'starting' && transcript.turns.length === 0 && (
          <div className="muted small">
            <Spinner size={14} /> {t.startingChat}
          </div>
        )}
        {transcript.turns.map((turn) =>
          turn.role === 'tool' ? (
            <ToolTurn key={turn.idx} turn={turn} />
          ) : (
            <div key={turn.idx} className={`bubble bubble-${turn.role === 'caller' ? 'caller' : 'agent'}${turn.meta?.interrupted ? ' interrupted' : ''}`}>
              {turn.text}
            </div>
          ),
        )}
        {pending.map((p, i) => (
          <div key={`p${i}`} className="bubble bubble-caller pending">
            {p}
          </div>
        ))}
        {transcript.partial?.text && transcript.partial.role !== 'caller' && <div className="bubble bubble-agent streaming">{transcript.partial.text}</div>}
        {typing && !transcript.phase?.detail && <div className="typing muted small">{t.typing}</div>}
        {running && transcript.phase?.phase === 'tool' && transcript.phase.detail && (
          <div className="muted small">
            {t.usingTool.split('{tool}')[0]}
            <span className="mono">{transcript.phase.detail}</span>
            {t.usingTool.split('{tool}')[1] ?? ''}
          </div>
        )}
        <EndedLine transcript={transcript} localError={error} />
      </ScrollBox>
      {error && (
        <div className="test-alert" role="alert" data-testid="chat-error">
          {error}
        </div>
      )}
      {changed && (
        <p className="small warning">
          {t.changed}{' '}
          <button type="button" className="link" onClick={() => void end().then(start)}>
            {t.restart}
          </button>
        </p>
      )}
      {running && (
        <form
          className="test-send"
          onSubmit={(e) => {
            e.preventDefault();
            void send();
          }}
        >
          <TextInput aria-label={t.message} bound={BOUNDS.chatMessage} placeholder={t.messagePlaceholder} value={text} onChange={(e) => setText(e.target.value)} />
          <Button type="submit" variant="primary" disabled={sending || text.trim() === '' || !!overrun(text, BOUNDS.chatMessage)}>
            {t.send}
          </Button>
        </form>
      )}
      <div className="test-actions">
        {running ? (
          <Button onClick={() => void end()}>{t.endTest}</Button>
        ) : status === 'starting' ? null : (
          <Button variant="primary" onClick={() => void start()}>
            {status === 'ended' ? t.newChat : t.startChat}
          </Button>
        )}
      </div>
    </div>
  );
}

// ---- voice --------------------------------------------------------------------------------------

interface MicOption {
  value: string;
  label: string;
}

function useMicList(chosen: string): [MicOption[], () => void] {
  const t = tr().editor.test;
  const [devices, setDevices] = useState<MediaDeviceInfo[]>([]);
  const refresh = useCallback(() => {
    navigator.mediaDevices
      ?.enumerateDevices?.()
      .then((list) => setDevices(list.filter((d) => d.kind === 'audioinput' && d.deviceId && d.deviceId !== 'default')))
      .catch(() => undefined);
  }, []);
  useEffect(() => {
    refresh();
    navigator.mediaDevices?.addEventListener?.('devicechange', refresh);
    return () => navigator.mediaDevices?.removeEventListener?.('devicechange', refresh);
  }, [refresh]);
  const options: MicOption[] = [{ value: '', label: t.micDefault }, ...devices.map((d, i) => ({ value: d.deviceId, label: d.label || fill(t.micN, { n: i + 1 }) }))];
  if (chosen && !options.some((o) => o.value === chosen)) options.push({ value: chosen, label: t.micFromSettings });
  return [options, refresh];
}

function VoiceTest({ agentId, draft, caller, autoStart, onState, register }: { agentId: string | null; draft: AgentInput; caller: string; autoStart: boolean; onState: (s: TabState) => void; register: (callId: string) => void }) {
  const t = tr().editor.test;
  const { transcript, router, reset } = useTestTranscript();
  const endedRef = useRef(false);
  endedRef.current = transcript.ended !== null;
  const settings = useStore(settingsStore, (s) => s.settings);
  const [mic, setMic] = useState<string>(() => (settings?.audio_input_device as string | null | undefined) ?? '');
  const [options, refreshMics] = useMicList(mic);
  const [status, setStatus] = useState<RunStatus>('idle');
  const [error, setError] = useState<string | null>(null);
  const [micLevel, setMicLevel] = useState(0);
  const [agentLevel, setAgentLevel] = useState(0);
  const [agentSpeaking, setAgentSpeaking] = useState(false);
  const [ctxState, setCtxState] = useState<string>('running');
  const [hadTest, setHadTest] = useState(false);
  const audio = useRef<VoiceAudioSession | null>(null);
  const session = useRef<{ id: string; callId: string; startedAt: number; draftJson: string } | null>(null);
  const signal = useRef(new SignalMonitor());
  const started = useRef(false);
  const list = useRef<HTMLDivElement>(null);
  const now = useNowTicker(500, status === 'running');

  useEffect(() => {
    onState({ status, startedAt: session.current?.startedAt ?? null, callId: session.current?.callId ?? null });
  }, [status, onState]);
  useEffect(() => {
    list.current?.scrollTo?.({ top: list.current.scrollHeight });
  }, [transcript]);

  const finish = useCallback(() => {
    setStatus((s) => (s === 'running' || s === 'starting' ? 'ended' : s));
    setMicLevel(0);
    setAgentLevel(0);
    setAgentSpeaking(false);
  }, []);

  // The call's end ends the test and its audio.
  useEffect(() => {
    if (!transcript.ended || status !== 'running') return;
    audio.current?.dispose();
    audio.current = null;
    finish();
  }, [transcript.ended, status, finish]);

  const gone = useRef(false);
  useEffect(
    () => () => {
      gone.current = true;
      audio.current?.dispose();
      audio.current = null;
      if (session.current) void api.test.stop(session.current.id).catch(() => undefined);
    },
    [],
  );

  // The server's "ended" ends the test with its status and error, unless the call's own end
  // already arrived; an error is shown like any other failure of the test.
  const serverEnded = useCallback(
    (endStatus: string | null, endError: string | null) => {
      audio.current = null;
      const s = session.current;
      if (s && !endedRef.current) router.push({ name: 'call:ended', payload: { call_id: s.callId, status: endStatus, duration_ms: Date.now() - s.startedAt, error: endError, end_reason: null } });
      if (endError) setError(endError);
      finish();
    },
    [router, finish],
  );

  const start = async () => {
    if (status === 'starting' || status === 'running') return;
    setStatus('starting');
    setError(null);
    setHadTest(true);
    reset();
    router.begin();
    session.current = null;
    signal.current.reset(Date.now(), voiceFloor(draft.advanced as { vad_custom?: boolean; vad_sensitivity?: number } | undefined));
    let startedSession: TestVoiceStarted | null = null;
    try {
      const a = await VoiceAudioSession.open(mic, (settings?.audio_output_device as string | null | undefined) ?? null, {
        micLevel: (rms) => {
          signal.current.frame(rms, Date.now());
          setMicLevel(rms);
        },
        agentLevel: setAgentLevel,
        agentSpeaking: setAgentSpeaking,
        contextState: setCtxState,
        ended: (endStatus, endError) => serverEnded(endStatus, endError),
        dropped: (err) => {
          audio.current = null;
          if (err) setError(err);
          finish();
        },
      });
      audio.current = a;
      if (gone.current) throw new Error('gone');
      refreshMics();
      startedSession = await api.test.voiceStart({ agent_id: agentId, draft, speak: false, caller_number: callerArg(caller) });
      if (gone.current) throw new Error('gone');
      router.attach(startedSession.call_id);
      register(startedSession.call_id);
      session.current = { id: startedSession.session_id, callId: startedSession.call_id, startedAt: Date.now(), draftJson: JSON.stringify(draft) };
      await a.connect(startedSession);
      signal.current.reset(Date.now(), signal.current.floor);
      setStatus('running');
    } catch (err) {
      router.abandon();
      audio.current?.dispose();
      audio.current = null;
      if (startedSession) void api.test.stop(startedSession.session_id).catch(() => undefined);
      if (gone.current) return;
      setError(errorText(err));
      setStatus('idle');
    }
  };

  const stop = () => {
    audio.current?.stop();
    audio.current = null;
    if (session.current) void api.test.stop(session.current.id).catch(() => undefined);
    finish();
  };

  useEffect(() => {
    if (autoStart && !started.current) {
      started.current = true;
      void start();
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [autoStart]);

  const changeMic = async (value: string) => {
    setMic(value);
    if (!audio.current) return;
    try {
      await audio.current.useMic(value);
    } catch (err) {
      setError(errorText(err));
    }
  };

  const running = status === 'running';
  const lastCaller = [...transcript.turns].reverse().find((x) => x.role === 'caller')?.text ?? null;
  const display = voiceDisplay({
    status: running ? 'live' : status === 'starting' ? 'starting' : status === 'ended' ? 'ended' : 'idle',
    error,
    audioSuspended: running && (ctxState === 'suspended' || ctxState === 'interrupted'),
    agentSpeaking,
    agentLevel,
    micLevel,
    phase: transcript.phase?.phase ?? null,
    lastCallerText: lastCaller,
    partialCaller: transcript.partial?.role === 'caller' ? transcript.partial.text || null : null,
    noSignal: running && signal.current.noSignal(now),
    weak: signal.current.weak,
    floor: signal.current.floor,
    hadTest,
  });
  const changed = running && session.current !== null && JSON.stringify(draft) !== session.current.draftJson;

  return (
    <div className="test-voice" data-testid="voice-test">
      <Select aria-label={t.mic} label={t.mic} value={mic} options={options} onChange={(v) => void changeMic(v)} />
      <div className="test-visual">
        <VoiceVisualiser size={236} mode={display.mode} level={display.level} threshold={display.threshold} label={display.title} />
        <button
          type="button"
          className={`test-round${running ? ' live' : ''}`}
          aria-label={running ? t.stopTest : t.startTest}
          disabled={status === 'starting'}
          onClick={() => (running ? stop() : void start())}
        >
          {status === 'starting' ? <Spinner /> : running ? t.stopBtn : t.startBtn}
        </button>
      </div>
      <div className="test-titles" aria-live="polite">
        <strong data-testid="voice-title">{display.title}</strong>
        {display.subtitle && <span className="muted small">{display.subtitle}</span>}
        {display.resume && (
          <Button size="sm" onClick={() => void audio.current?.resume()}>
            {t.resumeAudio}
          </Button>
        )}
      </div>
      {error && (
        <div className="test-alert" role="alert" data-testid="voice-error">
          {error}
        </div>
      )}
      {changed && <p className="small warning">{t.changedVoice}</p>}
      <ScrollBox className="test-transcript" boxRef={list} label={t.voiceLog} role="log">
        {transcript.turns.length === 0 && !transcript.partial && <p className="muted small">{t.transcriptEmpty}</p>}
        {transcript.turns.map((turn) =>
          turn.role === 'tool' ? (
            <ToolTurn key={turn.idx} turn={turn} />
          ) : (
            <p key={turn.idx} className={turn.meta?.interrupted ? 'interrupted' : undefined}>
              <strong>{turn.role === 'caller' ? t.callerLabel : t.agentLabel}</strong> {turn.text}
            </p>
          ),
        )}
        {transcript.partial?.text && (
          <p className="muted">
            <strong>{transcript.partial.role === 'caller' ? t.callerLabel : t.agentLabel}</strong> {transcript.partial.text}
          </p>
        )}
        <EndedLine transcript={transcript} localError={error} />
      </ScrollBox>
    </div>
  );
}

// ---- the panel ----------------------------------------------------------------------------------

export function TestPanel({ agentId, draft, autoStart }: { agentId: string | null; draft: AgentInput; autoStart: boolean }) {
  const t = tr().editor.test;
  const [kind, setKind] = useState<Kind>('voice');
  const [caller, setCaller] = useState(simulatedCaller);
  const [states, setStates] = useState<Record<Kind, TabState>>({
    voice: { status: 'idle', startedAt: null, callId: null },
    chat: { status: 'idle', startedAt: null, callId: null },
  });
  const [bodies, setBodies] = useState<Record<Kind, number>>({ voice: 0, chat: 0 });
  const [deleting, setDeleting] = useState<{ request: DeleteRequest; tabs: Kind[] } | null>(null);
  const started = useRef<Set<string>>(new Set());
  const root = useRef<HTMLElement>(null);
  const now = useNowTicker(1000, states[kind].status === 'running');

  const onVoice = useCallback((s: TabState) => setStates((x) => ({ ...x, voice: s })), []);
  const onChat = useCallback((s: TabState) => setStates((x) => ({ ...x, chat: s })), []);
  const register = useCallback((id: string) => started.current.add(id), []);

  useEffect(() => {
    simulatedCaller = caller;
  }, [caller]);
  useEffect(() => {
    if (autoStart) {
      setKind('voice');
      root.current?.scrollIntoView?.({ block: 'nearest' });
    }
  }, [autoStart]);
  // Leaving the editor discards its test calls (the core keeps them when the retention setting says so).
  useEffect(
    () => () => {
      const ids = [...started.current];
      if (ids.length) void api.calls.discardTests(ids).catch(() => undefined);
    },
    [],
  );

  const current = states[kind];
  let statusText = t.statusReady;
  if (current.status === 'running' && current.startedAt !== null) {
    statusText = fill(kind === 'voice' ? t.statusInCall : t.statusInTest, { time: elapsedText(now - current.startedAt) });
  } else if (current.status === 'starting') statusText = t.statusStarting;
  else if (current.status === 'ended') statusText = t.statusEnded;
  const busy = current.status === 'starting' || current.status === 'running';

  return (
    <aside className="test-panel card" ref={root} aria-label={t.title} data-testid="test-panel">
      <header className="test-head">
        <h2>{t.title}</h2>
        <span className="muted small" data-testid="test-status">
          {statusText}
        </span>
      </header>
      <Tabs
        label={t.kind}
        value={kind}
        onChange={setKind}
        tabs={[
          { value: 'voice', label: t.voice },
          { value: 'chat', label: t.chat },
        ]}
      />
      <label className="test-caller">
        <span className="small">{t.caller}</span>
        <TextInput inputMode="tel" placeholder={t.callerPlaceholder} value={caller} disabled={busy} onChange={(e) => setCaller(e.target.value)} />
        <span className="muted small">{t.callerHint}</span>
      </label>
      <div hidden={kind !== 'voice'}>
        <VoiceTest key={bodies.voice} agentId={agentId} draft={draft} caller={caller} autoStart={autoStart} onState={onVoice} register={register} />
      </div>
      <div hidden={kind !== 'chat'}>
        <ChatTest key={bodies.chat} agentId={agentId} draft={draft} caller={caller} onState={onChat} register={register} />
      </div>
      <div className="test-cleanup small">
        {current.status === 'ended' && current.callId && (
          <button
            type="button"
            className="link"
            onClick={() =>
              setDeleting({
                request: { selection: { kind: 'ids', ids: [current.callId] }, title: t.deleteThisTitle, what: t.deleteThisWhat, confirmLabel: t.deleteThisConfirm },
                tabs: [kind],
              })
            }
          >
            {t.deleteThis}
          </button>
        )}
        {agentId && (
          <button
            type="button"
            className="link"
            onClick={() =>
              setDeleting({
                request: { selection: { kind: 'filter', filter: { agent_id: agentId, tests: 'only' } }, title: t.deleteAllTitle, what: t.deleteAllWhat, confirmLabel: t.deleteAllConfirm },
                tabs: (['voice', 'chat'] as Kind[]).filter((k) => states[k].status === 'ended'),
              })
            }
          >
            {t.deleteAll}
          </button>
        )}
      </div>
      <DeleteDialog
        request={deleting?.request ?? null}
        onClose={() => setDeleting(null)}
        onDone={() => {
          const tabs = deleting?.tabs ?? [];
          setBodies((b) => {
            const next = { ...b };
            for (const k of tabs) next[k] += 1;
            return next;
          });
          setStates((s) => {
            const next = { ...s };
            for (const k of tabs) next[k] = { status: 'idle', startedAt: null, callId: null };
            return next;
          });
          setDeleting(null);
        }}
      />
    </aside>
  );
}
