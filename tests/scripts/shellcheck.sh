#!/bin/sh
# Runs shellcheck on every shell script the package ships or the deployment uses, and on the
# stand-ins the script tests put on PATH. Usage: tests/scripts/shellcheck.sh [source directory]
set -eu
src="${1:-$(cd "$(dirname "$0")/../.." && pwd)}"
command -v shellcheck >/dev/null 2>&1 || {
  echo "shellcheck is not installed (scripts/install-deps installs it)" >&2
  exit 1
}
set -- "$src"/deploy/app/scripts/*.sh "$src"/deploy/systemd/torka-agent-update \
  "$src"/deploy/debian/postinst "$src"/deploy/debian/prerm "$src"/deploy/debian/postrm \
  "$src"/deploy/tools/*.sh "$src"/deploy/check-package.sh "$src"/tests/scripts/*.sh \
  "$src"/tests/fakes/scripts/bin/*
shellcheck --shell=sh --severity=style "$@"
echo "shellcheck: $# scripts clean"
