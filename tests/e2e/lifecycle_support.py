"""Shared by the lifecycle-gate scenarios: the programs' paths inside the
simulator, the stand-in PROGRAM's report, holders that keep their locks until
released, a probe of whether a lock file is free, and strace inside the
simulator to trace lifecycle-gate's system calls or kill it at one of them."""

import contextlib
import os
import re
import shutil
import signal
import time

import pytest

GATE = "/opt/build/lifecycle-gate/lifecycle-gate"
REPORT = "/opt/build/tests/drivers/inherit_report"
UNVERIFIED = "lifecycle-gate-unverified\n"

TOKEN_A = "0123456789abcdef0123456789abcdef"
TOKEN_B = "fedcba9876543210fedcba9876543210"
TOKEN_C = "00000000000000000000000000000000"


@pytest.fixture
def programs(sim):
    for path in (GATE, REPORT):
        assert sim.exists(path), "%s is not built" % path


@contextlib.contextmanager
def inherited_pipe():
    """Both ends of a pipe, to hand to a command as descriptors it inherits."""
    read_end, write_end = os.pipe()
    try:
        yield read_end, write_end
    finally:
        os.close(read_end)
        os.close(write_end)


def parse_report(text):
    """inherit_report's lines as a dict: "umask", "fd3".."fd5" as
    (target, lock state) or None when closed, "env" (None when unset),
    "argv0" and "args"."""
    report = {"args": []}
    for line in text.splitlines():
        key, _, value = line.partition(" ")
        if key == "arg":
            report["args"].append(value)
        elif key.startswith("fd"):
            report[key] = None if value == "closed" else tuple(value.rsplit(" ", 1))
        elif key == "env":
            report[key] = value.split("=", 1)[1] if "=" in value else None
        else:
            report[key] = value
    return report


def assert_unverified(r):
    assert (r.returncode, r.stdout, r.stderr) == (74, "", UNVERIFIED), r


def lock_is_free(sim, path):
    """No process holds any lock on path (flock(1) gets an exclusive one at once)."""
    assert sim.exists(path)
    return sim.run(["/usr/bin/flock", "-n", "-x", path, "/bin/true"]).returncode == 0


class Holder:
    """lifecycle-gate started with the stand-in PROGRAM, which keeps what it
    inherited until release()."""

    _count = 0

    def __init__(self, sim, gate_args, uid=None, gid=None):
        Holder._count += 1
        self.sim = sim
        self.release_path = "/tmp/release-%d" % Holder._count
        self.spawned = sim.spawn([GATE] + list(gate_args) + [REPORT, "--hold", self.release_path],
                                 in_fd=None, out_fd=None, uid=uid, gid=gid)

    def started(self, timeout=10.0):
        """True once PROGRAM has reported (it runs, holding its locks)."""
        deadline = time.monotonic() + timeout
        while "argv0 " not in self.spawned.stdout:
            if not self.spawned.alive() or time.monotonic() > deadline:
                return "argv0 " in self.spawned.stdout
            time.sleep(0.02)
        return True

    def report(self):
        return parse_report(self.spawned.stdout)

    def release(self):
        self.sim.write(self.release_path, "")

    def finish(self):
        self.release()
        return self.spawned.result(timeout=10.0)


# ---- system calls traced and crashed with strace ----------------------------

STRACE = "/usr/bin/strace"
TRACE = "/tmp/lifecycle-gate.trace"


@pytest.fixture
def strace(sim):
    """strace inside the simulator (scripts/deps.sh installs it on the host)."""
    host = shutil.which("strace", path="/usr/bin:/bin")
    assert host, "strace is missing: run scripts/deps.sh"
    sim.install(os.path.realpath(host), STRACE)


def traced(sim, argv, calls, inject=None, **kwargs):
    """Runs argv under strace, tracing calls (a comma-separated list) into
    TRACE; inject is strace's "SYSCALL:..." injection, if any. Returns the
    result and the trace lines of the first program, up to its exec of
    another one."""
    command = [STRACE, "-qq", "-o", TRACE, "-e", "trace=execve," + calls]
    if inject:
        command += ["-e", "inject=" + inject]
    # LeakSanitizer cannot run under ptrace; every other check of the asan
    # build stays on, and the untraced runs keep the leak check.
    env = dict(kwargs.pop("env", None) or {}, ASAN_OPTIONS="detect_leaks=0")
    r = sim.run(command + ["--"] + list(argv), env=env, **kwargs)
    lines = []
    for line in sim.read(TRACE).splitlines():
        line = re.sub(r" +(= [^=]*)$", r" \1", line)  # strace aligns results in a column
        if line.startswith("execve(") and lines:
            break
        lines.append(line)
    return r, lines[1:]


def killed(r):
    """The command under strace was killed with SIGKILL (strace then kills
    itself alike, and so does nsenter)."""
    return r.returncode in (-signal.SIGKILL, 128 + signal.SIGKILL)
