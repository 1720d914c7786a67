#!/bin/sh
# Device control for the agent:
#   system-control.sh wpower <wifi interface>...   switch Wi-Fi power saving off
#   system-control.sh netinit <interface>...       bring the interfaces up
#   system-control.sh reboot                       restart the device
#   system-control.sh timesync <RFC 3339 UTC time> set the clock (and the hardware clock)
set -eu
cmd="${1:?usage: system-control.sh wpower|netinit|reboot|timesync ...}"
shift

case "$cmd" in
wpower)
  for iface in "$@"; do
    iw dev "$iface" set power_save off
  done
  ;;
netinit)
  for iface in "$@"; do
    ip link set dev "$iface" up
  done
  ;;
reboot)
  # Leave time for the agent to answer before the device goes down.
  (sleep 2 && systemctl reboot) >/dev/null 2>&1 &
  ;;
timesync)
  when="${1:?timesync needs a time}"
  case "$when" in
  [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z) ;;
  *)
    echo "invalid time $when" >&2
    exit 2
    ;;
  esac
  date -u -s "$when" >/dev/null
  if command -v hwclock >/dev/null 2>&1; then
    hwclock --systohc || true
  fi
  ;;
*)
  echo "unknown command $cmd" >&2
  exit 2
  ;;
esac
