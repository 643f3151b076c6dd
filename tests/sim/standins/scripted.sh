#!/bin/sh
# Simulator stand-in for @NAME@. Records each call (argv, environment,
# process status) and answers with the reply, exit status and delay of the
# newest rule whose match text occurs in its arguments. The harness
# (tests/sim/tvsim/standins.py) writes the rules and reads the records.
name=@NAME@
dir=/.tvsim/standin/$name

# Pids only grow in the simulator's fresh pid namespace, so the zero-padded
# pid orders the records by start.
call=$dir/calls/$(printf %010d $$)
if mkdir "$call" 2>/dev/null; then
    printf '%s\0' "$0" "$@" >"$call/argv"
    cp "/proc/$$/environ" "/proc/$$/stat" "/proc/$$/status" "$call/"
    : >"$call/complete"
fi

rule=
for r in "$dir"/rules/*; do
    [ -f "$r/status" ] || continue
    m=
    IFS= read -r m <"$r/match" || true
    case "$*" in *"$m"*) rule=$r ;; esac
done
[ -n "$rule" ] || exit 0

read -r status <"$rule/status"
read -r delay <"$rule/delay_ms"
# A held rule waits for the harness (the caller's own deadline still ends
# the call).
if [ -e "$rule/hold" ]; then
    while [ ! -e "$rule/released" ]; do sleep 0.02; done
fi
if [ "$delay" -gt 0 ]; then
    sleep "$((delay / 1000)).$(printf %03d $((delay % 1000)))"
fi
cat "$rule/reply"
exit "$status"
