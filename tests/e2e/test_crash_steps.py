"""Killed at every step: c1-gate-crash (a test build) kills itself with
SIGKILL at a named step (before and after each journal write, bind mount,
unmount, record removal, lease write and stop record). For every step that
an arming, each guardian ending and a disarm reach, the scenario crashes
there and then shows that the next ordinary invocation (a Home press, a
`--restore`, or a new arming with a new token; each also after a power cut
that recreates /tmp) brings the television back to stock: no bind mount
left, the Home executable verified, the stock launcher started for the Home
press, and a new arming armed."""

import os
import signal
import threading
import time

import tvsim
from c1_support import (ACTIVE, EMULATED, HOME_EXE, STOCK_HOME, STOPPED, TARGETS, gate, launches,
                        mounted_targets, power_cut, rewrite_config)

CRASH_GATE = "c1-gate/c1-gate-crash"
TRACE = "/.tvsim/crash-trace"
STOCK_STANDIN = "com.webos.app.home"
PAUSE_S = 0.15


def place_crash_gate(sim, token=None):
    token = sim.arm_c1(token, gate=os.path.join(sim.build_dir, CRASH_GATE))
    sim.make_checkpoint_dirs()
    return token


def start_guard(sim, token, env=None):
    return sim.spawn([tvsim.C1_GATE, "--guard", token, "3", "4", "0"], env=env)


def armed(guard, token):
    guard.write_line("READY")
    return guard.read_line(timeout=15) == "ARMED %s\n" % token


def finish(guard):
    code = guard.wait(timeout=30)
    guard.close()
    return code


class Pings:
    """The peer's PING every 500 ms (start to start) from a thread, so that
    an armed guardian keeps its lease while the harness is slow, until
    stopped or until ended() is true."""

    def __init__(self, guard, ended=lambda: False):
        self._stop = threading.Event()

        def run():
            next_at = time.monotonic() + 0.5
            while not self._stop.wait(max(0.0, next_at - time.monotonic())):
                next_at += 0.5
                if ended() or not guard.write_line("PING"):
                    return
        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join()


def trace_length(sim):
    return len(sim.read(TRACE).splitlines()) if sim.exists(TRACE) else 0


# -- the lives that are crashed: each returns the process's exit status and
# -- the number of trace lines written before the part worth crashing ----------

def escape_life(sim, token, env):
    """Arming, one heartbeat, and the guardian's ending on ESCAPE."""
    guard = start_guard(sim, token, env)
    if armed(guard, token):
        time.sleep(PAUSE_S)
        guard.write_line("PING")
        time.sleep(PAUSE_S)
        guard.write_line("ESCAPE")
    return finish(guard), 0


def rearmed_life(sim, token, env):
    """The arming party writes a new token under an armed guardian, which
    undoes its own mounts at its next heartbeat."""
    guard = start_guard(sim, token, env)
    skip = 0
    if armed(guard, token):
        skip = trace_length(sim)
        rewrite_config(sim, tvsim.new_token())
        guard.write_line("PING")
    return finish(guard), skip


def restored_while_armed_life(sim, token, env):
    """`--restore` while armed: the guardian ends on the signal and undoes
    its mounts while the restore waits for it."""
    guard = start_guard(sim, token, env)
    skip = 0
    if armed(guard, token):
        skip = trace_length(sim)
        # The guardian is kept beating until the restore has recorded its
        # stop, so that it ends on the restore's signal even when the restore
        # takes longer than a heartbeat period to start.
        pings = Pings(guard, ended=lambda: sim.exists(STOPPED))
        gate(sim, sim.build_path("c1-gate/c1-gate"), "--restore")
        pings.stop()
    return finish(guard), skip


# The leases those PINGs renew are the heartbeat's, crashed in the escape
# life; here their number depends on how long the restore takes to start.
restored_while_armed_life.keepalive_steps = ("lease.before", "lease.after")


def disarm_life(sim, token, env):
    """A guardian killed while armed leaves its mounts; `--restore` undoes them."""
    guard = start_guard(sim, token)
    assert armed(guard, token)
    guard.signal(signal.SIGKILL)
    finish(guard)
    r = sim.run([tvsim.C1_GATE, "--restore"], env=env)
    return r.returncode, 0


LIVES = [("escape", escape_life), ("rearmed", rearmed_life),
         ("restored_while_armed", restored_while_armed_life), ("disarm", disarm_life)]


# -- what follows a crash ------------------------------------------------------

def press_home(sim):
    """The platform starts the Home launcher's path: the gate while it covers
    it, else the stock launcher itself. Either way the stock launcher must
    start."""
    covered = HOME_EXE in mounted_targets(sim)
    r = sim.run([HOME_EXE, '{"launchMode":"normal"}'], timeout=30)
    if covered:
        assert (r.returncode, '"reason":"stock_fallback"' in r.stdout) == (0, True), r
        deadline = time.monotonic() + 10
        while not launches(sim, STOCK_HOME):
            assert time.monotonic() < deadline, "the stock launcher was not started"
            time.sleep(0.05)
    else:
        assert sim.calls(STOCK_STANDIN), "the stock launcher did not run"


def restore(sim):
    reply, _ = gate(sim, sim.build_path("c1-gate/c1-gate"), "--restore")
    assert (reply["returnValue"], reply["state"], reply["mounted"]) == (True, "stopped", False), reply
    press_home(sim)


def assert_stock(sim, stock_identity):
    """Nothing mounted at a protected path, as the gate sees it too, and the
    Home launcher's path shows the stock executable. (A record left by a
    killed guardian may keep the state "blocked" until the next disarm or
    arming undoes it; the television is on stock meanwhile.)"""
    assert not set(TARGETS) & mounted_targets(sim).keys()
    reply, _ = gate(sim, sim.build_path("c1-gate/c1-gate"), "--status")
    assert reply["mounted"] is False, reply
    assert sim.file_identity(HOME_EXE) == stock_identity


def new_arming(sim):
    """A new token armed with the shipped gate: past every check to ARMED,
    Home redirected while armed, and back to stock on ESCAPE."""
    # A fresh file: a detached launcher forked from the old gate may still
    # be running from it.
    if sim.exists(tvsim.C1_GATE):
        sim.remove(tvsim.C1_GATE)
    # The arming party keeps the stock executable's identity from its first
    # arming: the path may still show the gate.
    config = sim.read(tvsim.C1_CONFIG)
    sim.arm_c1()
    sim.write(tvsim.C1_CONFIG, config, 0o600)
    token = tvsim.new_token()
    rewrite_config(sim, token)
    guard = start_guard(sim, token)
    assert armed(guard, token), guard.stdout
    if not EMULATED:
        pings = Pings(guard)  # the lease stays fresh however long the press takes to start
        reply, _ = gate(sim, HOME_EXE, "{}")
        pings.stop()
        assert reply["reason"] == "redirected", reply
    guard.write_line("ESCAPE")
    assert finish(guard) == 0, guard.stdout
    reply, _ = gate(sim, sim.build_path("c1-gate/c1-gate"), "--status")
    assert (reply["state"], reply["stock_verified"], reply["returnValue"]) == ("stopped", True, True), reply


def recover(sim, how, after_power_cut, keep_checkpoint, stock_identity):
    if after_power_cut:
        power_cut(sim, keep_checkpoint)
    if how == "envelope":
        press_home(sim)
        assert_stock(sim, stock_identity)
    elif how == "restore":
        restore(sim)
        assert_stock(sim, stock_identity)
    new_arming(sim)
    assert not sim.exists(ACTIVE)


RECOVERIES = [(how, cut) for cut in (False, True) for how in ("envelope", "restore", "arming")]


def steps_of(build_dir, life):
    """(step, occurrence) of every step one undisturbed life's process reaches,
    in order."""
    with tvsim.Sim(build_dir) as sim:
        token = place_crash_gate(sim)
        code, skip = life(sim, token, {"GATE_CRASH_TRACE": TRACE})
        assert code in (0, 1)
        lines = sim.read(TRACE).splitlines()[skip:]
    # Only the steps of the process whose exit the life reports: a detached
    # stock launcher it forked may reach steps of its own before the trace is
    # read, and a crash there is no crash of the life.
    fields = [line.split(" ") for line in lines]
    keepalive = getattr(life, "keepalive_steps", ())
    return [(f[1], int(f[2])) for f in fields if f[0] == fields[0][0] and f[1] not in keepalive]


def test_every_crash_step_recovers(build_dir):
    cases = []
    lives = LIVES
    if EMULATED:
        # Under qemu-user the guardian's own start time is made up by the
        # emulator, so `--restore` takes the live guardian for dead and undoes
        # its mounts itself: that life's guardian never reaches its steps.
        lives = [(name, life) for name, life in LIVES if life is not restored_while_armed_life]
    for name, life in lives:
        for step, n in steps_of(build_dir, life):
            cases.append((name, life, step, n))
    if EMULATED:
        cases = cases[::3]  # a reduced set under qemu-arm

    recovered = []
    failures = []
    for i, (name, life, step, n) in enumerate(cases):
        how, cut = RECOVERIES[i % len(RECOVERIES)]
        label = "%s %s:%d then %s%s" % (name, step, n, how, " after a power cut" if cut else "")
        with tvsim.Sim(build_dir) as sim:
            stock_identity = sim.file_identity(HOME_EXE)
            token = place_crash_gate(sim)
            code, _ = life(sim, token, {"GATE_CRASH_AT": "%s:%d" % (step, n)})
            try:
                # The crash must have happened where it was asked for
                # (restored_while_armed: the guardian, not the restore).
                assert code == -signal.SIGKILL, "no crash (exit status %r)" % code
                recover(sim, how, cut, i % 2 == 0, stock_identity)
                recovered.append(label)
            except AssertionError as e:
                failures.append("%s: %s" % (label, e))
    per_life = ", ".join("%s %d" % (name, sum(1 for c in cases if c[0] == name)) for name, _ in lives)
    print("crash steps: %d (%s), recovered: %d" % (len(cases), per_life, len(recovered)))
    assert not failures, "\n".join(failures)
    assert len(recovered) == len(cases)
