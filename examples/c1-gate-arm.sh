#!/bin/sh
# c1-gate's arming party, as root: one arming of the mount-routing gate
# from the new token to the outcome, following docs/security.md step by step.
#
#   c1-gate-arm.sh [SECONDS]
#
# SECONDS (1 to 60, default 60) bounds the arming however it goes: the
# guardian ends it with trial_expired even if everything else here failed.
# Run the party again for the next arming (always with a new token).
# SIGTERM, SIGINT or SIGHUP end the arming in order (the guardian sees its
# input close: input_lost). The heartbeat is this process itself: killed,
# even with SIGKILL, it sends no more PINGs and the guardian restores stock
# Home within 2000 ms; the guardian runs in its own session, so that killing
# the party's process group leaves it to do so.
#
# Prints "armed TOKEN GUARDIAN-PID" once armed, then at the end the
# guardian's reply, "outcome TOKEN REASON" and "guardian status N". Exit
# status: the guardian's (0 when its reply says "returnValue":true), 1 when
# the arming could not start.
. "${0%/*}/vorsel-common.sh"
need_root
umask 077
# Nothing of our caller's reaches the guardian but what we hand it.
exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&- 9<&-

seconds=${1:-60}
case $seconds in ''|*[!0-9]*|0?*) die "SECONDS must be a number from 1 to 60" ;; esac
[ "$seconds" -ge 1 ] && [ "$seconds" -le 60 ] || die "SECONDS must be a number from 1 to 60"
gate_program=$VORSEL_BIN/c1-gate
gate=$C1_RUN/gate
[ -x "$gate_program" ] || die "no c1-gate at $gate_program (set VORSEL_BIN)"

# 1. The RunDir and /tmp/checkpoint (boot.sh made them at boot; a squat
#    made since would make the guardian refuse, so both are checked again).
make_tmp_dir "$C1_RUN" 0700 || die "the RunDir $C1_RUN cannot be made root's own"
make_tmp_dir "$CHECKPOINT_PARENT" 0755 || die "$CHECKPOINT_PARENT cannot be made root's own"
# 2. The StateDir: root's, closed to others, below root's directories.
make_root_dir /var/lib/vorsel-root 0755 || die "/var/lib/vorsel-root is unusable"
make_root_dir "$C1_STATE" 0700 || die "the StateDir $C1_STATE is unusable"

# 3. The stock identity, taken while nothing covers the Home launcher: a
#    killed guardian's mounts are undone first (--restore), and an arming in
#    progress is left alone.
if [ -x "$gate" ]; then checker=$gate; else checker=$gate_program; fi
status_line=$("$checker" --status)
if [ "$(member state "$status_line")" = armed ]; then
    die "an arming is in progress (guardian $(member guardian_pid "$status_line")): $status_line"
fi
# The gates are alternatives: a key-filter arming in progress would end with
# home_changed the moment the Home launcher is covered.
if [ -x "$VORSEL_BIN/c1-keyfilter" ]; then
    case $(member state "$("$VORSEL_BIN/c1-keyfilter" --status)") in
        armed|reconnecting) die "c1-keyfilter is armed: the two gates are alternatives, arm one of them" ;;
    esac
fi
if mounted_at "$HOME_EXE"; then
    say "the Home launcher is still covered by an earlier arming: restoring"
    "$checker" --restore >&2
fi
mounted_at "$HOME_EXE" && die "$HOME_EXE is still covered; its stock identity cannot be taken"
identity=$(identity_lines "$HOME_EXE") || die "cannot read the identity of $HOME_EXE"

# 4. The gate executable, placed through the checked RunDir: a new file,
#    then a rename (the RunDir is root's 0700: nobody else can name in it).
tmp=$C1_RUN/.gate.new.$$
rm -f -- "$tmp"
cp -- "$gate_program" "$tmp" && chmod 0755 "$tmp" && mv -f -- "$tmp" "$gate" ||
    { rm -f -- "$tmp"; die "cannot place the gate executable $gate"; }

# 5. A new token in a config written atomically (temporary, fsync, rename).
token=$(new_token)
printf 'VRSL-C1-GATE-1\ntoken %s\nboot %s\n%s\n' "$token" "$(boot_id)" "$identity" |
    write_atomically "$C1_STATE/config" || die "cannot write $C1_STATE/config"

# 6. The guardian on two private FIFOs (in a fresh 0700 directory), in a
#    session of its own. The FIFOs' names go once both ends are open.
work=$(mktemp -d /tmp/vorsel-c1-arm.XXXXXX) || die "cannot make a private directory"
mkfifo -m 0600 "$work/in" "$work/out" || die "cannot make the FIFOs"
setsid "$gate" --guard "$token" 3 4 "$seconds" 3<"$work/in" 4>"$work/out" \
    </dev/null >"$work/reply" 2>/dev/null &
guardian=$!
exec 7>"$work/in" 8<"$work/out"
rm -f -- "$work/in" "$work/out"

trap '' PIPE            # a guardian gone makes the PING fail, not kill us
echo READY >&7
announcement=
read -t 5 announcement <&8
exec 8<&-
if [ "$announcement" = "ARMED $token" ]; then
    echo "armed $token $guardian"
    # 7. The heartbeat: this loop, nothing else. It ends when we are asked
    #    to stop, or when the PING cannot be written (the guardian is gone).
    stop=
    trap 'stop=1' TERM INT HUP
    while [ -z "$stop" ]; do
        echo PING >&7 2>/dev/null || break
        sleep 0.5
    done
else
    say "the guardian did not arm (announcement: '${announcement}')"
fi
exec 7>&-

# 8. The outcome: the guardian's reply and exit status, and the outcome
#    record of this token.
wait_for "$guardian"
guardian_status=$status
cat "$work/reply"
rm -rf -- "$work"
outcome=$(cat "$C1_STATE/outcome" 2>/dev/null)
case $outcome in
    "$token "*) echo "outcome $outcome" ;;
    *) echo "outcome $token none" ;;
esac
echo "guardian status $guardian_status"
exit $guardian_status
