#!/bin/sh
ctl="$(dirname "$0")/../ctl"
echo run >> "$ctl/state.runs"
case "$(cat "$ctl/state.mode" 2>/dev/null || echo ok)" in
warn)
  echo "warning: no thermal zones" >&2
  cat "$ctl/state.json"
  ;;
hang) exec sleep 30 ;;
*) cat "$ctl/state.json" ;;
esac
