// The analyser's dashboard: the system summary and the live Wi-Fi link.
import { useEffect, useState } from "preact/hooks";
import { api } from "../api";
import { router } from "../live";
import { ErrorText, Section, formatTime, useLoad } from "../ui";
import { LinkChart, type LinkPoint } from "./linkchart";

export interface WifiLink {
  ts: number;
  state: string;
  tx: number;
  rx: number;
  interface: string;
  txMCS: number | null;
  rxMCS: number | null;
  rssi: number;
  mac: string;
  freq: number;
  channel: number;
  width: number;
  ssid: string;
  txInfo: string;
  rxInfo: string;
}

export interface SystemSummary {
  state: {
    system: string;
    uptimeSec: number;
    currentTime: number;
    cpuPct: number;
    memTotalMB: number;
    memUsedMB: number;
    disks: { name: string; mount: string; totalMB: number; usedMB: number; FreePct: number }[] | null;
    temps: { zone: string; temp: number }[] | null;
    iperfVersion: string;
  };
  wifi: WifiLink | null;
  network: { name: string; mac: string; addresses: { cidr: string; ip: string; mask: string }[] | null; gateway: string; up: boolean }[] | null;
}

const MAX_POINTS = 60;

function uptime(sec: number): string {
  const d = Math.floor(sec / 86400);
  const h = Math.floor((sec % 86400) / 3600);
  const m = Math.floor((sec % 3600) / 60);
  return `${d ? `${d} d ` : ""}${h} h ${m} min`;
}

export function SystemSummaryView({ summary }: { summary: SystemSummary }) {
  const s = summary.state;
  return (
    <div class="grid">
      <dl class="facts">
        <dt>System</dt>
        <dd>{s.system || "–"}</dd>
        <dt>Uptime</dt>
        <dd>{uptime(s.uptimeSec)}</dd>
        <dt>Device time</dt>
        <dd>{formatTime(s.currentTime)}</dd>
        <dt>CPU</dt>
        <dd>{s.cpuPct.toFixed(1)} %</dd>
        <dt>Memory</dt>
        <dd>
          {s.memUsedMB} / {s.memTotalMB} MB
        </dd>
        <dt>iperf3</dt>
        <dd>{s.iperfVersion || "–"}</dd>
        {(s.temps ?? []).map((t) => [<dt key={`z${t.zone}`}>Temperature {t.zone}</dt>, <dd key={`t${t.zone}`}>{t.temp} °C</dd>])}
      </dl>
      <div>
        <table>
          <caption>Disks</caption>
          <thead>
            <tr>
              <th scope="col">Mount</th>
              <th scope="col">Used</th>
              <th scope="col">Free</th>
            </tr>
          </thead>
          <tbody>
            {(s.disks ?? []).map((d) => (
              <tr key={d.mount}>
                <td>{d.mount}</td>
                <td>
                  {d.usedMB} / {d.totalMB} MB
                </td>
                <td>{d.FreePct} %</td>
              </tr>
            ))}
          </tbody>
        </table>
        <table>
          <caption>Interfaces</caption>
          <thead>
            <tr>
              <th scope="col">Name</th>
              <th scope="col">Addresses</th>
              <th scope="col">Gateway</th>
              <th scope="col">State</th>
            </tr>
          </thead>
          <tbody>
            {(summary.network ?? []).map((n) => (
              <tr key={n.name}>
                <td>{n.name}</td>
                <td>{(n.addresses ?? []).map((a) => a.cidr).join(", ") || "–"}</td>
                <td>{n.gateway || "–"}</td>
                <td>{n.up ? "up" : "down"}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}

export function Dashboard() {
  const summary = useLoad(() => api.get<SystemSummary>("/sys/info"));
  const [points, setPoints] = useState<LinkPoint[]>([]);
  const [link, setLink] = useState<WifiLink | null>(null);

  useEffect(() => {
    const t = setInterval(() => void summary.reload(), 5000);
    const off = router.on<WifiLink>("wlinkd", (m) => {
      const l = m.data;
      setLink(l);
      setPoints((p) => [...p.slice(-(MAX_POINTS - 1)), { ts: l.ts || m.ts, rssi: l.state === "ok" ? l.rssi : null, tx: l.tx, rx: l.rx }]);
    });
    return () => {
      clearInterval(t);
      off();
    };
  }, []);

  const current = link ?? summary.data?.wifi ?? null;
  return (
    <>
      <h1>Dashboard</h1>
      <Section title="Wi-Fi link">
        {current ? (
          <dl class="facts inline" aria-live="polite" data-testid="wifi-link">
            <dt>State</dt>
            <dd>{current.state}</dd>
            <dt>SSID</dt>
            <dd>{current.ssid || "–"}</dd>
            <dt>Access point</dt>
            <dd>{current.mac || "–"}</dd>
            <dt>Signal</dt>
            <dd>{current.state === "ok" ? `${current.rssi} dBm` : "–"}</dd>
            <dt>Channel</dt>
            <dd>
              {current.channel ? `${current.channel} (${current.freq} MHz, ${current.width} MHz wide)` : "–"}
            </dd>
            <dt>Transmit</dt>
            <dd>{current.tx} Mbit/s{current.txMCS !== null ? `, MCS ${current.txMCS}` : ""}</dd>
            <dt>Receive</dt>
            <dd>{current.rx} Mbit/s{current.rxMCS !== null ? `, MCS ${current.rxMCS}` : ""}</dd>
          </dl>
        ) : (
          <p>No Wi-Fi link reading yet.</p>
        )}
        <LinkChart points={points} />
      </Section>
      <Section title="System">
        <ErrorText error={summary.error} />
        {summary.data && <SystemSummaryView summary={summary.data} />}
      </Section>
    </>
  );
}
