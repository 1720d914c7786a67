#!/bin/sh
# Device control for the agent:
#   system-control.sh wpower <wifi interface>...   switch Wi-Fi power saving off
#   system-control.sh netinit <interface>...       bring the interfaces up
#   system-control.sh reboot                       restart the device (after 2 s, so that the
#                                                  agent can still answer the request)
#   system-control.sh timesync <time>              set the clock to an RFC 3339 UTC time with
#                                                  whole seconds (2024-09-26T04:39:25Z), and the
#                                                  hardware clock where there is one
# Anything else exits 2 with a message on standard error; a failing step exits non-zero with the
# tool's message. Privileges: wpower and netinit need CAP_NET_ADMIN, timesync CAP_SYS_TIME (the
# service gives its user both); reboot runs itself again as root through sudo, which the
# package's sudoers rule allows for exactly "system-control.sh reboot".
set -eu
usage="usage: system-control.sh wpower|netinit <interface>... | reboot | timesync <time>"
cmd="${1:-}"
[ $# -gt 0 ] && shift

fail() {
  echo "system-control: $*" >&2
  exit 2
}

case "$cmd" in
wpower)
  [ $# -gt 0 ] || fail "wpower needs at least one interface"
  for iface in "$@"; do
    iw dev "$iface" set power_save off
  done
  ;;
netinit)
  [ $# -gt 0 ] || fail "netinit needs at least one interface"
  for iface in "$@"; do
    ip link set dev "$iface" up
  done
  ;;
reboot)
  [ $# -eq 0 ] || fail "reboot takes no arguments"
  if [ "$(id -u)" -ne 0 ]; then
    exec sudo -n -- "$0" reboot
  fi
  # Detached from the agent's process group, so that the agent ending it does not cancel it.
  setsid sh -c 'sleep 2; systemctl reboot' </dev/null >/dev/null 2>&1 &
  ;;
timesync)
  [ $# -eq 1 ] || fail "timesync needs one time"
  case "$1" in
  [0-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z) ;;
  *) fail "invalid time $1 (want YYYY-MM-DDThh:mm:ssZ)" ;;
  esac
  date -u -s "$1" >/dev/null
  if command -v hwclock >/dev/null 2>&1; then
    hwclock --systohc --utc >/dev/null 2>&1 || true
  fi
  ;;
'') fail "$usage" ;;
*) fail "unknown command $cmd; $usage" ;;
esac
