#!/bin/sh
# Starts a long sleep in the background (holding our output open), writes its pid to $1 and waits.
sleep 30 &
printf %s $! > "$1.tmp" && mv "$1.tmp" "$1"
wait
