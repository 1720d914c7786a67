#!/bin/sh
ctl="$(dirname "$0")/../ctl"
echo "$*" >> "$ctl/link.runs"
cat "$ctl/link.txt"
exit "$(cat "$ctl/link.exit" 2>/dev/null || echo 0)"
