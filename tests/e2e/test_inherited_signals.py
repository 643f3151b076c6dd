"""A caller that starts a gate with SIGCHLD ignored, or with the stop signals
blocked. Both survive exec. Left in place, an ignored SIGCHLD would have the
kernel reap every luna-send the gate starts, so that no exit status could be
collected and each successful call would count as a failure; a blocked
SIGTERM would keep a guardian from hearing the stop that a disarm sends it.
Both gates put the disposition back to the default and clear the signal mask
first thing."""

import pytest

import tvsim

from c1_support import COMPANION, HOME_EXE, Guardian, gate
from keyfilter_guard_support import KeyfilterGuardian, final_reply, stop_line
from keyfilter_support import ACTIVE, OUTCOME, STOCK_HOME, StandInGuardian, kf, luna

CARELESS = "/opt/build/tests/drivers/ignore_child_signal"
BLOCKING = "/opt/build/tests/drivers/block_stop_signals"
SIGCHLD_BIT = 1 << (17 - 1)  # SIGCHLD is 17 on every Linux architecture we build for


def ignored_signals(sim, wrapper=()):
    r = sim.run(list(wrapper) + ["/bin/sed", "-n", "s/^SigIgn:\t//p", "/proc/self/status"])
    return int(r.stdout, 16)


def test_the_caller_really_ignores_sigchld(sim):
    # Without this the scenarios below would prove nothing.
    assert not ignored_signals(sim) & SIGCHLD_BIT
    assert ignored_signals(sim, [CARELESS]) & SIGCHLD_BIT


@pytest.mark.native_self_stat
def test_c1_gate_press_redirects(sim):
    token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    guardian = Guardian(sim, token)
    try:
        reply, status = gate(sim, CARELESS, HOME_EXE, "{}")
        assert (status, reply["reason"], reply["state"]) == (0, "redirected", "armed"), reply
        assert len([c for c in sim.luna_calls() if COMPANION in c[-1]]) == 1
        assert guardian.process.alive()
    finally:
        guardian.close()


def test_c1_keyfilter_home_launches_the_companion(sim):
    token = sim.arm_keyfilter()
    guardian = StandInGuardian(sim, token)
    try:
        guardian.healthy()
        reply, status = kf(sim, tvsim.KEYFILTER, "--home", token, program=CARELESS)
        assert (status, reply["reason"], reply["state"]) == (0, "home_launched", "armed"), reply
        assert luna(sim) == [("launch", COMPANION)]
    finally:
        guardian.stop()


@pytest.mark.native_self_stat
def test_c1_keyfilter_guardian_releases_the_ui(sim):
    # Its end runs two luna-send calls (close the companion, launch stock
    # Home); both succeed, and the reply says so.
    token = sim.arm_keyfilter()
    guard = KeyfilterGuardian(sim, token, wrapper=[CARELESS])
    try:
        assert guard.ready()
        guard.start_broker()
        guard.keep_beating()
        assert guard.announcement() == "ARMED %s\n" % token, guard.process.stdout
        sim.clear_calls("luna-send")
        assert guard.input("ESCAPE\n")
        reply = final_reply(guard)
    finally:
        guard.close()
    assert (reply["reason"], reply["returnValue"]) == ("escape", True), reply
    assert stop_line(sim) == sim.read(OUTCOME) == "%s escape\n" % token
    assert not sim.exists(ACTIVE)
    assert luna(sim) == [("close", COMPANION), ("launch", STOCK_HOME)]


def blocked_signals(sim, wrapper=()):
    r = sim.run(list(wrapper) + ["/bin/sed", "-n", "s/^SigBlk:\t//p", "/proc/self/status"])
    return int(r.stdout, 16)


@pytest.mark.native_self_stat
def test_c1_gate_guardian_started_with_stop_signals_blocked_hears_a_disarm(sim):
    SIGTERM_BIT = 1 << (15 - 1)
    assert blocked_signals(sim, [BLOCKING]) & SIGTERM_BIT  # the caller really blocks it
    token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    guardian = Guardian(sim, token, wrapper=[BLOCKING])
    try:
        status = sim.read("/proc/%d/status" % guardian.process.inner_pid)
        assert "\nSigBlk:\t0000000000000000\n" in status
        # The invalid envelope disarms: it stops the guardian, which keeps
        # beating, with SIGTERM.
        reply, code = gate(sim, HOME_EXE, "not json")
        assert (code, reply["reason"], reply["mounted"]) == (1, "envelope_invalid", False), reply
        final, code = guardian.final_reply()
        assert (code, final["reason"]) == (0, "signal"), final
    finally:
        guardian.close()
