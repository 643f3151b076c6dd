# Helpers of the simulated television for scripts and the interactive
# shell: `. /etc/tvsim.sh`. They work on the stand-ins' rules and records
# under /.tvsim, which belong to the simulator, not to the television.

# calls [NAME]: every call the stand-ins recorded, oldest first, one line
# each (arguments joined by blanks).
calls() {
    for d in /.tvsim/standin/${1:-*}/calls/*; do
        [ -f "$d/argv" ] || continue
        tr '\0' ' ' <"$d/argv"
        echo
    done
}

# answer NAME STATUS TEXT [MATCH [DELAY_MS]]: from now on the stand-in NAME
# prints TEXT and exits STATUS after DELAY_MS; with MATCH only for calls
# whose arguments contain it (the newest matching rule wins), without it
# for every call (earlier rules go).
answer() {
    rules=/.tvsim/standin/$1/rules
    [ -d "$rules" ] || { echo "answer: no stand-in $1" >&2; return 1; }
    # Named after the highest rule so far plus one: the newest sorts last.
    n=$(ls "$rules" | awk '/^[0-9]+$/ { if ($1 + 0 > m) m = $1 + 0 } END { printf "%012d", m + 1 }')
    mkdir "$rules/.new-$n" || return 1
    printf '%s' "$4" >"$rules/.new-$n/match"
    printf '%s\n' "$3" >"$rules/.new-$n/reply"
    echo "${5:-0}" >"$rules/.new-$n/delay_ms"
    echo "$2" >"$rules/.new-$n/status"
    [ -n "$4" ] || find "$rules" -mindepth 1 -maxdepth 1 ! -name ".new-$n" -exec rm -rf {} +
    mv "$rules/.new-$n" "$rules/$n"
}

# reset_standins [NAME]: the stand-in's rules as the simulator started
# (luna-send answers {"returnValue":true}, systemctl "running", ...).
reset_standins() {
    for d in /.tvsim/standin/${1:-*}; do
        [ -d "$d/defaults" ] || continue
        rm -rf "$d/rules.new"
        cp -a "$d/defaults" "$d/rules.new" && rm -rf "$d/rules" && mv "$d/rules.new" "$d/rules"
    done
}

# clear_calls [NAME]: forget the recorded calls.
clear_calls() {
    for d in /.tvsim/standin/${1:-*}/calls; do
        find "$d" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
    done
}

# reboot: see /usr/sbin/tvsim-reboot (kills every process but this shell).
reboot() { /usr/sbin/tvsim-reboot; }
