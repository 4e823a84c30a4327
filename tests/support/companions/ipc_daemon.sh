#!/bin/sh
# A companion stand-in that becomes a local daemon: it writes "pid <pid>" to
# $COMPANION_RECORD, then runs the IPC daemon stand-in ($COMPANION_STANDIN)
# as $COMPANION_DAEMON_NAME on port $COMPANION_DAEMON_PORT with its control
# files in $COMPANION_IPC_DIR, until it is told to stop or killed.
[ -n "$COMPANION_RECORD" ] && echo "pid $$" >>"$COMPANION_RECORD"
exec "$COMPANION_STANDIN" --name "$COMPANION_DAEMON_NAME" --dir "$COMPANION_IPC_DIR" \
  --log "$COMPANION_IPC_DIR" --port "$COMPANION_DAEMON_PORT" >/dev/null
