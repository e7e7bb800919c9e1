// The audio of the browser voice test and of the chat test's voice: the microphone through the
// capture worklet to the local server's voice socket, and the agent's audio from the socket (or
// from "call:audio" events) through the player worklet to the speaker.
//
// Three texts here are Romanian whatever the interface language (the microphone failing for an
// unknown reason and the server refusing the socket), as the core's own messages are.
import { fill, tr } from '../i18n';
import { workletUrl } from './worklets';

/** The socket address: `ws_url` with "token=" and the URL-encoded token ("&" when it has a "?"). */
export function socketUrl(wsUrl: string, token: string): string {
  return `${wsUrl}${wsUrl.includes('?') ? '&' : '?'}token=${encodeURIComponent(token)}`;
}

/** The text of a failed microphone request. */
export function micErrorText(err: unknown): string {
  const m = tr().common.mic;
  const name = (err as { name?: string } | null)?.name ?? '';
  if (name === 'NotAllowedError' || name === 'SecurityError') return m.denied;
  if (name === 'NotFoundError' || name === 'OverconstrainedError') return m.notFound;
  if (name === 'NotReadableError') return m.busy;
  const message = (err as { message?: string } | null)?.message ?? String(err);
  return `Microfonul nu a putut fi pornit: ${message}`;
}

/** Base64 of 16-bit little-endian PCM as an array buffer (an odd last byte dropped). */
export function pcmFromBase64(b64: string): ArrayBuffer {
  const bin = atob(b64);
  const n = bin.length - (bin.length % 2);
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i++) out[i] = bin.charCodeAt(i);
  return out.buffer;
}

/** A binary socket message as whole 16-bit samples (an odd last byte dropped); null when empty. */
export function evenBytes(buf: ArrayBuffer, multiple = 2): ArrayBuffer | null {
  const n = buf.byteLength - (buf.byteLength % multiple);
  if (n <= 0) return null;
  return n === buf.byteLength ? buf : buf.slice(0, n);
}

type SinkContext = AudioContext & { setSinkId?: (id: string) => Promise<void> };

async function openContext(outputDevice: string | null | undefined): Promise<AudioContext> {
  const ctx = new AudioContext({ latencyHint: 'interactive' }) as SinkContext;
  try {
    await ctx.audioWorklet.addModule(workletUrl);
  } catch (err) {
    void ctx.close();
    throw new Error(fill(tr().common.mic.audioFailed, { error: (err as Error)?.message ?? String(err) }));
  }
  if (outputDevice && ctx.setSinkId) {
    try {
      await ctx.setSinkId(outputDevice);
    } catch {
      // The default output is used.
    }
  }
  if (ctx.state === 'suspended') void ctx.resume().catch(() => undefined);
  return ctx;
}

/** The chat test's voice: one player on its own context. */
export class VoicePlayer {
  private constructor(
    private readonly ctx: AudioContext,
    private readonly node: AudioWorkletNode,
  ) {}
  private rate = 16000;

  static async open(outputDevice: string | null | undefined): Promise<VoicePlayer> {
    const ctx = await openContext(outputDevice);
    const node = new AudioWorkletNode(ctx, 'vortell-player', {
      numberOfInputs: 0,
      outputChannelCount: [2],
      processorOptions: { sourceRate: 16000 },
    });
    node.connect(ctx.destination);
    return new VoicePlayer(ctx, node);
  }

  push(pcm: ArrayBuffer, sampleRate: number): void {
    if (sampleRate > 0 && sampleRate !== this.rate) {
      this.rate = sampleRate;
      this.node.port.postMessage({ type: 'rate', rate: sampleRate });
    }
    this.node.port.postMessage({ type: 'pcm', pcm }, [pcm]);
  }

  close(): void {
    this.node.disconnect();
    void this.ctx.close().catch(() => undefined);
  }
}

export interface VoiceAudioEvents {
  micLevel(rms: number): void;
  agentLevel(rms: number): void;
  agentSpeaking(on: boolean): void;
  contextState(state: AudioContextState | 'interrupted'): void;
  /** The server's "ended": the test is over (a close follows). */
  ended(status: string | null, error: string | null): void;
  /** The socket closed after it opened, before "ended": the test ends, with an error unless 1000. */
  dropped(error: string | null): void;
}

export interface VoiceStarted {
  ws_url: string;
  token: string;
  sample_rate?: number | null;
}

/** The voice test's microphone, speaker and socket. */
export class VoiceAudioSession {
  private socket: WebSocket | null = null;
  private ready = false;
  private finished = false;
  private closed = false;
  private mic: MediaStream | null = null;
  private source: MediaStreamAudioSourceNode | null = null;

  private constructor(
    private readonly ctx: AudioContext,
    private readonly capture: AudioWorkletNode,
    private readonly player: AudioWorkletNode,
    private readonly events: VoiceAudioEvents,
  ) {}

  /** Opens the audio context, the worklets and the microphone (`deviceId` empty: the default). */
  static async open(deviceId: string, outputDevice: string | null | undefined, events: VoiceAudioEvents): Promise<VoiceAudioSession> {
    if (!navigator.mediaDevices?.getUserMedia) throw new Error(tr().common.mic.unsupported);
    const ctx = await openContext(outputDevice);
    ctx.onstatechange = () => events.contextState(ctx.state);
    const capture = new AudioWorkletNode(ctx, 'vortell-capture', {
      numberOfInputs: 1,
      numberOfOutputs: 1,
      outputChannelCount: [1],
      processorOptions: { targetRate: 16000 },
    });
    // Connected through a silent gain so the capture keeps running without being heard.
    const mute = ctx.createGain();
    mute.gain.value = 0;
    capture.connect(mute).connect(ctx.destination);
    const player = new AudioWorkletNode(ctx, 'vortell-player', {
      numberOfInputs: 0,
      outputChannelCount: [2],
      processorOptions: { sourceRate: 16000 },
    });
    player.connect(ctx.destination);
    const session = new VoiceAudioSession(ctx, capture, player, events);
    capture.port.onmessage = (e) => session.onChunk(e.data);
    player.port.onmessage = (e) => session.onPlayer(e.data);
    try {
      await session.useMic(deviceId);
    } catch (err) {
      session.teardown();
      throw err;
    }
    return session;
  }

  get contextState(): AudioContextState {
    return this.ctx.state;
  }

  async resume(): Promise<void> {
    await Promise.race([this.ctx.resume(), new Promise((ok) => setTimeout(ok, 400))]);
  }

  /** Switches the microphone; the old tracks stop. */
  async useMic(deviceId: string): Promise<void> {
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({
        audio: {
          deviceId: deviceId ? { exact: deviceId } : undefined,
          channelCount: 1,
          echoCancellation: true,
          noiseSuppression: true,
          autoGainControl: true,
        },
      });
    } catch (err) {
      throw new Error(micErrorText(err));
    }
    this.source?.disconnect();
    this.mic?.getTracks().forEach((t) => t.stop());
    this.mic = stream;
    this.source = this.ctx.createMediaStreamSource(stream);
    this.source.connect(this.capture);
  }

  /** Opens the socket; resolves once it is open, rejects with the text to show. */
  connect(started: VoiceStarted): Promise<void> {
    const rate = started.sample_rate || 16000;
    this.capture.port.postMessage({ type: 'rate', rate });
    this.player.port.postMessage({ type: 'rate', rate });
    const m = tr().common.mic;
    return new Promise((resolve, reject) => {
      let ws: WebSocket;
      try {
        ws = new WebSocket(socketUrl(started.ws_url, started.token));
      } catch (err) {
        reject(new Error(fill(m.badUrl, { error: (err as Error)?.message ?? String(err) })));
        return;
      }
      ws.binaryType = 'arraybuffer';
      this.socket = ws;
      let opened = false;
      let failed = false;
      ws.onopen = () => {
        opened = true;
        resolve();
      };
      ws.onerror = () => {
        if (!opened && !failed) {
          failed = true;
          reject(new Error(fill(m.cantConnect, { url: started.ws_url })));
        }
      };
      ws.onclose = (e) => {
        if (!opened) {
          if (!failed) {
            failed = true;
            reject(new Error(`Serverul local a refuzat conexiunea${e.reason ? `: ${e.reason}` : ''}.`));
          }
          return;
        }
        if (this.finished) return;
        this.finished = true;
        const error = e.code === 1000 ? null : e.reason ? fill(m.disconnectedWhy, { reason: e.reason }) : m.disconnected;
        this.teardown();
        this.events.dropped(error);
      };
      ws.onmessage = (e) => this.onSocket(e.data);
    });
  }

  /** The user ended the test: "stop" to the server, then close. */
  stop(): void {
    if (this.socket?.readyState === WebSocket.OPEN) this.socket.send(JSON.stringify({ type: 'stop' }));
    this.finished = true;
    this.close();
  }

  /** The panel went away or the call ended: stop without reporting anything. */
  dispose(): void {
    this.stop();
  }

  private close(): void {
    this.ready = false;
    const ws = this.socket;
    this.socket = null;
    if (ws && (ws.readyState === WebSocket.OPEN || ws.readyState === WebSocket.CONNECTING)) {
      ws.onclose = null;
      ws.onerror = null;
      ws.onmessage = null;
      ws.close(1000);
    }
    this.teardown();
  }

  private teardown(): void {
    if (this.closed) return;
    this.closed = true;
    this.mic?.getTracks().forEach((t) => t.stop());
    this.source?.disconnect();
    this.capture.disconnect();
    this.player.disconnect();
    void this.ctx.close().catch(() => undefined);
  }

  private onChunk(m: { type?: string; pcm?: ArrayBuffer; rms?: number }): void {
    if (m?.type !== 'chunk') return;
    if (typeof m.rms === 'number') this.events.micLevel(m.rms);
    if (this.ready && this.socket?.readyState === WebSocket.OPEN && m.pcm) this.socket.send(m.pcm);
  }

  private onPlayer(m: { type?: string; rms?: number }): void {
    if (m?.type === 'level' && typeof m.rms === 'number') this.events.agentLevel(m.rms);
    else if (m?.type === 'playing') this.events.agentSpeaking(true);
    else if (m?.type === 'drained') {
      this.events.agentSpeaking(false);
      if (this.socket?.readyState === WebSocket.OPEN) this.socket.send(JSON.stringify({ type: 'playback_done' }));
    }
  }

  private onSocket(data: unknown): void {
    if (typeof data === 'string') {
      let m: { type?: string; status?: string | null; error?: string | null };
      try {
        m = JSON.parse(data);
      } catch {
        return;
      }
      if (m?.type === 'ready') this.ready = true;
      else if (m?.type === 'clear') this.player.port.postMessage({ type: 'clear' });
      else if (m?.type === 'ended') {
        if (this.finished) return;
        this.finished = true;
        this.events.ended(m.status ?? null, m.error ?? null);
        this.close();
      }
      return;
    }
    if (data instanceof ArrayBuffer && data.byteLength >= 2) {
      const pcm = evenBytes(data);
      if (pcm) this.player.port.postMessage({ type: 'pcm', pcm }, [pcm]);
    }
  }
}
