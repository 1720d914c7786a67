// The application frame: sign-in, the navigation of the agent's mode and the page of the hash.
import { useEffect, useState } from "preact/hooks";
import { api, login, logout, messageOf, tokens } from "./api";
import { socket } from "./live";
import type { SocketStatus } from "./socket";
import { ErrorText, Field } from "./ui";
import { Dashboard } from "./pages/dashboard";
import { PingTool, ScanTool, WifiLogTool } from "./pages/tools";
import { EndpointsPage, MetricsPage, ParamsPage, PlansPage } from "./pages/refdata";
import { SessionsPage } from "./pages/sessions";
import { SessionPage } from "./pages/session";
import { SystemPage } from "./pages/system";
import { KeysPage, ServersPage } from "./pages/servers";

interface NavItem {
  path: string;
  label: string;
}

const PRB_NAV: NavItem[] = [
  { path: "dashboard", label: "Dashboard" },
  { path: "ping", label: "Ping" },
  { path: "scan", label: "Wi-Fi scan" },
  { path: "wlog", label: "Wi-Fi log" },
  { path: "endpoints", label: "Endpoints" },
  { path: "params", label: "Parameter sets" },
  { path: "metrics", label: "Metric sets" },
  { path: "plans", label: "Floor plans" },
  { path: "sessions", label: "Sessions" },
  { path: "system", label: "System" },
];

const RSP_NAV: NavItem[] = [
  { path: "servers", label: "iperf3 servers" },
  { path: "keys", label: "API keys" },
  { path: "system", label: "System" },
];

function useHash(): string[] {
  const read = () => location.hash.replace(/^#\/?/, "").split("/").filter(Boolean).map(decodeURIComponent);
  const [parts, setParts] = useState(read);
  useEffect(() => {
    const on = () => setParts(read());
    addEventListener("hashchange", on);
    return () => removeEventListener("hashchange", on);
  }, []);
  return parts;
}

function Login({ reason }: { reason: string | null }) {
  const [user, setUser] = useState("");
  const [pass, setPass] = useState("");
  const [error, setError] = useState<string | null>(reason);
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError(null);
    try {
      await login(user.trim(), pass);
      setPass("");
    } catch (err) {
      setError(messageOf(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <main class="login" id="main">
      <form class="card" onSubmit={submit} aria-labelledby="login-title">
        <h1 id="login-title">Network agent</h1>
        <Field label="User name" value={user} onValue={setUser} autoComplete="username" required autoFocus />
        <Field label="Password" type="password" value={pass} onValue={setPass} autoComplete="current-password" required />
        <ErrorText error={error} />
        <button type="submit" class="primary" disabled={busy}>
          {busy ? "Signing in…" : "Sign in"}
        </button>
      </form>
    </main>
  );
}

const STATUS_LABEL: Record<SocketStatus, string> = {
  connecting: "Connecting",
  open: "Live",
  reconnecting: "Reconnecting",
  closed: "Offline",
};

export function App() {
  const [token, setToken] = useState(tokens.current);
  const [reason, setReason] = useState<string | null>(null);
  const [mode, setMode] = useState<string | null>(tokens.currentClaims?.mode ?? null);
  const [status, setStatus] = useState<SocketStatus>(socket.status);
  const [menuOpen, setMenuOpen] = useState(false);
  const hash = useHash();

  useEffect(() => {
    const off = tokens.onChange((t) => {
      setToken(t);
      if (!t) setReason("The sign-in has expired or was refused: sign in again.");
    });
    const offStatus = socket.onStatus(setStatus);
    return () => {
      off();
      offStatus();
    };
  }, []);

  useEffect(() => {
    if (!token) {
      socket.stop();
      return;
    }
    setMode(tokens.currentClaims?.mode ?? null);
    socket.start();
    // The mode of the running agent wins over the token's claim.
    api
      .get<{ val: string }>("/sys/mode", undefined, false)
      .then((r) => setMode(r.val))
      .catch(() => {});
  }, [token !== null]);

  useEffect(() => setMenuOpen(false), [hash.join("/")]);

  if (!token) return <Login reason={reason} />;
  if (!mode) return <p class="loading">Loading…</p>;

  const nav = mode === "rsp" ? RSP_NAV : PRB_NAV;
  const page = hash[0] && nav.some((n) => n.path === hash[0]) ? hash[0] : nav[0].path;
  const user = tokens.currentClaims?.name ?? "";

  return (
    <div class="frame">
      <a class="skip" href="#main" onClick={(e) => { e.preventDefault(); document.getElementById("main")?.focus(); }}>
        Skip to content
      </a>
      <header class="top">
        <button
          type="button"
          class="menu-toggle"
          aria-expanded={menuOpen}
          aria-controls="nav"
          onClick={() => setMenuOpen(!menuOpen)}
        >
          Menu
        </button>
        <span class="brand">Network agent <small>({mode === "rsp" ? "test endpoint" : "analyser"})</small></span>
        <span class={`live live-${status}`} role="status" aria-live="polite">
          {STATUS_LABEL[status]}
        </span>
        <span class="user">{user}</span>
        <button
          type="button"
          onClick={() => {
            logout();
            setReason(null);
          }}
        >
          Sign out
        </button>
      </header>
      <nav id="nav" class={menuOpen ? "open" : ""} aria-label="Main">
        <ul>
          {nav.map((n) => (
            <li key={n.path}>
              <a href={`#/${n.path}`} aria-current={n.path === page ? "page" : undefined}>
                {n.label}
              </a>
            </li>
          ))}
        </ul>
      </nav>
      <main id="main" tabIndex={-1}>
        <Page page={page} args={hash.slice(1)} mode={mode} />
      </main>
    </div>
  );
}

function Page({ page, args, mode }: { page: string; args: string[]; mode: string }) {
  switch (page) {
    case "dashboard":
      return <Dashboard />;
    case "ping":
      return <PingTool />;
    case "scan":
      return <ScanTool />;
    case "wlog":
      return <WifiLogTool />;
    case "endpoints":
      return <EndpointsPage />;
    case "params":
      return <ParamsPage />;
    case "metrics":
      return <MetricsPage />;
    case "plans":
      return <PlansPage />;
    case "sessions":
      return args[0] ? <SessionPage id={args[0]} /> : <SessionsPage />;
    case "servers":
      return <ServersPage />;
    case "keys":
      return <KeysPage />;
    case "system":
      return <SystemPage mode={mode} />;
    default:
      return null;
  }
}
