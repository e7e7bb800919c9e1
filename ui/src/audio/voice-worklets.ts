// Audio-worklet module of the voice test and the live monitor. It runs on the audio rendering
// thread and must stay self-contained (no imports): the three processors register here.
//
//   "vortell-capture"  microphone -> 20 ms frames of 16-bit PCM at the engine's rate ("chunk")
//   "vortell-player"   the agent's 16-bit PCM -> speaker, gapless, silenced at once by "clear"
//   "vortell-monitor"  a live call's interleaved caller/agent PCM -> speaker, with an adaptive
//                      jitter buffer and playback statistics ("stats", ten times a second)
//
// Nothing here allocates per sample: the sinc table is built once when the module loads, rings
// have power-of-two sizes, and outgoing frames are transferred buffers.

declare const sampleRate: number;
declare const currentTime: number;
declare function registerProcessor(name: string, ctor: unknown): void;
declare class AudioWorkletProcessor {
  readonly port: MessagePort;
  constructor(options?: unknown);
}

interface ProcessorOptions {
  processorOptions?: { targetRate?: number; sourceRate?: number };
}

// ---- the resampling kernel (the call engine's own resampler uses the same one) -------------------

const HALF_WIDTH = 24; // samples, at the lower of the two rates
const TABLE_RES = 128; // table points per sample
const CUTOFF = 0.45; // of the lower rate
const KAISER_BETA = 7;

/** Modified Bessel function of the first kind, order 0, by its power series. */
function besselI0(x: number): number {
  let sum = 1;
  let term = 1;
  for (let k = 1; ; k++) {
    const f = x / (2 * k);
    term *= f * f;
    sum += term;
    if (term <= sum * 1e-12) return sum;
  }
}

const SINC: Float32Array = (() => {
  const table = new Float32Array(HALF_WIDTH * TABLE_RES + 2);
  const norm = besselI0(KAISER_BETA);
  for (let i = 0; i < table.length; i++) {
    const u = i / TABLE_RES;
    if (u >= HALF_WIDTH) continue;
    const x = 2 * CUTOFF * u;
    const sinc = x === 0 ? 1 : Math.sin(Math.PI * x) / (Math.PI * x);
    const r = u / HALF_WIDTH;
    table[i] = (sinc * besselI0(KAISER_BETA * Math.sqrt(Math.max(0, 1 - r * r)))) / norm;
  }
  return table;
})();

/** Streaming windowed-sinc resampler from rate `from` to rate `to`. */
class Resampler {
  private readonly same: boolean;
  private readonly step: number;
  private readonly scale: number;
  private readonly reach: number;
  private readonly ring: Float32Array;
  private readonly mask: number;
  private written: number;
  private pos = 0;

  constructor(from: number, to: number) {
    this.same = from === to;
    this.step = from / to;
    this.scale = Math.min(1, to / from);
    this.reach = Math.ceil(HALF_WIDTH / this.scale);
    let cap = 1;
    while (cap < 4 * this.reach + 8) cap *= 2;
    this.ring = new Float32Array(cap);
    this.mask = cap - 1;
    // The first `reach` samples count as zeros: the filter's delay.
    this.written = this.reach;
  }

  /** Pushes one source sample; `emit` receives every output sample it completes. */
  push(x: number, emit: (y: number) => void): void {
    if (this.same) {
      emit(x);
      return;
    }
    this.ring[this.written & this.mask] = x;
    this.written++;
    while (Math.floor(this.pos) + this.reach < this.written) {
      const i0 = Math.floor(this.pos);
      let acc = 0;
      let wsum = 0;
      for (let k = i0 + 1 - this.reach; k <= i0 + this.reach; k++) {
        if (k < 0) continue;
        const a = Math.abs(this.pos - k) * this.scale * TABLE_RES;
        const j = Math.floor(a);
        if (j + 1 >= SINC.length) continue;
        const w = SINC[j] + (SINC[j + 1] - SINC[j]) * (a - j);
        acc += this.ring[k & this.mask] * w;
        wsum += w;
      }
      emit(Math.abs(wsum) > 1e-6 ? acc / wsum : acc);
      this.pos += this.step;
    }
  }
}

function validRate(r: unknown): r is number {
  return typeof r === 'number' && Number.isFinite(r) && r > 0;
}

function int16View(buf: unknown): Int16Array | null {
  if (!(buf instanceof ArrayBuffer)) return null;
  return new Int16Array(buf, 0, Math.floor(buf.byteLength / 2));
}

// ---- capture ------------------------------------------------------------------------------------

class CaptureProcessor extends AudioWorkletProcessor {
  private target = 16000;
  private resampler!: Resampler;
  private frameLength = 320;
  private frame!: Int16Array;
  private fill = 0;
  private sum = 0;
  private readonly take = (y: number): void => {
    const v = y < -1 ? -1 : y > 1 ? 1 : y;
    this.frame[this.fill++] = v < 0 ? v * 32768 : v * 32767;
    this.sum += v * v;
    if (this.fill === this.frameLength) {
      const rms = Math.sqrt(this.sum / this.frameLength);
      const pcm = this.frame.buffer;
      this.port.postMessage({ type: 'chunk', pcm, rms }, [pcm]);
      this.frame = new Int16Array(this.frameLength);
      this.fill = 0;
      this.sum = 0;
    }
  };

  constructor(options?: ProcessorOptions) {
    super(options);
    const rate = options?.processorOptions?.targetRate;
    this.setup(validRate(rate) ? rate : 16000);
    this.port.onmessage = (e: MessageEvent) => {
      if (e.data?.type === 'rate' && validRate(e.data.rate)) this.setup(e.data.rate);
    };
  }

  /** A new target rate: a new resampler and frame (a partly filled frame is dropped). */
  private setup(rate: number): void {
    this.target = rate;
    this.resampler = new Resampler(sampleRate, this.target);
    this.frameLength = Math.round(this.target * 0.02);
    this.frame = new Int16Array(this.frameLength);
    this.fill = 0;
    this.sum = 0;
  }

  process(inputs: Float32Array[][]): boolean {
    const input = inputs[0];
    if (!input || input.length === 0) return true;
    const channels = input.length;
    const n = input[0].length;
    for (let i = 0; i < n; i++) {
      let x = 0;
      for (let c = 0; c < channels; c++) x += input[c][i];
      this.resampler.push(x / channels, this.take);
    }
    return true;
  }
}

// ---- player -------------------------------------------------------------------------------------

class PlayerProcessor extends AudioWorkletProcessor {
  private sourceRate = 16000;
  private step = 1;
  private prebuffer = 960;
  private maxWait = 2880;
  private drainAfter = 7200;
  private levelPeriod = 4800;
  private queue: Float32Array[] = [];
  private current: Float32Array | null = null;
  private index = 0;
  private buffered = 0;
  private a = 0;
  private b = 0;
  private fraction = 0;
  private playing = false;
  private waiting = 0;
  private emptyFrames = 0;
  private levelSum = 0;
  private levelCount = 0;

  constructor(options?: ProcessorOptions) {
    super(options);
    const rate = options?.processorOptions?.sourceRate;
    this.setRate(validRate(rate) ? rate : 16000);
    this.port.onmessage = (e: MessageEvent) => this.onMessage(e.data);
  }

  private setRate(rate: number): void {
    this.sourceRate = rate;
    this.step = this.sourceRate / sampleRate;
    this.prebuffer = Math.round(this.sourceRate * 0.06);
    this.maxWait = Math.round(sampleRate * 0.06);
    this.drainAfter = Math.round(sampleRate * 0.15);
    this.levelPeriod = Math.round(sampleRate * 0.1);
  }

  private onMessage(m: { type?: string; pcm?: unknown; rate?: unknown } | null): void {
    if (!m) return;
    if (m.type === 'pcm') {
      const pcm = int16View(m.pcm);
      if (!pcm || pcm.length === 0) return;
      const block = new Float32Array(pcm.length);
      for (let i = 0; i < pcm.length; i++) block[i] = pcm[i] / 32768;
      this.queue.push(block);
      this.buffered += block.length;
    } else if (m.type === 'clear') {
      this.queue = [];
      this.current = null;
      this.index = 0;
      this.buffered = 0;
      this.a = 0;
      this.b = 0;
      this.fraction = 0;
      if (this.playing) {
        this.playing = false;
        this.port.postMessage({ type: 'drained', cleared: true });
      }
    } else if (m.type === 'rate' && validRate(m.rate)) {
      this.setRate(m.rate);
    }
  }

  /** The next queued sample, or null when the queue is empty. */
  private next(): number | null {
    while (!this.current || this.index >= this.current.length) {
      const block = this.queue.shift();
      if (!block) {
        this.current = null;
        return null;
      }
      this.current = block;
      this.index = 0;
    }
    this.buffered--;
    return this.current[this.index++];
  }

  private level(n: number): void {
    this.levelCount += n;
    if (this.levelCount >= this.levelPeriod) {
      this.port.postMessage({ type: 'level', rms: Math.sqrt(this.levelSum / this.levelCount) });
      this.levelSum = 0;
      this.levelCount = 0;
    }
  }

  process(_inputs: Float32Array[][], outputs: Float32Array[][]): boolean {
    const out = outputs[0];
    if (!out || out.length === 0) return true;
    const first = out[0];
    const n = first.length;
    if (!this.playing) {
      if (this.buffered > 0) {
        this.waiting += n;
        if (this.buffered >= this.prebuffer || this.waiting >= this.maxWait) {
          this.playing = true;
          this.waiting = 0;
          this.emptyFrames = 0;
          this.a = 0;
          this.b = this.next() ?? 0;
          this.fraction = 0;
          this.port.postMessage({ type: 'playing' });
        }
      }
      if (!this.playing) {
        for (const ch of out) ch.fill(0);
        this.level(n);
        return true;
      }
    }
    let starved = false;
    for (let i = 0; i < n; i++) {
      const s = this.a + (this.b - this.a) * this.fraction;
      first[i] = s;
      this.levelSum += s * s;
      this.fraction += this.step;
      while (this.fraction >= 1) {
        this.fraction -= 1;
        this.a = this.b;
        const v = this.next();
        if (v === null) {
          // Starved: hold towards zero rather than click.
          this.b = 0;
          starved = true;
        } else {
          this.b = v;
        }
      }
    }
    for (let c = 1; c < out.length; c++) out[c].set(first);
    if (starved && this.buffered === 0) {
      this.emptyFrames += n;
      if (this.emptyFrames >= this.drainAfter) {
        this.playing = false;
        this.emptyFrames = 0;
        this.port.postMessage({ type: 'drained', cleared: false });
      }
    } else if (this.buffered > 0) {
      this.emptyFrames = 0;
    }
    this.level(n);
    return true;
  }
}

// ---- monitor ------------------------------------------------------------------------------------

const RING = 65536; // about 4 s at 16 kHz
const RING_MASK = RING - 1;

class MonitorProcessor extends AudioWorkletProcessor {
  private sourceRate = 16000;
  private step = 1;
  private target = 1280;
  private maxLag = 4800;
  private readonly caller = new Float32Array(RING);
  private readonly agent = new Float32Array(RING);
  private written = 0;
  private pos = 0;
  private playing = false;
  private started = false;
  private ended = false;
  private minBuffered = Infinity;
  private windowLength = 0;
  private trim = 0;
  private trimWait = 0;
  private trimmed = 0;
  private underruns = 0;
  private underrunFrames = 0;
  private skips = 0;
  private skipped = 0;
  private callerSum = 0;
  private agentSum = 0;
  private levelCount = 0;
  private readonly reportPeriod = Math.round(sampleRate * 0.1);
  private sinceReport = 0;

  constructor(options?: ProcessorOptions) {
    super(options);
    const rate = options?.processorOptions?.sourceRate;
    this.setRate(validRate(rate) ? rate : 16000);
    this.port.onmessage = (e: MessageEvent) => this.onMessage(e.data);
  }

  private setRate(rate: number): void {
    this.sourceRate = rate;
    this.step = rate / sampleRate;
    this.target = Math.round(rate * 0.08);
    this.maxLag = Math.round(rate * 0.3);
  }

  private onMessage(m: { type?: string; pcm?: unknown; rate?: unknown } | null): void {
    if (!m) return;
    if (m.type === 'pcm') {
      const pcm = int16View(m.pcm);
      if (!pcm) return;
      const frames = Math.floor(pcm.length / 2);
      for (let f = 0; f < frames; f++) {
        const at = this.written & RING_MASK;
        this.caller[at] = pcm[2 * f] / 32768;
        this.agent[at] = pcm[2 * f + 1] / 32768;
        this.written++;
      }
      this.ended = false;
      if (this.written - this.pos > this.maxLag) {
        // The listener fell behind: jump to just behind the newest frame.
        const to = this.written - this.target;
        this.skipped += to - this.pos;
        this.skips++;
        this.pos = to;
      }
    } else if (m.type === 'clear_agent') {
      for (let k = Math.floor(this.pos); k < this.written; k++) this.agent[k & RING_MASK] = 0;
    } else if (m.type === 'end') {
      this.ended = true;
    } else if (m.type === 'rate' && validRate(m.rate)) {
      this.setRate(m.rate);
    }
  }

  process(_inputs: Float32Array[][], outputs: Float32Array[][]): boolean {
    const out = outputs[0];
    if (!out || out.length === 0) return true;
    const first = out[0];
    const n = first.length;
    if (!this.playing && this.written - this.pos >= this.target) {
      this.playing = true;
      this.started = true;
    }
    for (let i = 0; i < n; i++) {
      if (!this.playing || Math.floor(this.pos) + 1 >= this.written) {
        if (this.playing) {
          this.playing = false;
          if (!this.ended) this.underruns++;
        }
        if (!this.ended && this.started) this.underrunFrames++;
        first[i] = 0;
        continue;
      }
      if (this.trim > 0) {
        const at = Math.floor(this.pos) & RING_MASK;
        if (Math.abs(this.caller[at]) + Math.abs(this.agent[at]) < 0.004 || this.trimWait > 2 * sampleRate) {
          // Shed delay in a pause of speech (or after waiting too long for one).
          const cut = Math.min(this.trim, this.written - 2 - this.pos);
          if (cut > 0) {
            this.pos += cut;
            this.trimmed += cut;
          }
          this.trim = 0;
          this.trimWait = 0;
        } else {
          this.trimWait++;
        }
      }
      const i0 = Math.floor(this.pos);
      const fr = this.pos - i0;
      const k0 = i0 & RING_MASK;
      const k1 = (i0 + 1) & RING_MASK;
      const c = this.caller[k0] + (this.caller[k1] - this.caller[k0]) * fr;
      const a = this.agent[k0] + (this.agent[k1] - this.agent[k0]) * fr;
      const s = c + a;
      first[i] = s < -1 ? -1 : s > 1 ? 1 : s;
      this.callerSum += c * c;
      this.agentSum += a * a;
      this.levelCount++;
      this.pos += this.step;
      // The smallest buffer of each second of playback decides whether delay is trimmed.
      const buffered = this.written - this.pos;
      if (buffered < this.minBuffered) this.minBuffered = buffered;
      if (++this.windowLength >= sampleRate) {
        if (this.minBuffered > 1.6 * this.target && this.trim === 0) this.trim = this.minBuffered - this.target;
        this.minBuffered = Infinity;
        this.windowLength = 0;
      }
    }
    for (let c = 1; c < out.length; c++) out[c].set(first);
    this.sinceReport += n;
    if (this.sinceReport >= this.reportPeriod) {
      this.sinceReport = 0;
      this.port.postMessage({
        type: 'stats',
        played: this.pos,
        written: this.written,
        buffered: this.written - this.pos,
        playing: this.playing,
        underruns: this.underruns,
        underrunMs: (this.underrunFrames / sampleRate) * 1000,
        skips: this.skips,
        skippedMs: (this.skipped / this.sourceRate) * 1000,
        trimmedMs: (this.trimmed / this.sourceRate) * 1000,
        caller: this.levelCount > 0 ? Math.sqrt(this.callerSum / this.levelCount) : 0,
        agent: this.levelCount > 0 ? Math.sqrt(this.agentSum / this.levelCount) : 0,
        time: currentTime,
      });
      this.callerSum = 0;
      this.agentSum = 0;
      this.levelCount = 0;
    }
    return true;
  }
}

registerProcessor('vortell-capture', CaptureProcessor);
registerProcessor('vortell-player', PlayerProcessor);
registerProcessor('vortell-monitor', MonitorProcessor);
