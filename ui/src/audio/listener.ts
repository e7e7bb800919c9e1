// The live monitor's listening controller (one for the whole application): it opens the local
// server's monitor socket for a call, plays the caller and the agent mixed through the monitor
// worklet, and reports its state. Every attempt has a number; answers of an older attempt never
// change the state.
import { api, errorText, type MonitorListen } from '../bridge/api';
import { tr } from '../i18n';
import { createStore } from '../stores/store';
import { listeningDelay, logArrival, storedVolume } from '../frame/monitorLogic';
import { socketUrl, evenBytes } from './voiceSession';
import { workletUrl } from './worklets';

export type ListenStatus = 'idle' | 'connecting' | 'playing' | 'blocked' | 'error';

export interface ListenState {
  status: ListenStatus;
  callId: string | null;
  error: string | null;
  volume: number;
  muted: boolean;
  suppressed: boolean;
  delayMs: number | null;
}

const VOLUME_KEY = 'vortell.monitor.volume';
const MUTED_KEY = 'vortell.monitor.muted';

function readStorage(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
function writeStorage(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // A failing storage is ignored.
  }
}

export const listenStore = createStore<ListenState>({
  status: 'idle',
  callId: null,
  error: null,
  volume: typeof localStorage === 'undefined' ? 0.8 : storedVolume(readStorage(VOLUME_KEY)),
  muted: typeof localStorage === 'undefined' ? false : readStorage(MUTED_KEY) === '1',
  suppressed: false,
  delayMs: null,
});

type SinkContext = AudioContext & { setSinkId?: (id: string) => Promise<void>; outputLatency?: number };

let ctx: SinkContext | null = null;
let moduleReady: Promise<void> | null = null;
let gain: GainNode | null = null;
let node: AudioWorkletNode | null = null;
let socket: WebSocket | null = null;
let attempt = 0;
let outputDevice: string | null = null;
let received = 0;
let arrivals: [number, number][] = [];

const set = (patch: Partial<ListenState>) => listenStore.set({ ...listenStore.get(), ...patch });

function gainTarget(): number {
  const s = listenStore.get();
  return s.muted || s.suppressed ? 0 : s.volume;
}

function applyGain(): void {
  if (gain && ctx) gain.gain.setTargetAtTime(gainTarget(), ctx.currentTime, 0.015);
}

function closeSocket(): void {
  const ws = socket;
  socket = null;
  if (!ws) return;
  ws.onopen = null;
  ws.onclose = null;
  ws.onerror = null;
  ws.onmessage = null;
  if (ws.readyState === WebSocket.OPEN || ws.readyState === WebSocket.CONNECTING) ws.close(1000);
}

/** Creates or resumes the audio context after a user gesture. */
export function unlock(): Promise<void> {
  if (!ctx || ctx.state === 'closed') {
    ctx = new AudioContext({ latencyHint: 'interactive' }) as SinkContext;
    moduleReady = ctx.audioWorklet.addModule(workletUrl);
    moduleReady.catch(() => undefined);
    const c = ctx;
    c.onstatechange = () => {
      const s = listenStore.get();
      if (c.state === 'running' && s.status === 'blocked') set({ status: 'playing' });
      else if (c.state === 'suspended' && s.status === 'playing') set({ status: 'blocked' });
    };
    if (outputDevice && c.setSinkId) void c.setSinkId(outputDevice).catch(() => undefined);
  }
  if (ctx.state === 'suspended') return ctx.resume().catch(() => undefined);
  return Promise.resolve();
}

export async function listen(callId: string): Promise<void> {
  const mine = ++attempt;
  closeSocket();
  set({ status: 'connecting', callId, error: null, delayMs: null });
  void unlock();
  let answer: MonitorListen;
  try {
    const [a] = await Promise.all([api.calls.monitorListen(callId), moduleReady]);
    answer = a;
  } catch (err) {
    if (mine === attempt) set({ status: 'error', error: errorText(err) });
    return;
  }
  if (mine !== attempt || !ctx) return;
  node?.disconnect();
  if (!gain) {
    gain = ctx.createGain();
    gain.connect(ctx.destination);
  }
  gain.gain.value = gainTarget();
  const n = new AudioWorkletNode(ctx, 'vortell-monitor', {
    numberOfInputs: 0,
    outputChannelCount: [2],
    processorOptions: { sourceRate: answer.sample_rate || 16000 },
  });
  n.port.onmessage = (e) => onStats(e.data, mine);
  n.connect(gain);
  node = n;
  received = 0;
  arrivals = [];
  let ws: WebSocket;
  try {
    ws = new WebSocket(socketUrl(answer.ws_url, answer.token));
  } catch (err) {
    set({ status: 'error', error: `Nu m-am putut conecta la serverul local: ${(err as Error)?.message ?? String(err)}` });
    return;
  }
  ws.binaryType = 'arraybuffer';
  socket = ws;
  let opened = false;
  ws.onopen = () => {
    opened = true;
  };
  ws.onerror = () => {
    if (!opened && mine === attempt) set({ status: 'error', error: tr().common.monitor.refused });
  };
  ws.onclose = () => {
    if (mine !== attempt) return;
    node?.port.postMessage({ type: 'end' });
    socket = null;
    if (!opened) {
      set({ status: 'error', error: tr().common.monitor.refused });
      return;
    }
    if (listenStore.get().status !== 'error') set({ status: 'idle', callId: null });
  };
  ws.onmessage = (e) => {
    if (mine !== attempt) return;
    if (typeof e.data === 'string') {
      let m: { type?: string };
      try {
        m = JSON.parse(e.data);
      } catch {
        return;
      }
      if (m?.type === 'ready') set({ status: ctx?.state === 'running' ? 'playing' : 'blocked' });
      else if (m?.type === 'clear') node?.port.postMessage({ type: 'clear_agent' });
      else if (m?.type === 'ended') node?.port.postMessage({ type: 'end' });
      return;
    }
    if (!(e.data instanceof ArrayBuffer) || !node) return;
    const pcm = evenBytes(e.data, 4);
    if (!pcm) return;
    received += pcm.byteLength / 4;
    arrivals = logArrival(arrivals, received, performance.now());
    node.port.postMessage({ type: 'pcm', pcm }, [pcm]);
  };
}

function onStats(m: { type?: string; playing?: boolean; played?: number }, mine: number): void {
  if (m?.type !== 'stats' || mine !== attempt || !m.playing || typeof m.played !== 'number' || !ctx) return;
  const latencyMs = ((ctx.outputLatency ?? 0) + (ctx.baseLatency ?? 0)) * 1000;
  set({ delayMs: listeningDelay(arrivals, m.played, performance.now(), latencyMs) });
}

export function stop(): void {
  attempt++;
  closeSocket();
  node?.disconnect();
  node = null;
  set({ status: 'idle', callId: null, error: null, delayMs: null });
}

export function setVolume(v: number): void {
  const volume = Math.min(1, Math.max(0, Number.isFinite(v) ? v : 0));
  writeStorage(VOLUME_KEY, String(volume));
  const muted = volume === 0 ? listenStore.get().muted : false;
  writeStorage(MUTED_KEY, muted ? '1' : '0');
  set({ volume, muted });
  applyGain();
}

export function setMuted(muted: boolean): void {
  writeStorage(MUTED_KEY, muted ? '1' : '0');
  set({ muted });
  applyGain();
}

export function setSuppressed(suppressed: boolean): void {
  if (listenStore.get().suppressed === suppressed) return;
  set({ suppressed });
  applyGain();
}

export function setOutputDevice(id: string | null): void {
  outputDevice = id;
  if (ctx?.setSinkId && id) void ctx.setSinkId(id).catch(() => undefined);
}

export const audioRunning = (): boolean => ctx?.state === 'running';
