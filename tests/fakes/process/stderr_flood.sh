#!/bin/sh
# Writes 1 MiB to standard error before writing to standard output.
head -c 1048576 /dev/zero >&2
echo done
