#!/bin/sh
# Copies the agent's current netplan files (those whose name ends in -<tag>.yaml) into the work
# directory, replacing what it held. Usage: net-copy.sh <work directory> <tag>
set -eu
work="${1:?usage: net-copy.sh <work directory> <tag>}"
tag="${2:?usage: net-copy.sh <work directory> <tag>}"
netplan="${NETPLAN_DIR:-/etc/netplan}"

mkdir -p "$work"
for f in "$work"/*-"$tag".yaml; do
  [ -e "$f" ] && rm -f "$f"
done
for f in "$netplan"/*-"$tag".yaml; do
  [ -e "$f" ] || continue
  cp "$f" "$work"/
  chmod 600 "$work/$(basename "$f")"
done
exit 0
