#!/bin/sh
# Copies the agent's current netplan files (those named <priority>-<interface>-<tag>.yaml in
# /etc/netplan, or in NETPLAN_DIR when set) into the work directory, replacing the agent's files
# that it held. Usage: net-copy.sh <work directory> <tag>
# Netplan files are readable by root only, so the script runs itself again as root through sudo
# (the package's sudoers rule allows exactly the service's work directory and tag) and writes
# the copies as the owner of the work directory.
set -eu
work="${1:?usage: net-copy.sh <work directory> <tag>}"
tag="${2:?usage: net-copy.sh <work directory> <tag>}"
netplan="${NETPLAN_DIR:-/etc/netplan}"

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -n -- "$0" "$@"
fi
case "$tag" in
'' | */* | *[!A-Za-z0-9_.-]*)
  echo "net-copy: invalid tag $tag" >&2
  exit 2
  ;;
esac
[ -d "$work" ] || {
  echo "net-copy: no work directory $work" >&2
  exit 1
}

# Runs a command as the owner of the work directory, so that root never writes where the agent
# could have placed a link.
owner=$(stat -c %u "$work")
group=$(stat -c %g "$work")
as_owner() {
  if [ "$owner" -eq "$(id -u)" ]; then
    "$@"
  else
    setpriv --reuid="$owner" --regid="$group" --clear-groups -- "$@"
  fi
}

for f in "$work"/*-"$tag".yaml; do
  [ -e "$f" ] || [ -L "$f" ] || continue
  as_owner rm -f -- "$f"
done
for f in "$netplan"/*-"$tag".yaml; do
  [ -f "$f" ] || continue
  name=$(basename "$f")
  # shellcheck disable=SC2016 # the inner shell expands $1
  as_owner sh -c 'umask 077 && cat > "$1"' sh "$work/$name" <"$f"
done
