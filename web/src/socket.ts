// Live messages from the agent: one WebSocket per tab, opened with the token, reopened after a
// drop within the agent's rejoin window (5 s) so that the agent keeps this client's command
// subscriptions, and a router that hands each message to the parts of the page that want it.

export interface SocketMessage<T = unknown> {
  msgType: string;
  data: T;
  ts: number;
}

export interface CommandState {
  state: "starting" | "running" | "completed" | "cancelled";
  id: string;
  type: string;
  limit: { limitType: string; limitValue: number };
  config: unknown;
  subscribers: string[] | null;
}

type Handler = (m: SocketMessage<any>) => void;

// Parses one frame; null for anything that is not a message of the agent's shape.
export function parseMessage(raw: string): SocketMessage | null {
  try {
    const m = JSON.parse(raw);
    if (!m || typeof m !== "object" || typeof m.msgType !== "string") return null;
    return { msgType: m.msgType, data: m.data ?? null, ts: typeof m.ts === "number" ? m.ts : 0 };
  } catch {
    return null;
  }
}

// The identifier of the command a message is about: the state of "cmd", the commandId of
// "cmdm" and "testd"; the streamed lines ("pingd", "wlogd", "generic") carry none.
export function commandIdOf(m: SocketMessage<any>): string | null {
  if (m.msgType === "cmd") return typeof m.data?.id === "string" ? m.data.id : null;
  if (m.msgType === "cmdm" || m.msgType === "testd")
    return typeof m.data?.commandId === "string" ? m.data.commandId : null;
  return null;
}

// How many commands' messages the router keeps for listeners that arrive late.
const RECENT_COMMANDS = 100;
const RECENT_PER_COMMAND = 50;

export class MessageRouter {
  private byType = new Map<string, Set<Handler>>();
  private byCommand = new Map<string, Set<Handler>>();
  // The latest messages of recent commands, oldest command first. A command can finish before
  // the page has learned its identifier from the start request's answer; a listener that
  // subscribes then still receives what was said about it.
  private recent = new Map<string, SocketMessage[]>();

  on<T = any>(msgType: string, fn: (m: SocketMessage<T>) => void): () => void {
    return add(this.byType, msgType, fn as Handler);
  }
  // Messages about one command, whatever their type: first those already received, then each
  // new one.
  onCommand(id: string, fn: (m: SocketMessage<any>) => void): () => void {
    const off = add(this.byCommand, id, fn);
    for (const m of this.recent.get(id) ?? []) safe(fn, m);
    return off;
  }

  dispatch(raw: string): boolean {
    const m = parseMessage(raw);
    if (!m) return false;
    this.deliver(m);
    return true;
  }

  deliver(m: SocketMessage): void {
    for (const fn of [...(this.byType.get(m.msgType) ?? [])]) safe(fn, m);
    const id = commandIdOf(m);
    if (!id) return;
    this.remember(id, m);
    for (const fn of [...(this.byCommand.get(id) ?? [])]) safe(fn, m);
  }

  private remember(id: string, m: SocketMessage) {
    const list = this.recent.get(id) ?? [];
    this.recent.delete(id);
    list.push(m);
    if (list.length > RECENT_PER_COMMAND) list.shift();
    this.recent.set(id, list);
    if (this.recent.size > RECENT_COMMANDS) this.recent.delete(this.recent.keys().next().value!);
  }
}

function add(map: Map<string, Set<Handler>>, key: string, fn: Handler): () => void {
  let set = map.get(key);
  if (!set) map.set(key, (set = new Set()));
  set.add(fn);
  return () => {
    set!.delete(fn);
    if (set!.size === 0) map.delete(key);
  };
}

function safe(fn: Handler, m: SocketMessage) {
  try {
    fn(m);
  } catch (e) {
    console.error("socket message handler failed", e);
  }
}

// Delays before each reconnection attempt: the first ones fall inside the agent's 5-second
// rejoin window; after that the client keeps trying at a slower pace.
export const RECONNECT_DELAYS_MS = [200, 500, 1000, 1500, 1500];
export const RECONNECT_SLOW_MS = 3000;

export function reconnectDelay(attempt: number): number {
  return attempt < RECONNECT_DELAYS_MS.length ? RECONNECT_DELAYS_MS[attempt] : RECONNECT_SLOW_MS;
}

export type SocketStatus = "connecting" | "open" | "reconnecting" | "closed";

export interface WebSocketLike {
  onopen: ((ev: any) => void) | null;
  onclose: ((ev: any) => void) | null;
  onmessage: ((ev: { data: any }) => void) | null;
  onerror: ((ev: any) => void) | null;
  close(code?: number, reason?: string): void;
}

export interface SocketDeps {
  create(url: string): WebSocketLike;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(h: unknown): void;
}

export function socketUrl(loc: { protocol: string; host: string }, token: string): string {
  const scheme = loc.protocol === "https:" ? "wss:" : "ws:";
  return `${scheme}//${loc.host}/api/ws?token=${encodeURIComponent(token)}`;
}

// The connection. It never sends: the agent reads one message from a client at most and then
// stops reading, so the client only listens.
export class LiveSocket {
  private ws: WebSocketLike | null = null;
  private attempt = 0;
  private timer: unknown = null;
  private wanted = false;
  private statusListeners = new Set<(s: SocketStatus) => void>();
  status: SocketStatus = "closed";

  constructor(
    private router: MessageRouter,
    private url: () => string | null,
    private deps: SocketDeps,
  ) {}

  onStatus(fn: (s: SocketStatus) => void): () => void {
    this.statusListeners.add(fn);
    return () => this.statusListeners.delete(fn);
  }

  start(): void {
    this.wanted = true;
    if (!this.ws && this.timer === null) this.open();
  }

  stop(): void {
    this.wanted = false;
    if (this.timer !== null) this.deps.clearTimeout(this.timer);
    this.timer = null;
    const ws = this.ws;
    this.ws = null;
    if (ws) {
      ws.onclose = null;
      ws.close(1000, "bye");
    }
    this.setStatus("closed");
  }

  private setStatus(s: SocketStatus) {
    if (s === this.status) return;
    this.status = s;
    this.statusListeners.forEach((l) => l(s));
  }

  private open() {
    this.timer = null;
    const url = this.url();
    if (!url || !this.wanted) {
      this.setStatus("closed");
      return;
    }
    this.setStatus(this.attempt === 0 ? "connecting" : "reconnecting");
    let ws: WebSocketLike;
    try {
      ws = this.deps.create(url);
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.ws = ws;
    ws.onopen = () => {
      this.attempt = 0;
      this.setStatus("open");
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data === "string") this.router.dispatch(ev.data);
    };
    ws.onerror = () => {};
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.scheduleReconnect();
    };
  }

  private scheduleReconnect() {
    if (!this.wanted) {
      this.setStatus("closed");
      return;
    }
    this.setStatus("reconnecting");
    const delay = reconnectDelay(this.attempt++);
    this.timer = this.deps.setTimeout(() => this.open(), delay);
  }
}

export const browserSocketDeps: SocketDeps = {
  create: (url) => new WebSocket(url) as unknown as WebSocketLike,
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};
