#!/bin/sh
# Builds the Debian package in a configured build directory and checks that it holds what a
# device needs, with the right modes. Usage: deploy/check-package.sh <build directory>
set -eu
build="${1:?usage: check-package.sh <build directory>}"

rm -f "$build"/torka-agent_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
set -- "$build"/torka-agent_*.deb
[ -f "$1" ] || {
  echo "check-package: no package was built" >&2
  exit 1
}
deb=$1
listing=$(dpkg-deb -c "$deb" | awk '{ print $1, $6 }')

status=0
for want in \
  "-rwxr-xr-x ./usr/lib/torka-agent/agent" \
  "-rwxr-xr-x ./usr/lib/torka-agent/torka-agent-update" \
  "-rw-r--r-- ./usr/lib/torka-agent/app/dist/index.html" \
  "-rwxr-xr-x ./usr/lib/torka-agent/app/scripts/wifi-link.sh" \
  "-rwxr-xr-x ./usr/lib/torka-agent/app/scripts/wifi-scan.sh" \
  "-rwxr-xr-x ./usr/lib/torka-agent/app/scripts/wifi-log.sh" \
  "-rwxr-xr-x ./usr/lib/torka-agent/app/scripts/state-refresh.sh" \
  "-rwxr-xr-x ./usr/lib/torka-agent/app/scripts/system-control.sh" \
  "-rwxr-xr-x ./usr/lib/torka-agent/app/scripts/software-update.sh" \
  "-rwxr-xr-x ./usr/lib/torka-agent/app/scripts/net-copy.sh" \
  "-rwxr-xr-x ./usr/lib/torka-agent/app/scripts/net-apply.sh" \
  "-rw-r--r-- ./usr/lib/torka-agent/app/templates/eth.yaml.tmpl" \
  "-rw-r--r-- ./usr/lib/torka-agent/app/templates/wlan-psk.yaml.tmpl" \
  "-rw-r--r-- ./usr/lib/torka-agent/app/templates/wlan-open.yaml.tmpl" \
  "-rw-r--r-- ./lib/systemd/system/torka-agent.service" \
  "-rw-r--r-- ./lib/systemd/system/netplan-wpa-.service.d/orvl-torka-unit.conf" \
  "-r--r----- ./etc/sudoers.d/torka-agent" \
  "-rw-r--r-- ./etc/torka-agent/agent.json" \
  "-rw-r--r-- ./usr/share/doc/torka-agent/README.md"; do
  if ! printf '%s\n' "$listing" | grep -qxF -- "$want"; then
    echo "check-package: $deb lacks $want" >&2
    status=1
  fi
done

[ "$(dpkg-deb -f "$deb" Package)" = torka-agent ] || status=1
case "$(dpkg-deb -f "$deb" Depends)" in
*sudo*netplan.io*) ;;
*)
  echo "check-package: unexpected Depends: $(dpkg-deb -f "$deb" Depends)" >&2
  status=1
  ;;
esac
control=$(mktemp -d)
trap 'rm -rf "$control"' EXIT
dpkg-deb -e "$deb" "$control"
for f in conffiles postinst prerm postrm; do
  [ -f "$control/$f" ] || {
    echo "check-package: control file $f missing" >&2
    status=1
  }
done
if command -v visudo >/dev/null 2>&1; then
  dpkg-deb -x "$deb" "$control/root"
  visudo -cqf "$control/root/etc/sudoers.d/torka-agent" || {
    echo "check-package: sudoers rule does not parse" >&2
    status=1
  }
fi
[ "$status" -eq 0 ] && echo "check-package: $deb ($(du -k "$deb" | cut -f1) KiB) holds every expected file"
exit "$status"
