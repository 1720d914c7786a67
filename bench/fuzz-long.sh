#!/usr/bin/env bash
# Long fuzzing: runs each libFuzzer target in turn (one at a time) for a while on a copy of its
# seed corpus and prints per target the executions, the corpus it grew to and its findings
# (crash, leak, sanitizer report, time-out or out-of-memory inputs). A run that stops at a
# finding is restarted on the grown corpus until the target's time is used up, so one finding
# does not end the target's run. Inputs that found something are kept in the output directory.
# Usage: bench/fuzz-long.sh [seconds per target, default 600] [target name ...]
# Environment: FUZZ_LONG_OUT (default build-fuzz/long): corpora, logs and findings.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
out=${FUZZ_LONG_OUT:-build-fuzz/long}
jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2
CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DAGENT_FUZZ=ON -DAGENT_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" >/dev/null
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for src in fuzz/*_fuzz.cpp; do names+=("$(basename "$src" _fuzz.cpp)"); done
fi
mkdir -p "$out"
printf '%-10s %8s %12s %9s %8s %9s\n' target seconds executions exec/s corpus findings
total_findings=0
for name in "${names[@]}"; do
  target=build-fuzz/fuzz/${name}_fuzz
  dir=$out/$name
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/findings"
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$dir/corpus/"
  dict=()
  [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
  start=$(date +%s)
  execs=0
  round=0
  while :; do
    left=$((seconds - ($(date +%s) - start)))
    [ "$left" -le 0 ] && break
    round=$((round + 1))
    log=$dir/run$round.log
    "$target" -max_total_time="$left" -max_len=8192 -timeout=10 -print_final_stats=1 \
      "${dict[@]}" -artifact_prefix="$dir/findings/" "$dir/corpus" >"$log" 2>&1 || true
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    if [ -z "$n" ]; then
      # A run that ended at a finding prints no final statistics: take its last status line.
      n=$(grep -oE '^#[0-9]+' "$log" | tail -n 1 | tr -d '#')
    fi
    execs=$((execs + ${n:-0}))
    grep -qE '^SUMMARY: |ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)' "$log" || break
    grep -E '^SUMMARY: ' "$log" | head -n 1 | sed "s/^/  $name: /"
  done
  used=$(($(date +%s) - start))
  findings=$(find "$dir/findings" -type f | wc -l)
  total_findings=$((total_findings + findings))
  corpus=$(find "$dir/corpus" -type f | wc -l)
  printf '%-10s %8d %12d %9d %8d %9d\n' "$name" "$used" "$execs" $((execs / (used > 0 ? used : 1))) \
    "$corpus" "$findings"
done
echo "findings in total: $total_findings (inputs in $out/<target>/findings)"
[ "$total_findings" -eq 0 ]
