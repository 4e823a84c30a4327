#!/bin/sh
# A companion stand-in that reports what it inherited: its arguments, pid,
# signal state and the target of every descriptor it holds, in one append to
# $COMPANION_RECORD; then it waits to be killed with standard output open.
{
  line="$0"
  for a in "$@"; do line="$line|$a"; done
  echo "argv $line"
  echo "pid $$"
  # Read by the shell itself before it starts any command: a shell blocks
  # signals for a while around each child it makes.
  while read -r key value; do
    case "$key" in SigBlk: | SigIgn:) echo "$key $value" ;; esac
  done </proc/$$/status
  for f in /proc/$$/fd/*; do echo "fd $(basename "$f") $(readlink "$f")"; done
  echo end
} >> "$COMPANION_RECORD"
exec sleep 60
