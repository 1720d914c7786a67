#!/usr/bin/env bash
# Sustained load on one agent (mode prb, plain HTTP, loopback):
#   - 500 keep-alive HTTP clients (wrk) on authenticated routes: a session page, the command list
#     and the endpoint list, with a token;
#   - 100 WebSocket clients, each logged in for its own client identifier, receiving the Wi-Fi
#     link broadcast ("wlinkd", one reading a second from a stand-in link script).
# Reports requests/s, p99 latency, answers other than 200, messages delivered against readings
# published (and how many the agent dropped by its per-client queue rule), and the agent's
# resident memory at start, middle and end. As the reference, nginx serves the same static file
# to the same number of clients for a short run in the same session, and the ratio is printed.
# Usage: bench/load.sh [seconds, default 600] [http clients, default 500] [ws clients, default 100]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-600}
conns=${2:-500}
wsclients=${3:-100}

# shellcheck source=bench/lib.sh
. bench/lib.sh
bench_prepare wrk nginx-light

work=$(mktemp -d)
agent_pid=""; nginx_pid=""; ws_pid=""
cleanup() {
  for p in "$ws_pid" "$nginx_pid" "$agent_pid"; do
    [ -n "$p" ] && kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n 8192 2>/dev/null || true

agent_port=$(free_port)
nginx_port=$(free_port)

# The agent on the bundled application directory with a link script that prints a captured
# report and counts its readings.
mkdir -p "$work/svc" "$work/app"
cp -r deploy/app/. "$work/app/"
mkdir -p "$work/app/dist" && [ -f "$work/app/dist/index.html" ] || echo '<html>agent</html>' >"$work/app/dist/index.html"
cat tests/fakes/wifilink/checkbox_iw_dev_link_HE-40MHz.txt tests/fakes/wifilink/checkbox_iw_dev_info_5GHz-40MHz.txt >"$work/link.txt"
cat >"$work/app/scripts/load-link.sh" <<SH
#!/bin/sh
echo x >> "$work/readings"
cat "$work/link.txt"
SH
chmod +x "$work/app/scripts/load-link.sh"
python3 - "$work/app/agent.json" "$agent_port" <<'PY'
import json, sys
path, port = sys.argv[1], int(sys.argv[2])
s = json.load(open(path))
s["web"].update({"port": port, "secure": False})
s["wifiLink"].update({"Mode": "direct", "RefreshFreqSec": 1, "LinkScript": "load-link.sh"})
json.dump(s, open(path, "w"))
PY
echo prb > "$work/svc/.mode"
build-bench/agent -appdir "$work/app" -svcdir "$work/svc" -log warn >"$work/agent.log" 2>&1 &
agent_pid=$!
for _ in $(seq 1 400); do curl -fs "http://127.0.0.1:$agent_port/" >/dev/null && break; sleep 0.05; done

rss() { awk '/^VmRSS/ {print $2}' "/proc/$agent_pid/status"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

token=$(curl -fs -H 'Content-Type: application/json' -d '{"username":"admin","password":"admin"}' \
  "http://127.0.0.1:$agent_port/api/user/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
# Something to read: a few sessions and endpoints.
for i in $(seq 1 20); do
  curl -fs -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d "{\"name\":\"session $i\"}" "http://127.0.0.1:$agent_port/api/sessions"
  curl -fs -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d "{\"name\":\"ep $i\",\"address\":\"10.0.0.$i\",\"port\":5201}" "http://127.0.0.1:$agent_port/api/endpoints"
done

# Round robin over the authenticated routes; answers other than 200 are counted by wrk.
cat > "$work/routes.lua" <<LUA
local paths = {"/api/sessions?offset=0&limit=10", "/api/cmd", "/api/endpoints"}
local n = 0
wrk.headers["Authorization"] = "Bearer $token"
request = function()
  n = n + 1
  return wrk.format("GET", paths[(n % #paths) + 1])
end
LUA

# The WebSocket clients: each logs in, upgrades with its token, answers pings and counts the
# "wlinkd" messages until told to stop; the summary goes to a file.
cat > "$work/ws.py" <<'PY'
import asyncio, base64, json, os, signal, struct, sys
port, clients, out, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
counts, closed, failed, upgraded = [0] * clients, [0], [0], [0]
stop = asyncio.Event()
all_up = asyncio.Event()

async def login():
    r, w = await asyncio.open_connection("127.0.0.1", port)
    body = b'{"username":"admin","password":"admin"}'
    w.write(b"POST /api/user/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Connection: close\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
    data = await r.read()
    w.close()
    return json.loads(data.split(b"\r\n\r\n", 1)[1])["token"]

async def frame(r):
    h = await r.readexactly(2)
    n = h[1] & 0x7F
    if n == 126: n = struct.unpack(">H", await r.readexactly(2))[0]
    elif n == 127: n = struct.unpack(">Q", await r.readexactly(8))[0]
    return h[0] & 0x0F, await r.readexactly(n)

async def client(i):
    try:
        token = await login()
        r, w = await asyncio.open_connection("127.0.0.1", port)
        key = base64.b64encode(os.urandom(16))
        w.write(b"GET /api/ws?token=" + token.encode() + b" HTTP/1.1\r\nHost: x\r\n"
                b"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                b"Sec-WebSocket-Key: " + key + b"\r\n\r\n")
        head = await r.readuntil(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            failed[0] += 1
            return
        upgraded[0] += 1
        while not stop.is_set():
            op, payload = await frame(r)
            if op == 8:
                closed[0] += 1
                return
            if op == 9:  # pong, masked as a client must
                w.write(bytes([0x8A, 0x80 | len(payload), 0, 0, 0, 0]) + payload)
            elif op == 1 and json.loads(payload).get("msgType") == "wlinkd":
                counts[i] += 1
    except (asyncio.IncompleteReadError, ConnectionError):
        closed[0] += 1
    except Exception:
        failed[0] += 1

async def main():
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    tasks = [asyncio.create_task(client(i)) for i in range(clients)]
    # Counting starts once every client is connected; the shell notes the readings then.
    while upgraded[0] + failed[0] < clients and not stop.is_set():
        await asyncio.sleep(0.05)
    for i in range(clients): counts[i] = 0
    open(ready, "w").close()
    await stop.wait()
    for t in tasks: t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)
    json.dump({"counts": counts, "closed": closed[0], "failed": failed[0]}, open(out, "w"))

asyncio.run(main())
PY

# The reference: nginx serving the same static file to the same number of clients.
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
worker_rlimit_nofile 8192;
events { worker_connections 4096; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  server { listen 127.0.0.1:$nginx_port; root $work/app/dist; index index.html; }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 1 200); do curl -fs "http://127.0.0.1:$nginx_port/" >/dev/null && break; sleep 0.05; done

wrk_summary() { # wrk output -> "rps p99ms non200"
  local rps p99 bad
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$1")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}' <<<"$1")
  bad=$(awk '/Non-2xx or 3xx responses/ {print $5}' <<<"$1")
  echo "$rps $p99 ${bad:-0}"
}
ref_secs=$(( secs < 30 ? secs : 30 ))
read -r n_rps n_p99 _ < <(wrk_summary "$(wrk -t2 -c"$conns" -d"${ref_secs}s" --latency "http://127.0.0.1:$nginx_port/index.html")")
a_static=$(wrk_summary "$(wrk -t2 -c"$conns" -d"${ref_secs}s" --latency "http://127.0.0.1:$agent_port/index.html")")
kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
nginx_pid=""

# The sustained run: WebSocket clients first, then the HTTP load for the whole duration.
python3 "$work/ws.py" "$agent_port" "$wsclients" "$work/ws.json" "$work/ws.ready" &
ws_pid=$!
for _ in $(seq 1 600); do [ -f "$work/ws.ready" ] && break; sleep 0.1; done
rss_start=$(rss)
readings_start=$(wc -l <"$work/readings")
( sleep $((secs / 2)); rss >"$work/rss_mid" ) &
wrk_out=$(wrk -t2 -c"$conns" -d"${secs}s" --timeout 10s --latency -s "$work/routes.lua" "http://127.0.0.1:$agent_port")
rss_end=$(rss)
kill -TERM "$ws_pid"; wait "$ws_pid" || true; ws_pid=""
published=$(( $(wc -l <"$work/readings") - readings_start ))
read -r l_rps l_p99 l_bad < <(wrk_summary "$wrk_out")
read -r s_rps s_p99 _ <<<"$a_static"
dropped=$(grep -c "unable to send message due to channel capacity" "$work/agent.log" || true)
errors=$(grep -c "^ERROR" "$work/agent.log" || true)

printf '%-52s %12s %10s %8s\n' "run" "requests/s" "p99 ms" "non-200"
printf '%-52s %12s %10s %8s\n' "agent  authenticated routes (${secs}s, ${conns} clients)" "$l_rps" "$l_p99" "$l_bad"
printf '%-52s %12s %10s %8s\n' "agent  GET /index.html (${ref_secs}s)" "$s_rps" "$s_p99" "-"
printf '%-52s %12s %10s %8s\n' "nginx  GET /index.html (${ref_secs}s)" "$n_rps" "$n_p99" "-"
python3 - "$work/ws.json" "$published" "$dropped" "$s_rps" "$n_rps" <<'PY'
import json, sys
ws = json.load(open(sys.argv[1]))
published, dropped = int(sys.argv[2]), int(sys.argv[3])
counts = ws["counts"]
print(f"static file ratio agent/nginx under the same clients: {float(sys.argv[4]) / float(sys.argv[5]):.2f}")
print(f"websocket clients: {len(counts)}, readings published during the run: {published}")
print(f"  messages delivered: {sum(counts)} of {published * len(counts)} "
      f"(per client min {min(counts)} max {max(counts)}); dropped by the queue rule: {dropped}; "
      f"connections closed early: {ws['closed']}, failed: {ws['failed']}")
PY
echo "agent resident memory: start $(mib "$rss_start") MiB, middle $(mib "$(cat "$work/rss_mid")") MiB, end $(mib "$rss_end") MiB"
echo "agent error entries in its log: $errors"
grep "^ERROR" "$work/agent.log" | head -5 || true
