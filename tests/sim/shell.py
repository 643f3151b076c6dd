"""An interactive shell inside the simulated television (BusyBox ash, as on
a television), with the four programs installed where docs/installing.md
puts them, the reference parties of examples/ beside them, and the
simulator's helpers (calls, answer, reset_standins, clear_calls, reboot),
for an integrator who wants to try an arming party of their own against
the real programs.

Usage: shell.py BUILD_DIR (scripts/sim-shell.sh builds the dev preset and runs it)."""

import os
import subprocess
import sys

import tvsim
from tvsim import party
from tvsim.sim import BUSYBOX, HELPERS

RC = r"""
PS1='tv# '
PATH=%(path)s
export PATH
. %(helpers)s
E=%(examples)s

cat <<'BANNER'
Simulated television: a private mount and pid namespace on a fresh root;
nothing you do here reaches the host, and it all vanishes on exit. The
shell is BusyBox ash, and BusyBox's applets come first in PATH.

Programs: /var/lib/vorsel-root/bin/{c1-gate,c1-keyfilter,gate-doctor}
          /var/lib/vorsel-installation/bin/lifecycle-gate
          /var/lib/vorsel-installation/share/home-helper/home-helper
Reference parties (docs/ explains each): $E/
  boot.sh                     at every boot: RunDirs and /tmp/checkpoint (done)
  c1-gate-arm.sh [SECONDS]    arms c1-gate, beats, prints the outcome
  c1-keyfilter-arm.sh [-q] [-f GUARD] [SECONDS]   the same for c1-keyfilter
  c1-keyfilter-home.sh        a Home press through c1-keyfilter
  home-helper-pair.sh, lifecycle-install.sh, lifecycle-job.sh
  e.g.  sh $E/c1-gate-arm.sh 60 &     then  com.webos.app.home '{}'
        sh $E/c1-keyfilter-arm.sh &   then  sh $E/c1-keyfilter-home.sh
Stand-ins: /usr/bin/luna-send, /bin/systemctl, /sbin/initctl,
           /usr/bin/com.webos.app.home, /usr/bin/surface-manager-starfish
  calls [NAME]                      every call they recorded
  answer NAME STATUS TEXT [MATCH [DELAY_MS]]   e.g. answer systemctl 1 stopping
  reset_standins [NAME]             their rules as at the start
  reboot                            a power cut and a new boot (then run boot.sh)
gate-doctor [c1-gate|c1-keyfilter]   read-only: every check, the state, the stock identity
See docs/simulator.md.
BANNER
"""


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: shell.py BUILD_DIR")
    build_dir = os.path.abspath(sys.argv[1])
    print("sim-shell: starting the simulator...", file=sys.stderr)
    with tvsim.Sim(build_dir) as sim:
        print("sim-shell: installing the programs and examples/, running boot.sh...",
              file=sys.stderr)
        party.install_examples_and_programs(sim)
        party.run_example(sim, "boot.sh", check=True)
        sim.write("/etc/vorsel-sim.rc", RC % {"path": party.PARTY_PATH, "helpers": HELPERS,
                                              "examples": party.EXAMPLES}, 0o644)
        command = sim._nsenter([BUSYBOX, "ash", "-i"], None, None)
        env = sim._env({"HOME": "/tmp", "TERM": os.environ.get("TERM", "dumb"),
                        "ENV": "/etc/vorsel-sim.rc"})
        return subprocess.call(command, env=env)


if __name__ == "__main__":
    sys.exit(main())
