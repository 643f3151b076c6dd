#!/bin/sh
# The pairing controller of home-helper, as root: shows the pairing window,
# waits until it is visible, offers the pairing ("r") and waits for the
# user's confirmation ("pair"), then shows pairing in progress ("w") and
# closes the window ("x").
#
#   home-helper-pair.sh [ru] [SECONDS]
#
# SECONDS (default 60) bounds the wait for the confirmation. home-helper
# runs in the directory of its bitmaps, which only root can write. Exit
# status: 0 paired, 1 no confirmation in time (or the window was closed),
# 2 home-helper could not show the window (no display, or a video driver
# that shows nothing, SDL2 or a bitmap missing: its exit status 2), 3 the
# display was lost while it ran (its exit status 1).
. "${0%/*}/vorsel-common.sh"
need_root
umask 077
exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&- 9<&-
HELPER_DIR=${HELPER_DIR:-/var/lib/vorsel-installation/share/home-helper}
language=
[ "$1" = ru ] && { language=ru; shift; }
seconds=${1:-60}

work=$(mktemp -d /tmp/vorsel-pair.XXXXXX) || die "cannot make a private directory"
mkfifo -m 0600 "$work/in" "$work/out" || die "cannot make the FIFOs"
(cd "$HELPER_DIR" && exec ./home-helper $language) <"$work/in" >"$work/out" &
helper=$!
exec 7>"$work/in" 6<"$work/out"
rm -rf -- "$work"
trap '' PIPE

# The end of the helper's output comes with its exit: the status says why.
ended() {
    exec 7>&- 6<&-
    wait "$helper"
    status=$?
    case $status in
        0) say "the window was closed"; exit 1 ;;
        1) say "the display was lost"; exit 3 ;;
        2) say "home-helper could not show the window (no display?)"; exit 2 ;;
        *) say "home-helper ended with status $status"; exit 1 ;;
    esac
}

echo c >&7
line=
read -t 10 line <&6 || ended
[ "$line" = visible ] || ended
echo visible
echo r >&7
deadline=$(( $(awk '{ print int($1) }' /proc/uptime) + seconds ))
while :; do
    line=
    if read -t 1 line <&6; then
        [ "$line" = pair ] && break
        continue
    fi
    # No line: a second went by, or the output ended with the helper
    # (read answers both alike; a helper that ended is a zombie of ours).
    state=$(cat "/proc/$helper/stat" 2>/dev/null) && state=${state##*) } || state=Z
    [ "${state%% *}" = Z ] && ended
    if [ "$(awk '{ print int($1) }' /proc/uptime)" -ge "$deadline" ]; then
        echo f >&7; sleep 1; echo x >&7
        exec 7>&- 6<&-
        wait "$helper"
        say "no confirmation within $seconds s"
        exit 1
    fi
done
echo paired
echo w >&7
sleep 1
echo x >&7
exec 7>&- 6<&-
wait "$helper"
exit 0
