#!/bin/sh
# Checks an uploaded software update and prepares it for the next start of the agent.
# Usage: software-update.sh <update file> <service directory>
# The update is a gzip-compressed tar archive holding "agent" (the program) and optionally
# "app/" (the application directory). It is unpacked into <service directory>/update, where the
# service's start script picks it up. Exits non-zero, leaving nothing prepared, when the file is
# not such an archive.
set -eu
file="${1:?usage: software-update.sh <update file> <service directory>}"
svc="${2:?usage: software-update.sh <update file> <service directory>}"

list=$(tar -tzf "$file") || { echo "not a gzip-compressed tar archive" >&2; exit 1; }
printf '%s\n' "$list" | grep -qx 'agent' || { echo "archive holds no agent program" >&2; exit 1; }
if printf '%s\n' "$list" | grep -Eq '(^/|(^|/)\.\.(/|$))'; then
  echo "archive holds paths outside its own tree" >&2
  exit 1
fi

stage="$svc/update.new"
rm -rf "$stage"
mkdir -p "$stage"
tar -xzf "$file" -C "$stage" --no-same-owner
chmod 755 "$stage/agent"
rm -rf "$svc/update"
mv "$stage" "$svc/update"
