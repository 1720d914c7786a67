#!/usr/bin/env bash
# Installs what the agent needs, builds it and runs it on the bundled example deployment:
# mode prb, plain HTTP on port 8080, deploy/app as the application directory and .run/ as the
# service directory (made on first use). Extra arguments go to the agent (e.g. -log debug).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target agent
# The browser application, built when missing or older than its sources.
if [ ! -f deploy/app/dist/index.html ] ||
  [ -n "$(find web/src web/index.html web/package.json web/package-lock.json web/vite.config.ts \
    -newer deploy/app/dist/index.html -print -quit)" ]; then
  (cd web && npm ci --no-audit --no-fund && npm run build)
fi
mkdir -p .run
[ -f .run/.mode ] || cp deploy/app/mode.template .run/.mode
exec build/agent -appdir deploy/app -svcdir .run -console "$@"
