#!/bin/sh
# Makes a signed software update for the agent from its Debian package.
# Usage: make-update.sh <torka-agent .deb> <private key (PEM)> <output file>
# The output is an uncompressed tar archive of torka-agent.deb and torka-agent.deb.sig, the
# package's SHA-256 signature by the key. Devices accept it when /etc/torka-agent/update-key.pem
# holds the matching public key:
#   openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out update-key.private.pem
#   openssl pkey -in update-key.private.pem -pubout -out update-key.pem
set -eu
deb="${1:?usage: make-update.sh <deb> <private key> <output>}"
priv="${2:?usage: make-update.sh <deb> <private key> <output>}"
out="${3:?usage: make-update.sh <deb> <private key> <output>}"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp -- "$deb" "$tmp/torka-agent.deb"
openssl dgst -sha256 -sign "$priv" -out "$tmp/torka-agent.deb.sig" "$tmp/torka-agent.deb"
tar -cf "$tmp/update.tar" -C "$tmp" --owner=0 --group=0 --numeric-owner torka-agent.deb torka-agent.deb.sig
mv -- "$tmp/update.tar" "$out"
