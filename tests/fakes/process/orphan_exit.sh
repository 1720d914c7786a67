#!/bin/sh
# Leaves a short-lived background child behind (an orphan once we exit) and exits with $1.
sleep 0.1 >/dev/null 2>&1 &
exit "$1"
