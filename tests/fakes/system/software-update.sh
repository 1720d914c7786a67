#!/bin/sh
ctl="$(dirname "$0")/../ctl"
echo "$*" >> "$ctl/update.log"
exit "$(cat "$ctl/update.exit" 2>/dev/null || echo 0)"
