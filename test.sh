#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test: the whole suite, the
# browser application's tests, the device package check, the unit and black-box tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer,
# and a short run of every fuzz target.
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

echo "== unit and black-box tests under AddressSanitizer and UndefinedBehaviorSanitizer"
# The black-box tests here start the sanitized agent: a report or a leak at its exit fails them.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DAGENT_SANITIZE=address >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L 'unit|blackbox'

echo "== concurrency tests under ThreadSanitizer"
# Queues, contexts, wait groups, application state, distributor, timed events, child process
# watchers, socket clients, command manager, session tracker, analysis runner and Wi-Fi capture:
# only the test binaries that hold them are built.
tsan_tests='^(ChanTest|ContextTest|WaitGroupTest|AppStateTest|ShutdownHandlerTest|DistributorTest|TimedEventManagerTest|Process(Reaping|Watch)?Test|SocketClientManagerTest|SocketRoutesTest|CommandManagerTest|SubscriberFailureTest|SessionTrackerTest|AnalysisRunnerTest|WifiCaptureTest)\.'
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target unit_core unit_web unit_command unit_measure
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R "$tsan_tests"

echo "== fuzz targets, a short run each"
scripts/run-fuzzers 15
