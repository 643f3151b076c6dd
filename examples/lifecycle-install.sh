#!/bin/sh
# An installer that uses lifecycle-gate, as root.
#
#   lifecycle-install.sh --prepare        the installation directories only
#   lifecycle-install.sh RELEASE_DIR      prepare, then install RELEASE_DIR's
#                                         programs under the root lock
#
# --prepare makes what lifecycle-gate never makes (docs/lifecycle-gate.md,
# "Preparing the directories"): /var/lib/vorsel-installation (root, 0700)
# with ownership.lock and worker.lock (root, 0600), /var/lib/vorsel-root
# (0755) with its bin/ (0755), and the background job's lifecycle directory
# /var/lib/vorsel-root/lifecycle (root:root, 0750, left empty) with one
# token per participant (installer.token, job.token; 0600).
#
# An install runs under `lifecycle-gate root-lock` (one installer at a
# time: 75 means another one holds the lock) and replaces each program by
# rename, so a gate running from the old file keeps it. A program that
# background jobs run (c1-keyfilter here) is replaced under the job
# directory's exclusive lock (`run`), which waits until no job holds its
# shared one. Exit 0 when done; lifecycle-gate's 73, 74 or 75 otherwise.
. "${0%/*}/vorsel-common.sh"
need_root
umask 077
INSTALLATION=/var/lib/vorsel-installation
LIFECYCLE_GATE=$INSTALLATION/bin/lifecycle-gate
JOB_DIR=/var/lib/vorsel-root/lifecycle

# A root lock file: a regular file of root's, one link, exactly 0600.
make_lock_file() {
    [ -e "$1" ] || { : >"$1" && chmod 0600 "$1"; } || return 1
    [ "$(stat -c '%F %u %a %h' -- "$1")" = "regular empty file 0 600 1" ] ||
        { say "$1 is not root's 0600 lock file"; return 1; }
}

# A token per participant, kept in a root-only file.
make_token_file() {
    [ -s "$1" ] || new_token | write_atomically "$1" || return 1
}

prepare() {
    make_root_dir "$INSTALLATION" 0700 && make_root_dir "$INSTALLATION/bin" 0755 &&
        make_lock_file "$INSTALLATION/ownership.lock" &&
        make_lock_file "$INSTALLATION/worker.lock" &&
        make_root_dir /var/lib/vorsel-root 0755 && make_root_dir "$VORSEL_BIN" 0755 &&
        make_root_dir "$JOB_DIR" 0750 &&
        make_token_file /var/lib/vorsel-root/installer.token &&
        make_token_file /var/lib/vorsel-root/job.token
}

# Copies FILE to DIR/NAME through a temporary name: copy, sync, rename.
place() {  # FILE DIR NAME MODE
    tmp=$2/.$3.new.$$
    rm -f -- "$tmp"
    cp -- "$1" "$tmp" && chmod "$4" "$tmp" && sync -- "$tmp" && mv -f -- "$tmp" "$2/$3" &&
        sync -- "$2" || { rm -f -- "$tmp"; return 1; }
}

case $1 in
    --prepare)
        prepare || die "the installation directories could not be prepared"
        exit 0 ;;
    --locked)
        # Under the root lock (descriptor 3, held until we exit).
        release=$2
        for program in c1-gate; do
            [ -f "$release/bin/$program" ] || continue
            place "$release/bin/$program" "$VORSEL_BIN" "$program" 0755 || die "cannot place $program"
            echo "installed $VORSEL_BIN/$program"
        done
        [ -f "$release/bin/lifecycle-gate" ] && { place "$release/bin/lifecycle-gate" \
            "$INSTALLATION/bin" lifecycle-gate 0755 || die "cannot place lifecycle-gate"; }
        if [ -f "$release/bin/c1-keyfilter" ]; then
            # Jobs run it under the job directory's shared lock: wait for
            # them (exclusive lock), in a child, so that our root lock stays.
            token=$(cat /var/lib/vorsel-root/installer.token)
            "$LIFECYCLE_GATE" "$JOB_DIR" "$token" run $THIS_SHELL "$0" --place-keyfilter "$release"
            status=$?
            [ $status = 0 ] || die "c1-keyfilter not replaced: lifecycle-gate answered $status"
        fi
        exit 0 ;;
    --place-keyfilter)
        place "$2/bin/c1-keyfilter" "$VORSEL_BIN" c1-keyfilter 0755 || die "cannot place c1-keyfilter"
        echo "installed $VORSEL_BIN/c1-keyfilter"
        exit 0 ;;
    ''|-*) die "usage: lifecycle-install.sh --prepare | RELEASE_DIR" ;;
esac

release=$1
[ -d "$release/bin" ] || die "$release/bin is no directory"
prepare || die "the installation directories could not be prepared"
if [ ! -x "$LIFECYCLE_GATE" ]; then
    # The very first install: lifecycle-gate itself comes first.
    place "$release/bin/lifecycle-gate" "$INSTALLATION/bin" lifecycle-gate 0755 ||
        die "cannot place lifecycle-gate"
fi
"$LIFECYCLE_GATE" root-lock $THIS_SHELL "$0" --locked "$release"
status=$?
case $status in
    0) ;;
    75) say "another installer holds the root lock: try again later" ;;
    74) say "lifecycle-gate refused (lifecycle-gate-unverified): check the modes and owners above" ;;
    *) say "the install failed ($status)" ;;
esac
exit $status
