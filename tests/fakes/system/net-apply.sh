#!/bin/sh
ctl="$(dirname "$0")/../ctl"
mkdir -p "$ctl/netplan"
echo "apply $*" >> "$ctl/net.log"
code="$(cat "$ctl/apply.exit" 2>/dev/null || echo 0)"
[ "$code" = 0 ] || exit "$code"
rm -f "$ctl/netplan"/*-"$2".yaml
for f in "$1"/*-"$2".yaml; do
  [ -e "$f" ] && cp "$f" "$ctl/netplan"/
done
exit 0
