#!/usr/bin/env bash
# Session routes of the agent against SQLite itself, side by side in the same run on the same
# database file (10,000 sessions, 100,000 session tests with their measurement data, test
# locations, sequences, locations and plans):
#   1. GET /api/sessions?offset=5000&limit=50: the sessions with their sequences;
#   2. GET /api/sessions/:id/seq/:seqId/result?limit=100: the tests with their test locations.
# The floor is the same SELECTs that the agent runs, run by the sqlite3 shell on the file.
# Prints the agent's median and mean time per request (curl, one kept-alive connection), the
# shell's mean time per query set, and the ratios.
# Usage: bench/sessions.sh [repetitions, default 200]
set -euo pipefail
cd "$(dirname "$0")/.."
reps=${1:-200}

scripts/install-deps
cmake -S . -B build-bench-ses -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENT_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench-ses --target agent >/dev/null

work=$(mktemp -d)
agent_pid=""
cleanup() {
  if [ -n "$agent_pid" ]; then kill "$agent_pid" 2>/dev/null && wait "$agent_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/svc" "$work/app/dist"
echo '<html></html>' >"$work/app/dist/index.html"
# Mode prb needs a Wi-Fi link section; a slow one on a missing interface stays quiet.
echo "{\"web\": {\"port\": $port, \"secure\": false}, \"wifiLink\": {\"Mode\": \"direct\", \"RefreshFreqSec\": 3600, \"Interface\": \"wlan9\"}}" >"$work/app/agent.json"
echo prb >"$work/svc/.mode"
db="$work/svc/data/db/session.db"
base="http://127.0.0.1:$port"

start_agent() {
  build-bench-ses/agent -appdir "$work/app" -svcdir "$work/svc" -log error >>"$work/agent.log" 2>&1 &
  agent_pid=$!
  for _ in $(seq 1 400); do curl -fs "$base/" >/dev/null && return 0; sleep 0.05; done
  echo "agent did not start:" >&2; cat "$work/agent.log" >&2; exit 1
}
stop_agent() { kill "$agent_pid"; wait "$agent_pid" || true; agent_pid=""; }

# The agent creates the tables, the generator fills them, then the agent serves the file.
start_agent
stop_agent
echo "generating 10000 sessions and 100000 tests..."
read -r session seq < <(python3 bench/sessions_gen.py "$db" 10000 100000 1000)
echo "database: $(du -m "$db" | cut -f1) MiB"
start_agent
token=$(curl -fs -H 'Content-Type: application/json' -d '{"username":"admin","password":"admin"}' \
  "$base/api/user/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')

list_path="/api/sessions?offset=5000&limit=50"
result_path="/api/sessions/$session/seq/$seq/result?limit=100"

# Seconds per request, one line each, over one connection.
time_agent() {
  local url=$1 n=$2 args=()
  for _ in $(seq 1 "$n"); do args+=(-o /dev/null "$url"); done
  curl -fs -H "Authorization: Bearer $token" -w '%{time_total}\n' "${args[@]}"
}

# Mean seconds per run of a query set in the sqlite3 shell: the time of reps+1 runs less the time
# of one run (opening the file, reading the schema and the first, cold run).
time_shell() {
  local sqlfile=$1 one="$work/one.sql" many="$work/many.sql"
  { echo ".output /dev/null"; cat "$sqlfile"; } >"$one"
  { echo ".output /dev/null"; for _ in $(seq 0 "$reps"); do cat "$sqlfile"; done; } >"$many"
  local t0 t1 t2
  t0=$(date +%s%N); sqlite3 "$db" <"$one"; t1=$(date +%s%N); sqlite3 "$db" <"$many"; t2=$(date +%s%N)
  python3 -c "print((($t2 - $t1) - ($t1 - $t0)) / 1e9 / $reps)"
}

in_list() { sed "s/.*/'&'/" | paste -sd, -; }

# The statements the agent runs for each route, with the identifiers it binds.
sessions_in=$(sqlite3 "$db" "SELECT id FROM sessions ORDER BY active_at DESC LIMIT 50 OFFSET 5000" | in_list)
cat >"$work/list.sql" <<SQL
SELECT "id","updated","name","notes","active_at" FROM "sessions" ORDER BY active_at DESC LIMIT 50 OFFSET 5000;
SELECT "id","updated","name","notes","session_id" FROM "session_sequences" WHERE session_id IN ($sessions_in) ORDER BY updated ASC, rowid;
SQL
tests_in=$(sqlite3 "$db" "SELECT id FROM session_tests WHERE session_sequence_id = '$seq' AND (suppress = 0 OR suppress = 1) ORDER BY started DESC LIMIT 100 OFFSET 0" | in_list)
cat >"$work/result.sql" <<SQL
SELECT id FROM session_tests WHERE session_sequence_id = '$seq' AND (suppress = 0 OR suppress = 1) ORDER BY started DESC LIMIT 100 OFFSET 0;
SELECT "id","updated","session_id","started","session_sequence_id","source","note","suppress" FROM "session_tests" WHERE id IN ($tests_in) ORDER BY rowid;
SELECT "id","updated","location_id","reached","session_test_id" FROM "test_locations" WHERE session_test_id IN ($tests_in) ORDER BY rowid;
SQL

report() {
  local name=$1 path=$2 sqlfile=$3
  time_agent "$base$path" 5 >/dev/null # warm-up
  local agent_times shell_mean
  agent_times=$(time_agent "$base$path" "$reps")
  shell_mean=$(time_shell "$sqlfile")
  python3 - "$name" "$shell_mean" <<PY
import statistics, sys
name, shell = sys.argv[1], float(sys.argv[2])
t = [float(x) for x in """$agent_times""".split()]
med, mean = statistics.median(t), statistics.fmean(t)
print(f"{name}: agent median {med*1e3:.2f} ms, mean {mean*1e3:.2f} ms ({len(t)} requests); "
      f"sqlite3 shell {shell*1e3:.2f} ms; ratio median/shell {med/shell:.2f}, mean/shell {mean/shell:.2f}")
PY
}

bytes_list=$(curl -fs -H "Authorization: Bearer $token" "$base$list_path" | wc -c)
bytes_result=$(curl -fs -H "Authorization: Bearer $token" "$base$result_path" | wc -c)
echo "answers: list $bytes_list bytes, results $bytes_result bytes"
report "GET $list_path" "$list_path" "$work/list.sql"
report "GET /api/sessions/:id/seq/:seqId/result?limit=100" "$result_path" "$work/result.sql"
