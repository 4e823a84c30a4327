#!/bin/sh
# A companion stand-in that records how it was started: one line
# "<program path>|<arg>|<arg>..." appended to $COMPANION_RECORD (a file or a
# FIFO the test reads), then it ends.
line="$0"
for a in "$@"; do line="$line|$a"; done
[ -n "$COMPANION_RECORD" ] && echo "$line" >> "$COMPANION_RECORD"
exit 0
