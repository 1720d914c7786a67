#!/usr/bin/env bash
# HTTP throughput of the agent against nginx, side by side in the same run, on loopback:
#   1. the static index.html with keep-alive (agent vs nginx serving the same file);
#   2. an authenticated JSON route, POST /api/user/token (agent only; nginx has no equivalent);
# and the agent's resident memory idle and under load. Prints requests/s, p99 and the ratio.
# Usage: bench/http.sh [seconds per run, default 10] [connections, default 50]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-10}
conns=${2:-50}

# shellcheck source=bench/lib.sh
. bench/lib.sh
bench_prepare wrk nginx-light

work=$(mktemp -d)
agent_pid=""; nginx_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

agent_port=$(free_port)
nginx_port=$(free_port)

# The agent on the bundled application directory, plain HTTP.
mkdir -p "$work/svc" "$work/app"
cp -r deploy/app/. "$work/app/"
# The built browser application when there is one, else a small page of the same kind.
[ -f "$work/app/dist/index.html" ] || { mkdir -p "$work/app/dist"; echo '<html><body>agent</body></html>' >"$work/app/dist/index.html"; }
python3 - "$work/app/agent.json" "$agent_port" <<'PY'
import json, sys
path, port = sys.argv[1], int(sys.argv[2])
s = json.load(open(path))
s["web"]["port"] = port
s["web"]["secure"] = False
json.dump(s, open(path, "w"))
PY
echo prb > "$work/svc/.mode"
build-bench/agent -appdir "$work/app" -svcdir "$work/svc" -log error >"$work/agent.log" 2>&1 &
agent_pid=$!

# nginx serving the same dist directory.
mkdir -p "$work/nginx/logs"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/app/dist;
    index index.html;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!

for port in "$agent_port" "$nginx_port"; do
  for _ in $(seq 1 200); do curl -fs "http://127.0.0.1:$port/" >/dev/null && break; sleep 0.05; done
done

rss() { awk '/^VmRSS/ {print $2}' "/proc/$agent_pid/status"; }
idle_rss=$(rss)

token=$(curl -fs -H 'Content-Type: application/json' -d '{"username":"admin","password":"admin"}' \
  "http://127.0.0.1:$agent_port/api/user/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
cat > "$work/post.lua" <<'LUA'
wrk.method = "POST"
LUA

run_wrk() { # url [extra args] -> "rps p99ms"
  local out
  out=$(wrk -t2 -c"$conns" -d"${secs}s" --latency "$@")
  local rps p99
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}' <<<"$out")
  echo "$rps $p99"
}

peak=0
( while kill -0 "$agent_pid" 2>/dev/null; do r=$(rss); [ "$r" -gt "$(cat "$work/peak" 2>/dev/null || echo 0)" ] && echo "$r" >"$work/peak"; sleep 0.2; done ) &
sampler=$!

read -r a_rps a_p99 < <(run_wrk "http://127.0.0.1:$agent_port/index.html")
read -r n_rps n_p99 < <(run_wrk "http://127.0.0.1:$nginx_port/index.html")
read -r t_rps t_p99 < <(run_wrk "http://127.0.0.1:$agent_port/api/user/token" -s "$work/post.lua" -H "Authorization: Bearer $token")
kill "$sampler" 2>/dev/null || true
peak=$(cat "$work/peak" 2>/dev/null || echo 0)

printf '%-36s %12s %10s\n' "run (${secs}s, ${conns} connections)" "requests/s" "p99 ms"
printf '%-36s %12s %10s\n' "agent  GET /index.html" "$a_rps" "$a_p99"
printf '%-36s %12s %10s\n' "nginx  GET /index.html" "$n_rps" "$n_p99"
printf '%-36s %12s %10s\n' "agent  POST /api/user/token" "$t_rps" "$t_p99"
python3 - "$a_rps" "$n_rps" <<'PY'
import sys
a, n = float(sys.argv[1]), float(sys.argv[2])
print(f"static file ratio agent/nginx: {a / n:.2f} (target >= 0.80)")
PY
echo "agent resident memory: idle $((idle_rss / 1024)).$(( (idle_rss % 1024) * 10 / 1024 )) MiB, peak under load $((peak / 1024)).$(( (peak % 1024) * 10 / 1024 )) MiB (target idle < 10 MiB)"
