import { describe, expect, it } from "vitest";
import { formatValue, judge, locationVerdicts, metricValue, type MetricSource, type ResultData, type StoredTest } from "../src/metrics";

// Sources as the agent's catalogue lists them.
const src = (name: string, property: string, lowBest: boolean, type = ""): MetricSource => ({
  name,
  level: 0,
  unit: "",
  display: name,
  low_best: lowBest,
  source_type: type,
  source_property: property,
});
const latencyAvg = src("latencyAvg", "l3Avg", true, "l3");
const l3Loss = src("l3PacketLoss", "l3LostPct", true, "l3");
const tcpMb = src("tcpMb", "tcpBdw", false, "tcp");
const udpJitter = src("l4Jitter", "udpJitter", true, "udp");
const rssiAvg = src("rssiAvg", "rssiAvg", false, "wlink");

function data(o: { l3?: Record<string, number> | false; tcp?: number | false; udp?: Record<string, number>; rssi?: number; wifi?: boolean }): ResultData {
  return {
    result: {
      wifiLinkData: o.wifi === false ? null : [{}],
      wifiResult: { rssiAvg: o.rssi ?? 0, rssiMin: o.rssi ?? 0 },
      l3Result: o.l3 === false ? { success: false, data: { avg: 0, rec: 0, lostPct: 0 } } : { success: true, data: { avg: 5, max: 9, jitter: 1, lostPct: 0, rec: 10, ...(o.l3 || {}) } },
      l4TcpResult: o.tcp === false || o.tcp === undefined ? { success: false, data: { mbps: 0 } } : { success: true, data: { mbps: o.tcp, bdwPct: 100 } },
      l4UdpResult: o.udp ? { success: true, data: o.udp } : { success: false, data: {} },
    },
  };
}

describe("metricValue", () => {
  it.each([
    ["latency average", data({ l3: { avg: 12.5 } }), latencyAvg, 12.5],
    ["latency of a failed test", data({ l3: false }), latencyAvg, null],
    ["latency without replies", data({ l3: { rec: 0, lostPct: 100 } }), latencyAvg, null],
    ["loss without replies still counts", data({ l3: { rec: 0, lostPct: 100 } }), l3Loss, 100],
    ["TCP throughput", data({ tcp: 940.12 }), tcpMb, 940.12],
    ["TCP not run", data({}), tcpMb, null],
    ["UDP jitter", data({ udp: { jitterMs: 0.25, mbps: 1 } }), udpJitter, 0.25],
    ["signal", data({ rssi: -61 }), rssiAvg, -61],
    ["signal without capture", data({ rssi: -61, wifi: false }), rssiAvg, null],
    ["signal 0 means not reported", data({ rssi: 0 }), rssiAvg, null],
    ["no data at all", null, tcpMb, null],
    ["an unknown property", data({ tcp: 5 }), src("x", "nothing", true), null],
  ])("%s", (_what, d, source, want) => {
    expect(metricValue(d, source)).toBe(want);
  });
});

describe("judge", () => {
  it.each([
    [10, 50, true, "pass"],
    [50, 50, true, "pass"],
    [50.01, 50, true, "fail"],
    [-65, -65, false, "pass"],
    [-70, -65, false, "fail"],
    [null, 1, false, "nodata"],
  ] as const)("%s against %s (low best %s)", (v, t, low, want) => {
    expect(judge(v, t, low)).toBe(want);
  });
});

describe("locationVerdicts", () => {
  const test = (id: string, locs: string[], d: ResultData, suppress = false): StoredTest => ({
    id,
    started: 1,
    sequenceId: "s",
    locations: locs.map((l, i) => ({ id: `${id}${i}`, locationId: l, reached: i })),
    note: "",
    suppress,
    data: d,
  });

  it("takes the worst result at each location, skips suppressed ones and marks the rest no data", () => {
    const tests = [
      test("t1", ["A"], data({ tcp: 50 })),
      test("t2", ["A", "B"], data({ tcp: 8 })), // a moving test reached A and B
      test("t3", ["C"], data({ tcp: 100 })),
      test("t4", ["C"], data({ tcp: 1 }), true), // suppressed: ignored
      test("t5", ["D", "D"], data({})), // TCP not run
    ];
    const v = locationVerdicts(["A", "B", "C", "D", "E"], tests, { sourceName: "tcpMb", value: 10 }, tcpMb);
    expect(Object.fromEntries([...v].map(([k, x]) => [k, [x.verdict, x.value, x.count]]))).toEqual({
      A: ["fail", 8, 2],
      B: ["fail", 8, 1],
      C: ["pass", 100, 1],
      D: ["nodata", null, 1],
      E: ["nodata", null, 0],
    });
  });

  it("where low is best the highest value decides", () => {
    const tests = [test("a", ["L"], data({ l3: { avg: 20 } })), test("b", ["L"], data({ l3: { avg: 60 } }))];
    const v = locationVerdicts(["L"], tests, { sourceName: "latencyAvg", value: 50 }, latencyAvg);
    expect(v.get("L")).toEqual({ verdict: "fail", value: 60, count: 2 });
  });
});

describe("formatValue", () => {
  it.each([
    [null, "ms", "no data"],
    [12.5, "ms", "12.5 ms"],
    [940.123, "Mbps", "940 Mbps"],
    [-52, "dBm", "-52 dBm"],
    [3, "%", "3 %"],
  ] as const)("%s %s", (v, u, want) => {
    expect(formatValue(v, u)).toBe(want);
  });
});
