#!/bin/sh
# Installs the work directory's netplan files (those named <priority>-<interface>-<tag>.yaml)
# into /etc/netplan (or NETPLAN_DIR when set), removes the agent's files that the work directory
# no longer holds, and activates the result with `netplan generate` and `netplan apply`.
# Usage: net-apply.sh <work directory> <tag>
# When netplan refuses the new files (generate or apply fails), the previous files are put back
# (and applied again after a failed apply) and the script exits 1 with netplan's message.
# Writing /etc/netplan needs root: the script runs itself again as root through sudo (the
# package's sudoers rule allows exactly the service's work directory and tag) and reads the
# work directory as its owner.
set -eu
work="${1:?usage: net-apply.sh <work directory> <tag>}"
tag="${2:?usage: net-apply.sh <work directory> <tag>}"
netplan="${NETPLAN_DIR:-/etc/netplan}"

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -n -- "$0" "$@"
fi
case "$tag" in
'' | */* | *[!A-Za-z0-9_.-]*)
  echo "net-apply: invalid tag $tag" >&2
  exit 2
  ;;
esac
[ -d "$work" ] || {
  echo "net-apply: no work directory $work" >&2
  exit 1
}

owner=$(stat -c %u "$work")
group=$(stat -c %g "$work")
as_owner() {
  if [ "$owner" -eq "$(id -u)" ]; then
    "$@"
  else
    setpriv --reuid="$owner" --regid="$group" --clear-groups -- "$@"
  fi
}

umask 077
backup=$(mktemp -d)
trap 'rm -rf "$backup"' EXIT
for f in "$netplan"/*-"$tag".yaml; do
  [ -e "$f" ] || continue
  mv -- "$f" "$backup"/
done

restore() {
  rm -f -- "$netplan"/*-"$tag".yaml
  for f in "$backup"/*-"$tag".yaml; do
    [ -e "$f" ] || continue
    mv -- "$f" "$netplan"/
  done
}

for f in "$work"/*-"$tag".yaml; do
  if [ ! -f "$f" ] || [ -L "$f" ]; then
    continue
  fi
  name=$(basename "$f")
  if ! as_owner cat -- "$f" >"$netplan/$name"; then
    restore
    echo "net-apply: unable to read $f" >&2
    exit 1
  fi
done

if ! out=$(netplan generate 2>&1); then
  restore
  netplan generate >/dev/null 2>&1 || true
  printf 'net-apply: netplan refused the configuration, the previous one is restored: %s\n' "$out" >&2
  exit 1
fi
if ! out=$(netplan apply 2>&1); then
  restore
  netplan apply >/dev/null 2>&1 || true
  printf 'net-apply: netplan apply failed, the previous configuration is restored: %s\n' "$out" >&2
  exit 1
fi
