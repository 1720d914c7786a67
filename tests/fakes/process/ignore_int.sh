#!/bin/sh
# Ignores SIGINT and sleeps.
trap '' INT
echo ready
exec sleep 30
