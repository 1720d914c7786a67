// Judging stored test results against a metric set: the value of a metric source in one result,
// and the verdict for a location from all results taken there.

export interface MetricSource {
  name: string;
  level: number;
  unit: string;
  display: string;
  low_best: boolean;
  source_type: string;
  source_property: string;
}

export interface Metric {
  value: number;
  sourceName: string;
  source?: MetricSource | null;
}

export type Verdict = "pass" | "fail" | "nodata";

// The part of a stored result that metrics read (keys as the agent sends them).
export interface ResultData {
  result?: {
    wifiLinkData?: unknown[] | null;
    wifiResult?: Record<string, number> | null;
    l3Result?: { success?: boolean; data?: Record<string, number> } | null;
    l4TcpResult?: { success?: boolean; data?: Record<string, number> } | null;
    l4UdpResult?: { success?: boolean; data?: Record<string, number> } | null;
  } | null;
  parameters?: Record<string, unknown> | null;
}

export interface StoredTest {
  id: string;
  started: number;
  sequenceId: string;
  locations: { id: string; locationId: string; reached: number }[] | null;
  note: string;
  suppress: boolean;
  data: ResultData | null;
}

// Where each source property is read: the result part and the figure in it.
const PROPERTIES: Record<string, [part: "l3" | "tcp" | "udp" | "wlink", key: string]> = {
  l3Jitter: ["l3", "jitter"],
  l3Max: ["l3", "max"],
  l3Avg: ["l3", "avg"],
  l3LostPct: ["l3", "lostPct"],
  udpJitter: ["udp", "jitterMs"],
  udpLostPct: ["udp", "lostPct"],
  udpBdw: ["udp", "mbps"],
  udpPct: ["udp", "bdwPct"],
  tcpBdw: ["tcp", "mbps"],
  tcpPct: ["tcp", "bdwPct"],
  rssiAvg: ["wlink", "rssiAvg"],
  rssiMin: ["wlink", "rssiMin"],
};

// The value of a source in one result, or null when that result has none: the test was not run
// or failed, or (for Wi-Fi figures) no link reading was captured. A latency test without any
// reply has no latency or jitter figures, though its loss (100 %) counts.
export function metricValue(data: ResultData | null | undefined, source: MetricSource): number | null {
  const where = PROPERTIES[source.source_property];
  const r = data?.result;
  if (!where || !r) return null;
  const [part, key] = where;
  if (part === "wlink") {
    const w = r.wifiResult;
    if (!r.wifiLinkData || r.wifiLinkData.length === 0 || !w) return null;
    const v = w[key];
    return typeof v === "number" && v !== 0 ? v : null;
  }
  const test = part === "l3" ? r.l3Result : part === "tcp" ? r.l4TcpResult : r.l4UdpResult;
  if (!test?.success || !test.data) return null;
  if (part === "l3" && key !== "lostPct" && !(test.data.rec > 0)) return null;
  const v = test.data[key];
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

export function judge(value: number | null, threshold: number, lowBest: boolean): Verdict {
  if (value === null) return "nodata";
  return (lowBest ? value <= threshold : value >= threshold) ? "pass" : "fail";
}

// The worst value among several results: the highest where low is best, else the lowest.
export function worst(values: (number | null)[], lowBest: boolean): number | null {
  const v = values.filter((x): x is number => x !== null);
  if (v.length === 0) return null;
  return lowBest ? Math.max(...v) : Math.min(...v);
}

// The verdict of every location: from the results (not suppressed) that reached it, the worst
// value of the metric against its threshold. Locations without such results have no data.
export function locationVerdicts(
  locationIds: string[],
  tests: StoredTest[],
  metric: Metric,
  source: MetricSource,
): Map<string, { verdict: Verdict; value: number | null; count: number }> {
  const values = new Map<string, (number | null)[]>();
  for (const t of tests) {
    if (t.suppress) continue;
    const v = metricValue(t.data, source);
    const seen = new Set<string>();
    for (const l of t.locations ?? []) {
      if (seen.has(l.locationId)) continue;
      seen.add(l.locationId);
      if (!values.has(l.locationId)) values.set(l.locationId, []);
      values.get(l.locationId)!.push(v);
    }
  }
  const out = new Map<string, { verdict: Verdict; value: number | null; count: number }>();
  for (const id of locationIds) {
    const vs = values.get(id) ?? [];
    const value = worst(vs, source.low_best);
    out.set(id, { verdict: judge(value, metric.value, source.low_best), value, count: vs.length });
  }
  return out;
}

export function formatValue(v: number | null, unit: string): string {
  if (v === null) return "no data";
  const rounded = Math.abs(v) >= 100 ? v.toFixed(0) : v.toFixed(2).replace(/\.?0+$/, "");
  return `${rounded} ${unit}`.trim();
}
