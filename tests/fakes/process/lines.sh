#!/bin/sh
# Prints one line, waits for the file $1 to appear, then prints a CRLF line, a line and an
# unterminated last line.
echo first
while [ ! -e "$1" ]; do sleep 0.02; done
printf 'second\r\nthird\nlast'
