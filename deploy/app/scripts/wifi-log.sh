#!/bin/sh
# Prints the Wi-Fi supplicant's journal entries of the last N minutes (the only argument, 0 to
# 10; other numbers count as 10, anything else as 0) and then every new entry until it is stopped. The entries are
# those logged under the identifier "orvl-torka-unit", which the package gives netplan's
# wpa_supplicant units (netplan-wpa-*.service), in journalctl's short format:
#   Sep 26 04:39:25 device orvl-torka-unit[812]: wlan0: CTRL-EVENT-CONNECTED - Connection to ...
# so every line carries the unit name followed by the interface prefix that the agent keeps.
# journalctl replaces this shell, so SIGINT or SIGTERM to the script stops the reader at once.
# Reading the system journal needs the group systemd-journal.
minutes="${1:-0}"
case "$minutes" in
'' | *[!0-9]*) minutes=0 ;;
esac
[ "${#minutes}" -le 2 ] && [ "$minutes" -le 10 ] || minutes=10
if [ "$minutes" -gt 0 ]; then
  exec journalctl --follow --no-pager --output=short --identifier=orvl-torka-unit --since "-${minutes}min"
fi
exec journalctl --follow --no-pager --output=short --identifier=orvl-torka-unit --lines=0
