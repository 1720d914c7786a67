#!/bin/sh
ctl="$(dirname "$0")/../ctl"
echo "$*" >> "$ctl/control.log"
exit "$(cat "$ctl/control.exit" 2>/dev/null || echo 0)"
