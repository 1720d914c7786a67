import { describe, expect, it, vi } from "vitest";
import { LiveSocket, MessageRouter, RECONNECT_DELAYS_MS, commandIdOf, parseMessage, reconnectDelay, socketUrl, type SocketDeps, type WebSocketLike } from "../src/socket";

const frame = (msgType: string, data: unknown) => JSON.stringify({ msgType, data, ts: 5 }) + "\n";

describe("message routing", () => {
  it("parses frames of the agent and refuses others", () => {
    expect(parseMessage(frame("pingd", { val: "64 bytes" }))).toEqual({ msgType: "pingd", data: { val: "64 bytes" }, ts: 5 });
    for (const bad of ["", "not json", "[]", '{"data":1}', "null", '{"msgType":3}']) expect(parseMessage(bad)).toBeNull();
  });

  it.each([
    ["cmd", { state: "completed", id: "AbCdEfGhIj" }, "AbCdEfGhIj"],
    ["cmdm", { commandId: "QwErTyUiOp", message: "Connectivity ok" }, "QwErTyUiOp"],
    ["testd", { commandId: "ZxCvBnMaSd", testResultId: "r1" }, "ZxCvBnMaSd"],
    ["pingd", { val: "line" }, null],
    ["wlinkd", { rssi: -50 }, null],
    ["cmd", null, null],
  ])("the command of %s", (type, data, want) => {
    expect(commandIdOf({ msgType: type, data, ts: 0 })).toBe(want);
  });

  it("hands messages to type and command listeners, and stops after unsubscribe", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const r = new MessageRouter();
    const got: string[] = [];
    const offPing = r.on("pingd", (m) => got.push(`ping:${(m.data as { val: string }).val}`));
    r.onCommand("C1", (m) => got.push(`c1:${m.msgType}`));
    r.onCommand("C2", (m) => got.push(`c2:${m.msgType}`));
    r.on("cmd", () => {
      throw new Error("a failing listener does not stop the others");
    });
    r.on("cmd", (m) => got.push(`cmd:${(m.data as { state: string }).state}`));

    expect(r.dispatch(frame("pingd", { val: "a" }))).toBe(true);
    r.dispatch(frame("cmd", { state: "starting", id: "C1" }));
    r.dispatch(frame("testd", { commandId: "C2", testResultId: "x" }));
    r.dispatch(frame("cmdm", { commandId: "C3", message: "m" }));
    expect(r.dispatch("{broken")).toBe(false);
    offPing();
    r.dispatch(frame("pingd", { val: "b" }));
    expect(got).toEqual(["ping:a", "cmd:starting", "c1:cmd", "c2:testd"]);
  });
});

class FakeWs implements WebSocketLike {
  onopen: ((ev: any) => void) | null = null;
  onclose: ((ev: any) => void) | null = null;
  onmessage: ((ev: { data: any }) => void) | null = null;
  onerror: ((ev: any) => void) | null = null;
  closed: number | null = null;
  constructor(public url: string) {}
  close(code?: number) {
    this.closed = code ?? 1000;
  }
}

function harness(token: () => string | null) {
  const sockets: FakeWs[] = [];
  const timers: { fn: () => void; ms: number }[] = [];
  const deps: SocketDeps = {
    create: (url) => {
      const ws = new FakeWs(url);
      sockets.push(ws);
      return ws;
    },
    setTimeout: (fn, ms) => timers.push({ fn, ms }) - 1,
    clearTimeout: (h) => {
      timers[h as number].fn = () => {};
    },
  };
  const router = new MessageRouter();
  const s = new LiveSocket(router, () => {
    const t = token();
    return t ? socketUrl({ protocol: "http:", host: "dev:8080" }, t) : null;
  }, deps);
  return { s, sockets, timers, router };
}

describe("LiveSocket", () => {
  it("opens with the token in the query and delivers frames", () => {
    const h = harness(() => "a.b c");
    const seen: unknown[] = [];
    h.router.on("wlinkd", (m) => seen.push(m.data));
    h.s.start();
    expect(h.sockets[0].url).toBe("ws://dev:8080/api/ws?token=a.b%20c");
    h.sockets[0].onopen!({});
    expect(h.s.status).toBe("open");
    h.sockets[0].onmessage!({ data: frame("wlinkd", { rssi: -52 }) });
    expect(seen).toEqual([{ rssi: -52 }]);
  });

  it("reconnects within the rejoin window with the current token, then keeps trying", () => {
    let tok = "t1";
    const h = harness(() => tok);
    h.s.start();
    h.sockets[0].onopen!({});
    tok = "t2"; // refreshed meanwhile: same client, new token
    h.sockets[0].onclose!({ code: 1006 });
    expect(h.s.status).toBe("reconnecting");
    // The attempts before the rejoin window closes add up to less than 5 s.
    expect(RECONNECT_DELAYS_MS.reduce((a, b) => a + b, 0)).toBeLessThan(5000);
    expect(h.timers[0].ms).toBe(RECONNECT_DELAYS_MS[0]);
    h.timers[0].fn();
    expect(h.sockets[1].url).toContain("token=t2");
    h.sockets[1].onclose!({}); // failed attempt
    h.timers[1].fn();
    h.sockets[2].onopen!({});
    expect(h.s.status).toBe("open");
    // A successful open resets the back-off.
    h.sockets[2].onclose!({});
    expect(h.timers[2].ms).toBe(RECONNECT_DELAYS_MS[0]);
    expect(reconnectDelay(50)).toBeGreaterThan(RECONNECT_DELAYS_MS[0]);
  });

  it("stops for good on sign-out and does not reconnect", () => {
    const h = harness(() => "t");
    h.s.start();
    h.sockets[0].onopen!({});
    h.s.stop();
    expect(h.sockets[0].closed).toBe(1000);
    expect(h.s.status).toBe("closed");
    expect(h.timers.length).toBe(0);
  });

  it("does not connect without a token", () => {
    const h = harness(() => null);
    h.s.start();
    expect(h.sockets.length).toBe(0);
    expect(h.s.status).toBe("closed");
  });
});

describe("late command listeners", () => {
  it("receive what was said about their command before they subscribed", () => {
    const r = new MessageRouter();
    r.dispatch(frame("cmd", { state: "starting", id: "FAST" }));
    r.dispatch(frame("cmd", { state: "completed", id: "FAST" }));
    r.dispatch(frame("cmd", { state: "completed", id: "OTHER" }));
    const got: string[] = [];
    r.onCommand("FAST", (m) => got.push(m.msgType === "cmd" ? (m.data as { state: string }).state : m.msgType));
    r.dispatch(frame("cmdm", { commandId: "FAST", message: "late" }));
    expect(got).toEqual(["starting", "completed", "cmdm"]);
  });

  it("keeps a bounded number of commands", () => {
    const r = new MessageRouter();
    for (let i = 0; i < 150; i++) r.dispatch(frame("cmd", { state: "completed", id: `C${i}` }));
    let old = 0;
    let recent = 0;
    r.onCommand("C0", () => old++);
    r.onCommand("C149", () => recent++);
    expect([old, recent]).toEqual([0, 1]);
  });
});
