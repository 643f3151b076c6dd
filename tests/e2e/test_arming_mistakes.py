"""c1-gate and the arming party's mistakes: what the guardian can check before
its journal is refused there (guard_refused, nothing written, the token good
for the next try once the mistake is mended); the trap of a config that names
the gate copy because its identity was taken while a killed guardian's mount
covered the Home executable, and every way back from it; and a refusal after
the journal, whose reply and stop record say the same."""

import json
import os
import signal
import time

import pytest

import tvsim
from c1_support import (ACTIVE, HOME_EXE, OUTCOME, STOCK_HOME, STOPPED, TARGETS, Guardian, arms, gate,
                        launches, mounted_targets, wait_for_launch)

LEASE = tvsim.C1_RUN_DIR + "/gate.lease"
USER = 1000


def build_gate(sim):
    # Some mistakes take the placed gate copy away.
    return sim.build_path("c1-gate/c1-gate")


def write_config(sim, token, identity):
    sim.write(tvsim.C1_CONFIG, tvsim.arming.config_text(tvsim.arming.C1_MAGIC, token, sim.boot_id(),
                                                        identity), 0o600)


def guard(sim, token):
    """One guardian with the right pipes that says READY; its final reply."""
    process = sim.spawn([build_gate(sim), "--guard", token, "3", "4", "0"])
    process.write_line("READY")
    r = process.result(timeout=30)
    process.close()
    return _reply(r)


def _reply(r):
    assert r.stderr == "" and r.stdout.count("\n") == 1, r
    reply = json.loads(r.stdout)
    assert r.returncode == (0 if reply["returnValue"] else 1), r
    return reply


# -- mistakes the guardian refuses before its journal --------------------------

def gate_copy_missing(sim, token):
    sim.remove(tvsim.C1_GATE)
    return lambda: sim.install(build_gate_host(sim), tvsim.C1_GATE, 0o755)


def gate_copy_mode(mode):
    def spoil(sim, token):
        sim.chmod(tvsim.C1_GATE, mode)
        return lambda: sim.chmod(tvsim.C1_GATE, 0o755)
    return spoil


def gate_copy_of_a_user(sim, token):
    sim.chown(tvsim.C1_GATE, USER, USER)
    return lambda: sim.chown(tvsim.C1_GATE, 0, 0)


def mtime_in_seconds(sim, token):
    dev, ino, size, mtime_ns = sim.file_identity(HOME_EXE)
    write_config(sim, token, (dev, ino, size, mtime_ns // 1000000000))
    return lambda: write_config(sim, token, sim.file_identity(HOME_EXE))


def config_names_gate_copy(sim, token):
    write_config(sim, token, sim.file_identity(tvsim.C1_GATE))
    return lambda: write_config(sim, token, sim.file_identity(HOME_EXE))


def build_gate_host(sim):
    return os.path.join(sim.build_dir, "c1-gate", "c1-gate")


PRE_JOURNAL = [
    ("gate copy missing", gate_copy_missing),
    ("gate copy mode 0775", gate_copy_mode(0o775)),
    ("gate copy mode 0757", gate_copy_mode(0o757)),
    ("gate copy not executable", gate_copy_mode(0o644)),
    ("gate copy a user's", gate_copy_of_a_user),
    ("config mtime_ns in seconds", mtime_in_seconds),
    ("config names the gate copy", config_names_gate_copy),
]


@pytest.mark.parametrize("spoil", [m[1] for m in PRE_JOURNAL], ids=[m[0] for m in PRE_JOURNAL])
def test_pre_journal_mistakes_keep_the_token(sim, spoil):
    token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    gate(sim, build_gate(sim), "--status")  # the lock file exists, as after any use
    mend = spoil(sim, token)
    before = sorted(sim.listdir(tvsim.C1_STATE_DIR))
    reply = guard(sim, token)
    assert (reply["reason"], reply["returnValue"], reply["mounted"]) == ("guard_refused", False, False)
    # Nothing written: no journal, no lease, no stop record, no launch.
    assert sorted(sim.listdir(tvsim.C1_STATE_DIR)) == before
    assert not sim.exists(STOPPED) and not sim.exists(LEASE)
    assert launches(sim, STOCK_HOME) == []
    mend()
    arms(sim, token)


# -- the trap: a config naming the gate copy over a killed guardian's mounts -------

def killed_armed(sim):
    """A guardian armed and killed: its mounts and record stay."""
    first = sim.arm_c1()
    sim.make_checkpoint_dirs()
    stock = sim.file_identity(HOME_EXE)
    guardian = Guardian(sim, first)
    guardian.stop_pinging()
    guardian.process.signal(signal.SIGKILL)
    guardian.close()
    assert HOME_EXE in mounted_targets(sim)
    return stock


def by_restore(sim, token, stock):
    reply, code = gate(sim, tvsim.C1_GATE, "--restore")
    assert (reply["reason"], code, reply["state"], reply["mounted"]) == ("explicit_off", 0, "stopped", False), reply
    # That token is stopped now; the next arming takes a new one and the
    # stock identity, which the path shows again.
    return tvsim.new_token()


def by_home_press(sim, token, stock):
    reply, code = gate(sim, HOME_EXE, '{"launchMode":"normal"}')
    assert (reply["reason"], code, reply["mounted"]) == ("stock_fallback", 0, False), reply
    assert wait_for_launch(sim, STOCK_HOME) == 1
    return tvsim.new_token()


def by_mended_config(sim, token, stock):
    # The stock identity (gate-doctor prints it while the mount covers the
    # path): the refused token arms, undoing the leftover first.
    write_config(sim, token, stock)
    return token


WAYS_BACK = [("--restore", by_restore), ("a Home press", by_home_press),
             ("the config mended", by_mended_config)]


@pytest.mark.parametrize("way_back", [w[1] for w in WAYS_BACK], ids=[w[0] for w in WAYS_BACK])
def test_config_taken_from_the_covered_path(sim, way_back):
    stock = killed_armed(sim)
    reply, code = gate(sim, tvsim.C1_GATE, "--status")
    assert (reply["state"], reply["reason"], reply["mounted"], code) == ("blocked", "guardian_unhealthy", True, 0)

    # The arming party stats the Home executable's path, which shows the gate.
    token = tvsim.new_token()
    write_config(sim, token, sim.file_identity(HOME_EXE))
    assert sim.file_identity(HOME_EXE) == sim.file_identity(tvsim.C1_GATE)
    reply = guard(sim, token)
    assert (reply["reason"], reply["returnValue"], reply["mounted"]) == ("guard_refused", False, True)
    assert not sim.exists(STOPPED)
    assert HOME_EXE in mounted_targets(sim)

    new = way_back(sim, token, stock)
    if new != token:
        # Undone by the disarm: back on stock before any new arming.
        assert not set(TARGETS) & mounted_targets(sim).keys()
        assert sim.file_identity(HOME_EXE) == stock
        assert not sim.exists(ACTIVE)
        write_config(sim, new, sim.file_identity(HOME_EXE))
    arms(sim, new)
    assert sim.file_identity(HOME_EXE) == stock
    assert not sim.exists(ACTIVE)


# -- a refusal after the journal: reply and stop record agree -------------------

def test_identity_changed_after_the_journal(sim):
    token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    process = sim.spawn([tvsim.C1_GATE, "--guard", token, "3", "4", "0"])
    deadline = time.monotonic() + 10
    while not sim.exists(ACTIVE):
        assert time.monotonic() < deadline, "the guardian never journalled"
        time.sleep(0.01)
    # The Home executable changes between the guardian's check and READY.
    home = sim.host_path(HOME_EXE)
    st = os.stat(home)
    os.utime(home, ns=(st.st_atime_ns, st.st_mtime_ns + 1))
    process.write_line("READY")
    reply = _reply(process.result(timeout=30))
    process.close()
    assert (reply["reason"], reply["returnValue"], reply["mounted"]) == ("mount_refused", False, False)
    # Nothing was mounted, so nothing blocks the way back: the record is
    # gone, the stock launcher started, and the records say what the reply says.
    assert sim.read(STOPPED) == "%s mount_refused\n" % token
    assert sim.read(OUTCOME) == "%s mount_refused\n" % token
    assert not sim.exists(ACTIVE)
    assert wait_for_launch(sim, STOCK_HOME) == 1
    reply, code = gate(sim, tvsim.C1_GATE, "--status")
    assert (reply["state"], reply["reason"], code) == ("stopped", "mount_refused", 0)
