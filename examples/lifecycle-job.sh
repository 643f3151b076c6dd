#!/bin/sh
# A background job that uses lifecycle-gate, as root: COMMAND runs holding
# the shared lock of the job directory, so that an installer's update
# (exclusive `run`) waits until it is done, and a revoked job token stops
# the job for good.
#
#   lifecycle-job.sh COMMAND [ARG...]     (COMMAND: an absolute path)
#
# Exit status: COMMAND's; 73 when the job's token is revoked or a removal
# is in progress (do not start it again), 74 when lifecycle-gate refused
# (lifecycle-gate-unverified: a directory or lock file is not as prepared).
. "${0%/*}/vorsel-common.sh"
need_root
exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&- 9<&-
LIFECYCLE_GATE=/var/lib/vorsel-installation/bin/lifecycle-gate
JOB_DIR=/var/lib/vorsel-root/lifecycle
case $1 in /*) ;; *) die "usage: lifecycle-job.sh /ABSOLUTE/COMMAND [ARG...]" ;; esac
token=$(cat /var/lib/vorsel-root/job.token) || die "no job token (run lifecycle-install.sh --prepare)"
"$LIFECYCLE_GATE" "$JOB_DIR" "$token" run-shared "$@"
status=$?
case $status in
    73) say "the job's token is revoked or a removal is in progress: not started" ;;
    74) say "lifecycle-gate refused (lifecycle-gate-unverified): check $JOB_DIR and its files" ;;
esac
exit $status
