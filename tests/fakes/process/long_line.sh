#!/bin/sh
# A short line, then a line of 70000 bytes, then another short line.
echo short
head -c 70000 /dev/zero | tr '\0' x
echo
echo after
