// Token handling: the claims of the agent's signed token, when to refresh it, and where it is
// kept. The token lives in sessionStorage only (it ends with the tab); passwords are never kept.

export interface Claims {
  name: string;
  clientId: string;
  mode: string;
  expiry: number; // Unix ms
}

const DAY_MS = 24 * 60 * 60 * 1000;
// Refresh this long before the token would expire.
export const REFRESH_MARGIN_MS = 10 * 60 * 1000;
// Never refresh more often than this, whatever the clocks say.
export const MIN_REFRESH_DELAY_MS = 30 * 1000;

function base64UrlDecode(s: string): string {
  const b64 = s.replace(/-/g, "+").replace(/_/g, "/");
  const padded = b64 + "===".slice((b64.length + 3) % 4);
  const bin = atob(padded);
  const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
  return new TextDecoder().decode(bytes);
}

// The claims of a token, or null when it is not a token of the expected shape.
export function decodeClaims(token: string): Claims | null {
  const parts = token.split(".");
  if (parts.length !== 3) return null;
  try {
    const c = JSON.parse(base64UrlDecode(parts[1]));
    const expiry = typeof c.expiry === "string" ? Number(c.expiry) : NaN;
    if (!Number.isFinite(expiry) || typeof c.clientId !== "string") return null;
    return {
      name: String(c.name ?? ""),
      clientId: c.clientId,
      mode: String(c.mode ?? ""),
      expiry,
    };
  } catch {
    return null;
  }
}

// The browser time at which a token received at receivedAt should be refreshed. The agent
// gives every token one day of life counted on its own clock, which may differ from the
// browser's (a device whose clock was never set). So the due time is one day after receipt,
// less a margin, and earlier when the expiry read on the browser's clock is plausible and sooner.
export function refreshDueAt(claims: Claims, receivedAt: number, now: number = receivedAt): number {
  let due = receivedAt + DAY_MS - REFRESH_MARGIN_MS;
  const remaining = claims.expiry - now;
  if (remaining > 0 && remaining <= DAY_MS + 60_000) due = Math.min(due, claims.expiry - REFRESH_MARGIN_MS);
  return Math.max(due, now + MIN_REFRESH_DELAY_MS);
}

export interface StoredToken {
  token: string;
  receivedAt: number;
}

export interface TokenStore {
  get(): StoredToken | null;
  set(value: StoredToken | null): void;
}

const KEY = "agent.token";

export function sessionTokenStore(storage: Storage | undefined = globalThis.sessionStorage): TokenStore {
  let memory: StoredToken | null = null;
  return {
    get() {
      try {
        const raw = storage?.getItem(KEY);
        if (!raw) return memory;
        const v = JSON.parse(raw);
        return typeof v?.token === "string" && typeof v?.receivedAt === "number" ? v : null;
      } catch {
        return memory;
      }
    },
    set(value) {
      memory = value;
      try {
        if (value) storage?.setItem(KEY, JSON.stringify(value));
        else storage?.removeItem(KEY);
      } catch {
        // Storage refused (private mode): the token stays in memory.
      }
    },
  };
}

export interface Clock {
  now(): number;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export const realClock: Clock = {
  now: () => Date.now(),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
};

// Keeps the current token and refreshes it before it expires. The due time is checked every
// few seconds rather than with one long timer, so a tab that slept or was throttled refreshes
// as soon as it runs again.
export class TokenManager {
  private token: string | null;
  private claims: Claims | null = null;
  private dueAt = Infinity;
  private timer: unknown = null;
  private refreshing = false;
  private listeners = new Set<(token: string | null) => void>();

  constructor(
    private store: TokenStore,
    private refresh: (token: string) => Promise<string>,
    private clock: Clock = realClock,
    private checkEveryMs = 5000,
  ) {
    this.token = null;
    const saved = store.get();
    if (saved) this.accept(saved.token, saved.receivedAt);
  }

  get current(): string | null {
    return this.token;
  }
  get currentClaims(): Claims | null {
    return this.claims;
  }
  get refreshDue(): number {
    return this.dueAt;
  }

  onChange(fn: (token: string | null) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  // Takes a token from a login or a refresh; false when it cannot be read.
  accept(token: string, receivedAt: number = this.clock.now()): boolean {
    const claims = decodeClaims(token);
    if (!claims) {
      this.clear();
      return false;
    }
    this.token = token;
    this.claims = claims;
    this.dueAt = refreshDueAt(claims, receivedAt, this.clock.now());
    this.store.set({ token, receivedAt });
    if (this.timer === null) this.timer = this.clock.setInterval(() => void this.check(), this.checkEveryMs);
    this.listeners.forEach((l) => l(token));
    return true;
  }

  clear(): void {
    const had = this.token !== null;
    this.token = null;
    this.claims = null;
    this.dueAt = Infinity;
    this.store.set(null);
    if (this.timer !== null) {
      this.clock.clearInterval(this.timer);
      this.timer = null;
    }
    if (had) this.listeners.forEach((l) => l(null));
  }

  // Refreshes when due; a failed refresh is tried again at the next check until the token is
  // cleared (the API client clears it on a 401).
  async check(): Promise<void> {
    if (!this.token || this.refreshing || this.clock.now() < this.dueAt) return;
    this.refreshing = true;
    try {
      const next = await this.refresh(this.token);
      if (this.token) this.accept(next);
    } catch {
      // Kept: the next check tries again.
    } finally {
      this.refreshing = false;
    }
  }
}
