// Device management in both modes: network configuration, clock, reboot, software update and
// the sign-in credentials.
import { useState } from "preact/hooks";
import { ApiError, api, request } from "../api";
import { Check, ErrorText, Field, Ok, Section, formatTime, useAction, useId, useLoad } from "../ui";
import type { SystemSummary } from "./dashboard";

interface ConfigurableInterface {
  display: string;
  isWifi: boolean;
  name: string;
  cidr: string;
  gateway: string;
  ssid: string;
  psk: string;
  ssidHidden: boolean;
}

// The agent writes SSID and key between double quotes on one line of a file.
export function wifiTextProblem(label: string, v: string): string | null {
  return /["\\\u0000-\u001f\u007f]/.test(v) ? `${label} must not contain quotation marks, backslashes or control characters` : null;
}

function InterfaceEditor({ iface, onSaved }: { iface: ConfigurableInterface; onSaved: () => void }) {
  const [v, setV] = useState(iface);
  const act = useAction();
  const set = <K extends keyof ConfigurableInterface>(k: K) => (x: ConfigurableInterface[K]) => setV({ ...v, [k]: x });
  const save = (e: Event) => {
    e.preventDefault();
    void act.run(async () => {
      if (iface.isWifi) {
        const p = wifiTextProblem("The SSID", v.ssid) ?? wifiTextProblem("The key", v.psk);
        if (p) throw new Error(p);
      }
      await api.post("/net/config", {
        name: iface.name,
        cidr: v.cidr.trim(),
        gateway: v.gateway.trim(),
        ssid: v.ssid,
        psk: v.psk,
        ssidHidden: v.ssidHidden,
      });
      onSaved();
    }, "Configuration applied");
  };
  const remove = () =>
    confirm(`Remove the configuration of ${iface.name}?`) &&
    void act.run(async () => {
      await api.del(`/net/iface/${encodeURIComponent(iface.name)}`);
      onSaved();
    }, "Configuration removed");
  return (
    <form class="editor" onSubmit={save} aria-label={iface.display}>
      <h3>{iface.display}</h3>
      <div class="row">
        <Field label="Address with prefix" value={v.cidr} onValue={set("cidr")} placeholder="192.168.1.10/24" required />
        <Field label="Default gateway (optional)" value={v.gateway} onValue={set("gateway")} placeholder="192.168.1.1" />
      </div>
      {iface.isWifi && (
        <div class="row">
          <Field label="Network name (SSID)" value={v.ssid} onValue={set("ssid")} required />
          <Field label="Key (empty: open network)" type="password" value={v.psk} onValue={set("psk")} autoComplete="new-password" />
          <Check label="Hidden network" checked={v.ssidHidden} onChange={set("ssidHidden")} />
        </div>
      )}
      <p class="hint">Only one interface holds the default gateway: setting it here removes it from the others.</p>
      <div class="buttons">
        <button type="submit" class="primary" disabled={act.busy}>
          Apply
        </button>
        <button type="button" class="danger" onClick={remove} disabled={act.busy}>
          Remove configuration
        </button>
      </div>
      {act.busy && <p role="status">Applying…</p>}
      <ErrorText error={act.error} />
      <Ok text={act.done} />
    </form>
  );
}

function NetworkConfig() {
  const list = useLoad(() => api.get<ConfigurableInterface[]>("/net/config"));
  return (
    <Section title="Network interfaces">
      <ErrorText error={list.error} />
      {list.data?.length === 0 && <p>No configurable interfaces.</p>}
      {(list.data ?? []).map((i) => (
        <InterfaceEditor key={`${i.name}:${i.cidr}:${i.gateway}:${i.ssid}`} iface={i} onSaved={() => void list.reload()} />
      ))}
    </Section>
  );
}

function DeviceControl() {
  const info = useLoad(() => api.get<SystemSummary>("/sys/info"));
  const version = useLoad(() => api.get<{ val: string }>("/sys/version", undefined, false));
  const act = useAction();
  const fileId = useId();
  const [file, setFile] = useState<File | null>(null);

  const setClock = () =>
    void act.run(async () => {
      await api.post("/sys/control", undefined, { cmd: "timesync", data: Date.now() });
      await info.reload();
    }, "Device clock set from this browser");
  const reboot = () =>
    confirm("Reboot the device? Running tests stop.") && void act.run(() => api.post("/sys/control", undefined, { cmd: "reboot" }), "The device is rebooting");
  const update = (e: Event) => {
    e.preventDefault();
    if (!file) return;
    if (!confirm("Install this update? The agent stops to install it.")) return;
    void act.run(async () => {
      const form = new FormData();
      form.append("update", file, file.name);
      await request("POST", "/sys/update", { form });
    }, "Update accepted: the agent restarts with it");
  };

  return (
    <Section title="Device">
      <dl class="facts">
        <dt>Agent version</dt>
        <dd>{version.data?.val ?? "–"}</dd>
        <dt>Device time</dt>
        <dd>{info.data ? formatTime(info.data.state.currentTime) : "–"}</dd>
        <dt>Browser time</dt>
        <dd>{formatTime(Date.now())}</dd>
      </dl>
      <div class="buttons">
        <button type="button" onClick={setClock} disabled={act.busy}>
          Set device clock from this browser
        </button>
        <button type="button" class="danger" onClick={reboot} disabled={act.busy}>
          Reboot
        </button>
      </div>
      <form class="row" onSubmit={update}>
        <div class="field">
          <label for={fileId}>Software update file</label>
          <input id={fileId} type="file" required onChange={(e) => setFile((e.currentTarget as HTMLInputElement).files?.[0] ?? null)} />
        </div>
        <div class="buttons">
          <button type="submit" disabled={!file || act.busy}>
            Upload update
          </button>
        </div>
      </form>
      <ErrorText error={act.error ?? info.error} />
      <Ok text={act.done} />
    </Section>
  );
}

function Credentials() {
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [repeat, setRepeat] = useState("");
  const [oldPassword, setOldPassword] = useState("");
  const act = useAction();
  const submit = (e: Event) => {
    e.preventDefault();
    void act.run(async () => {
      if (username.trim().length < 2 || password.trim().length < 2) throw new Error("User name and password need at least 2 characters");
      if (password !== repeat) throw new Error("The new passwords differ");
      try {
        await api.post("/user/creds", { username: username.trim(), password, oldPassword });
      } catch (e) {
        if (e instanceof ApiError && e.status === 400) throw new Error("Not changed: the current password is wrong");
        throw e;
      }
      setPassword("");
      setRepeat("");
      setOldPassword("");
    }, "Credentials changed: use them at the next sign-in");
  };
  return (
    <Section title="Sign-in credentials">
      <form class="row" onSubmit={submit}>
        <Field label="New user name" value={username} onValue={setUsername} autoComplete="username" required />
        <Field label="New password" type="password" value={password} onValue={setPassword} autoComplete="new-password" required />
        <Field label="Repeat new password" type="password" value={repeat} onValue={setRepeat} autoComplete="new-password" required />
        <Field label="Current password" type="password" value={oldPassword} onValue={setOldPassword} autoComplete="current-password" required />
        <div class="buttons">
          <button type="submit" class="primary" disabled={act.busy}>
            Change
          </button>
        </div>
      </form>
      <ErrorText error={act.error} />
      <Ok text={act.done} />
    </Section>
  );
}

export function SystemPage({ mode }: { mode: string }) {
  return (
    <>
      <h1>System</h1>
      <p class="muted">Mode: {mode === "rsp" ? "test endpoint (rsp)" : "analyser (prb)"}</p>
      <DeviceControl />
      <NetworkConfig />
      <Credentials />
    </>
  );
}
