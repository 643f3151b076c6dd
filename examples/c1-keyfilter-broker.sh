#!/bin/sh
# The broker of c1-keyfilter, as root: renews the lease (`c1-keyfilter
# --lease`) every 500 ms, well inside the guardian's 2000 ms window, for as
# long as the process that started it lives. When that parent dies (even by
# SIGKILL) the kernel gives us another parent, the loop sees it and stops,
# and the guardian ends with broker_expired: the broker cannot outlive the
# arming it serves.
#
#   c1-keyfilter-broker.sh        (started by c1-keyfilter-arm.sh)
#
# A broker that restarted within the lease's grace (C1 form, CHECK forms of
# the guardian) takes the lease up again with --lease-reconnect TOKEN first.
. "${0%/*}/vorsel-common.sh"
need_root
exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&- 9<&-
keyfilter=$VORSEL_BIN/c1-keyfilter
parent=$(current_ppid)
if [ "$1" = --reconnect ]; then
    token=$(sed -n 's/^token //p' "$KF_STATE/config")
    "$keyfilter" --lease-reconnect "$token" >/dev/null || say "the lease could not be taken up again"
fi
while [ "$(current_ppid)" = "$parent" ]; do
    "$keyfilter" --lease >/dev/null || say "--lease answered false (is $KF_RUN root's 0700 directory?)"
    sleep 0.5
done
