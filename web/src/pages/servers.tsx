// Test endpoint: the configured iperf3 servers, the running instances and the two API keys.
import { useEffect, useState } from "preact/hooks";
import { api } from "../api";
import { Check, ErrorText, Field, Ok, Section, formatTime, num, useAction, useLoad } from "../ui";

export interface L4Server {
  id?: string;
  updated?: number;
  name: string;
  port: number;
  interface: string;
  active: boolean;
  disabled?: boolean;
  default?: boolean;
}

interface Instance {
  proc: number;
  id: string;
  port: number;
  interface: string;
  ip: string;
  dynamic: boolean;
}

interface ApiKey {
  id: string;
  updated: number;
  key: string;
  value: string;
}

const DEFAULT_PORT = 5201;

// Why each disabled server is not run, worked out as the agent decides it: servers in port
// order, the default server holding 5201, each enabled server holding its port (alone, or with
// its interface), and the agent's limit on enabled servers taking the rest.
export function disabledReasons(servers: L4Server[]): Map<string, string> {
  const taken = new Map<string, string>([[String(DEFAULT_PORT), "Default"]]);
  const out = new Map<string, string>();
  for (const s of servers) {
    if (s.default || !s.id) continue;
    const portKey = String(s.port);
    const ifaceKey = `${s.interface}${s.port}`;
    let reason: string | null = null;
    if (!s.active) reason = "not active";
    else if (s.port === DEFAULT_PORT) reason = "port 5201 belongs to the default server";
    else if (taken.has(portKey)) reason = `port ${s.port} is already used by ${taken.get(portKey)}`;
    else if (taken.has(ifaceKey)) reason = `port ${s.port} on ${s.interface} is already used by ${taken.get(ifaceKey)}`;
    else if (s.disabled) reason = "the limit of enabled servers is reached";
    if (!s.disabled) {
      taken.set(ifaceKey, s.name);
      continue;
    }
    out.set(s.id, reason ?? "disabled by the agent");
  }
  return out;
}

const EMPTY: L4Server = { name: "", port: 5202, interface: "", active: true };

export function ServersPage() {
  const config = useLoad(() => api.get<L4Server[]>("/l4server/config", undefined, false));
  const state = useLoad(() => api.get<Instance[] | null>("/l4server/state", undefined, false));
  const [edit, setEdit] = useState<L4Server | null>(null);
  const act = useAction();
  const reasons = disabledReasons(config.data ?? []);
  // The agent starts and stops instances on its own schedule: follow them.
  useEffect(() => {
    const t = setInterval(() => void state.reload(), 5000);
    return () => clearInterval(t);
  }, []);

  const reload = async () => {
    await Promise.all([config.reload(), state.reload()]);
  };
  const save = (e: Event) => {
    e.preventDefault();
    if (!edit) return;
    void act.run(async () => {
      const body = { id: edit.id, name: edit.name.trim(), port: Math.floor(num(String(edit.port))), interface: edit.interface.trim(), active: edit.active };
      if (!/^[a-zA-Z0-9]*$/.test(body.interface)) throw new Error("The interface name may hold letters and digits only");
      if (body.port < 1024 || body.port > 49999 || body.port === DEFAULT_PORT) throw new Error("The port must lie from 1024 to 49999 and not be 5201");
      if (edit.id) await api.patch("/l4server", body);
      else await api.post("/l4server", body);
      setEdit(null);
      await reload();
    }, "Server saved; the agent applies it at its next check");
  };
  const remove = (s: L4Server) =>
    confirm(`Delete server ${s.name}?`) &&
    void act.run(async () => {
      await api.del(`/l4server/${s.id}`);
      await reload();
    });

  return (
    <>
      <h1>iperf3 servers</h1>
      <Section
        title="Configured servers"
        actions={
          <>
            <button type="button" onClick={() => void reload()}>
              Refresh
            </button>
            <button type="button" class="primary" onClick={() => setEdit({ ...EMPTY })}>
              New server
            </button>
          </>
        }
      >
        <ErrorText error={config.error ?? act.error} />
        <Ok text={act.done} />
        {edit && (
          <form class="editor" onSubmit={save} aria-label={edit.id ? "Edit server" : "New server"}>
            <Field label="Name" value={edit.name} onValue={(v) => setEdit({ ...edit, name: v })} required />
            <Field label="Port (1024–49999)" type="number" min={1024} max={49999} value={edit.port} onValue={(v) => setEdit({ ...edit, port: v as any })} required />
            <Field label="Interface (empty: all addresses)" value={edit.interface} onValue={(v) => setEdit({ ...edit, interface: v })} pattern="[A-Za-z0-9]*" />
            <Check label="Active" checked={edit.active} onChange={(v) => setEdit({ ...edit, active: v })} />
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
        <div class="scroll">
          <table>
            <thead>
              <tr>
                <th scope="col">Name</th>
                <th scope="col">Port</th>
                <th scope="col">Interface</th>
                <th scope="col">State</th>
                <th scope="col">
                  <span class="sr-only">Actions</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {(config.data ?? []).map((s) => (
                <tr key={s.id}>
                  <td>
                    {s.name}
                    {s.default && <span class="muted"> (built in)</span>}
                  </td>
                  <td>{s.port}</td>
                  <td>{s.interface || "all"}</td>
                  <td>{s.disabled ? `disabled: ${reasons.get(s.id!) ?? "not run"}` : "enabled"}</td>
                  <td>
                    {!s.default && (
                      <div class="buttons">
                        <button type="button" onClick={() => setEdit({ ...s })} aria-label={`Edit ${s.name}`}>
                          Edit
                        </button>
                        <button type="button" class="danger" onClick={() => remove(s)} aria-label={`Delete ${s.name}`}>
                          Delete
                        </button>
                      </div>
                    )}
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      </Section>
      <Section title="Running instances">
        <ErrorText error={state.error} />
        <div class="scroll">
          <table>
            <thead>
              <tr>
                <th scope="col">Process</th>
                <th scope="col">Port</th>
                <th scope="col">Bound to</th>
                <th scope="col">Kind</th>
              </tr>
            </thead>
            <tbody>
              {(state.data ?? []).sort((a, b) => a.port - b.port).map((i) => (
                <tr key={i.id}>
                  <td>{i.proc}</td>
                  <td>{i.port}</td>
                  <td>{i.ip || "all addresses"}</td>
                  <td>{i.dynamic ? "dynamic" : (config.data ?? []).find((s) => s.id === i.id)?.name ?? "server"}</td>
                </tr>
              ))}
              {(state.data ?? []).length === 0 && (
                <tr>
                  <td colSpan={4}>No instance running.</td>
                </tr>
              )}
            </tbody>
          </table>
        </div>
      </Section>
    </>
  );
}

export function KeysPage() {
  const keys = useLoad(() => api.get<ApiKey[]>("/l4server/apikey"));
  const act = useAction();
  const regenerate = (k: ApiKey) =>
    confirm(`Make a new ${k.key}? Analysers that use the old one lose access.`) &&
    void act.run(async () => {
      await api.patch("/l4server/apikey", undefined, { key: k.key });
      await keys.reload();
    }, `${k.key} regenerated`);
  const copy = (k: ApiKey) => void act.run(() => navigator.clipboard.writeText(k.value), "Copied");
  return (
    <>
      <h1>API keys</h1>
      <Section title="Keys for dynamic iperf3 instances">
        <p>Enter one of these keys in an analyser's endpoint. Regenerate one at a time to rotate them without cutting off every analyser.</p>
        <ErrorText error={keys.error ?? act.error} />
        <Ok text={act.done} />
        <ul class="items">
          {(keys.data ?? []).map((k) => (
            <li key={k.key}>
              <div class="item-main">
                <strong>{k.key === "l4ApiKey1" ? "Key 1" : k.key === "l4ApiKey2" ? "Key 2" : k.key}</strong>
                <code class="key" data-testid={k.key}>
                  {k.value}
                </code>
                <span class="muted"> · changed {formatTime(k.updated)}</span>
              </div>
              <div class="buttons">
                <button type="button" onClick={() => copy(k)}>
                  Copy
                </button>
                <button type="button" class="danger" onClick={() => regenerate(k)} aria-label={`Regenerate ${k.key}`}>
                  Regenerate
                </button>
              </div>
            </li>
          ))}
        </ul>
      </Section>
    </>
  );
}
