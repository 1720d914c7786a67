// The agent's REST API: one request function that adds the token and turns every failure into
// an ApiError with a message a person can read.
import { TokenManager, sessionTokenStore } from "./token";

export class ApiError extends Error {
  constructor(
    public status: number,
    message: string,
  ) {
    super(message);
  }
}

const STATUS_TEXT: Record<number, string> = {
  400: "The agent refused the request",
  401: "Not signed in, or the sign-in has expired",
  404: "Not found",
  413: "The upload is too large (20 MiB at most)",
  426: "A WebSocket upgrade was expected",
  500: "The agent failed to carry out the request",
};

// The readable message of an error answer: the "val" of a JSON body (its lines joined, so
// "validation error: " and its reason read as one sentence), else a plain-text body that says
// more than the status text, else a description of the status.
export function errorMessage(status: number, body: string): string {
  const text = body.trim();
  if (text.startsWith("{")) {
    try {
      const v = JSON.parse(text);
      if (v && typeof v.val === "string" && v.val.trim()) return tidy(v.val);
    } catch {
      // Not JSON after all: fall through to the plain text.
    }
  }
  const generic = STATUS_TEXT[status] ?? `The agent answered ${status}`;
  const plainStatus = /^(OK|Bad Request|Unauthorized|Not Found|Internal Server Error|Upgrade Required|Request Entity Too Large|Payload Too Large)$/i;
  if (text && !plainStatus.test(text) && text.length < 500 && !text.startsWith("<")) return tidy(text);
  return generic;
}

function tidy(s: string): string {
  return s
    .split("\n")
    .map((l) => l.trim())
    .filter(Boolean)
    .join(" ")
    .replace(/: +/g, ": ")
    .replace(/^./, (c) => c.toUpperCase());
}

export const tokens = new TokenManager(sessionTokenStore(), async (token) => {
  const r = await fetch("/api/user/token", {
    method: "POST",
    headers: { Authorization: `Bearer ${token}` },
  });
  if (!r.ok) {
    if (r.status === 401) tokens.clear();
    throw new ApiError(r.status, errorMessage(r.status, await r.text()));
  }
  return (await r.json()).token;
});

type Query = Record<string, string | number | boolean | undefined>;

export interface RequestOptions {
  query?: Query;
  body?: unknown; // sent as JSON
  form?: FormData; // sent as multipart
  raw?: boolean; // answer the Response itself (downloads)
  auth?: boolean; // false for the routes that need no token
}

function withQuery(path: string, query?: Query): string {
  if (!query) return path;
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) if (v !== undefined) q.set(k, String(v));
  const s = q.toString();
  return s ? `${path}?${s}` : path;
}

export async function request<T = unknown>(method: string, path: string, opts: RequestOptions = {}): Promise<T> {
  const headers: Record<string, string> = {};
  if (opts.auth !== false) {
    const t = tokens.current;
    if (!t) throw new ApiError(401, STATUS_TEXT[401]);
    headers.Authorization = `Bearer ${t}`;
  }
  let body: BodyInit | undefined;
  if (opts.form) body = opts.form;
  else if (opts.body !== undefined) {
    headers["Content-Type"] = "application/json";
    body = JSON.stringify(opts.body);
  }
  let r: Response;
  try {
    r = await fetch(`/api${withQuery(path, opts.query)}`, { method, headers, body });
  } catch {
    throw new ApiError(0, "The agent cannot be reached");
  }
  if (!r.ok) {
    const text = await r.text().catch(() => "");
    if (r.status === 401 && opts.auth !== false) tokens.clear();
    throw new ApiError(r.status, errorMessage(r.status, text));
  }
  if (opts.raw) return r as unknown as T;
  const type = r.headers.get("Content-Type") ?? "";
  if (type.includes("application/json")) return (await r.json()) as T;
  await r.text();
  return undefined as T;
}

export const api = {
  get: <T>(path: string, query?: Query, auth = true) => request<T>("GET", path, { query, auth }),
  post: <T>(path: string, body?: unknown, query?: Query) => request<T>("POST", path, { body, query }),
  patch: <T>(path: string, body?: unknown, query?: Query) => request<T>("PATCH", path, { body, query }),
  del: <T>(path: string) => request<T>("DELETE", path),
};

export async function login(username: string, password: string): Promise<void> {
  const r = await fetch("/api/user/login", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ username, password, ts: Date.now() }),
  }).catch(() => null);
  if (!r) throw new ApiError(0, "The agent cannot be reached");
  if (!r.ok) {
    const text = await r.text();
    throw new ApiError(r.status, r.status === 401 ? "Wrong user name or password" : errorMessage(r.status, text));
  }
  const { token } = await r.json();
  if (!tokens.accept(token)) throw new ApiError(500, "The agent answered a token that cannot be read");
}

export function logout(): void {
  tokens.clear();
}

// The message of any thrown value.
export function messageOf(e: unknown): string {
  if (e instanceof ApiError) return e.message;
  if (e instanceof Error) return e.message;
  return String(e);
}
