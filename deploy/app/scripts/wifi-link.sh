#!/bin/sh
# Prints the state of the Wi-Fi link of the interface given as the only argument: the report of
# `iw dev <if> link` (peer, SSID, frequency, signal, bit rates) followed by `iw dev <if> info`
# (channel and width). A link that is down prints "Not connected.". Exits non-zero when iw fails.
set -eu
iface="${1:?usage: wifi-link.sh <interface>}"
iw dev "$iface" link
iw dev "$iface" info
