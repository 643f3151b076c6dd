"""c1-gate's launch envelope in the simulator, started as the platform starts
the Home launcher: through /usr/bin/com.webos.app.home, which shows the gate
while armed. A real guardian keeps the installation armed."""

import signal
import threading
import time

import pytest

import tvsim
from c1_support import (ACTIVE, COMPANION, HOME_EXE, STOCK_HOME, STOPPED, TARGETS, Guardian, gate,
                        install, launches, mounted_targets, wait_for_launch)


@pytest.fixture
def armed(sim):
    """A guardian armed with the three bind mounts; closed at the end."""
    token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    guardian = Guardian(sim, token)
    yield token, guardian
    guardian.close()


@pytest.mark.native_self_stat
def test_healthy_preload_and_foreground_launch(sim, armed):
    token, guardian = armed
    mounts = mounted_targets(sim)
    assert all(t in mounts for t in TARGETS)

    reply, status = gate(sim, HOME_EXE, '{"params":{"preload":"full"}}')
    assert (status, reply["reason"], reply["state"], reply["healthy"]) == (0, "preload", "armed", True)
    assert reply["guardian_pid"] == guardian.process.inner_pid
    time.sleep(0.3)
    assert sim.luna_calls() == []

    reply, status = gate(sim, HOME_EXE, '{"launchMode":"normal"}')
    assert (status, reply["reason"], reply["state"]) == (0, "redirected", "armed")
    assert [c[1:] for c in sim.luna_calls()] == [
        ["-n", "1", "luna://com.webos.applicationManager/launch", '{"id":"%s"}' % COMPANION]]
    # Nothing was changed: the same mounts, no stop record, the guardian on.
    assert {t: mounted_targets(sim)[t] for t in TARGETS} == {t: mounts[t] for t in TARGETS}
    assert not sim.exists(STOPPED)
    assert guardian.process.alive()


@pytest.mark.native_self_stat
def test_a_restore_while_a_press_runs_from_the_covered_path(sim, armed):
    """A healthy press stays the program the platform started (no second
    program start): its executable keeps the covered mount busy while the
    companion's launch runs, and a restore in that time still undoes
    everything."""
    token, guardian = armed
    # Held until the restore is done: a fixed delay left too little of the
    # gate's 2000 ms deadline for luna-send to the stand-in's own start on a
    # slow ARM machine.
    launch = sim.luna_script('{"returnValue":true}\n', match=COMPANION, hold=True)
    pressed = {}
    press = threading.Thread(target=lambda: pressed.update(result=gate(sim, HOME_EXE, "{}")))
    started = time.monotonic()
    press.start()
    try:
        # Watched from inside, in one shell, while the launch is held.
        watch = ("i=0; while [ $i -lt 2000 ]; do "
                 "ls -l /proc/[0-9]*/exe 2>/dev/null | grep -q -- '-> %s$' && { echo seen; exit 0; }; "
                 "i=$((i+1)); done; echo unseen" % HOME_EXE)
        assert sim.run(["/bin/sh", "-c", watch], timeout=60).stdout == "seen\n"

        reply, status = gate(sim, tvsim.C1_GATE, "--restore")
        assert (status, reply["reason"], reply["state"]) == (0, "explicit_off", "stopped")
        assert not any(t in mounted_targets(sim) for t in TARGETS)
        assert reply["stock_verified"] is True
    finally:
        held = time.monotonic() - started
        sim.release(launch)
        press.join()
    reply, status = pressed["result"]
    # The press began after started, so its launch was held at most that
    # long. On a loaded machine the restore can outlast luna-send's deadline,
    # and then the press rightly falls back to stock (nothing is left to
    # undo); well within it, the press must have been redirected.
    expected = {"redirected"} if held < 1.5 else {"redirected", "stock_fallback"}
    assert status == 0 and reply["reason"] in expected, (held, reply)
    final, code = guardian.final_reply()
    assert (final["reason"], code) == ("signal", 0)


@pytest.mark.native_self_stat
def test_a_failed_companion_launch_falls_back_to_stock(sim, armed):
    token, guardian = armed
    sim.luna_script('{"returnValue":false,"errorText":"no such app"}\n', match=COMPANION)

    reply, status = gate(sim, HOME_EXE, "{}")
    assert (status, reply["reason"], reply["state"]) == (0, "stock_fallback", "stopped")
    assert not any(t in mounted_targets(sim) for t in TARGETS)
    assert not sim.exists(ACTIVE)
    assert sim.read(STOPPED) == "%s launch_failed\n" % token
    assert wait_for_launch(sim, STOCK_HOME) >= 1
    # The guardian was ended first and restored on its own; its stop
    # record keeps the cause the launch request wrote.
    final, code = guardian.final_reply()
    assert (final["reason"], code) == ("signal", 0)


@pytest.mark.native_self_stat
def test_a_guardian_that_died_leaves_an_unhealthy_installation(sim, armed):
    token, guardian = armed
    guardian.stop_pinging()
    guardian.process.signal(signal.SIGKILL)
    guardian.process.wait()
    assert all(t in mounted_targets(sim) for t in TARGETS)

    # The gate runs from the bind mount it has to undo, and still undoes it.
    reply, status = gate(sim, HOME_EXE, "{}")
    assert (status, reply["reason"], reply["state"]) == (0, "stock_fallback", "stopped")
    assert reply["stock_verified"] is True
    assert not any(t in mounted_targets(sim) for t in TARGETS)
    assert not sim.exists(ACTIVE)
    assert sim.read(STOPPED) == "%s guardian_unhealthy\n" % token
    assert wait_for_launch(sim, STOCK_HOME) == 1
    assert launches(sim, COMPANION) == []


def test_a_guardian_that_cannot_be_stopped_leaves_everything_in_place(sim):
    token = install(sim)
    # The record names a live process that ignores the termination signal.
    holder = sim.spawn(["/bin/sh", "-c", "trap '' TERM; echo on >&4; while :; do sleep 1; done"],
                       in_fd=None, out_fd=4)
    try:
        assert holder.read_line(timeout=10) == "on\n"
        pid = holder.inner_pid
        start = sim.read("/proc/%d/stat" % pid).rsplit(")", 1)[1].split()[19]
        lines = sim.read(ACTIVE).split("\n")
        lines[2] = "%d %s 0" % (pid, start)
        sim.write(ACTIVE, "\n".join(lines), 0o600)
        before = mounted_targets(sim)

        started = time.monotonic()
        reply, status = gate(sim, HOME_EXE, "{}")
        assert time.monotonic() - started >= 2.9  # the guardian stop waited its 3000 ms
        assert (status, reply["reason"], reply["guardian_pid"]) == (1, "recovery_busy", pid)
        assert holder.alive()
        assert mounted_targets(sim) == before
        assert sim.read(STOPPED) == "%s guardian_unhealthy\n" % token
        assert sim.luna_calls() == []
    finally:
        holder.close()
