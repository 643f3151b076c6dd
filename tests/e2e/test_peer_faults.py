"""Guardians and the restore under a peer, caller or neighbour that behaves
unusually: a second reader of a guardian's own channel, a guardian that
outlives a restore's wait, a LOST line before a key at shutdown, a state lock
held past the guardian's end, a --home in flight that holds the effect lock
for all its bounds, and a config rewritten in the very window before the stop
record. Each must end in bounded time with the UI handed back, and every
reply must tell what is on file."""

import fcntl
import os
import signal
import threading
import time

import pytest

import tvsim
from c1_support import TARGETS, mounted_targets, parse_reply
from keyfilter_guard_support import arm, arm_guardian, final_reply, gate, stop_line
from keyfilter_support import ACTIVE, COMPANION, STATE, STOCK_HOME, StandInGuardian, kf, luna
from tvsim.keyfilter_guard import KeyfilterGuardian

LOCK = STATE + "/lock"
RELEASE_C1 = [("close", COMPANION), ("launch", STOCK_HOME)]


def steal(sim, pid, fd):
    """A peer that holds a second read end of the guardian's channel (a FIFO
    opened twice, or a pipe it made itself: here the pipe reopened through
    /proc) takes one byte from it."""
    r = sim.run(["/bin/sh", "-c", "head -c 1 </proc/%d/fd/%d >/dev/null" % (pid, fd)], timeout=10)
    assert r.returncode == 0, r


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, what
        time.sleep(0.02)


def stopped_inside(sim, pid):
    """The process is stopped (state T in its stat file)."""
    text = sim.read("/proc/%d/stat" % pid)
    return text[text.rindex(")") + 2] == "T"


def announced_crash_guardian(sim, build_dir, pause_at, form="--guard", beating=True):
    """An announced guardian of the crash build that stops itself (SIGSTOP)
    where GATE_PAUSE_AT=pause_at selects; the broker leases and (beating)
    the peers beat until the scenario stops them."""
    sim.install_keyfilter(os.path.join(build_dir, "c1-keyfilter", "c1-keyfilter-crash"))
    token = arm(sim)
    guard = KeyfilterGuardian(sim, token, form, env={"GATE_PAUSE_AT": pause_at})
    try:
        assert guard.ready()
        guard.start_broker()
        if beating:
            guard.keep_beating()
        assert guard.announcement() == "ARMED %s\n" % token
    except BaseException:
        guard.close()
        raise
    return token, guard


def paused(sim, process):
    """Waits until the guardian (a KeyfilterGuardian or a spawned process)
    has stopped itself."""
    wait_for(lambda: stopped_inside(sim, process.inner_pid), 10, "the guardian never paused")


def resume(process):
    spawned = getattr(process, "process", process)
    spawned.signal(signal.SIGCONT, inside=True)
    # nsenter, which waits for the guardian, stopped itself with it.
    os.kill(spawned.proc.pid, signal.SIGCONT)


# -- a second reader of the guardian's own channel ------------------------------------

@pytest.mark.native_self_stat
@pytest.mark.parametrize("fd", [3, 4], ids=["input", "controller"])
def test_a_stolen_byte_does_not_keep_the_key_filter_guardian_asleep(sim, build_dir, fd):
    """The peer's second reader takes the byte that the guardian's poll saw
    (the crash build pauses the guardian at its 13th read: both READY lines
    are 12 bytes) and the peer stays silent with its writer open. The
    guardian must see the silence (the input's comes first) and hand the UI
    back on its own; before, it slept in read() for as long as the writer
    stayed open."""
    token, guard = announced_crash_guardian(sim, build_dir, "channel_read:13", beating=False)
    with guard:
        assert (guard.input if fd == 3 else guard.controller)("P")
        paused(sim, guard)
        steal(sim, guard.inner_pid, fd)
        resume(guard)
        reply = final_reply(guard, timeout=20)
    assert (reply["reason"], reply["returnValue"]) == ("input_expired", True), reply
    assert (reply["state"], reply["guardian_pid"]) == ("stopped", 0), reply
    assert luna(sim) == RELEASE_C1
    assert not sim.exists(ACTIVE)


def test_a_stolen_byte_does_not_keep_the_mount_guardian_asleep(sim, build_dir):
    """c1-gate, the same theft after ARMED (READY is 6 bytes, so the 7th
    read): the heartbeat runs out, the guardian ends by itself and undoes its
    mounts; before, only a Home press's SIGTERM woke it."""
    token = sim.arm_c1(gate=os.path.join(build_dir, "c1-gate", "c1-gate-crash"))
    sim.make_checkpoint_dirs()
    guard = sim.spawn([tvsim.C1_GATE, "--guard", token, "3", "4", "0"],
                      env={"GATE_PAUSE_AT": "channel_read:7"})
    try:
        assert guard.write_line("READY")
        assert guard.read_line(timeout=10) == "ARMED %s\n" % token
        assert guard.write("P")
        paused(sim, guard)
        steal(sim, guard.inner_pid, 3)
        resume(guard)
        code = guard.wait(timeout=20)
        reply = parse_reply(guard.stdout, guard.stderr, code)
    finally:
        guard.close()
    assert (reply["reason"], reply["returnValue"], reply["mounted"]) == ("heartbeat_expired", True, False), reply
    assert not any(target in mounted_targets(sim) for target in TARGETS)


# -- a guardian that outlives the restore's wait ------------------------------------

def test_restore_ends_a_guardian_that_outlives_its_wait(sim):
    """A recorded guardian that does not end on the stop record is sent
    SIGTERM once the wait runs out, and the restore completes."""
    token = sim.arm_keyfilter()
    guardian = StandInGuardian(sim, token)
    reply, status = kf(sim, "--restore")
    assert (status, reply["reason"], reply["guardian_pid"]) == (0, "explicit_off", 0), reply
    assert guardian.process.wait(timeout=10) == -signal.SIGTERM
    assert not sim.exists(ACTIVE)
    assert luna(sim) == RELEASE_C1


def test_restore_signals_only_the_recorded_process(sim):
    """The record names a pid whose start time is not the running process's
    (the pid was reused): no guardian is alive, nothing is signalled."""
    token = sim.arm_keyfilter()
    guardian = StandInGuardian(sim, token)
    sim.write(ACTIVE, "VRSL-KEYFILTER-ACTIVE-1\n%s\n%s\n%d %d %d\n" % (
        token, sim.boot_id(), guardian.pid, guardian.start + 1, guardian.activation_ms), 0o600)
    reply, status = kf(sim, "--restore")
    assert (status, reply["reason"]) == (0, "explicit_off"), reply
    assert guardian.process.alive()
    guardian.stop()


@pytest.mark.parametrize("command,release", [("--restore", RELEASE_C1), ("--restore-routing", [])])
def test_a_guardian_that_survives_sigterm_still_gets_the_ui_released(sim, command, release):
    """Failing safe: a recorded process that ignores SIGTERM stays, the
    restore answers retirement_failed after both waits and keeps the record,
    but --restore hands the UI back itself (a guardian that ends later on the
    stop record leaves that to the restore); --restore-routing still touches
    no application."""
    token = sim.arm_keyfilter()
    guardian = StandInGuardian(sim, token, argv=(
        "/bin/sh", "-c", "trap '' TERM; while :; do sleep 0.2; done"))
    started = time.monotonic()
    reply, status = kf(sim, command)
    assert (status, reply["reason"], reply["guardian_pid"]) == (1, "retirement_failed", guardian.pid), reply
    assert time.monotonic() - started >= 6.0  # both waits ran out
    assert guardian.process.alive()
    assert sim.exists(ACTIVE)
    assert sim.read(tvsim.KF_STATE_DIR + "/stopped") == "%s explicit_off\n" % token
    assert luna(sim) == release
    guardian.stop()


# -- shutdown verification drains past a LOST line ------------------------------------

@pytest.mark.native_self_stat
@pytest.mark.parametrize("closed_first,late,text,reason", [
    ("controller", "input", "LOST\nESCAPE\n", "escape"),
    ("input", "controller", "LOST\nLGHOME\n", "lg_home"),
    ("controller", "input", "LOST\n", "normal_shutdown"),
])
def test_shutdown_draining_goes_on_after_a_lost_line(sim, build_dir, closed_first, late, text, reason):
    """A resumable guardian loses one peer while the system stops; before
    its shutdown verification the other peer sends a LOST line and then a
    key. Only the end of a stream closes a channel, so the key is found."""
    token, guard = announced_crash_guardian(sim, build_dir, "verification.before:1", "--guard-resumable")
    with guard:
        sim.systemctl_script("stopping\n", status=1)
        guard.stop_beating()
        guard.stop_broker()
        (guard.close_input if closed_first == "input" else guard.close_controller)()
        paused(sim, guard)
        assert (guard.input if late == "input" else guard.controller)(text)
        (guard.close_input if late == "input" else guard.close_controller)()
        resume(guard)
        reply = final_reply(guard)
    assert (reply["reason"], reply["returnValue"]) == (reason, True), reply
    assert stop_line(sim) == "%s %s\n" % (token, reason)
    assert luna(sim) == ([] if reason == "normal_shutdown" else RELEASE_C1)


# -- the state lock held past the guardian's end ----------------------------------------

@pytest.mark.native_self_stat
@pytest.mark.parametrize("where", ["end", "after probe"])
def test_recovery_busy_tells_what_is_on_file(sim, where):
    """The state lock is held elsewhere from a cycle (or from the shutdown
    probe) on until the guardian has replied: it cannot take the lock back,
    and its reply reads the records all the same, so it names its own
    record that stays and shows that no stop was recorded."""
    token = arm(sim)
    form = "--guard-resumable" if where == "after probe" else "--guard"
    with arm_guardian(sim, token, form=form) as guard:
        guard.stop_broker()
        guard.stop_beating()
        if where == "after probe":
            # Slower than the probe's deadline: the guardian stays without
            # the lock for 500 ms, time enough to take it first.
            sim.systemctl_script("running\n", status=0, delay_ms=1000)
            guard.close_input()
            wait_for(lambda: sim.calls("systemctl"), 10, "the guardian never probed for a shutdown")
        fd = os.open(sim.host_path(LOCK), os.O_RDWR | os.O_CLOEXEC)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            reply = final_reply(guard, timeout=30)
        finally:
            os.close(fd)
    assert (reply["reason"], reply["returnValue"]) == ("recovery_busy", False), reply
    assert (reply["stopped"], reply["guardian_pid"]) == (False, guard.inner_pid), reply
    assert sim.exists(ACTIVE)
    assert luna(sim) == RELEASE_C1


# -- a --home in flight holds the effect lock for all its bounds -------------------------

@pytest.mark.native_self_stat
def test_the_release_waits_out_a_home_in_flight(sim):
    """A --home whose launch is refused slowly records home_failed and then
    releases the UI itself, each call near its deadline: after the stop
    record it holds the effect lock for about 3800 ms, longer than the
    ordinary 3000 ms wait of the guardian that ended on that record. The
    guardian waits it out and releases too."""
    token = arm(sim)
    with arm_guardian(sim, token) as guard:
        sim.luna_script('{"returnValue":false,"errorCode":3,"errorText":"busy"}\n', delay_ms=1900)
        home = threading.Thread(target=lambda: kf(sim, "--home", token))
        home.start()
        try:
            # The launch, then the home's own close and Home launch: once
            # the last has started, the calls to come (the guardian's) are
            # answered at once.
            wait_for(lambda: len(sim.luna_calls()) >= 3, 20, "the --home never released the UI")
            sim.luna_script('{"returnValue":true}\n')
            reply = final_reply(guard, timeout=30)
        finally:
            home.join()
    assert (reply["reason"], reply["returnValue"]) == ("external_stop", True), reply
    assert stop_line(sim) == "%s home_failed\n" % token
    # A launch cut off at its deadline on a loaded machine adds the home's
    # second close; the guardian's release comes last either way.
    calls = luna(sim)
    assert calls[0] == ("launch", COMPANION) and calls[1:3] == RELEASE_C1 and calls[-2:] == RELEASE_C1, calls


# -- the config rewritten right before the stop record ----------------------------------

@pytest.mark.native_self_stat
def test_a_config_rewritten_before_the_stop_record_leaves_no_record_behind(sim, build_dir):
    """The crash build pauses the ending guardian where the stop record is
    about to judge the config; the arming party re-arms in that window. The
    stop record is refused for the new arming, and the guardian's own record
    goes with it, as for a config rewritten earlier."""
    token, guard = announced_crash_guardian(sim, build_dir, "stop_record.before:1")
    with guard:
        guard.stop_broker()
        guard.stop_beating()
        assert guard.input("ESCAPE\n")
        paused(sim, guard)
        assert arm(sim) != token  # the arming party re-arms behind the guardian's back
        resume(guard)
        reply = final_reply(guard)
    assert (reply["reason"], reply["returnValue"]) == ("stale_attempt", False), reply
    assert not sim.exists(ACTIVE)
    assert stop_line(sim) is None  # nothing recorded for the new arming
    assert luna(sim) == RELEASE_C1
    assert gate(sim, "--status")["state"] == "stock"
