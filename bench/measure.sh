#!/usr/bin/env bash
# Cost of the measurement code, on loopback:
#   1. throughput of a TCP test through the agent's throughput runner against a direct
#      `iperf3 -c` of the same length and options, run alternately in the same script; the ratio
#      of the two should be 1.00 +- 0.05 (the runner only starts iperf3 and reads its report);
#   2. the time to parse a 10,000-line ping output (median of 20 runs).
# Usage: bench/measure.sh [seconds per test, default 5] [rounds, default 2]
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-5}
rounds=${2:-2}

cmake -S . -B build-bench-meas -G Ninja -DCMAKE_BUILD_TYPE=Release -DAGENT_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench-meas --target measure_probe >/dev/null
probe=build-bench-meas/src/measure/measure_probe

work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
iperf3 -s -B 127.0.0.1 -p "$port" --forceflush >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q "Server listening" "$work/server.log" && break; sleep 0.1; done

direct=()
agent=()
for r in $(seq "$rounds"); do
  iperf3 -c 127.0.0.1 -p "$port" -Z -t "$secs" -J --connect-timeout 2000 >"$work/direct.json"
  direct+=("$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["end"]["sum_sent"]["bits_per_second"]/1e6)' "$work/direct.json")")
  sleep 1 # let the server settle between tests, as the runner's own interval buffer does
  "$probe" l4 "$port" "$secs" >"$work/agent.json"
  agent+=("$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["data"]["mbps"])' "$work/agent.json")")
  sleep 1
done

python3 - "${direct[*]}" "${agent[*]}" <<'PY'
import sys
d = [float(x) for x in sys.argv[1].split()]
a = [float(x) for x in sys.argv[2].split()]
md, ma = sum(d) / len(d), sum(a) / len(a)
print("tcp loopback, Mbit/s per round: direct %s | agent %s" %
      (" ".join("%.0f" % x for x in d), " ".join("%.0f" % x for x in a)))
print("tcp loopback mean: direct %.0f Mbit/s, agent %.0f Mbit/s, ratio agent/direct %.3f (target 1.00 +- 0.05)" %
      (md, ma, ma / md))
PY

# A 10,000-line ping output: header, 9,996 replies, blank line and the summary lines.
python3 - "$work/ping.txt" <<'PY'
import random, sys
random.seed(1)
lines = ["PING 10.0.0.1 (10.0.0.1) 800(828) bytes of data."]
for i in range(1, 9997):
    lines.append("808 bytes from 10.0.0.1: icmp_seq=%d ttl=64 time=%.3f ms" % (i, random.uniform(0.2, 30)))
lines += ["", "--- 10.0.0.1 ping statistics ---",
          "9996 packets transmitted, 9996 received, 0% packet loss, time 1999000ms",
          "rtt min/avg/max/mdev = 0.200/15.100/29.990/8.660 ms"]
open(sys.argv[1], "w").write("\n".join(lines) + "\n")
PY
echo "ping parse, 10,000 lines ($(wc -c <"$work/ping.txt") bytes): $("$probe" parse "$work/ping.txt" 20) ms (median of 20)"
