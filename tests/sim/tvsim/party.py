"""The reference parties of examples/ run inside the simulator under BusyBox
ash, as on a television: the programs placed where docs/installing.md puts
them, the scripts in EXAMPLES, and each party started or run with PARTY_PATH
(BusyBox's applets first)."""

import os
import re

from .arming import DOCTOR, KEYFILTER
from .sim import BUSYBOX, BUSYBOX_DIR

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES_SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", "..", "examples"))
ASSETS = os.path.normpath(os.path.join(HERE, "..", "..", "..", "home-helper", "assets"))
EXAMPLES = "/var/lib/vorsel-root/examples"
VORSEL_BIN = "/var/lib/vorsel-root/bin"
C1_PROGRAM = VORSEL_BIN + "/c1-gate"
LIFECYCLE_GATE = "/var/lib/vorsel-installation/bin/lifecycle-gate"
HOME_HELPER_DIR = "/var/lib/vorsel-installation/share/home-helper"
PARTY_PATH = BUSYBOX_DIR + ":" + VORSEL_BIN + ":/usr/sbin:/usr/bin:/sbin:/bin"
PARTY_ENV = {"PATH": PARTY_PATH}

ARMED = re.compile(r"^armed ([0-9a-f]{32}) ([0-9]+)\n$")


def install_examples(sim):
    """The scripts of examples/ at EXAMPLES (root, 0755)."""
    sim.mkdir(EXAMPLES, 0o755)
    for name in sorted(os.listdir(EXAMPLES_SOURCE)):
        if name.endswith(".sh"):
            sim.install(os.path.join(EXAMPLES_SOURCE, name), EXAMPLES + "/" + name, 0o755)


def install_programs(sim, build_dir=None):
    """The gates at VORSEL_BIN (c1-gate the arming party copies from there;
    c1-keyfilter is KEYFILTER), lifecycle-gate and home-helper with its
    bitmaps under /var/lib/vorsel-installation, and the examples."""
    build_dir = build_dir or sim.build_dir
    sim.mkdir(VORSEL_BIN, 0o755)
    sim.install(os.path.join(build_dir, "c1-gate", "c1-gate"), C1_PROGRAM, 0o755)
    sim.install(os.path.join(build_dir, "c1-keyfilter", "c1-keyfilter"), KEYFILTER, 0o755)
    doctor = os.path.join(build_dir, "gate-doctor", "gate-doctor")
    if os.path.exists(doctor):
        sim.install(doctor, DOCTOR, 0o755)
    run_example(sim, "lifecycle-install.sh", "--prepare", check=True)
    sim.mkdir(os.path.dirname(LIFECYCLE_GATE), 0o755)
    sim.install(os.path.join(build_dir, "lifecycle-gate", "lifecycle-gate"), LIFECYCLE_GATE, 0o755)
    helper = os.path.join(build_dir, "home-helper", "home-helper")
    if os.path.exists(helper):
        sim.mkdir(HOME_HELPER_DIR, 0o755)
        sim.install(helper, HOME_HELPER_DIR + "/home-helper", 0o755)
        for bitmap in ("pair-en.bmp", "pair-ru.bmp"):
            sim.install(os.path.join(ASSETS, bitmap), HOME_HELPER_DIR + "/" + bitmap, 0o644)


def install_examples_and_programs(sim):
    install_examples(sim)
    install_programs(sim)


def example_argv(name, *args):
    return [BUSYBOX, "ash", EXAMPLES + "/" + name] + [str(a) for a in args]


def run_example(sim, name, *args, check=False, env=None, timeout=60):
    """Runs an example to its end under BusyBox ash; check raises unless 0."""
    r = sim.run(example_argv(name, *args), env={**PARTY_ENV, **(env or {})}, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError("tvsim: %s %s failed (%d): %s%s" % (
            name, " ".join(map(str, args)), r.returncode, r.stdout, r.stderr))
    return r


class Party:
    """An arming party (c1-gate-arm.sh or c1-keyfilter-arm.sh) running in
    the background; its standard output is read line by line."""

    def __init__(self, sim, name, *args, env=None):
        self.sim = sim
        self.process = sim.spawn(example_argv(name, *args), in_fd=None, out_fd=1,
                                 env={**PARTY_ENV, **(env or {})})
        self.token = None
        self.guardian_pid = None

    def armed(self, timeout=15):
        """Waits for "armed TOKEN PID"; the token, or None when the party
        ended or said something else first."""
        line = self.process.read_line(timeout=timeout)
        match = ARMED.match(line or "")
        if match:
            self.token, self.guardian_pid = match.group(1), int(match.group(2))
            return self.token
        return None

    def finish(self, timeout=20):
        """The party's exit code and the rest of its output."""
        code = self.process.wait(timeout=timeout)
        return code, self.process.read_to_end(timeout=5) or ""

    def stderr(self):
        return self.process.stderr
