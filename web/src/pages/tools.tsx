// The measuring tools: ping with its live output, the Wi-Fi scan and the Wi-Fi log stream.
import { useEffect, useRef, useState } from "preact/hooks";
import { api, ApiError } from "../api";
import { router } from "../live";
import type { CommandState } from "../socket";
import { ErrorText, Field, Section, formatTime, num, useAction } from "../ui";

// Follows the state of one command: "running" until a final "cmd" arrives.
export function useCommandState(id: string | null) {
  const [state, setState] = useState<string | null>(null);
  useEffect(() => {
    setState(id ? "starting" : null);
    if (!id) return;
    return router.onCommand(id, (m) => {
      if (m.msgType === "cmd") setState((m.data as CommandState).state);
    });
  }, [id]);
  const running = state === "starting" || state === "running";
  return { state, running };
}

// A console of streamed lines, newest at the bottom, kept to the last lines.
function Console({ lines, label }: { lines: string[]; label: string }) {
  const ref = useRef<HTMLPreElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [lines.length]);
  return (
    <pre class="console" ref={ref} tabIndex={0} aria-label={label} role="log" aria-live="polite" data-testid={label}>
      {lines.join("\n")}
    </pre>
  );
}

const MAX_LINES = 500;

export function PingTool() {
  const [ip, setIp] = useState("");
  const [iface, setIface] = useState("");
  const [count, setCount] = useState("5");
  const [id, setId] = useState<string | null>(null);
  const [lines, setLines] = useState<string[]>([]);
  const act = useAction();
  const { state, running } = useCommandState(id);

  useEffect(
    () =>
      router.on<{ val: string }>("pingd", (m) => setLines((l) => [...l.slice(-(MAX_LINES - 1)), m.data.val])),
    [],
  );

  const start = (e: Event) => {
    e.preventDefault();
    void act.run(async () => {
      setLines([]);
      const r = await api.post<{ id: string }>("/cmd/ping", {
        limit: { limitType: "count", limitValue: Math.max(0, Math.floor(num(count))) },
        config: { ip: ip.trim(), iface: iface.trim() },
      });
      setId(r.id);
    });
  };
  const stop = () => id && void act.run(() => api.del(`/cmd/${id}`));

  return (
    <>
      <h1>Ping</h1>
      <Section title="Ping an address">
        <form class="row" onSubmit={start}>
          <Field label="IPv4 address" value={ip} onValue={setIp} required inputMode="decimal" placeholder="192.168.1.1" />
          <Field label="Interface (optional)" value={iface} onValue={setIface} placeholder="eth0" />
          <Field label="Count (0: until stopped)" type="number" min={0} value={count} onValue={setCount} />
          <div class="buttons">
            <button type="submit" class="primary" disabled={act.busy || running}>
              Start
            </button>
            <button type="button" disabled={!running} onClick={stop}>
              Stop
            </button>
          </div>
        </form>
        <ErrorText error={act.error} />
        {state && <p role="status">Ping {state}</p>}
        <Console lines={lines} label="ping output" />
      </Section>
    </>
  );
}

interface ScanData {
  mac: string;
  rssi: number;
  channel: number;
  freq: number;
  ssid: string;
}
interface ScanResult {
  ts: number;
  scan: ScanData[] | null;
  message: string;
  success: boolean;
  interface: string;
}

export function sortBySignal(scan: ScanData[]): ScanData[] {
  return [...scan].sort((a, b) => b.rssi - a.rssi || a.ssid.localeCompare(b.ssid));
}

export function ScanTool() {
  const [result, setResult] = useState<ScanResult | null>(null);
  const [id, setId] = useState<string | null>(null);
  const act = useAction();
  const { state, running } = useCommandState(id);

  const fetchLast = async () => {
    try {
      setResult(await api.get<ScanResult>("/cmd/wifiscan"));
    } catch (e) {
      if (!(e instanceof ApiError && e.status === 404)) throw e;
    }
  };
  useEffect(() => void act.run(fetchLast), []);
  useEffect(() => {
    if (state === "completed") void act.run(fetchLast);
  }, [state]);

  const scan = () =>
    void act.run(async () => {
      const r = await api.post<{ id: string }>("/cmd/wifiscan", { limit: { limitType: "count", limitValue: 1 }, config: {} });
      setId(r.id);
    });

  const rows = sortBySignal(result?.scan ?? []);
  return (
    <>
      <h1>Wi-Fi scan</h1>
      <Section
        title="Access points"
        actions={
          <button type="button" class="primary" onClick={scan} disabled={running || act.busy}>
            {running ? "Scanning…" : "Scan"}
          </button>
        }
      >
        <ErrorText error={act.error} />
        {result && !result.success && <p class="error">Scan failed: {result.message}</p>}
        {result && (
          <p>
            Interface {result.interface}, scanned {formatTime(result.ts)}, {rows.length} access points.
          </p>
        )}
        {!result && !running && <p>No scan yet.</p>}
        <div class="scroll">
          <table>
            <caption class="sr-only">Access points sorted by signal, strongest first</caption>
            <thead>
              <tr>
                <th scope="col">SSID</th>
                <th scope="col" aria-sort="descending">
                  Signal
                </th>
                <th scope="col">Channel</th>
                <th scope="col">Frequency</th>
                <th scope="col">MAC</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((r) => (
                <tr key={r.mac}>
                  <td>{r.ssid || <em>hidden</em>}</td>
                  <td>{r.rssi} dBm</td>
                  <td>{r.channel}</td>
                  <td>{r.freq} MHz</td>
                  <td>{r.mac}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      </Section>
    </>
  );
}

export function WifiLogTool() {
  const [minutes, setMinutes] = useState("1");
  const [id, setId] = useState<string | null>(null);
  const [lines, setLines] = useState<string[]>([]);
  const act = useAction();
  const { state, running } = useCommandState(id);

  useEffect(() => router.on<{ val: string }>("wlogd", (m) => setLines((l) => [...l.slice(-(MAX_LINES - 1)), m.data.val])), []);
  // Leaving the page leaves the stream (others may still follow it).
  useEffect(() => () => void (id && api.post(`/cmd/${id}/unsubscribe`).catch(() => {})), [id]);

  const start = (e: Event) => {
    e.preventDefault();
    void act.run(async () => {
      const r = await api.post<{ id: string }>("/cmd/wifilog", {
        limit: { limitType: "unlimited", limitValue: 0 },
        config: { historyMinutes: Math.floor(num(minutes)) },
      });
      setId(r.id);
    });
  };
  const stop = () =>
    id &&
    void act.run(async () => {
      await api.post(`/cmd/${id}/unsubscribe`);
      setId(null);
    });

  return (
    <>
      <h1>Wi-Fi log</h1>
      <Section title="Log stream">
        <form class="row" onSubmit={start}>
          <Field label="History (minutes, 0–10)" type="number" min={0} max={10} value={minutes} onValue={setMinutes} />
          <div class="buttons">
            <button type="submit" class="primary" disabled={running || act.busy}>
              Follow
            </button>
            <button type="button" onClick={stop} disabled={!running}>
              Stop
            </button>
            <button type="button" onClick={() => setLines([])}>
              Clear
            </button>
          </div>
        </form>
        <ErrorText error={act.error} />
        {state && <p role="status">Log stream {state}</p>}
        <Console lines={lines} label="Wi-Fi log" />
      </Section>
    </>
  );
}
