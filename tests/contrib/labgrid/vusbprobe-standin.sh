#!/bin/sh
# SPDX-License-Identifier: MIT
# A vusbprobe that does what the test asks of it, for the outcomes a real one gives rarely: it
# writes its arguments to $STANDIN_ARGS, one a line, prints $STANDIN_OUTPUT and on standard
# error $STANDIN_MESSAGES; then it becomes a sleep of $STANDIN_SLEEP seconds (so that a signal
# ends it at once), is killed by $STANDIN_SIGNAL or exits with $STANDIN_STATUS.
printf '%s\n' "$@" >"$STANDIN_ARGS"
printf '%s' "$STANDIN_OUTPUT"
printf '%s' "$STANDIN_MESSAGES" >&2
if [ -n "$STANDIN_SLEEP" ]; then
    exec sleep "$STANDIN_SLEEP"
fi
if [ -n "$STANDIN_SIGNAL" ]; then
    kill -s "$STANDIN_SIGNAL" $$
fi
exit "${STANDIN_STATUS:-0}"
