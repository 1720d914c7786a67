#!/bin/sh
# Prints each argument in brackets on its own line.
for a in "$@"; do printf '[%s]\n' "$a"; done
