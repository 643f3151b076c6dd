"""Gates started by a caller that leaves them few descriptors or little
memory: at the lowest workable descriptor limit every form does its whole
job; one below it every form but a Home press refuses at once with
"descriptors_exhausted" and touches nothing, and a Home press still falls
back to stock Home. With every low descriptor number already open the same
holds, since only the free numbers below the limit count."""

import pytest

import tvsim
from c1_support import (EMULATED, HOME_EXE, STOCK_HOME, STOPPED, TARGETS, mounted_targets, parse_reply,
                        rewrite_config, wait_for_launch)
from keyfilter_guard_support import final_reply
from keyfilter_support import CLOSE_URI, COMPANION, luna
from tvsim.keyfilter_guard import KeyfilterGuardian

# qemu-user keeps descriptors and maps of its own in the emulated process,
# so neither limit means there what it means on a television.
pytestmark = pytest.mark.skipif(EMULATED, reason="qemu-user holds descriptors and memory of its own")

# What each gate needs free beyond the descriptors it inherits (the
# constant next to each gate's entry).
C1_FREE_NEEDED = 12
KF_FREE_NEEDED = 16

# Runs a program with every descriptor from 3 to 9 open (the guardians'
# pipes stay where the caller put them, the rest get /dev/null) and the
# limit (soft and hard, as `ulimit -n` sets both) where exactly $FREE numbers
# below it are free; whatever else the caller holds open counts as well.
LIMITED = "/usr/bin/limited"
LIMITED_SCRIPT = """#!/bin/bash
for fd in 3 4 5 6 7 8 9; do
  [ -e /proc/self/fd/$fd ] || eval "exec $fd</dev/null"
done
free=0 limit=0
while [ $free -lt $FREE ]; do
  [ -e /proc/self/fd/$limit ] || free=$((free + 1))
  limit=$((limit + 1))
done
ulimit -n $limit || exit 125
exec %s"$@"
"""
# The same for c1-keyfilter alone, as the guardian harness names a program.
LIMITED_KEYFILTER = "/usr/bin/limited-keyfilter"


@pytest.fixture
def limited(sim):
    sim.write(LIMITED, LIMITED_SCRIPT % "", 0o755)
    sim.write(LIMITED_KEYFILTER, LIMITED_SCRIPT % (tvsim.KEYFILTER + " "), 0o755)
    return sim


def run_limited(sim, free, argv):
    r = sim.run([LIMITED] + argv, env={"FREE": str(free)})
    return parse_reply(r.stdout, r.stderr, r.returncode), r.returncode


def files(sim, directory):
    return sorted(sim.listdir(directory)) if sim.exists(directory) else None


def exhausted(reply, code):
    return (code, reply["returnValue"], reply["state"], reply["reason"], reply["token"]) == \
        (1, False, "blocked", "descriptors_exhausted", "")


class C1Guardian:
    """A c1-gate guardian started through the limiting wrapper, armed with
    READY; the harness beats by hand."""

    def __init__(self, sim, token, free):
        self.process = sim.spawn([LIMITED, tvsim.C1_GATE, "--guard", token, "3", "4", "0"],
                                 env={"FREE": str(free)})
        assert self.process.write_line("READY")
        self.announcement = self.process.read_line(timeout=10)

    def final(self):
        r = self.process.result(timeout=20)
        return parse_reply(r.stdout, r.stderr, r.returncode)


def test_c1_gate_at_the_lowest_workable_limit(limited):
    sim = limited
    token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    reply, code = run_limited(sim, C1_FREE_NEEDED, [tvsim.C1_GATE, "--status"])
    assert (code, reply["state"], reply["token"]) == (0, "stock", token)

    guardian = C1Guardian(sim, token, C1_FREE_NEEDED)
    try:
        assert guardian.announcement == "ARMED %s\n" % token
        guardian.process.write_line("PING")
        reply, code = run_limited(sim, C1_FREE_NEEDED, [HOME_EXE, "{}"])
        assert (code, reply["reason"]) == (0, "redirected")
        guardian.process.write_line("ESCAPE")
        assert guardian.process.read_to_end(timeout=15) == ""
        reply = guardian.final()
        assert (reply["returnValue"], reply["reason"], reply["state"]) == (True, "escape", "stopped")
    finally:
        guardian.process.close()
    assert not any(t in mounted_targets(sim) for t in TARGETS)

    reply, code = run_limited(sim, C1_FREE_NEEDED, [tvsim.C1_GATE, "--restore"])
    assert (code, reply["reason"]) == (0, "explicit_off")


def test_c1_gate_one_below_refuses_at_once_and_a_home_press_falls_back(limited):
    sim = limited
    token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    short = C1_FREE_NEEDED - 1
    before = files(sim, tvsim.C1_STATE_DIR), files(sim, tvsim.C1_RUN_DIR)
    for argv in (["--status"], ["--restore"], ["--guard", token, "3", "4", "0"]):
        reply, code = run_limited(sim, short, [tvsim.C1_GATE] + argv)
        assert exhausted(reply, code), (argv, reply)
    assert (files(sim, tvsim.C1_STATE_DIR), files(sim, tvsim.C1_RUN_DIR)) == before
    assert not mounted_targets(sim).keys() & set(TARGETS)

    # A guardian started with room arms; a Home press short of descriptors
    # cannot verify it and leads back to stock Home.
    guardian = C1Guardian(sim, token, C1_FREE_NEEDED)
    try:
        assert guardian.announcement == "ARMED %s\n" % token
        guardian.process.write_line("PING")
        reply, code = run_limited(sim, short, [HOME_EXE, "{}"])
        assert (code, reply["returnValue"], reply["reason"]) == (0, True, "stock_fallback")
        assert wait_for_launch(sim, STOCK_HOME) >= 1
        assert not mounted_targets(sim).keys() & set(TARGETS)
        assert sim.read(STOPPED) == "%s guardian_unhealthy\n" % token
        guardian.final()
    finally:
        guardian.process.close()

    # The caller's follow-up with room: a new arming works.
    token = rewrite_config(sim)
    guardian = C1Guardian(sim, token, C1_FREE_NEEDED)
    try:
        assert guardian.announcement == "ARMED %s\n" % token
        guardian.process.write_line("ESCAPE")
        assert guardian.final()["reason"] == "escape"
    finally:
        guardian.process.close()


def test_c1_keyfilter_at_the_lowest_workable_limit_and_one_below(limited):
    sim = limited
    token = sim.arm_keyfilter()
    before = files(sim, tvsim.KF_STATE_DIR), files(sim, tvsim.KF_RUN_DIR)
    for argv in (["--status"], ["--lease"], ["--restore"], ["--home", token],
                 ["--retire-boot", token], ["--guard", token, "3", "4", "5", "0"]):
        reply, code = run_limited(sim, KF_FREE_NEEDED - 1, [tvsim.KEYFILTER] + argv)
        assert exhausted(reply, code), (argv, reply)
    assert (files(sim, tvsim.KF_STATE_DIR), files(sim, tvsim.KF_RUN_DIR)) == before
    assert luna(sim) == []

    reply, code = run_limited(sim, KF_FREE_NEEDED, [tvsim.KEYFILTER, "--status"])
    assert (code, reply["state"], reply["token"]) == (0, "stock", token)
    # The guardian itself runs with the least room: announced, a Home,
    # an ESCAPE and the release of the UI.
    guard = arm_guardian_limited(sim, token, KF_FREE_NEEDED)
    try:
        reply, code = run_limited(sim, KF_FREE_NEEDED, [tvsim.KEYFILTER, "--home", token])
        assert (code, reply["reason"]) == (0, "home_launched")
        guard.input("ESCAPE\n")
        reply = final_reply(guard)
        assert (reply["returnValue"], reply["reason"]) == (True, "escape")
        assert any(CLOSE_URI in call and COMPANION in call[-1] for call in sim.luna_calls())
    finally:
        guard.close()
    reply, code = run_limited(sim, KF_FREE_NEEDED, [tvsim.KEYFILTER, "--restore"])
    assert (code, reply["reason"]) == (0, "explicit_off")


def arm_guardian_limited(sim, token, free):
    guard = KeyfilterGuardian(sim, token, "--guard", 0, program=LIMITED_KEYFILTER,
                              env={"FREE": str(free)})
    try:
        assert guard.ready()
        guard.start_broker()
        guard.keep_beating()
        assert guard.announcement() == "ARMED %s\n" % token
    except BaseException:
        guard.close()
        raise
    return guard


def sanitized(sim, path):
    with open(sim.host_path(path), "rb") as f:
        return b"__asan_init" in f.read()


def lowest_starting_kib(sim, program):
    """The smallest address-space limit (in KiB, by 64) under which the
    program starts at all: below it the loader (here) or exec (on the
    television) fails before the program runs."""
    for kib in range(2048, 65536, 64):
        r = sim.sh("ulimit -v %d; exec %s --selfcheck" % (kib, program))
        if r.returncode == 0:
            return kib
    pytest.fail("%s never started" % program)


def test_little_memory_the_gates_work_as_soon_as_they_start(sim):
    """The gates allocate almost nothing of their own: from the least
    address space they start in, every form answers in full, a guardian
    journals and ends, and no temporary file is left."""
    c1_token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    kf_token = sim.arm_keyfilter()
    if sanitized(sim, tvsim.C1_GATE):
        pytest.skip("AddressSanitizer reserves terabytes of address space")
    kib = lowest_starting_kib(sim, tvsim.C1_GATE)
    process = sim.spawn(["/bin/sh", "-c", 'ulimit -v %d; exec "$@"' % kib, "guard",
                         tvsim.C1_GATE, "--guard", c1_token, "3", "4", "0"])
    try:
        assert process.write_line("READY")
        assert process.read_line(timeout=10) == "ARMED %s\n" % c1_token, process.stdout
        process.write_line("ESCAPE")
        r = process.result(timeout=20)
        reply = parse_reply(r.stdout, r.stderr, r.returncode)
        assert (reply["returnValue"], reply["reason"]) == (True, "escape")
    finally:
        process.close()
    assert not any(t in mounted_targets(sim) for t in TARGETS)
    assert not [n for n in sim.listdir(tvsim.C1_STATE_DIR) if n.startswith(".")]

    for program, forms, state, token in (
            (tvsim.C1_GATE, ("--status", "--restore"), tvsim.C1_STATE_DIR, c1_token),
            (tvsim.KEYFILTER, ("--status", "--lease", "--restore"), tvsim.KF_STATE_DIR, kf_token)):
        kib = lowest_starting_kib(sim, program)
        for form in forms:
            r = sim.sh("ulimit -v %d; exec %s %s" % (kib, program, form))
            reply = parse_reply(r.stdout, r.stderr, r.returncode)
            assert reply["token"] == token, (program, form, kib, reply)
        assert not [n for n in sim.listdir(state) if n.startswith(".")]
