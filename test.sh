#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test: the whole suite, then the
# unit tests again built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps
jobs=$(nproc)

echo "== build and run all tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== browser application: build, unit tests and end-to-end tests"
# The end-to-end tests start build/agent with a stand-in device and drive headless Chromium.
(cd web && npm ci --no-audit --no-fund && npm run build && npm test && AGENT_BIN="$PWD/../build/agent" npm run e2e)

echo "== Debian package of the device"
deploy/check-package.sh build

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAGENT_SANITIZE=address >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L unit

echo "== fuzz targets, a short run each"
scripts/run-fuzzers 15
