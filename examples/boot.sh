#!/bin/sh
# At every boot, as root, before applications start: the two gates' RunDirs
# (root, 0700) and the volatile checkpoint parent /tmp/checkpoint (root,
# 0755), each mkdir checked, since /tmp is everyone's and a user may have
# been first (docs/security.md). Exit 0 when all three are root's own.
. "${0%/*}/vorsel-common.sh"
need_root
status=0
make_tmp_dir "$C1_RUN" 0700 || status=1
make_tmp_dir "$KF_RUN" 0700 || status=1
make_tmp_dir "$CHECKPOINT_PARENT" 0755 || status=1
[ $status = 0 ] || say "a RunDir could not be made: arming refuses until it is (see above)"
exit $status
