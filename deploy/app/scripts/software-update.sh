#!/bin/sh
# Checks an uploaded software update and stages it for installation at the next start of the
# agent. Usage: software-update.sh <update file> <service directory>
#
# An update file is an uncompressed tar archive with exactly two members:
#   torka-agent.deb      the agent's Debian package (as `cpack -G DEB` builds it)
#   torka-agent.deb.sig  its detached signature by the deployment's update key:
#                        openssl dgst -sha256 -sign update-key.pem -out torka-agent.deb.sig \
#                          torka-agent.deb
# (deploy/tools/make-update.sh makes one). The signature is checked with the deployment's public
# key, /etc/torka-agent/update-key.pem (TORKA_UPDATE_KEY overrides the path); without that key
# every update is refused. An update is accepted only when the signature verifies and the
# package is torka-agent for this machine's architecture; it is then staged in
# <service directory>/update, where the service's start helper (torka-agent-update) checks the
# signature again and installs it before the agent starts. Exits 1 with the reason on standard
# error, leaving the previous stage untouched, when the file is refused.
set -eu
file="${1:?usage: software-update.sh <update file> <service directory>}"
svc="${2:?usage: software-update.sh <update file> <service directory>}"
key="${TORKA_UPDATE_KEY:-/etc/torka-agent/update-key.pem}"
pkg=torka-agent

refuse() {
  echo "software-update: $*" >&2
  exit 1
}

[ -r "$key" ] || refuse "no update key at $key: updates are disabled"
[ -f "$file" ] || refuse "no update file $file"
[ -d "$svc" ] || refuse "no service directory $svc"

list=$(tar -tf "$file" 2>/dev/null) || refuse "not a tar archive"
members=$(printf '%s\n' "$list" | LC_ALL=C sort)
[ "$members" = "$(printf '%s\n%s' "$pkg.deb" "$pkg.deb.sig")" ] ||
  refuse "the archive must hold exactly $pkg.deb and $pkg.deb.sig"

tmp=$(mktemp -d "$svc/.update.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
tar -xf "$file" -C "$tmp" --no-same-owner --no-same-permissions || refuse "unable to unpack the archive"
for m in "$pkg.deb" "$pkg.deb.sig"; do
  if [ ! -f "$tmp/$m" ] || [ -L "$tmp/$m" ]; then
    refuse "$m is not a regular file"
  fi
done

openssl dgst -sha256 -verify "$key" -signature "$tmp/$pkg.deb.sig" "$tmp/$pkg.deb" >/dev/null 2>&1 ||
  refuse "the signature does not verify with $key"

name=$(dpkg-deb -f "$tmp/$pkg.deb" Package 2>/dev/null) || refuse "not a Debian package"
[ "$name" = "$pkg" ] || refuse "the package is $name, not $pkg"
arch=$(dpkg-deb -f "$tmp/$pkg.deb" Architecture)
here=$(dpkg --print-architecture)
[ "$arch" = "$here" ] || [ "$arch" = all ] || refuse "the package is built for $arch, this device is $here"

# Replace the previous stage in one step.
chmod 755 "$tmp"
rm -rf "$svc/update"
mv "$tmp" "$svc/update"
trap - EXIT
