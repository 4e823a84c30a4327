#!/bin/sh
# A companion stand-in that never answers: it writes "pid <pid>" to
# $COMPANION_RECORD when set, then keeps standard output open without ever
# printing a port line.
[ -n "$COMPANION_RECORD" ] && echo "pid $$" >>"$COMPANION_RECORD"
exec sleep 60
