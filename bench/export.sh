#!/usr/bin/env bash
# Session export of the agent against the same files packed and encrypted by the standard tools,
# side by side in the same run: a session of 10,000 stored tests (with their measurement data)
# exported over GET /api/sessions/:id/export, against `tar czf` of the exported files and
# `openssl enc -aes-256-ctr` of that archive (the command line has no GCM; the cost is close).
# Prints wall time and peak resident memory of each and the ratios. For the agent, the peak is
# its whole process (resident before the export is printed too); for the tools, the larger of
# tar+gzip and openssl.
# Usage: bench/export.sh [tests, default 10000] [repetitions, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."
tests=${1:-10000}
reps=${2:-3}

scripts/install-deps
cmake -S . -B build-bench-exp -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENT_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench-exp --target agent export-tool >/dev/null

work=$(mktemp -d)
agent_pid=""
cleanup() {
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/svc" "$work/app/dist" "$work/tmp"
echo '<html></html>' >"$work/app/dist/index.html"
echo "{\"web\": {\"port\": $port, \"secure\": false}, \"wifiLink\": {\"Mode\": \"direct\", \"RefreshFreqSec\": 3600, \"Interface\": \"wlan9\"}}" >"$work/app/agent.json"
echo prb >"$work/svc/.mode"
db="$work/svc/data/db/session.db"
base="http://127.0.0.1:$port"

start_agent() {
  TMPDIR="$work/tmp" build-bench-exp/agent -appdir "$work/app" -svcdir "$work/svc" -log error \
    >>"$work/agent.log" 2>&1 &
  agent_pid=$!
  for _ in $(seq 1 400); do curl -fs "$base/" >/dev/null && return 0; sleep 0.05; done
  echo "agent did not start:" >&2; cat "$work/agent.log" >&2; exit 1
}
stop_agent() { kill "$agent_pid"; wait "$agent_pid" || true; agent_pid=""; }

start_agent
stop_agent
echo "generating one session with $tests tests..."
read -r session seq < <(python3 bench/sessions_gen.py "$db" 1 "$tests" "$tests")
start_agent
token=$(curl -fs -H 'Content-Type: application/json' -d '{"username":"admin","password":"admin"}' \
  "$base/api/user/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hwm_kib() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }

idle=$(rss_kib "$agent_pid")
agent_best=""
for _ in $(seq 1 "$reps"); do
  t=$(curl -fs -H "Authorization: Bearer $token" -o "$work/export.bin" -w '%{time_total}' \
    "$base/api/sessions/$session/export")
  agent_best=$(python3 -c "a='$agent_best'; print(min(float(a), $t) if a else $t)")
done
agent_peak=$(hwm_kib "$agent_pid")

# The same files, unpacked from the agent's export, packed and encrypted by the tools.
build-bench-exp/export-tool -key "$work/svc/data/export.key" unpack "$work/export.bin" "$work/files"
nfiles=$(ls "$work/files" | wc -l)
key_hex=$(od -An -tx1 -v "$work/svc/data/export.key" | tr -d ' \n')
tools_best="" tools_peak=0
for _ in $(seq 1 "$reps"); do
  t0=$(date +%s%N)
  tar_rss=$( { /usr/bin/time -f '%M' tar czf "$work/tools.tgz" -C "$work/files" . ; } 2>&1 | tail -1)
  enc_rss=$( { /usr/bin/time -f '%M' openssl enc -aes-256-ctr -K "$key_hex" -iv 000000000000000000000000 \
    -in "$work/tools.tgz" -out "$work/tools.bin" ; } 2>&1 | tail -1)
  t1=$(date +%s%N)
  t=$(python3 -c "print(($t1 - $t0) / 1e9)")
  tools_best=$(python3 -c "a='$tools_best'; print(min(float(a), $t) if a else $t)")
  tools_peak=$(python3 -c "print(max($tools_peak, $tar_rss, $enc_rss))")
done

python3 - <<PY
agent_t, tools_t = float("$agent_best"), float("$tools_best")
idle, peak, tools_peak = int("$idle"), int("$agent_peak"), int("$tools_peak")
print(f"session of $tests tests: $nfiles files, export $(stat -c %s "$work/export.bin") bytes, "
      f"tools $(stat -c %s "$work/tools.bin") bytes")
print(f"time (best of $reps): agent {agent_t*1e3:.0f} ms, tar czf + openssl enc {tools_t*1e3:.0f} ms, "
      f"ratio {agent_t/tools_t:.2f}")
print(f"peak resident: agent {peak/1024:.1f} MiB (idle {idle/1024:.1f} MiB, growth {(peak-idle)/1024:.1f} MiB), "
      f"tools {tools_peak/1024:.1f} MiB, ratio of growth to tools {(peak-idle)/max(tools_peak,1):.2f}")
PY
