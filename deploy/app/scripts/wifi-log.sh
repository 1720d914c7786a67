#!/bin/sh
# Prints the system log of the last N minutes (the only argument, 0 to 10) and then every new
# line until it is stopped. The agent keeps the lines of the Wi-Fi unit that name its interface.
# The log reader replaces this shell, so stopping the script stops the reader with it.
minutes="${1:-0}"
case "$minutes" in
'' | *[!0-9]*) minutes=0 ;;
esac
if [ "$minutes" -gt 0 ]; then
  exec journalctl --follow --no-pager --output=short --since "-${minutes}min"
fi
exec journalctl --follow --no-pager --output=short --lines=0
