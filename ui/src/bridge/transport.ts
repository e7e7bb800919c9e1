// The two ways the page reaches the core.
//
// Native window (WebKitGTK): the shell registers the script-message handler "invoke" with
// reply; postMessage({cmd, args}) returns a promise that resolves with the command's result and
// rejects with the core's {code, message} (or a plain text when the shell itself refuses).
// Events arrive as calls of window.__vortellEvent(text), text being the JSON of
// {"event": name, "payload": payload}; the shell never splices event data into script source.
//
// Test transport (browsers under test): the page is served from http://127.0.0.1:<port>/ and
// opened with ?token=<token>; it opens ws://<same host>/bridge?token=<token> and exchanges
//   page -> app  {"id": n, "cmd": name, "args": {...}}
//   app -> page  {"id": n, "ok": true, "result": ...} | {"id": n, "ok": false, "error": ...}
//   app -> page  {"event": name, "payload": ...}

export type EventHandler = (payload: unknown) => void;

export interface Transport {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
}

type NativeInvoke = { postMessage(message: unknown): Promise<unknown> };

declare global {
  interface Window {
    webkit?: { messageHandlers?: { invoke?: NativeInvoke } };
    __vortellEvent?: (text: string) => void;
  }
}

const listeners = new Map<string, Set<EventHandler>>();

/** Hands one event to every handler of its name. Bad input is dropped: it never comes from the page. */
export function deliverEventText(text: unknown): void {
  if (typeof text !== 'string') return;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return;
  }
  deliverEvent(parsed);
}

function deliverEvent(message: unknown): void {
  if (!message || typeof message !== 'object') return;
  const { event, payload } = message as { event?: unknown; payload?: unknown };
  if (typeof event !== 'string') return;
  const set = listeners.get(event);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (err) {
      console.error(`event handler for ${event} failed`, err);
    }
  }
}

export function addEventHandler(name: string, handler: EventHandler): () => void {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(handler);
  return () => {
    const s = listeners.get(name);
    if (!s) return;
    s.delete(handler);
    if (s.size === 0) listeners.delete(name);
  };
}

/**
 * WebKit rejects a script-message reply with an error that carries only a text: the shell puts
 * the JSON of the core's {code, message} there. Any other text is the shell's own refusal.
 */
export function decodeNativeRejection(err: unknown): unknown {
  const text = err instanceof Error ? err.message : typeof err === 'string' ? err : null;
  if (text === null) return err;
  const trimmed = text.trim();
  if (trimmed.startsWith('{')) {
    try {
      const parsed = JSON.parse(trimmed);
      if (parsed && typeof parsed === 'object' && 'code' in parsed) return parsed;
    } catch {
      // not JSON: a plain text
    }
  }
  return text;
}

class NativeTransport implements Transport {
  constructor(private readonly handler: NativeInvoke) {
    window.__vortellEvent = deliverEventText;
  }
  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    try {
      return await this.handler.postMessage({ cmd, args });
    } catch (err) {
      throw decodeNativeRejection(err);
    }
  }
}

interface Pending {
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

export class SocketTransport implements Transport {
  private socket: WebSocket | null = null;
  private opening: Promise<WebSocket> | null = null;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();

  constructor(private readonly url: string) {}

  private connect(): Promise<WebSocket> {
    if (this.socket && this.socket.readyState === WebSocket.OPEN) return Promise.resolve(this.socket);
    if (this.opening) return this.opening;
    this.opening = new Promise<WebSocket>((resolve, reject) => {
      const ws = new WebSocket(this.url);
      ws.onopen = () => {
        this.socket = ws;
        this.opening = null;
        resolve(ws);
      };
      ws.onerror = () => {
        // onclose follows and settles what is pending.
      };
      ws.onclose = () => {
        const wasOpen = this.socket === ws;
        this.socket = null;
        this.opening = null;
        if (!wasOpen) reject('test bridge: connection refused');
        for (const [, p] of this.pending) p.reject('test bridge: connection closed');
        this.pending.clear();
      };
      ws.onmessage = (ev) => this.onMessage(ev.data);
    });
    return this.opening;
  }

  private onMessage(data: unknown): void {
    if (typeof data !== 'string') return;
    let msg: unknown;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    const m = msg as { id?: unknown; ok?: unknown; result?: unknown; error?: unknown; event?: unknown };
    if (typeof m.event === 'string') {
      deliverEvent(m);
      return;
    }
    if (typeof m.id !== 'number') return;
    const p = this.pending.get(m.id);
    if (!p) return;
    this.pending.delete(m.id);
    if (m.ok === true) p.resolve(m.result ?? null);
    else p.reject(m.error ?? 'test bridge: malformed answer');
  }

  /** Connects at once so that events flow even before the first command. */
  start(): void {
    this.connect().catch(() => undefined);
  }

  async invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const ws = await this.connect();
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      try {
        ws.send(JSON.stringify({ id, cmd, args }));
      } catch {
        this.pending.delete(id);
        reject('test bridge: send failed');
      }
    });
  }
}

class NoTransport implements Transport {
  invoke(): Promise<unknown> {
    return Promise.reject('no command bridge in this page');
  }
}

let current: Transport | null = null;

export function pickTransport(win: Window = window): Transport {
  const native = win.webkit?.messageHandlers?.invoke;
  if (native && typeof native.postMessage === 'function') return new NativeTransport(native);
  const token = new URLSearchParams(win.location.search).get('token');
  if (token && (win.location.protocol === 'http:' || win.location.protocol === 'https:')) {
    const scheme = win.location.protocol === 'https:' ? 'wss' : 'ws';
    const t = new SocketTransport(`${scheme}://${win.location.host}/bridge?token=${encodeURIComponent(token)}`);
    t.start();
    return t;
  }
  return new NoTransport();
}

export function transport(): Transport {
  if (!current) current = pickTransport();
  return current;
}

/** Tests replace the transport with a fake. */
export function setTransport(t: Transport | null): void {
  current = t;
}
