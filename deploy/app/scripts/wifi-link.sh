#!/bin/sh
# Prints the state of the Wi-Fi link of the interface given as the only argument: the report of
# `iw dev <if> link` (peer, SSID, frequency, signal, bit rates) followed by `iw dev <if> info`
# (channel and width). A link that is down prints "Not connected." and the info report.
# Everything goes to standard output, as the agent parses standard error instead whenever there
# is any. Exits 1 with iw's message on standard error when the interface does not exist or iw
# fails.
set -u
iface="${1:?usage: wifi-link.sh <interface>}"

for what in link info; do
  if ! out=$(iw dev "$iface" "$what" 2>&1); then
    printf 'wifi-link: iw dev %s %s: %s\n' "$iface" "$what" "$out" >&2
    exit 1
  fi
  printf '%s\n' "$out"
done
