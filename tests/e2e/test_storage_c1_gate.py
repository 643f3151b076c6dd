"""c1-gate on real storage trouble: /var/lib and /tmp as small tmpfs
instances, filled to the last block or remounted read-only before an arming,
in the middle of an armed session, and between a guardian's end and its stop
record. Whatever the StateDir or the RunDir refuses, a reply never claims a
step that did not happen, the Home launcher ends uncovered with the stock
launcher started, --status says what is on file, and once the storage is
back the documented follow-up (--restore) and a new arming succeed."""

import fcntl
import os
import time

import pytest

import tvsim
from c1_support import (ACTIVE, HOME_EXE, STOCK_HOME, STOPPED, TARGETS,
                        Guardian, gate, mounted_targets, parse_reply, rewrite_config,
                        wait_for_launch)
from fault_support import fill, read_only, read_write, small_tmpfs

STOCK_STANDIN = "com.webos.app.home"
LOCK = tvsim.C1_STATE_DIR + "/lock"


def status(sim):
    return gate(sim, sim.build_path("c1-gate/c1-gate"), "--status")[0]


def leftovers(sim, directory):
    """Temporary files a writer left (".<name>.<pid>", "<name>.<pid>")."""
    if not sim.exists(directory):
        return []
    return [n for n in sim.listdir(directory) if n[:1] == "." and n != ".fill" or
            n.rsplit(".", 1)[-1].isdigit()]


def gate_reply(spawned):
    r = spawned.result(timeout=20)
    return parse_reply(r.stdout, r.stderr, r.returncode), r.returncode


def prepared(sim, fs):
    """A small tmpfs at fs, then the arming party's files on it."""
    kib = 512
    if fs == "/tmp":
        # The RunDir holds a copy of the gate (several MB in the asan build).
        kib += os.path.getsize(os.path.join(sim.build_dir, "c1-gate", "c1-gate")) // 1024
    small_tmpfs(sim, fs, kib, 0o1777 if fs == "/tmp" else 0o755)
    token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    return token


def press_home_reaches_stock(sim):
    """The platform starts the Home launcher's path: the stock launcher must
    run, either itself (nothing covers it) or started by the gate."""
    if HOME_EXE in mounted_targets(sim):
        reply, _ = gate(sim, HOME_EXE, '{"launchMode":"normal"}')
        assert reply["mounted"] is False, reply
        assert wait_for_launch(sim, STOCK_HOME), "the gate did not start the stock launcher"
    else:
        sim.clear_calls(STOCK_STANDIN)
        sim.run([HOME_EXE, '{"launchMode":"normal"}'])
        assert sim.calls(STOCK_STANDIN), "the stock launcher did not run"


def assert_uncovered(sim):
    assert not set(TARGETS) & set(mounted_targets(sim)), mounted_targets(sim)


def new_arming_succeeds(sim, restore=True):
    """After the storage is back: --restore clears what the trouble left
    (without it the new arming must), and a new token arms, redirects and
    ends on stock."""
    if restore:
        reply, code = gate(sim, sim.build_path("c1-gate/c1-gate"), "--restore")
        assert (reply["mounted"], reply["state"], code) == (False, "stopped", 0), reply
        assert not sim.exists(ACTIVE)
        assert not leftovers(sim, tvsim.C1_STATE_DIR) and not leftovers(sim, tvsim.C1_RUN_DIR)
    token = rewrite_config(sim)
    g = Guardian(sim, token)
    reply, _ = gate(sim, HOME_EXE, "{}")
    assert reply["reason"] == "redirected", reply
    g.stop_pinging()
    g.process.write_line("ESCAPE")
    reply, code = g.final_reply()
    assert (reply["reason"], reply["returnValue"], code) == ("escape", True, 0), reply
    assert status(sim)["state"] == "stopped"


def free(sim, fs, how, filler):
    if how == "full":
        sim.remove(filler)
    else:
        read_write(sim, fs)


def spoil(sim, fs, how):
    """Fills fs, or turns it read-only; returns the filler's path."""
    if how == "full":
        return fill(sim, fs)
    # A PING opens the lock file for writing for a moment, which keeps the
    # file system from a read-only remount: held here, the lock keeps every
    # PING out meanwhile.
    with held_lock(sim):
        for _ in range(50):
            if sim.run(["/bin/mount", "-o", "remount,ro", fs]).returncode == 0:
                return None
            time.sleep(0.02)
    read_only(sim, fs)  # one more try, which raises its failure
    return None


class held_lock:
    """The state lock held by the harness (an open for reading is enough)."""

    def __init__(self, sim):
        self.sim = sim

    def __enter__(self):
        self.fd = os.open(self.sim.host_path(LOCK), os.O_RDONLY)
        fcntl.flock(self.fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc):
        os.close(self.fd)
        return False


CASES = [(fs, how) for fs in ("/var/lib", "/tmp") for how in ("full", "read-only")
         if (fs, how) != ("/tmp", "read-only")]


@pytest.mark.parametrize("fs, how", CASES)
def test_before_an_arming(sim, fs, how):
    token = prepared(sim, fs)
    assert status(sim)["state"] == "stock"  # the lock file exists from here on
    filler = spoil(sim, fs, how)
    g = sim.spawn([tvsim.C1_GATE, "--guard", token, "3", "4", "0"])
    reply, code = gate_reply(g)
    assert (reply["reason"], reply["returnValue"], code) == ("journal_failed", False, 1), reply
    assert not sim.exists(ACTIVE) and not leftovers(sim, tvsim.C1_STATE_DIR)
    assert not leftovers(sim, tvsim.C1_RUN_DIR)
    assert_uncovered(sim)
    press_home_reaches_stock(sim)
    reply = status(sim)
    assert (reply["mounted"], reply["token"], reply["stock_verified"]) == (False, token, True), reply
    # A StateDir that took no stop record says "stock"; one that took it, "stopped".
    assert reply["state"] == ("stopped" if sim.exists(STOPPED) else "stock"), reply
    free(sim, fs, how, filler)
    new_arming_succeeds(sim)


@pytest.mark.parametrize("fs, how", CASES)
def test_in_the_middle_of_an_armed_session(sim, fs, how):
    token = prepared(sim, fs)
    g = Guardian(sim, token)
    filler = spoil(sim, fs, how)
    if fs == "/var/lib":
        # The lease lives in /tmp: the guardian keeps the installation armed,
        # and a Home press is still redirected.
        time.sleep(1.0)
        reply, _ = gate(sim, HOME_EXE, "{}")
        assert reply["reason"] == "redirected", reply
        g.stop_pinging()
        g.process.write_line("ESCAPE")
        expected = "escape"
    else:
        # The next PING cannot rewrite the lease.
        deadline = time.monotonic() + 10
        while g.process.alive() and time.monotonic() < deadline:
            time.sleep(0.05)
        expected = "journal_failed"
    reply, code = g.final_reply(timeout=20)
    check_end(sim, fs, how, reply, code, expected)
    free(sim, fs, how, filler)
    new_arming_succeeds(sim)


def check_end(sim, fs, how, reply, code, expected):
    """The guardian's reply is true only when it recorded its stop and
    removed its record; either way nothing covers the Home launcher and the
    stock launcher was started."""
    assert reply["mounted"] is False, reply
    assert_uncovered(sim)
    assert wait_for_launch(sim, STOCK_HOME), "the guardian did not start the stock launcher"
    stopped = sim.exists(STOPPED)
    if how == "read-only":
        assert (reply["reason"], reply["returnValue"], code) == ("restore_blocked", False, 1), reply
        assert sim.exists(ACTIVE) and not stopped
    else:
        assert reply["reason"] == expected and not sim.exists(ACTIVE), reply
        assert (reply["returnValue"], code) == ((True, 0) if stopped else (False, 1)), (reply, stopped)
    assert not leftovers(sim, tvsim.C1_STATE_DIR) and not leftovers(sim, tvsim.C1_RUN_DIR)
    press_home_reaches_stock(sim)
    # What is on file, told as it is: nothing mounted; with the record gone
    # the stock executable verified, else the record that still lists the
    # mounts disagrees with the mount table ("blocked", as after a guardian
    # killed mid-restore) until a disarm can remove it.
    reply = status(sim)
    assert reply["mounted"] is False, reply
    if sim.exists(ACTIVE):
        assert (reply["state"], reply["returnValue"]) == ("blocked", False), reply
    else:
        assert (reply["stock_verified"], reply["returnValue"]) == (True, True), reply
        assert reply["state"] == ("stopped" if stopped else "stock"), reply
    if how == "read-only":
        # The documented follow-up cannot remove the record yet, and says so.
        reply, code = gate(sim, sim.build_path("c1-gate/c1-gate"), "--restore")
        assert (reply["reason"], reply["mounted"], code) == ("restore_blocked", False, 1), reply


def test_read_only_between_the_end_and_the_stop_record(sim):
    token = prepared(sim, "/var/lib")
    g = Guardian(sim, token)
    with held_lock(sim):
        g.stop_pinging()
        g.process.write_line("ESCAPE")
        # The guardian has read its end and waits for the lock to record it.
        time.sleep(0.5)
        read_only(sim, "/var/lib")
    reply, code = g.final_reply(timeout=20)
    check_end(sim, "/var/lib", "read-only", reply, code, "escape")
    read_write(sim, "/var/lib")
    new_arming_succeeds(sim)
