// One survey session: its floor plans, sequences and locations placed on the plan, network
// tests started at a location, their results, location colours by metric, and the export.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { api, messageOf, request } from "../api";
import { imageSize, imageSrc } from "../image";
import { router } from "../live";
import { formatValue, locationVerdicts, metricValue, type Metric, type MetricSource, type StoredTest, type Verdict } from "../metrics";
import type { CommandState } from "../socket";
import { Check, ErrorText, Field, Ok, Pager, Section, Select, formatTime, num, useAction, useLoad } from "../ui";
import type { Endpoint, MetricSet, ParamSet, PlanInfo } from "./refdata";

interface Location {
  id: string;
  updated: number;
  x: number;
  y: number;
  planId: string;
  sequenceId: string;
}
interface Sequence {
  id: string;
  updated: number;
  name: string;
  notes: string;
}
interface Session {
  id: string;
  updated: number;
  name: string;
  notes: string;
  activeAt: number;
  sequences: Sequence[] | null;
  report: string;
  plans: { id: string; name: string }[] | null;
  locations: Location[] | null;
}

const RESULTS_PAGE = 10;

// Every result of a sequence that is not suppressed, read in pages of 100.
async function allResults(sid: string, seqId: string): Promise<StoredTest[]> {
  const out: StoredTest[] = [];
  for (let offset = 0; ; offset += 100) {
    const page = await api.get<StoredTest[] | null>(`/sessions/${sid}/seq/${seqId}/result`, { offset, limit: 100, suppressed: false });
    out.push(...(page ?? []));
    if (!page || page.length < 100 || offset > 100_000) return out;
  }
}

export function SessionPage({ id }: { id: string }) {
  const session = useLoad(() => api.get<Session>(`/sessions/${id}`), [id]);
  const levelPlans = useLoad(() => api.get<PlanInfo[]>("/plans"));
  const [planId, setPlanId] = useState("");
  const [seqId, setSeqId] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const [resultsVersion, setResultsVersion] = useState(0);
  const act = useAction();

  const s = session.data;
  const plans = s?.plans ?? [];
  const sequences = s?.sequences ?? [];
  useEffect(() => {
    if (s && !plans.some((p) => p.id === planId)) setPlanId(plans[0]?.id ?? "");
    if (s && !sequences.some((q) => q.id === seqId)) setSeqId(sequences[0]?.id ?? "");
  }, [s]);

  const locations = useLoad(
    async () => (seqId ? (await api.get<Location[] | null>(`/sessions/${id}/seq/${seqId}/loc`)) ?? [] : []),
    [id, seqId, s?.locations?.length ?? 0],
  );
  const seqLocations = locations.data ?? [];

  const reload = () => session.reload();

  const [newSeq, setNewSeq] = useState("");
  const addSequence = (e: Event) => {
    e.preventDefault();
    void act.run(async () => {
      const r = await api.post<{ id: string }>(`/sessions/${id}/seq`, { name: newSeq.trim() || `Sequence ${sequences.length + 1}` });
      setNewSeq("");
      setSeqId(r.id);
      await reload();
    });
  };
  const copySequence = (reverse: boolean) =>
    void act.run(async () => {
      const src = sequences.find((q) => q.id === seqId);
      if (!src) return;
      const r = await api.post<{ id: string }>(`/sessions/${id}/seq/${seqId}/copy`, { name: `${src.name} ${reverse ? "(reversed)" : "(copy)"}`, reverse });
      setSeqId(r.id);
      await reload();
    });
  const deleteSequence = () =>
    seqId &&
    confirm("Delete this sequence with its locations and results?") &&
    void act.run(async () => {
      await api.del(`/sessions/${id}/seq/${seqId}`);
      setSeqId("");
      await reload();
    });

  const [levelPlan, setLevelPlan] = useState("");
  const addPlan = (e: Event) => {
    e.preventDefault();
    if (!levelPlan) return;
    void act.run(async () => {
      const r = await api.post<{ id: string }>(`/sessions/${id}/plan`, { planId: levelPlan });
      setPlanId(r.id);
      await reload();
    });
  };
  const deletePlan = () =>
    planId &&
    confirm("Remove this floor plan from the session, with its locations?") &&
    void act.run(async () => {
      await api.del(`/sessions/${id}/plan/${planId}`);
      setPlanId("");
      await reload();
    });

  const addLocation = (x: number, y: number) =>
    void act.run(async () => {
      if (!seqId) throw new Error("Add a sequence first: locations belong to a sequence");
      const r = await api.post<{ id: string }>(`/sessions/${id}/loc`, { x: Math.round(x), y: Math.round(y), planId, sequenceId: seqId });
      setSelected(r.id);
      await reload();
    });
  const deleteLocation = (locId: string) =>
    confirm("Delete this location? Results taken only there are deleted too.") &&
    void act.run(async () => {
      await api.del(`/sessions/${id}/loc/${locId}`);
      if (selected === locId) setSelected(null);
      await reload();
      setResultsVersion((v) => v + 1);
    });

  const exportSession = () =>
    void act.run(async () => {
      const r = await request<Response>("GET", `/sessions/${id}/export`, { raw: true });
      const blob = await r.blob();
      const url = URL.createObjectURL(blob);
      const a = document.createElement("a");
      a.href = url;
      a.download = `${(s?.name ?? "session").replace(/[^\w.-]+/g, "_")}.bin`;
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60_000);
    }, "Export downloaded");

  if (session.error && !s) return <ErrorText error={session.error} />;
  if (!s) return <p class="loading">Loading session…</p>;

  return (
    <>
      <p>
        <a href="#/sessions">← Sessions</a>
      </p>
      <h1>{s.name}</h1>
      <SessionDetails session={s} onSaved={reload} />
      <ErrorText error={act.error ?? locations.error} />
      <Ok text={act.done} />
      <div class="session-layout">
        <div class="session-main">
          <Section
            title="Floor plan"
            actions={
              <>
                <label class="sr-only" for="plan-pick">
                  Floor plan shown
                </label>
                <select id="plan-pick" value={planId} onChange={(e) => setPlanId((e.currentTarget as HTMLSelectElement).value)}>
                  {plans.length === 0 && <option value="">No plans</option>}
                  {plans.map((p) => (
                    <option key={p.id} value={p.id}>
                      {p.name}
                    </option>
                  ))}
                </select>
                <button type="button" class="danger" disabled={!planId} onClick={deletePlan}>
                  Remove plan
                </button>
              </>
            }
          >
            <form class="row" onSubmit={addPlan}>
              <Select
                label="Add floor plan"
                value={levelPlan}
                onValue={setLevelPlan}
                empty="Choose a floor plan"
                options={(levelPlans.data ?? []).map((p) => ({ value: p.id, label: p.name }))}
              />
              <div class="buttons">
                <button type="submit" disabled={!levelPlan || act.busy}>
                  Add to session
                </button>
              </div>
            </form>
            {planId ? (
              <PlanView
                sessionId={id}
                planId={planId}
                sessionLocations={s.locations ?? []}
                sequenceLocations={seqLocations}
                selected={selected}
                onSelect={setSelected}
                onAdd={addLocation}
                seqId={seqId}
                resultsVersion={resultsVersion}
              />
            ) : (
              <p>Add a floor plan to place locations on it.</p>
            )}
          </Section>
        </div>
        <div class="session-side">
          <Section title="Sequences">
            <Select label="Sequence" value={seqId} onValue={setSeqId} options={sequences.map((q) => ({ value: q.id, label: q.name }))} empty={sequences.length ? undefined : "No sequences"} />
            <div class="buttons">
              <button type="button" disabled={!seqId} onClick={() => copySequence(false)}>
                Copy
              </button>
              <button type="button" disabled={!seqId} onClick={() => copySequence(true)}>
                Copy reversed
              </button>
              <button type="button" class="danger" disabled={!seqId} onClick={deleteSequence}>
                Delete
              </button>
            </div>
            <form class="row" onSubmit={addSequence}>
              <Field label="New sequence name" value={newSeq} onValue={setNewSeq} />
              <div class="buttons">
                <button type="submit" disabled={act.busy}>
                  Add sequence
                </button>
              </div>
            </form>
            <h3>Locations</h3>
            <p class="hint">Click the floor plan to add a location to the sequence, or use the keyboard form below.</p>
            <ol class="locations">
              {seqLocations.map((l, i) => (
                <li key={l.id} class={selected === l.id ? "selected" : ""}>
                  <button type="button" aria-pressed={selected === l.id} onClick={() => setSelected(l.id)}>
                    {i + 1}: ({l.x}, {l.y}) {plans.find((p) => p.id === l.planId)?.name ?? ""}
                  </button>
                  <button type="button" class="danger small" onClick={() => deleteLocation(l.id)} aria-label={`Delete location ${i + 1}`}>
                    ×
                  </button>
                </li>
              ))}
            </ol>
            <LocationForm disabled={!planId || !seqId} onAdd={addLocation} />
          </Section>
          <TestPanel
            sessionId={id}
            seqId={seqId}
            locations={seqLocations}
            selected={selected}
            onSelect={setSelected}
            onResult={() => setResultsVersion((v) => v + 1)}
          />
          <Section title="Export">
            <p>The whole session as one encrypted archive.</p>
            <button type="button" onClick={exportSession} disabled={act.busy}>
              Download export
            </button>
          </Section>
        </div>
      </div>
      {seqId && <ResultsList sessionId={id} seqId={seqId} locations={seqLocations} version={resultsVersion} onChanged={() => setResultsVersion((v) => v + 1)} />}
    </>
  );
}

function SessionDetails({ session, onSaved }: { session: Session; onSaved: () => void }) {
  const [name, setName] = useState(session.name);
  const [notes, setNotes] = useState(session.notes);
  const act = useAction();
  useEffect(() => {
    setName(session.name);
    setNotes(session.notes);
  }, [session.id, session.updated]);
  return (
    <details class="card">
      <summary>Session details</summary>
      <form
        class="row"
        onSubmit={(e) => {
          e.preventDefault();
          void act.run(async () => {
            await api.patch(`/sessions/${session.id}`, { name: name.trim(), notes });
            onSaved();
          }, "Saved");
        }}
      >
        <Field label="Name" value={name} onValue={setName} required />
        <Field label="Notes" value={notes} onValue={setNotes} />
        <div class="buttons">
          <button type="submit" disabled={act.busy}>
            Save
          </button>
        </div>
      </form>
      <p class="muted">Active {formatTime(session.activeAt)}</p>
      <ErrorText error={act.error} />
      <Ok text={act.done} />
    </details>
  );
}

function LocationForm({ disabled, onAdd }: { disabled: boolean; onAdd: (x: number, y: number) => void }) {
  const [x, setX] = useState("");
  const [y, setY] = useState("");
  return (
    <form
      class="row compact"
      aria-label="Add a location by coordinates"
      onSubmit={(e) => {
        e.preventDefault();
        onAdd(num(x), num(y));
      }}
    >
      <Field label="x (pixels)" type="number" min={0} value={x} onValue={setX} required />
      <Field label="y (pixels)" type="number" min={0} value={y} onValue={setY} required />
      <div class="buttons">
        <button type="submit" disabled={disabled}>
          Add location
        </button>
      </div>
    </form>
  );
}

// The plan image with the sequence's locations; a click adds a location at that point of the
// image (in the image's own pixels). Locations are coloured by a chosen metric.
function PlanView(props: {
  sessionId: string;
  planId: string;
  sessionLocations: Location[];
  sequenceLocations: Location[];
  selected: string | null;
  onSelect: (id: string) => void;
  onAdd: (x: number, y: number) => void;
  seqId: string;
  resultsVersion: number;
}) {
  const { sessionId, planId, sequenceLocations, selected, onSelect, onAdd, seqId, resultsVersion } = props;
  const plan = useLoad(async () => {
    const p = await api.get<{ base64: string; name: string }>(`/sessions/${sessionId}/plan/${planId}`);
    const src = imageSrc(p.base64);
    if (!src) throw new Error("This floor plan is not a recognised image");
    const size = await imageSize(src);
    return { src, ...size, name: p.name };
  }, [sessionId, planId]);
  const metricSets = useLoad(() => api.get<MetricSet[]>("/metrics"));
  const [setId, setSetId] = useState("");
  const [metricName, setMetricName] = useState("");
  const metricSet = useLoad(async () => (setId ? api.get<MetricSet>(`/metrics/${setId}`) : null), [setId]);
  const tests = useLoad(async () => (seqId ? allResults(sessionId, seqId) : []), [sessionId, seqId, resultsVersion]);
  const svgRef = useRef<SVGSVGElement>(null);

  useEffect(() => {
    const ms = metricSet.data?.metrics ?? [];
    if (!ms.some((m) => m.sourceName === metricName)) setMetricName(ms[0]?.sourceName ?? "");
  }, [metricSet.data]);

  const metric: Metric | undefined = metricSet.data?.metrics?.find((m) => m.sourceName === metricName);
  const source: MetricSource | null | undefined = metric?.source;
  const onPlan = sequenceLocations.map((l, i) => ({ l, n: i + 1 })).filter(({ l }) => l.planId === planId);
  const verdicts = useMemo(
    () => (metric && source && tests.data ? locationVerdicts(onPlan.map(({ l }) => l.id), tests.data, metric, source) : null),
    [metric, source, tests.data, onPlan.map(({ l }) => l.id).join()],
  );

  const click = (e: MouseEvent) => {
    const svg = svgRef.current;
    if (!svg || (e.target as Element).closest(".marker")) return;
    const ctm = svg.getScreenCTM();
    if (!ctm) return;
    const pt = new DOMPoint(e.clientX, e.clientY).matrixTransform(ctm.inverse());
    onAdd(pt.x, pt.y);
  };

  if (plan.error) return <ErrorText error={plan.error} />;
  if (!plan.data) return <p class="loading">Loading floor plan…</p>;
  const { src, width, height } = plan.data;
  const r = Math.max(8, Math.min(width, height) / 40);

  return (
    <div>
      <div class="row compact">
        <Select
          label="Colour by metric set"
          value={setId}
          onValue={setSetId}
          empty="No colouring"
          options={(metricSets.data ?? []).map((m) => ({ value: m.id!, label: m.name }))}
        />
        {metricSet.data && (
          <Select
            label="Metric"
            value={metricName}
            onValue={setMetricName}
            options={(metricSet.data.metrics ?? []).map((m) => ({
              value: m.sourceName,
              label: `${m.source?.display ?? m.sourceName} (${m.source?.low_best ? "≤" : "≥"} ${m.value} ${m.source?.unit ?? ""})`,
            }))}
          />
        )}
      </div>
      <ErrorText error={metricSet.error ?? tests.error} />
      {verdicts && (
        <ul class="legend key" aria-label="Colour key">
          <li class="v-pass">pass</li>
          <li class="v-fail">fail</li>
          <li class="v-nodata">no data</li>
        </ul>
      )}
      <div class="plan">
        <svg
          ref={svgRef}
          viewBox={`0 0 ${width} ${height}`}
          role="group"
          aria-label={`Floor plan ${plan.data.name}; click to add a location`}
          onClick={click}
          data-testid="plan"
        >
          <image href={src} x={0} y={0} width={width} height={height} />
          {onPlan.map(({ l, n }) => {
            const v = verdicts?.get(l.id);
            const verdict: Verdict | "none" = v ? v.verdict : "none";
            const label = `Location ${n} at ${l.x}, ${l.y}${v ? `: ${v.verdict === "nodata" ? "no data" : `${v.verdict}, ${formatValue(v.value, source?.unit ?? "")}`}` : ""}`;
            return (
              <g
                key={l.id}
                class={`marker v-${verdict}${selected === l.id ? " selected" : ""}`}
                role="button"
                tabIndex={0}
                aria-label={label}
                aria-pressed={selected === l.id}
                data-verdict={verdict}
                onClick={() => onSelect(l.id)}
                onKeyDown={(e) => {
                  if (e.key === "Enter" || e.key === " ") {
                    e.preventDefault();
                    onSelect(l.id);
                  }
                }}
              >
                <title>{label}</title>
                <circle cx={l.x} cy={l.y} r={r} />
                <text x={l.x} y={l.y} dy="0.35em" font-size={r * 1.1}>
                  {n}
                </text>
              </g>
            );
          })}
        </svg>
      </div>
    </div>
  );
}

interface CmdMessage {
  commandId: string;
  message: string;
  persist: boolean;
  when: number;
}

// Starting a network test at the selected location, moving on while it runs, and its progress.
function TestPanel({
  sessionId,
  seqId,
  locations,
  selected,
  onSelect,
  onResult,
}: {
  sessionId: string;
  seqId: string;
  locations: Location[];
  selected: string | null;
  onSelect: (id: string) => void;
  onResult: () => void;
}) {
  const endpoints = useLoad(() => api.get<Endpoint[]>("/endpoints"));
  const params = useLoad(() => api.get<ParamSet[]>("/params"));
  const [endpointId, setEndpointId] = useState("");
  const [parameterId, setParameterId] = useState("");
  const [limitType, setLimitType] = useState("count");
  const [limitValue, setLimitValue] = useState("1");
  const [moving, setMoving] = useState(false);
  const [receive, setReceive] = useState(false);
  const [dynamic, setDynamic] = useState(false);
  const [connSec, setConnSec] = useState("3");
  const [iface, setIface] = useState("");
  const [cmdId, setCmdId] = useState<string | null>(null);
  const [state, setState] = useState<string | null>(null);
  const [current, setCurrent] = useState<string | null>(null);
  const [remarks, setRemarks] = useState<CmdMessage[]>([]);
  const [results, setResults] = useState(0);
  const act = useAction();

  useEffect(() => {
    if (!endpointId && endpoints.data?.length) setEndpointId(endpoints.data[0].id!);
  }, [endpoints.data]);
  useEffect(() => {
    if (!parameterId && params.data?.length) setParameterId(params.data[0].id!);
  }, [params.data]);

  // A test of this sequence that is still running (the page was reloaded, or opened again)
  // is followed again; the token keeps this client's identity, so its results still come here.
  useEffect(() => {
    if (!seqId) return;
    let live = true;
    api
      .get<CommandState[]>("/cmd")
      .then((cmds) => {
        const c = cmds.find((x) => {
          const cfg = x.config as { sessionId?: string; sequenceId?: string } | null;
          return x.type === "nettest" && cfg?.sessionId === sessionId && cfg?.sequenceId === seqId;
        });
        if (c && live) {
          setCmdId((id) => id ?? c.id);
          setState((st) => st ?? "running");
          setCurrent((cur) => cur ?? (c.config as { locationId?: string }).locationId ?? null);
        }
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [sessionId, seqId]);

  useEffect(() => {
    if (!cmdId) return;
    return router.onCommand(cmdId, (m) => {
      if (m.msgType === "cmd") setState((m.data as CommandState).state);
      else if (m.msgType === "cmdm") setRemarks((r) => [...r.slice(-19), m.data as CmdMessage]);
      else if (m.msgType === "testd") {
        setResults((n) => n + 1);
        onResult();
      }
    });
  }, [cmdId]);

  const running = state === "starting" || state === "running";
  const index = locations.findIndex((l) => l.id === (running ? current : selected));
  const next = index >= 0 && index + 1 < locations.length ? locations[index + 1] : null;

  const start = (e: Event) => {
    e.preventDefault();
    void act.run(async () => {
      if (!selected) throw new Error("Select the location where the test starts");
      setRemarks([]);
      setResults(0);
      const r = await api.post<{ id: string }>("/cmd/nettest", {
        limit: { limitType, limitValue: Math.floor(num(limitValue)) },
        config: {
          endpointId,
          useDynamicEndpoint: dynamic,
          connectivityCheckSec: Math.floor(num(connSec)),
          iface: iface.trim(),
          sessionId,
          sequenceId: seqId,
          locationId: selected,
          parameterId,
          sendMode: receive ? "receive" : "send",
          moving,
        },
      });
      setCurrent(selected);
      setState("starting");
      setCmdId(r.id);
    });
  };
  const moveNext = () =>
    next &&
    cmdId &&
    void act.run(async () => {
      await api.patch(`/cmd/${cmdId}/loc/${next.id}`);
      setCurrent(next.id);
      onSelect(next.id);
    });
  const stop = () => cmdId && void act.run(() => api.del(`/cmd/${cmdId}`));

  const number = (locId: string | null) => (locId ? locations.findIndex((l) => l.id === locId) + 1 : 0);
  return (
    <Section title="Network test">
      <form onSubmit={start} aria-label="Start a network test">
        <Select label="Endpoint" value={endpointId} onValue={setEndpointId} options={(endpoints.data ?? []).map((x) => ({ value: x.id!, label: `${x.name} (${x.address}:${x.port})` }))} empty={endpoints.data?.length ? undefined : "No endpoints"} />
        <Select label="Parameter set" value={parameterId} onValue={setParameterId} options={(params.data ?? []).map((p) => ({ value: p.id!, label: p.display ?? p.name }))} empty={params.data?.length ? undefined : "No parameter sets"} />
        <div class="row compact">
          <Select label="Limit" value={limitType} onValue={setLimitType} options={[{ value: "count", label: "Number of tests" }, { value: "time", label: "Seconds" }]} />
          <Field label={limitType === "count" ? "Tests" : "Seconds"} type="number" min={1} value={limitValue} onValue={setLimitValue} />
        </div>
        <details>
          <summary>More options</summary>
          <Field label="Connectivity check (seconds, 0: none)" type="number" min={0} value={connSec} onValue={setConnSec} />
          <Field label="Interface (optional)" value={iface} onValue={setIface} />
          <Check label="Walking while testing (moving)" checked={moving} onChange={setMoving} />
          <Check label="Device receives (reverse throughput)" checked={receive} onChange={setReceive} />
          <Check label="Use dynamic iperf3 instances" checked={dynamic} onChange={setDynamic} />
        </details>
        <p>Start at: {selected ? `location ${number(selected)}` : "select a location"}</p>
        <div class="buttons">
          <button type="submit" class="primary" disabled={running || act.busy || !seqId || !selected || !endpointId}>
            Start test here
          </button>
          <button type="button" onClick={moveNext} disabled={!running || !next}>
            {next ? `Move to location ${number(next.id)}` : "Move to next location"}
          </button>
          <button type="button" class="danger" onClick={stop} disabled={!running}>
            Stop
          </button>
        </div>
      </form>
      <ErrorText error={act.error} />
      {state && (
        <p role="status" data-testid="test-state">
          Test {state}
          {running && current ? ` at location ${number(current)}` : ""}; {results} result{results === 1 ? "" : "s"} stored.
        </p>
      )}
      {remarks.length > 0 && (
        <ul class="remarks" aria-label="Test progress">
          {remarks.map((r, i) => (
            <li key={i} class={r.persist ? "persist" : ""}>
              {new Date(r.when).toLocaleTimeString()} {r.message}
            </li>
          ))}
        </ul>
      )}
    </Section>
  );
}

function figures(t: StoredTest): string {
  const r = t.data?.result;
  const parts: string[] = [];
  const l3 = r?.l3Result;
  if (l3?.success && l3.data) parts.push(`ping ${l3.data.avg} ms avg, ${l3.data.lostPct} % lost`);
  else if (l3 && (l3 as any).message) parts.push(`ping failed: ${(l3 as any).message}`);
  const tcp = r?.l4TcpResult;
  if (tcp?.success && tcp.data) parts.push(`TCP ${tcp.data.mbps} Mbit/s`);
  else if (tcp && (tcp as any).message) parts.push(`TCP failed: ${(tcp as any).message}`);
  const udp = r?.l4UdpResult;
  if (udp?.success && udp.data) parts.push(`UDP ${udp.data.mbps} Mbit/s, ${udp.data.lostPct} % lost`);
  else if (udp && (udp as any).message) parts.push(`UDP failed: ${(udp as any).message}`);
  const rssi = metricValue(t.data, { name: "rssiAvg", level: 0, unit: "dBm", display: "", low_best: false, source_type: "wlink", source_property: "rssiAvg" });
  if (rssi !== null) parts.push(`signal ${rssi} dBm`);
  return parts.join("; ") || "no figures";
}

function ResultsList({ sessionId, seqId, locations, version, onChanged }: { sessionId: string; seqId: string; locations: Location[]; version: number; onChanged: () => void }) {
  const [offset, setOffset] = useState(0);
  const [showSuppressed, setShowSuppressed] = useState(true);
  const list = useLoad(
    async () => (await api.get<StoredTest[] | null>(`/sessions/${sessionId}/seq/${seqId}/result`, { offset, limit: RESULTS_PAGE, suppressed: showSuppressed })) ?? [],
    [sessionId, seqId, offset, showSuppressed, version],
  );
  useEffect(() => setOffset(0), [seqId]);
  const act = useAction();
  const number = (locId: string) => locations.findIndex((l) => l.id === locId) + 1;

  return (
    <Section title="Results">
      <Check label="Show suppressed results" checked={showSuppressed} onChange={setShowSuppressed} />
      <ErrorText error={list.error ?? act.error} />
      <ul class="items results" data-testid="results">
        {(list.data ?? []).map((t) => (
          <ResultItem
            key={t.id}
            test={t}
            where={(t.locations ?? []).map((l) => number(l.locationId)).filter((n) => n > 0)}
            onSuppress={(on) =>
              act.run(async () => {
                await api.patch(`/sessions/${sessionId}/result/${t.id}/suppress`, undefined, { on });
                onChanged();
              })
            }
            onNote={(note) =>
              act.run(async () => {
                await api.patch(`/sessions/${sessionId}/result/${t.id}/note`, { note });
                onChanged();
              })
            }
          />
        ))}
        {list.data?.length === 0 && <li>No results in this sequence yet.</li>}
      </ul>
      <Pager label="Result pages" offset={offset} limit={RESULTS_PAGE} count={list.data?.length ?? 0} onOffset={setOffset} />
    </Section>
  );
}

function ResultItem({ test, where, onSuppress, onNote }: { test: StoredTest; where: number[]; onSuppress: (on: boolean) => Promise<boolean>; onNote: (note: string) => Promise<boolean> }) {
  const [note, setNote] = useState(test.note);
  useEffect(() => setNote(test.note), [test.note]);
  // Shown at once; put back when the agent refuses the change.
  const [suppressed, setSuppressed] = useState(test.suppress);
  useEffect(() => setSuppressed(test.suppress), [test.suppress]);
  const [saving, setSaving] = useState(false);
  return (
    <li class={suppressed ? "suppressed" : ""}>
      <div class="item-main">
        <strong>{formatTime(test.started)}</strong>
        <span class="muted"> · location {where.length ? where.join(", ") : "–"}</span>
        <p>{figures(test)}</p>
        <form
          class="row compact"
          onSubmit={async (e) => {
            e.preventDefault();
            setSaving(true);
            try {
              await onNote(note);
            } catch (err) {
              console.error(messageOf(err));
            } finally {
              setSaving(false);
            }
          }}
        >
          <Field label="Note" value={note} onValue={setNote} />
          <div class="buttons">
            <button type="submit" disabled={saving || note === test.note}>
              Save note
            </button>
          </div>
        </form>
      </div>
      <div class="buttons">
        <Check
          label="Suppressed"
          checked={suppressed}
          onChange={async (on) => {
            setSuppressed(on);
            if (!(await onSuppress(on))) setSuppressed(!on);
          }}
        />
      </div>
    </li>
  );
}
