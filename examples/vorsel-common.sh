# Shared helpers of the reference parties (sourced, POSIX shell; written for
# BusyBox ash, the shell a television has). Every path below is one the
# programs have compiled in, except VORSEL_BIN, where the installer put them.

C1_STATE=/var/lib/vorsel-root/c1-gate
C1_RUN=/tmp/vorsel-root-gate
KF_STATE=/var/lib/vorsel-root/c1-keyfilter
KF_RUN=/tmp/vorsel-root-keyfilter
CHECKPOINT_PARENT=/tmp/checkpoint
HOME_EXE=/usr/bin/com.webos.app.home
QML_EXE=/usr/bin/surface-manager-starfish
BOOT_ID_FILE=/proc/sys/kernel/random/boot_id
LUNA_SEND=/usr/bin/luna-send
LAUNCH_URI=luna://com.webos.applicationManager/launch
VORSEL_BIN=${VORSEL_BIN:-/var/lib/vorsel-root/bin}

# The shell running this script, as an absolute command (expand it
# unquoted): programs started through lifecycle-gate are run by path, and
# BusyBox's `command -v sh` may answer a bare applet name.
THIS_SHELL=$(readlink "/proc/$$/exe")
case $THIS_SHELL in */busybox) THIS_SHELL="$THIS_SHELL ash" ;; '') THIS_SHELL=/bin/sh ;; esac

say() { printf '%s: %s\n' "${0##*/}" "$*" >&2; }
die() { say "$*"; exit 1; }

need_root() { [ "$(id -u)" = 0 ] || die "must run as root"; }

# "<type> <uid> <mode>" of PATH itself (a link is not followed).
kind_of() { stat -c '%F %u %a' -- "$1" 2>/dev/null; }

# A directory of root's under /tmp (mode MODE), made at boot before
# applications start. mkdir either makes it (then it is ours) or finds
# something: only root's own directory with that mode (ours, from earlier
# in this boot: no one else can make one of root's) is kept. A user's squat is taken out of /tmp into a fresh private
# directory (never removed recursively where its owner can still change
# it) and the RunDir made again.
make_tmp_dir() {  # PATH MODE
    mkdir -m "$2" -- "$1" 2>/dev/null
    [ "$(kind_of "$1")" = "directory 0 ${2#0}" ] && return 0
    say "$1 is not root's directory with mode $2 ($(kind_of "$1")): moving it aside"
    aside=$(mktemp -d /tmp/vorsel-squat.XXXXXX) || return 1
    mv -- "$1" "$aside/squat" || return 1
    say "the squat is now $aside/squat; remove it when convenient"
    mkdir -m "$2" -- "$1" || return 1
    [ "$(kind_of "$1")" = "directory 0 ${2#0}" ]
}

# A directory of root's that is never under /tmp: made when missing, then
# checked (mode exactly MODE, owner root, no link).
make_root_dir() {  # PATH MODE
    [ -e "$1" ] || [ -L "$1" ] || mkdir -m "$2" -- "$1" || return 1
    [ "$(kind_of "$1")" = "directory 0 ${2#0}" ] || {
        say "$1 is not root's directory with mode $2 ($(kind_of "$1"))"
        return 1
    }
}

boot_id() { cat "$BOOT_ID_FILE"; }

# 32 hex digits, new for every arming.
new_token() { od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; }

# The identity lines of a config token file for FILE (its link not
# followed): dev, ino, size, mtime_ns. BusyBox stat has no %.9Y: the
# nanoseconds come from %y ("... hh:mm:ss.NNNNNNNNN +zone").
identity_lines() {
    set -- $(stat -c '%d %i %s %Y %y' -- "$1") || return 1
    [ $# -ge 6 ] || return 1
    ns=${6#*.}
    mtime_ns=$(printf '%s%s' "$4" "$ns" | sed 's/^0*//')
    printf 'dev %s\nino %s\nsize %s\nmtime_ns %s\n' "$1" "$2" "$3" "${mtime_ns:-0}"
}

# Writes standard input to FILE atomically: a new file beside it (mode
# 0600), synced, renamed over FILE, the directory synced. The directory is
# root's and closed to others, so no one else can reach the temporary name.
write_atomically() {  # FILE
    tmp="${1%/*}/.${1##*/}.new.$$"
    rm -f -- "$tmp"
    (umask 077 && cat >"$tmp") && sync -- "$tmp" && mv -f -- "$tmp" "$1" && sync -- "${1%/*}" ||
        { rm -f -- "$tmp"; return 1; }
}

# Is anything mounted at PATH (field 5 of our mount table)?
mounted_at() { awk -v p="$1" '$5 == p { found = 1 } END { exit !found }' /proc/self/mountinfo; }

# The value of a member of a gate's one-line JSON reply (strings and
# numbers; the gates never escape anything).
member() {  # NAME REPLY
    printf '%s\n' "$2" | sed -n "s/.*\"$1\":\"\{0,1\}\([^\",}]*\).*/\1/p"
}

# The monotonic clock (CLOCK_MONOTONIC) in milliseconds, for the WAIT and
# CHECK lines of the key-filter guardian. BusyBox has no command for it:
# /proc/timer_list (root only) shows "now at <ns> nsecs", read from that
# very clock; /proc/uptime is the same clock (plus suspend time on some
# kernels) in steps of 10 ms, the fallback.
monotonic_ms() {
    awk '/^now at / { print substr($3, 1, length($3) - 6); found = 1; exit }
         END { if (!found) exit 1 }' /proc/timer_list 2>/dev/null && return 0
    awk '{ split($1, t, "."); printf "%d%s0\n", t[1], t[2] }' /proc/uptime
}

# Is the process PID (started at START, field 22 of its stat) still there?
process_start() {  # PID
    s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    s=${s##*) }
    set -- $s
    printf '%s\n' "${20}"
}

# Our own parent as the kernel sees it now (it changes when the parent dies).
current_ppid() {
    s=$(cat /proc/$$/stat) && s=${s##*) } && set -- $s && printf '%s\n' "$2"
}

# Starts the stock Home launcher ourselves, as a gate would: a bounded
# luna-send that cannot hang the caller.
launch_stock_home() {
    timeout -s KILL 3 "$LUNA_SEND" -n 1 "$LAUNCH_URI" '{"id":"com.webos.app.home"}' \
        </dev/null >/dev/null 2>&1
}

# Waits for our child PID to end and sets status to its exit status. A
# trapped signal cuts a wait short (status above 128, the child not
# reaped): then wait again.
wait_for() {  # PID
    while :; do
        wait "$1"
        status=$?
        [ $status -gt 128 ] && kill -0 "$1" 2>/dev/null && continue
        return 0
    done
}
