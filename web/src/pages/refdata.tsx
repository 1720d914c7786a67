// Reference data: test endpoints, parameter sets, metric sets and floor plans.
import { useEffect, useState } from "preact/hooks";
import { api } from "../api";
import { imageSrc, imageType, readFileBase64 } from "../image";
import type { Metric, MetricSource } from "../metrics";
import { Check, ErrorText, Field, Ok, Section, num, useAction, useId, useLoad } from "../ui";

export interface Endpoint {
  id?: string;
  updated?: number;
  name: string;
  location: string;
  address: string;
  port: number;
  rspId: string;
  apiKey: string;
}

export interface ParamSet {
  id?: string;
  updated?: number;
  name: string;
  display?: string;
  durationSec?: number;
  l4Udp: boolean;
  l4UdpSec: number;
  l4UdpMb: number;
  l4Tcp: boolean;
  l4TcpSec: number;
  l4TcpMb: number;
  l3: boolean;
  l3Sec: number;
  l3Seq: boolean;
  l4dscp: string;
  l3tos: string;
}

export interface MetricSet {
  id?: string;
  updated?: number;
  name: string;
  metrics: Metric[] | null;
}

export interface PlanInfo {
  id: string;
  updated: number;
  name: string;
}

function confirmDelete(what: string): boolean {
  return confirm(`Delete ${what}?`);
}

// ---- Endpoints ----

const EMPTY_ENDPOINT: Endpoint = { name: "", location: "", address: "", port: 5201, rspId: "", apiKey: "" };

interface CheckResult {
  endpointId: string;
  error: string;
  l3Ok: boolean;
  l4Ok: boolean;
  l3Err: string;
  l4Err: string;
  isDynamic?: boolean;
}

function CheckView({ r }: { r: CheckResult }) {
  return (
    <p role="status" class={r.l3Ok && r.l4Ok && !r.error ? "ok" : "error"}>
      Latency: {r.l3Ok ? "ok" : `failed${r.l3Err ? ` (${r.l3Err})` : ""}`}; throughput: {r.l4Ok ? "ok" : `failed${r.l4Err ? ` (${r.l4Err})` : ""}`}
      {r.isDynamic !== undefined && `; dynamic instance: ${r.isDynamic ? "yes" : "no"}`}
      {r.error && `; ${r.error}`}
    </p>
  );
}

export function EndpointsPage() {
  const list = useLoad(() => api.get<Endpoint[]>("/endpoints"));
  const [edit, setEdit] = useState<Endpoint | null>(null);
  const [checks, setChecks] = useState<Record<string, CheckResult>>({});
  const [checking, setChecking] = useState<string | null>(null);
  const act = useAction();

  const save = (e: Event) => {
    e.preventDefault();
    if (!edit) return;
    void act.run(async () => {
      const body = { ...edit, port: Math.floor(num(String(edit.port))) };
      if (edit.id) await api.patch("/endpoints", body);
      else await api.post("/endpoints", body);
      setEdit(null);
      await list.reload();
    }, "Endpoint saved");
  };
  const remove = (ep: Endpoint) =>
    confirmDelete(`endpoint ${ep.name}`) &&
    void act.run(async () => {
      await api.del(`/endpoints/${ep.id}`);
      await list.reload();
    });
  const check = (ep: Endpoint, dynamic: boolean) =>
    void act.run(async () => {
      setChecking(ep.id!);
      try {
        const r = await api.post<CheckResult>(dynamic ? "/cmd/depcheck" : "/cmd/epcheck", {
          limit: { limitType: "count", limitValue: 1 },
          config: { endpointId: ep.id, iface: "", timeout: 10 },
        });
        setChecks((c) => ({ ...c, [ep.id!]: r }));
      } finally {
        setChecking(null);
      }
    });

  const set = <K extends keyof Endpoint>(k: K) => (v: string) => setEdit((e) => e && { ...e, [k]: v });
  return (
    <>
      <h1>Endpoints</h1>
      <Section
        title="Test endpoints"
        actions={
          <button type="button" class="primary" onClick={() => setEdit({ ...EMPTY_ENDPOINT })}>
            New endpoint
          </button>
        }
      >
        <ErrorText error={list.error ?? act.error} />
        <Ok text={act.done} />
        {edit && (
          <form class="editor" onSubmit={save} aria-label={edit.id ? "Edit endpoint" : "New endpoint"}>
            <Field label="Name" value={edit.name} onValue={set("name")} required />
            <Field label="Address (IPv4)" value={edit.address} onValue={set("address")} required inputMode="decimal" />
            <Field label="iperf3 port" type="number" min={1} max={65535} value={edit.port} onValue={set("port")} />
            <Field label="Location" value={edit.location} onValue={set("location")} />
            <Field label="Test endpoint id" value={edit.rspId} onValue={set("rspId")} />
            <Field
              label="API key"
              value={edit.apiKey}
              onValue={set("apiKey")}
              autoComplete="off"
              spellcheck={false}
              hint="One of the two API keys of the test endpoint; needed for dynamic iperf3 instances."
            />
            {edit.id && <p class="hint">Empty fields keep their stored value.</p>}
            <div class="buttons">
              <button type="submit" class="primary" disabled={act.busy}>
                Save
              </button>
              <button type="button" onClick={() => setEdit(null)}>
                Cancel
              </button>
            </div>
          </form>
        )}
        <ul class="items">
          {(list.data ?? []).map((ep) => (
            <li key={ep.id}>
              <div class="item-main">
                <strong>{ep.name}</strong> {ep.address}:{ep.port}
                {ep.location && <span class="muted"> · {ep.location}</span>}
                {ep.apiKey && <span class="muted"> · API key set</span>}
                {checks[ep.id!] && <CheckView r={checks[ep.id!]} />}
                {checking === ep.id && <p role="status">Checking…</p>}
              </div>
              <div class="buttons">
                <button type="button" onClick={() => check(ep, false)} disabled={checking !== null}>
                  Check
                </button>
                <button type="button" onClick={() => check(ep, true)} disabled={checking !== null}>
                  Dynamic check
                </button>
                <button type="button" onClick={() => setEdit({ ...ep })} aria-label={`Edit ${ep.name}`}>
                  Edit
                </button>
                <button type="button" class="danger" onClick={() => remove(ep)} aria-label={`Delete ${ep.name}`}>
                  Delete
                </button>
              </div>
            </li>
          ))}
          {list.data?.length === 0 && <li>No endpoints yet.</li>}
        </ul>
      </Section>
    </>
  );
}

// ---- Parameter sets ----

const EMPTY_PARAMS: ParamSet = {
  name: "",
  l3: true,
  l3Sec: 10,
  l3Seq: false,
  l3tos: "",
  l4Tcp: true,
  l4TcpSec: 10,
  l4TcpMb: 0,
  l4Udp: false,
  l4UdpSec: 10,
  l4UdpMb: 10,
  l4dscp: "",
};

export function ParamsPage() {
  const list = useLoad(() => api.get<ParamSet[]>("/params"));
  const [edit, setEdit] = useState<ParamSet | null>(null);
  const act = useAction();

  const save = (e: Event) => {
    e.preventDefault();
    if (!edit) return;
    void act.run(async () => {
      const body: ParamSet = {
        ...edit,
        l3Sec: Math.floor(num(String(edit.l3Sec))),
        l4TcpSec: Math.floor(num(String(edit.l4TcpSec))),
        l4TcpMb: Math.floor(num(String(edit.l4TcpMb))),
        l4UdpSec: Math.floor(num(String(edit.l4UdpSec))),
        l4UdpMb: Math.floor(num(String(edit.l4UdpMb))),
      };
      delete body.display;
      delete body.durationSec;
      if (edit.id) await api.patch("/params", body);
      else await api.post("/params", body);
      setEdit(null);
      await list.reload();
    }, "Parameter set saved");
  };
  const remove = (p: ParamSet) =>
    confirmDelete(`parameter set ${p.name}`) &&
    void act.run(async () => {
      await api.del(`/params/${p.id}`);
      await list.reload();
    });
  const set = <K extends keyof ParamSet>(k: K) => (v: ParamSet[K]) => setEdit((e) => e && { ...e, [k]: v });

  return (
    <>
      <h1>Parameter sets</h1>
      <Section
        title="What a network test measures"
        actions={
          <button type="button" class="primary" onClick={() => setEdit({ ...EMPTY_PARAMS })}>
            New parameter set
          </button>
        }
      >
        <ErrorText error={list.error ?? act.error} />
        <Ok text={act.done} />
        {edit && (
          <form class="editor" onSubmit={save} aria-label={edit.id ? "Edit parameter set" : "New parameter set"}>
            <Field label="Name" value={edit.name} onValue={set("name")} required />
            <fieldset>
              <legend>Latency (ping)</legend>
              <Check label="Run latency test" checked={edit.l3} onChange={set("l3")} />
              <Field label="Latency seconds" type="number" min={0} value={edit.l3Sec} onValue={(v) => set("l3Sec")(v as any)} />
              <Check label="Latency before throughput (sequential)" checked={edit.l3Seq} onChange={set("l3Seq")} />
              <Field label="TOS byte (0–254)" value={edit.l3tos} onValue={set("l3tos")} inputMode="numeric" />
            </fieldset>
            <fieldset>
              <legend>TCP throughput</legend>
              <Check label="Run TCP test" checked={edit.l4Tcp} onChange={set("l4Tcp")} />
              <Field label="TCP seconds" type="number" min={0} value={edit.l4TcpSec} onValue={(v) => set("l4TcpSec")(v as any)} />
              <Field label="TCP rate cap (Mbit/s, 0: none)" type="number" min={0} value={edit.l4TcpMb} onValue={(v) => set("l4TcpMb")(v as any)} />
            </fieldset>
            <fieldset>
              <legend>UDP throughput</legend>
              <Check label="Run UDP test" checked={edit.l4Udp} onChange={set("l4Udp")} />
              <Field label="UDP seconds" type="number" min={0} value={edit.l4UdpSec} onValue={(v) => set("l4UdpSec")(v as any)} />
              <Field label="UDP rate (Mbit/s)" type="number" min={0} value={edit.l4UdpMb} onValue={(v) => set("l4UdpMb")(v as any)} />
              <Field label="DSCP (0–63)" value={edit.l4dscp} onValue={set("l4dscp")} inputMode="numeric" />
            </fieldset>
            <div class="buttons">
              <button type="submit" class="primary" disabled={act.busy}>
                Save
              </button>
              <button type="button" onClick={() => setEdit(null)}>
                Cancel
              </button>
            </div>
          </form>
        )}
        <ul class="items">
          {(list.data ?? []).map((p) => (
            <li key={p.id}>
              <div class="item-main">
                <strong>{p.display ?? p.name}</strong>
                <span class="muted">
                  {" "}
                  · {[p.l3 && `latency ${p.l3Sec} s`, p.l4Tcp && `TCP ${p.l4TcpSec} s`, p.l4Udp && `UDP ${p.l4UdpSec} s at ${p.l4UdpMb} Mbit/s`].filter(Boolean).join(", ") || "no tests"}
                </span>
              </div>
              <div class="buttons">
                <button type="button" onClick={() => setEdit({ ...p })} aria-label={`Edit ${p.name}`}>
                  Edit
                </button>
                <button type="button" class="danger" onClick={() => remove(p)} aria-label={`Delete ${p.name}`}>
                  Delete
                </button>
              </div>
            </li>
          ))}
          {list.data?.length === 0 && <li>No parameter sets yet.</li>}
        </ul>
      </Section>
    </>
  );
}

// ---- Metric sets ----

export function useMetricSources() {
  return useLoad(() => api.get<MetricSource[]>("/metrics/sources"));
}

interface MetricRow {
  on: boolean;
  value: string;
}

export function MetricsPage() {
  const list = useLoad(() => api.get<MetricSet[]>("/metrics"));
  const sources = useMetricSources();
  const [edit, setEdit] = useState<{ id?: string; name: string; rows: Record<string, MetricRow> } | null>(null);
  const [expanded, setExpanded] = useState<Record<string, MetricSet>>({});
  const act = useAction();

  const open = (set?: MetricSet) =>
    void act.run(async () => {
      const rows: Record<string, MetricRow> = {};
      for (const s of sources.data ?? []) rows[s.name] = { on: false, value: String(s.level) };
      if (set?.id) {
        const full = await api.get<MetricSet>(`/metrics/${set.id}`);
        for (const m of full.metrics ?? []) rows[m.sourceName] = { on: true, value: String(m.value) };
        setEdit({ id: set.id, name: full.name, rows });
      } else setEdit({ name: "", rows });
    });
  const save = (e: Event) => {
    e.preventDefault();
    if (!edit) return;
    void act.run(async () => {
      const metrics = Object.entries(edit.rows)
        .filter(([, r]) => r.on)
        .map(([sourceName, r]) => ({ sourceName, value: Math.round(num(r.value)) }));
      const body = { id: edit.id, name: edit.name, metrics };
      if (edit.id) await api.patch("/metrics", body);
      else await api.post("/metrics", body);
      setEdit(null);
      await list.reload();
    }, "Metric set saved");
  };
  const remove = (m: MetricSet) =>
    confirmDelete(`metric set ${m.name}`) &&
    void act.run(async () => {
      await api.del(`/metrics/${m.id}`);
      await list.reload();
    });
  const show = (m: MetricSet) =>
    void act.run(async () => {
      if (expanded[m.id!]) {
        const { [m.id!]: _, ...rest } = expanded;
        setExpanded(rest);
      } else setExpanded({ ...expanded, [m.id!]: await api.get<MetricSet>(`/metrics/${m.id}`) });
    });

  return (
    <>
      <h1>Metric sets</h1>
      <Section
        title="Thresholds for judging results"
        actions={
          <button type="button" class="primary" onClick={() => open()} disabled={!sources.data}>
            New metric set
          </button>
        }
      >
        <ErrorText error={list.error ?? sources.error ?? act.error} />
        <Ok text={act.done} />
        {edit && (
          <form class="editor" onSubmit={save} aria-label={edit.id ? "Edit metric set" : "New metric set"}>
            <Field label="Name" value={edit.name} onValue={(v) => setEdit({ ...edit, name: v })} required />
            <fieldset>
              <legend>Metrics and thresholds</legend>
              <div class="metric-grid">
                {(sources.data ?? []).map((s) => (
                  <MetricEditRow
                    key={s.name}
                    source={s}
                    row={edit.rows[s.name]}
                    onRow={(r) => setEdit({ ...edit, rows: { ...edit.rows, [s.name]: r } })}
                  />
                ))}
              </div>
            </fieldset>
            <div class="buttons">
              <button type="submit" class="primary" disabled={act.busy}>
                Save
              </button>
              <button type="button" onClick={() => setEdit(null)}>
                Cancel
              </button>
            </div>
          </form>
        )}
        <ul class="items">
          {(list.data ?? []).map((m) => (
            <li key={m.id}>
              <div class="item-main">
                <strong>{m.name}</strong>
                {expanded[m.id!] && (
                  <ul class="plain">
                    {(expanded[m.id!].metrics ?? []).map((x) => (
                      <li key={x.sourceName}>
                        {x.source?.display ?? x.sourceName}: {x.source?.low_best ? "at most" : "at least"} {x.value} {x.source?.unit}
                      </li>
                    ))}
                  </ul>
                )}
              </div>
              <div class="buttons">
                <button type="button" onClick={() => show(m)} aria-expanded={!!expanded[m.id!]}>
                  Thresholds
                </button>
                <button type="button" onClick={() => open(m)} aria-label={`Edit ${m.name}`}>
                  Edit
                </button>
                <button type="button" class="danger" onClick={() => remove(m)} aria-label={`Delete ${m.name}`}>
                  Delete
                </button>
              </div>
            </li>
          ))}
          {list.data?.length === 0 && <li>No metric sets yet.</li>}
        </ul>
      </Section>
    </>
  );
}

function MetricEditRow({ source, row, onRow }: { source: MetricSource; row: MetricRow; onRow: (r: MetricRow) => void }) {
  const id = useId("m");
  return (
    <div class="metric-row">
      <input id={id} type="checkbox" checked={row.on} onChange={(e) => onRow({ ...row, on: (e.currentTarget as HTMLInputElement).checked })} />
      <label for={id}>{source.display}</label>
      <label class="sr-only" for={`${id}-v`}>
        {source.display} threshold in {source.unit}
      </label>
      <input
        id={`${id}-v`}
        type="number"
        value={row.value}
        disabled={!row.on}
        onInput={(e) => onRow({ ...row, value: (e.currentTarget as HTMLInputElement).value })}
      />
      <span class="muted">
        {source.unit} ({source.low_best ? "at most" : "at least"})
      </span>
    </div>
  );
}

// ---- Floor plans ----

export function PlansPage() {
  const list = useLoad(() => api.get<PlanInfo[]>("/plans"));
  const [name, setName] = useState("");
  const [file, setFile] = useState<File | null>(null);
  const [preview, setPreview] = useState<{ id: string; src: string | null } | null>(null);
  const act = useAction();
  const fileId = useId();

  const upload = (e: Event) => {
    e.preventDefault();
    if (!file) return;
    void act.run(async () => {
      const base64 = await readFileBase64(file);
      if (!imageType(base64)) throw new Error("The file is not an image (PNG, JPEG, GIF, WebP, SVG or BMP)");
      await api.post("/plans", { name: name.trim() || file.name.replace(/\.[^.]+$/, ""), base64 });
      setName("");
      setFile(null);
      (document.getElementById(fileId) as HTMLInputElement | null)?.form?.reset();
      await list.reload();
    }, "Floor plan uploaded");
  };
  const show = (p: PlanInfo) =>
    void act.run(async () => {
      if (preview?.id === p.id) return setPreview(null);
      const full = await api.get<{ base64: string }>(`/plans/${p.id}`);
      setPreview({ id: p.id, src: imageSrc(full.base64) });
    });
  const remove = (p: PlanInfo) =>
    confirmDelete(`floor plan ${p.name}`) &&
    void act.run(async () => {
      await api.del(`/plans/${p.id}`);
      await list.reload();
    });

  useEffect(() => setPreview(null), [list.data]);

  return (
    <>
      <h1>Floor plans</h1>
      <Section title="Upload a floor plan">
        <form class="row" onSubmit={upload}>
          <Field label="Name" value={name} onValue={setName} placeholder="Level 1" />
          <div class="field">
            <label for={fileId}>Image file</label>
            <input
              id={fileId}
              type="file"
              accept="image/*"
              required
              onChange={(e) => setFile((e.currentTarget as HTMLInputElement).files?.[0] ?? null)}
            />
          </div>
          <div class="buttons">
            <button type="submit" class="primary" disabled={!file || act.busy}>
              Upload
            </button>
          </div>
        </form>
        <ErrorText error={list.error ?? act.error} />
        <Ok text={act.done} />
      </Section>
      <Section title="Floor plans">
        <ul class="items">
          {(list.data ?? []).map((p) => (
            <li key={p.id}>
              <div class="item-main">
                <strong>{p.name}</strong>
                {preview?.id === p.id &&
                  (preview.src ? <img class="plan-preview" src={preview.src} alt={`Floor plan ${p.name}`} /> : <p class="error">Not a recognised image.</p>)}
              </div>
              <div class="buttons">
                <button type="button" onClick={() => show(p)} aria-expanded={preview?.id === p.id}>
                  Show
                </button>
                <button type="button" class="danger" onClick={() => remove(p)} aria-label={`Delete ${p.name}`}>
                  Delete
                </button>
              </div>
            </li>
          ))}
          {list.data?.length === 0 && <li>No floor plans yet.</li>}
        </ul>
      </Section>
    </>
  );
}
