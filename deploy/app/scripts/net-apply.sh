#!/bin/sh
# Installs the work directory's netplan files (those whose name ends in -<tag>.yaml), removes the
# agent's files that are no longer there and activates the result. The previous files are put
# back when netplan refuses the new ones. Usage: net-apply.sh <work directory> <tag>
set -eu
work="${1:?usage: net-apply.sh <work directory> <tag>}"
tag="${2:?usage: net-apply.sh <work directory> <tag>}"
netplan="${NETPLAN_DIR:-/etc/netplan}"

backup=$(mktemp -d)
trap 'rm -rf "$backup"' EXIT
for f in "$netplan"/*-"$tag".yaml; do
  [ -e "$f" ] || continue
  mv "$f" "$backup"/
done
for f in "$work"/*-"$tag".yaml; do
  [ -e "$f" ] || continue
  install -m 600 "$f" "$netplan/$(basename "$f")"
done

if ! netplan generate; then
  echo "netplan refused the configuration, restoring the previous one" >&2
  rm -f "$netplan"/*-"$tag".yaml
  for f in "$backup"/*-"$tag".yaml; do
    [ -e "$f" ] || continue
    mv "$f" "$netplan"/
  done
  exit 1
fi
netplan apply
