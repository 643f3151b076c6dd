#!/bin/sh
# c1-keyfilter's arming party, as root: one arming of the key-filter gate
# from the new token to the outcome, following docs/security.md step by step.
# It plays both of the guardian's peers (input and controller) and starts
# the broker (c1-keyfilter-broker.sh) for the arming's length.
#
#   c1-keyfilter-arm.sh [-q] [-f GUARD] [SECONDS]
#
# -q: the QML form (target /usr/bin/surface-manager-starfish), else the C1
# form (/usr/bin/com.webos.app.home). GUARD: the guard form, default
# --guard (see docs/c1-keyfilter.md for when to use which). SECONDS (0 to
# 60, default 60; 0 no bound) bounds the arming even if everything else here
# failed. SIGTERM, SIGINT or SIGHUP end it in order (input_lost). The
# heartbeat is this process itself, and the broker stops when this process
# is gone: killed, even with SIGKILL, the guardian ends within 2000 ms and
# hands the UI back. The guardian runs in its own session, so killing the
# party's process group leaves it to do so.
#
# Prints "armed TOKEN GUARDIAN-PID" once the guardian announced, then its
# reply, "outcome TOKEN REASON" and "guardian status N". Exit status: the
# guardian's, or 1 when the arming could not start.
. "${0%/*}/vorsel-common.sh"
need_root
umask 077
exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&- 9<&-

magic=VRSL-C1-KEYFILTER-1 target=$HOME_EXE form=--guard
while getopts qf: option; do
    case $option in
        q) magic=VRSL-QML-KEYFILTER-1 target=$QML_EXE ;;
        f) form=$OPTARG ;;
        *) die "usage: c1-keyfilter-arm.sh [-q] [-f GUARD] [SECONDS]" ;;
    esac
done
shift $((OPTIND - 1))
seconds=${1:-60}
case $seconds in ''|*[!0-9]*|0?*) die "SECONDS must be a number from 0 to 60" ;; esac
[ "$seconds" -le 60 ] || die "SECONDS must be a number from 0 to 60"
keyfilter=$VORSEL_BIN/c1-keyfilter
[ -x "$keyfilter" ] || die "no c1-keyfilter at $keyfilter (set VORSEL_BIN)"

# 1. The RunDir (boot.sh made it at boot: a squat would make every lease
#    false and the guardian refuse) and the StateDir.
make_tmp_dir "$KF_RUN" 0700 || die "the RunDir $KF_RUN cannot be made root's own"
make_root_dir /var/lib/vorsel-root 0755 || die "/var/lib/vorsel-root is unusable"
make_root_dir "$KF_STATE" 0700 || die "the StateDir $KF_STATE is unusable"

# 2. The previous arming, retired before a new token is written: after a
#    reboot with --retire-boot, in this boot with --restore when a guardian
#    is on record (it may have been killed with the companion in front:
#    --restore hands the UI back). An arming in progress is left alone.
if [ -e "$KF_STATE/config" ]; then
    old_token=$(sed -n 's/^token //p' "$KF_STATE/config")
    old_boot=$(sed -n 's/^boot //p' "$KF_STATE/config")
    if [ "$old_boot" != "$(boot_id)" ]; then
        reply=$("$keyfilter" --retire-boot "$old_token") ||
            { say "--retire-boot refused: $reply"; "$keyfilter" --restore >&2; }
    else
        reply=$("$keyfilter" --status)
        case $(member state "$reply") in
            armed|reconnecting) die "an arming is in progress: $reply" ;;
        esac
        [ "$(member guardian_pid "$reply")" = 0 ] || "$keyfilter" --restore >&2
    fi
fi

# 3. The target's stock identity. The two gates are alternatives: a
#    c1-gate arming covers the Home launcher (and would end this guardian
#    with home_changed), so nothing may be mounted there.
mounted_at "$target" && die "$target is covered by a mount (c1-gate armed?): the gates are alternatives"
identity=$(identity_lines "$target") || die "cannot read the identity of $target"

# 4. A new token in a config written atomically (temporary, fsync, rename).
token=$(new_token)
printf '%s\ntoken %s\nboot %s\n%s\n' "$magic" "$token" "$(boot_id)" "$identity" |
    write_atomically "$KF_STATE/config" || die "cannot write $KF_STATE/config"

# 5. The broker, started before any descriptor of the guardian's is open
#    here, so that it holds none of them.
$THIS_SHELL "${0%/*}/c1-keyfilter-broker.sh" </dev/null &
broker=$!

# 6. The guardian on three private FIFOs, in a session of its own.
work=$(mktemp -d /tmp/vorsel-kf-arm.XXXXXX) || die "cannot make a private directory"
mkfifo -m 0600 "$work/in" "$work/ctl" "$work/out" || die "cannot make the FIFOs"
setsid "$keyfilter" "$form" "$token" 3 4 5 "$seconds" \
    3<"$work/in" 4<"$work/ctl" 5>"$work/out" </dev/null >"$work/reply" 2>/dev/null &
guardian=$!
exec 7>"$work/in" 8>"$work/ctl" 6<"$work/out"
rm -f -- "$work/in" "$work/ctl" "$work/out"

trap '' PIPE            # a guardian gone makes the PING fail, not kill us
echo READY >&7
echo READY >&8
announcement=
read -t 5 announcement <&6
exec 6<&-
case $announcement in
    "ARMED $token"|"SUPERVISED $token")
        echo "armed $token $guardian"
        # 7. The heartbeat of both peers: this loop, nothing else.
        stop=
        trap 'stop=1' TERM INT HUP
        while [ -z "$stop" ]; do
            { echo PING >&7 && echo PING >&8; } 2>/dev/null || break
            sleep 0.5
        done ;;
    *) say "the guardian did not announce (read: '$announcement')" ;;
esac
exec 7>&- 8>&-

# 8. The outcome: the guardian's reply and exit status, and the outcome
#    record of this token; then the broker goes.
wait_for "$guardian"
guardian_status=$status
kill "$broker" 2>/dev/null
cat "$work/reply"
rm -rf -- "$work"
outcome=$(cat "$KF_STATE/outcome" 2>/dev/null)
case $outcome in
    "$token "*) echo "outcome $outcome" ;;
    *) echo "outcome $token none" ;;
esac
echo "guardian status $guardian_status"
exit $guardian_status
