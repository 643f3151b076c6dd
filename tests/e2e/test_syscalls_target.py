"""The ARM programs under qemu-arm's system-call trace, through real
sessions in the simulator: every call they make must exist in Linux 3.10, or
be one of the C library's probes that falls back to an older call. Runs only
on the armv7 build (the binaries must be ARM)."""

import os
import subprocess
import sys
import threading
import time

import pytest

import tvsim
from c1_support import EMULATED, HOME_EXE

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts"))
import syscalls  # noqa: E402

TRACE = {"QEMU_STRACE": "1"}
TOKEN = "0123456789abcdef0123456789abcdef"


def is_arm(path):
    with open(path, "rb") as f:
        header = f.read(20)
    return header[:4] == b"\x7fELF" and header[18] == 40  # EM_ARM


build = os.environ.get("GATES_BUILD_DIR", "")
pytestmark = pytest.mark.skipif(
    not build or not os.path.exists(os.path.join(build, "c1-gate/c1-gate"))
    or not is_arm(os.path.join(build, "c1-gate/c1-gate")) or not EMULATED,
    reason="needs the armv7 build under qemu-arm (its system-call trace)")


called = syscalls.names_in_trace


def too_new(names):
    table = syscalls.syscall_names()
    numbers = {v: k for k, v in table.items()}
    bad = []
    for name in sorted(names):
        nr = int(name[1:]) if name.startswith("#") else numbers.get(name)
        assert nr is not None, "qemu named a call the ARM table lacks: %s" % name
        if not syscalls.allowed(nr, table):
            bad.append(name)
    return bad


def traced_run(sim, argv):
    r = sim.run(argv, env=TRACE, timeout=120)
    return r.stderr


def test_c1_gate_whole_session_stays_within_linux_3_10(sim):
    seen = set()
    seen |= called(traced_run(sim, [tvsim.C1_GATE if sim.exists(tvsim.C1_GATE) else
                                    sim.build_path("c1-gate/c1-gate"), "--selfcheck"]))
    token = sim.arm_c1(TOKEN)
    sim.make_checkpoint_dirs()
    seen |= called(traced_run(sim, [tvsim.C1_GATE, "--status"]))

    guardian = sim.spawn([tvsim.C1_GATE, "--guard", token, "3", "4", "0"], env=TRACE)
    assert guardian.write_line("READY")
    line = guardian.read_line(timeout=30)
    assert line == "ARMED %s\n" % token, guardian.stderr
    stop = threading.Event()

    def ping():
        while not stop.wait(0.3):
            if not guardian.write_line("PING"):
                return

    pinger = threading.Thread(target=ping, daemon=True)
    pinger.start()
    try:
        # Home pressed (redirected), and through the covered executable,
        # which moves the gate off the Home mount first.
        seen |= called(traced_run(sim, [tvsim.C1_GATE, "{}"]))
        seen |= called(traced_run(sim, [HOME_EXE, '{"preload":true}']))
        time.sleep(1)
    finally:
        stop.set()
        pinger.join()
    # Under qemu-user a process's own stat file is made up by the emulator,
    # with a start time a few ticks off the kernel's: the envelope takes the
    # guardian for dead and falls back to stock, and the guardian then ends
    # with "stale_attempt". Both paths are traced all the same.
    guardian.write_line("ESCAPE")
    guardian.wait(timeout=120)
    assert guardian.stdout.count("\n") == 1, (guardian.stdout, guardian.stderr[-2000:])
    seen |= called(guardian.stderr)
    # A disarm with nothing armed, and an invalid envelope.
    seen |= called(traced_run(sim, [tvsim.C1_GATE, "--restore"]))
    seen |= called(traced_run(sim, [tvsim.C1_GATE]))

    # (The detached launcher's trace may come after its parent's reply, so
    # its calls are not waited for here; the disassembly lists them.)
    assert {"mount", "umount2", "flock", "poll"} <= seen, " ".join(sorted(seen))
    assert too_new(seen) == []


def test_lifecycle_gate_stays_within_linux_3_10(sim):
    program = sim.build_path("lifecycle-gate/lifecycle-gate")
    report = sim.build_path("tests/drivers/inherit_report")
    sim.mkdir("/var/lib/vorsel-installation", mode=0o700)
    sim.write("/var/lib/vorsel-installation/ownership.lock", "", mode=0o600)
    sim.write("/var/lib/vorsel-installation/worker.lock", "", mode=0o600)
    sim.mkdir("/var/lib/lifecycle", mode=0o750)
    seen = set()
    for argv in ([program, "root-lock", report],
                 [program, "root-clean-lock", report],
                 [program, "/var/lib/lifecycle", TOKEN, "run", report],
                 [program, "/var/lib/lifecycle", TOKEN, "revoke"]):
        trace = traced_run(sim, argv)
        names = called(trace)
        assert "execve" in names or argv[-1] == "revoke", trace[-2000:]
        seen |= names
    assert {"flock", "openat", "fsync"} <= seen, sorted(seen)
    assert too_new(seen) == []


def test_c1_keyfilter_session_stays_within_linux_3_10(sim):
    from keyfilter_support import StandInGuardian
    token = sim.arm_keyfilter(TOKEN)
    seen = set()
    for args in (["--capabilities"], ["--selfcheck"], ["--status"], ["--lease"]):
        seen |= called(traced_run(sim, [tvsim.KEYFILTER] + args))
    guardian = StandInGuardian(sim, token)
    guardian.healthy()
    # A launch (luna-send as a child holding the effect lock), then a restore
    # that releases the UI. The emulator traces the child into the pipe
    # luna-send's reply comes through, so the replies are spoiled and the
    # child's own calls are not seen here (the disassembly check covers them).
    for args in (["--home", token], ["--restore"]):
        # A low descriptor limit: the child closes every descriptor up to it
        # before luna-send starts, and each traced close costs the emulator
        # enough to run past the launch deadline with the default limit.
        r = sim.run(["/bin/sh", "-c", 'ulimit -n 64 && exec "$0" "$@"', tvsim.KEYFILTER] + args,
                    env=TRACE, timeout=120)
        assert r.stdout.count("\n") == 1, (r.stdout, r.stderr[-2000:])
        seen |= called(r.stderr)
    assert len(sim.luna_calls()) >= 3
    guardian.stop()
    assert {"flock", "poll", "fsync"} <= seen, " ".join(sorted(seen))
    assert too_new(seen) == []


def test_c1_keyfilter_guardian_stays_within_linux_3_10(sim):
    from tvsim.keyfilter_guard import KeyfilterGuardian

    token = sim.arm_keyfilter(TOKEN)
    seen = set()
    # Under qemu-user the guardian's own start time is made up, so no lease
    # is recorded for it: it cycles for 2000 ms, ends with "input_expired"
    # and hands the UI back through luna-send, all of it traced. (The
    # emulator's trace of the luna-send child goes to the child's standard
    # error, which is the captured reply: the release fails here by design.)
    with KeyfilterGuardian(sim, token, env=TRACE) as guardian:
        assert guardian.ready()
        guardian.keep_beating()
        guardian.start_broker()
        announced = False
        try:
            guardian.wait(timeout=60)
        except subprocess.TimeoutExpired:
            # The emulator's start time matched the kernel's this once: the
            # guardian announced and runs on. Silent peers end it.
            announced = True
            guardian.stop_broker()
            guardian.stop_beating()
            guardian.wait(timeout=120)
        stdout, trace = guardian.process.stdout, guardian.process.stderr
    assert stdout.count("\n") == 1, (stdout, trace[-2000:])
    assert announced or '"activation_timeout_phase":"waiting-for-broker"' in stdout, (stdout, trace[-2000:])
    seen |= called(trace)
    seen |= called(traced_run(sim, [tvsim.KEYFILTER, "--retire-boot", token]))
    assert {"flock", "poll", "rename", "fsync"} <= seen, " ".join(sorted(seen))
    assert too_new(seen) == []
