"""What the c1-keyfilter scenarios share: running the program and reading its
one reply, its record paths, and the records a harness plays for processes
this build does not start itself (a guardian stood in for by a sleeping
process, a broker's lease written with a chosen age)."""

import json
import time

import tvsim
from c1_support import gate

KF = tvsim.KEYFILTER
STATE = tvsim.KF_STATE_DIR
RUN = tvsim.KF_RUN_DIR
ACTIVE = STATE + "/active"
STOPPED = STATE + "/stopped"
OUTCOME = STATE + "/outcome"
HOME_FAILURE = STATE + "/home-failure"
HEALTH = RUN + "/health"
BROKER = RUN + "/broker"
COMPANION = "com.vorsel.root.preview"
STOCK_HOME = "com.webos.app.home"
LAUNCH_URI = "luna://com.webos.applicationManager/launch"
CLOSE_URI = "luna://com.webos.applicationManager/closeByAppId"

# Member order of the status line.
STATUS_MEMBERS = ["returnValue", "backend", "routing", "state", "mounted", "healthy",
                  "stock_verified", "stopped", "token", "guardian_pid", "reason", "profiles"]


def kf(sim, *args, timeout=30, program=KF):
    """Runs c1-keyfilter and returns (reply, exit status); the checks of the
    one reply line are c1-gate's."""
    return gate(sim, program, *args, timeout=timeout)


def now_ms():
    """The monotonic clock in milliseconds, as the programs read it (the
    simulator has no time namespace of its own)."""
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000000


def luna(sim):
    """(method, app id) of every luna-send call so far, in order."""
    out = []
    for argv in sim.luna_calls():
        uri = next(a for a in argv if a.startswith("luna://"))
        payload = json.loads(argv[-1])
        out.append(("launch" if uri == LAUNCH_URI else "close", payload["id"]))
    return out


def start_time(sim, inner_pid):
    """Field 22 of a process's stat file inside."""
    text = sim.read("/proc/%d/stat" % inner_pid)
    return int(text[text.rindex(")") + 2:].split()[19])


class StandInGuardian:
    """A sleeping process inside that the active record names as the
    guardian, so that the gate's liveness tests see a live process of this
    boot. It writes nothing itself; the scenario writes the records."""

    def __init__(self, sim, token, activation_ms=None, argv=("/bin/sleep", "600")):
        self.sim = sim
        self.token = token
        self.process = sim.spawn(list(argv), in_fd=None, out_fd=None)
        self.pid = self.process.inner_pid
        self.start = start_time(sim, self.pid)
        self.activation_ms = now_ms() if activation_ms is None else activation_ms
        sim.write(ACTIVE, "VRSL-KEYFILTER-ACTIVE-1\n%s\n%s\n%d %d %d\n" % (
            token, sim.boot_id(), self.pid, self.start, self.activation_ms), 0o600)

    def run_record(self, name, t1, t2, code, pid=None, start=None):
        """Writes RunDir/name naming this guardian (or the given identity)."""
        ensure_run_dir(self.sim)
        self.sim.write(RUN + "/" + name, "%s %d %d %d %d %d\n" % (
            self.token, self.pid if pid is None else pid,
            self.start if start is None else start, t1, t2, code), 0o600)

    def healthy(self, code=3):
        """Fresh heartbeats and a fresh lease: the gate is armed."""
        t = now_ms()
        self.run_record("health", t, t, code)
        self.run_record("broker", t, 0, 0)

    def stop(self):
        self.process.close()


def ensure_run_dir(sim):
    if not sim.exists(RUN):
        sim.mkdir(RUN, 0o700)
