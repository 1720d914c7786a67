#!/bin/sh
ctl="$(dirname "$0")/../ctl"
mkdir -p "$ctl/netplan"
echo "copy $*" >> "$ctl/net.log"
rm -f "$1"/*-"$2".yaml
for f in "$ctl/netplan"/*-"$2".yaml; do
  [ -e "$f" ] && cp "$f" "$1"/
done
exit 0
