"""An interactive shell inside the simulated television, with the programs
installed and helpers to arm each gate, for an integrator who
wants to try an arming party of their own against the real programs.

Usage: shell.py BUILD_DIR (scripts/sim-shell.sh builds the dev preset and runs it)."""

import os
import shutil
import subprocess
import sys

import tvsim

BIN = "/var/lib/vorsel-installation/bin"
PROGRAMS = (
    ("c1-gate/c1-gate", BIN + "/c1-gate"),
    ("c1-keyfilter/c1-keyfilter", tvsim.KEYFILTER),
    ("lifecycle-gate/lifecycle-gate", BIN + "/lifecycle-gate"),
    ("gate-doctor/gate-doctor", tvsim.DOCTOR),
    ("home-helper/home-helper", "/var/lib/vorsel-installation/share/home-helper/home-helper"),
)

RC = r"""
PS1='tv# '
PATH=/var/lib/vorsel-installation/bin:/var/lib/vorsel-root/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH

# The identity line block of a config token file for a target executable.
identity() {
    set -- $(stat -c '%d %i %s %Y %.9Y' "$1")
    printf 'dev %s\nino %s\nsize %s\nmtime_ns %s\n' "$1" "$2" "$3" "$(printf %s "$5" | tr -d .)"
}
new_token() { od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; }

# arm_c1: config token file, RunDir and gate executable for c1-gate.
arm_c1() {
    token=$(new_token)
    mkdir -p -m 0755 /var/lib/vorsel-root
    mkdir -p -m 0700 /var/lib/vorsel-root/c1-gate /tmp/vorsel-root-gate
    { printf 'VRSL-C1-GATE-1\ntoken %s\nboot %s\n' "$token" "$(cat /proc/sys/kernel/random/boot_id)"
      identity /usr/bin/com.webos.app.home; } >/var/lib/vorsel-root/c1-gate/config
    chmod 0600 /var/lib/vorsel-root/c1-gate/config
    cp /var/lib/vorsel-installation/bin/c1-gate /tmp/vorsel-root-gate/gate
    chmod 0755 /tmp/vorsel-root-gate/gate
    echo "token $token"
}

# arm_keyfilter [qml]: config token file for c1-keyfilter.
arm_keyfilter() {
    token=$(new_token)
    magic=VRSL-C1-KEYFILTER-1 target=/usr/bin/com.webos.app.home
    if [ "$1" = qml ]; then magic=VRSL-QML-KEYFILTER-1 target=/usr/bin/surface-manager-starfish; fi
    mkdir -p -m 0755 /var/lib/vorsel-root
    mkdir -p -m 0700 /var/lib/vorsel-root/c1-keyfilter
    { printf '%s\ntoken %s\nboot %s\n' "$magic" "$token" "$(cat /proc/sys/kernel/random/boot_id)"
      identity "$target"; } >/var/lib/vorsel-root/c1-keyfilter/config
    chmod 0600 /var/lib/vorsel-root/c1-keyfilter/config
    echo "token $token"
}

# kf_guard TOKEN [GUARD-FORM]: starts a c1-keyfilter guardian on three FIFOs,
# says READY on the input (fd 7 here) and the controller (fd 8), and beats and
# leases every 0.5 s in a background job; the announcement shows up on screen.
kf_guard() {
    rm -f /tmp/kf-in /tmp/kf-ctl /tmp/kf-out
    mkfifo -m 0600 /tmp/kf-in /tmp/kf-ctl /tmp/kf-out
    cat /tmp/kf-out &
    c1-keyfilter "${2:---guard}" "$1" 3 4 5 0 3</tmp/kf-in 4</tmp/kf-ctl 5>/tmp/kf-out &
    exec 7>/tmp/kf-in 8>/tmp/kf-ctl
    echo READY >&7; echo READY >&8
    ( while :; do c1-keyfilter --lease >/dev/null; echo PING >&7; echo PING >&8; sleep 0.5; done ) 2>/dev/null &
    beats=$!
    echo "peers and broker beat in process $beats (kill $beats: a lost heartbeat);"
    echo "echo ESCAPE >&7 ends the guard; c1-keyfilter --home TOKEN opens the companion"
}

# calls [NAME]: every call the stand-ins recorded (luna-send, systemctl, initctl, ...).
calls() {
    for d in /.tvsim/standin/${1:-*}/calls/*; do
        [ -f "$d/argv" ] || continue
        tr '\0' ' ' <"$d/argv"; echo
    done
}

# answer NAME STATUS TEXT: from now on the stand-in NAME prints TEXT and exits STATUS.
answer() {
    r=/.tvsim/standin/$1/rules
    rm -rf "$r"/*; mkdir "$r/0"
    printf '' >"$r/0/match"; printf '%s\n' "$3" >"$r/0/reply"
    echo 0 >"$r/0/delay_ms"; echo "$2" >"$r/0/status"
}

cat <<'BANNER'
Simulated television: a private mount and pid namespace on a fresh root;
nothing you do here reaches the host, and it all vanishes on exit.

Programs: /var/lib/vorsel-installation/bin/{c1-gate,lifecycle-gate}
          /var/lib/vorsel-root/bin/{c1-keyfilter,gate-doctor}
          /var/lib/vorsel-installation/share/home-helper/home-helper
Stand-ins: /usr/bin/luna-send, /bin/systemctl, /sbin/initctl,
           /usr/bin/com.webos.app.home, /usr/bin/surface-manager-starfish
           (each logs its calls: `calls`, `calls luna-send`;
            `answer systemctl 1 stopping` makes systemctl say the system stops)

Arm c1-gate:       arm_c1            (prints the token)
                   mkfifo /tmp/in /tmp/out; cat /tmp/out &
                   c1-gate --guard TOKEN 3 4 0 3</tmp/in 4>/tmp/out &
                   exec 7>/tmp/in; echo READY >&7; echo PING >&7 (within every 2 s)
Arm c1-keyfilter:  arm_keyfilter [qml]
                   kf_guard TOKEN [--guard-resumable|...]
                   (the guardian on three FIFOs, READY within its 2000 ms,
                    then PING and --lease every 0.5 s in the background:
                    `type kf_guard` shows how)
                   c1-keyfilter --status; c1-keyfilter --home TOKEN
Explain:           gate-doctor (both gates), gate-doctor c1-gate --guard TOKEN 3 4 0 ...
                   (read-only: every check, the state, the stock identity lines)
See docs/ for every command form and reply.
BANNER
"""


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: shell.py BUILD_DIR")
    build_dir = os.path.abspath(sys.argv[1])
    with tvsim.Sim(build_dir) as sim:
        for relative, inside in PROGRAMS:
            source = os.path.join(build_dir, relative)
            if os.path.exists(source):
                sim.mkdir(os.path.dirname(inside), 0o755)
                sim.install(source, inside, 0o755)
        for bitmap in ("pair-en.bmp", "pair-ru.bmp"):
            source = os.path.join(os.path.dirname(__file__), "..", "..", "home-helper", "assets", bitmap)
            sim.install(source, "/var/lib/vorsel-installation/share/home-helper/" + bitmap, 0o644)
        for tool in ("mkfifo", "sha256sum", "xargs"):
            if shutil.which(tool):
                sim.install(shutil.which(tool), "/usr/bin/" + tool, 0o755)
        sim.write("/etc/vorsel-sim.rc", RC, 0o644)
        command = sim._nsenter(["/bin/bash", "--rcfile", "/etc/vorsel-sim.rc", "-i"], None, None)
        return subprocess.call(command, env=sim._env({"HOME": "/tmp", "TERM": os.environ.get("TERM", "dumb")}))


if __name__ == "__main__":
    sys.exit(main())
