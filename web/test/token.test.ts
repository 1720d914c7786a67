import { describe, expect, it, vi } from "vitest";
import { MIN_REFRESH_DELAY_MS, REFRESH_MARGIN_MS, TokenManager, decodeClaims, refreshDueAt, type Clock, type StoredToken, type TokenStore } from "../src/token";

const DAY = 24 * 60 * 60 * 1000;

function b64url(s: string): string {
  return Buffer.from(s).toString("base64").replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}
function token(claims: Record<string, unknown>): string {
  return `${b64url('{"alg":"HS256","typ":"JWT"}')}.${b64url(JSON.stringify(claims))}.sig`;
}
const claims = (expiry: number, clientId = "abcdefghij") => ({ name: "admin", clientId, mode: "prb", expiry: String(expiry) });

class FakeClock implements Clock {
  t = 1_700_000_000_000;
  fns = new Map<number, () => void>();
  n = 0;
  now() {
    return this.t;
  }
  setInterval(fn: () => void) {
    this.fns.set(++this.n, fn);
    return this.n;
  }
  clearInterval(h: unknown) {
    this.fns.delete(h as number);
  }
  tick() {
    this.fns.forEach((f) => f());
  }
}

function memoryStore(initial: StoredToken | null = null): TokenStore & { value: StoredToken | null } {
  return {
    value: initial,
    get() {
      return this.value;
    },
    set(v) {
      this.value = v;
    },
  };
}

describe("decodeClaims", () => {
  it.each([
    ["a token of the agent", token(claims(123)), { name: "admin", clientId: "abcdefghij", mode: "prb", expiry: 123 }],
    ["expiry as a number (the agent refuses those)", token({ ...claims(1), expiry: 5 }), null],
    ["no client id", token({ name: "x", expiry: "5" }), null],
    ["not three parts", "abc.def", null],
    ["garbage payload", "a.%%%.c", null],
  ])("%s", (_what, t, want) => {
    expect(decodeClaims(t)).toEqual(want);
  });

  it("reads claims with non-ASCII names", () => {
    expect(decodeClaims(token({ ...claims(9), name: "Zoë" }))?.name).toBe("Zoë");
  });
});

describe("refreshDueAt", () => {
  const now = 1_700_000_000_000;
  it.each([
    ["a fresh day-long token, same clocks", now + DAY, now, now, now + DAY - REFRESH_MARGIN_MS],
    ["an agent clock years behind: one day after receipt counts", 1000 + DAY, now, now, now + DAY - REFRESH_MARGIN_MS],
    ["an agent clock a week ahead", now + 8 * DAY, now, now, now + DAY - REFRESH_MARGIN_MS],
    ["a token kept from an earlier page load, 20 h old", now - 20 * 3600e3 + DAY, now - 20 * 3600e3, now, now + 4 * 3600e3 - REFRESH_MARGIN_MS],
    ["a token about to expire is refreshed soon, not in a loop", now + 1000, now - DAY, now, now + MIN_REFRESH_DELAY_MS],
  ])("%s", (_what, expiry, receivedAt, nowAt, want) => {
    expect(refreshDueAt({ name: "", clientId: "x", mode: "prb", expiry }, receivedAt, nowAt)).toBe(want);
  });
});

describe("TokenManager", () => {
  it("refreshes once when due, keeps the new token and stores it", async () => {
    const clock = new FakeClock();
    const store = memoryStore();
    const next = token(claims(clock.t + 2 * DAY));
    const refresh = vi.fn(async () => next);
    const m = new TokenManager(store, refresh, clock);
    const first = token(claims(clock.t + DAY));
    expect(m.accept(first)).toBe(true);
    expect(store.value?.token).toBe(first);

    clock.t += DAY - REFRESH_MARGIN_MS - 1;
    clock.tick();
    await Promise.resolve();
    expect(refresh).not.toHaveBeenCalled();

    clock.t += 2;
    await m.check();
    expect(refresh).toHaveBeenCalledWith(first);
    expect(m.current).toBe(next);
    expect(store.value?.token).toBe(next);
    await m.check();
    expect(refresh).toHaveBeenCalledTimes(1);
  });

  it("keeps the token after a failed refresh and tries again at the next check", async () => {
    const clock = new FakeClock();
    const ok = token(claims(clock.t + 3 * DAY));
    const refresh = vi.fn().mockRejectedValueOnce(new Error("offline")).mockResolvedValueOnce(ok);
    const m = new TokenManager(memoryStore(), refresh, clock);
    const t0 = token(claims(clock.t + DAY));
    m.accept(t0);
    clock.t += DAY;
    await m.check();
    expect(m.current).toBe(t0);
    await m.check();
    expect(m.current).toBe(ok);
  });

  it("restores a stored token with its receipt time and forgets an unreadable one", () => {
    const clock = new FakeClock();
    const stored = { token: token(claims(clock.t + DAY / 2)), receivedAt: clock.t - DAY / 2 };
    const m = new TokenManager(memoryStore(stored), async () => "", clock);
    expect(m.current).toBe(stored.token);
    expect(m.refreshDue).toBe(clock.t + DAY / 2 - REFRESH_MARGIN_MS);

    const store = memoryStore({ token: "junk", receivedAt: 1 });
    const bad = new TokenManager(store, async () => "", clock);
    expect(bad.current).toBeNull();
    expect(store.value).toBeNull();
  });

  it("clearing tells listeners, forgets the token and stops checking", () => {
    const clock = new FakeClock();
    const store = memoryStore();
    const m = new TokenManager(store, async () => "", clock);
    const seen: (string | null)[] = [];
    m.onChange((t) => seen.push(t));
    const t = token(claims(clock.t + DAY));
    m.accept(t);
    expect(clock.fns.size).toBe(1);
    m.clear();
    expect(seen).toEqual([t, null]);
    expect(store.value).toBeNull();
    expect(clock.fns.size).toBe(0);
  });
});
