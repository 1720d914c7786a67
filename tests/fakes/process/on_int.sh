#!/bin/sh
# Prints a line on SIGINT and exits.
trap 'echo interrupted; exit 0' INT
echo ready
while :; do sleep 0.05; done
