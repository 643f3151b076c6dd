"""c1-gate's way back from leftovers and interference: a re-arming or a
removed config under an armed guardian, a journal that fails at the start, a
power cut while armed (/tmp made anew), a record of another token whose
guardian still lives; and, played by an unprivileged user, paths pinned
while armed and mount namespaces of one's own. Every sequence ends on the
stock Home launcher with a new arming possible."""

import fcntl
import os
import signal

import pytest

import tvsim
from c1_support import (ACTIVE, CHECKPOINT_VOLATILE, COMPANION, EMULATED, HOME_EXE, OLD_KERNEL, STOCK_HOME,
                        STOPPED, TARGETS, Guardian, arms, gate, launches, mounted_targets, power_cut,
                        rewrite_config, wait_for_launch)

USER = 1000
LEASE = tvsim.C1_RUN_DIR + "/gate.lease"


def status(sim):
    return gate(sim, tvsim.C1_GATE, "--status")[0]


def place_gate(sim):
    """The arming party places the gate again (after a boot /tmp is empty)."""
    sim.mkdir(tvsim.C1_RUN_DIR, 0o700)
    sim.install("%s/c1-gate/c1-gate" % sim.build_dir, tvsim.C1_GATE, 0o755)


# -- the sequences, one row each -------------------------------------------------

def rearmed(sim, token):
    guardian = Guardian(sim, token)
    before = sim.lstat(tvsim.C1_CONFIG)
    new = rewrite_config(sim)
    # In place and at the same size: only the text tells the new arming.
    after = sim.lstat(tvsim.C1_CONFIG)
    assert (after.st_ino, after.st_size) == (before.st_ino, before.st_size)
    # The guardian notices at its next heartbeat: it undoes its own mounts,
    # writes no stop record for the new token, and launches no companion.
    reply, code = guardian.final_reply()
    guardian.close()
    assert (reply["reason"], reply["returnValue"], reply["token"]) == ("stale_attempt", False, new)
    assert (reply["state"], reply["mounted"], reply["stopped"]) == ("stock", False, False)
    assert wait_for_launch(sim, STOCK_HOME) == 1
    assert not sim.exists(STOPPED)
    return new


def config_removed(sim, token):
    guardian = Guardian(sim, token)
    sim.remove(tvsim.C1_CONFIG)
    reply, code = guardian.final_reply()
    guardian.close()
    assert (reply["reason"], reply["token"], reply["mounted"]) == ("stale_attempt", "", False)
    assert wait_for_launch(sim, STOCK_HOME) == 1
    assert status(sim)["reason"] == "config_invalid"
    new = tvsim.new_token()
    sim.write(tvsim.C1_CONFIG, tvsim.config_text("VRSL-C1-GATE-1", new, sim.boot_id(),
                                                 sim.file_identity(HOME_EXE)), 0o600)
    return new


def journal_failed(sim, token):
    # A directory where the lease belongs: the record is written, the lease not.
    sim.mkdir(LEASE, 0o700)
    guardian = sim.spawn([tvsim.C1_GATE, "--guard", token, "3", "4", "0"])
    code = guardian.wait(timeout=20)
    assert (code, '"reason":"journal_failed"' in guardian.stdout) == (1, True), guardian.stdout
    guardian.close()
    # The record went with the failure: a new token arms once the lease can
    # be written again.
    assert not sim.exists(ACTIVE)
    sim.remove(LEASE)
    return rewrite_config(sim)


def killed_then(restore_first, keep_checkpoint):
    def sequence(sim, token):
        guardian = Guardian(sim, token)
        guardian.stop_pinging()
        guardian.process.signal(signal.SIGKILL)
        guardian.close()
        power_cut(sim, keep_checkpoint)
        if restore_first:
            reply, code = gate(sim, sim.build_path("c1-gate/c1-gate"), "--restore")
            assert (reply["reason"], code, reply["state"]) == ("explicit_off", 0, "stopped"), reply
            assert not sim.exists(ACTIVE)
        place_gate(sim)
        # Without --restore, the new arming undoes the leftover itself.
        return rewrite_config(sim)
    return sequence


SEQUENCES = [
    ("re-armed while armed", rearmed),
    ("config removed while armed", config_removed),
    ("lease not written at the start", journal_failed),
    ("power cut, /tmp recreated, --restore", killed_then(True, True)),
    ("power cut, checkpoint absent, --restore", killed_then(True, False)),
    ("power cut, /tmp recreated, new token at once", killed_then(False, True)),
    ("power cut, checkpoint absent, new token at once", killed_then(False, False)),
]


@pytest.mark.parametrize("sequence", [s[1] for s in SEQUENCES], ids=[s[0] for s in SEQUENCES])
def test_every_sequence_ends_on_stock_with_a_working_new_arming(sim, sequence):
    stock = sim.file_identity(HOME_EXE)
    token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    new = sequence(sim, token)
    assert not set(TARGETS) & mounted_targets(sim).keys()
    assert sim.file_identity(HOME_EXE) == stock
    assert launches(sim, COMPANION) == []
    assert arms(sim, new)


@pytest.mark.native_self_stat
def test_a_record_of_another_token_whose_guardian_lives_stays_busy(sim):
    token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    guardian = Guardian(sim, token)
    guardian.stop_pinging()
    # Stopped, it stays alive without noticing the new token; stopped while
    # the harness holds the state lock, so never in the middle of a renewal.
    lock = os.open(sim.host_path(tvsim.C1_STATE_DIR + "/lock"), os.O_RDWR | os.O_CLOEXEC)
    fcntl.flock(lock, fcntl.LOCK_EX)
    guardian.process.signal(signal.SIGSTOP)
    os.close(lock)
    rewrite_config(sim)
    for args in (["--restore"], ['{"launchMode":"normal"}']):
        reply, code = gate(sim, tvsim.C1_GATE, *args)
        assert (reply["reason"], code) == ("recovery_busy", 1), args
        # The reply says what covers the Home launcher.
        assert (reply["mounted"], reply["state"]) == (True, "blocked"), args
    assert set(TARGETS) <= mounted_targets(sim).keys()
    assert launches(sim, STOCK_HOME) == []
    # Let go, the guardian undoes its own mounts. (nsenter, its parent, stops
    # itself when its child stops: it is continued too, to reap it.)
    guardian.process.signal(signal.SIGCONT)
    os.kill(guardian.process.proc.pid, signal.SIGCONT)
    reply, _ = guardian.final_reply()
    assert (reply["reason"], reply["mounted"]) == ("stale_attempt", False)
    guardian.close()


# -- an unprivileged user ----------------------------------------------------------

def as_user(argv):
    return ["/usr/bin/setpriv", "--reuid=%d" % USER, "--regid=%d" % USER, "--clear-groups"] + argv


def user_process(sim, argv, ready):
    """A process of the user, kept until the harness ends its input."""
    process = sim.spawn(as_user(argv))
    assert process.read_line(timeout=10) == ready, process.stderr
    return process


def pin(sim, *paths):
    return user_process(sim, [sim.build_path("tests/drivers/pin_path")] + list(paths), "pinned\n")


@pytest.mark.native_self_stat
def test_pinned_paths_do_not_hold_the_mounts_once_the_guard_ends(sim):
    token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    guardian = Guardian(sim, token)
    holder = pin(sim, HOME_EXE, CHECKPOINT_VOLATILE)
    # While the guardian needs them, a pin removes nothing: Home still goes
    # to the companion application.
    r = sim.run([HOME_EXE, '{"launchMode":"normal"}'])
    assert '"reason":"redirected"' in r.stdout, r
    assert status(sim)["state"] == "armed"

    guardian.process.write_line("ESCAPE")
    reply, code = guardian.final_reply()
    guardian.close()
    assert (reply["reason"], code, reply["mounted"]) == ("escape", 0, False)
    # The verified mounts were detached: the paths show stock again while
    # the user still holds the detached ones.
    assert holder.alive()
    assert not set(TARGETS) & mounted_targets(sim).keys()
    assert wait_for_launch(sim, STOCK_HOME) == 1
    assert arms(sim, rewrite_config(sim))
    holder.close()


def test_a_pin_while_the_gate_disarms_leftovers(sim):
    token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    guardian = Guardian(sim, token)
    guardian.stop_pinging()
    guardian.process.signal(signal.SIGKILL)
    guardian.close()
    holder = pin(sim, HOME_EXE, tvsim.CHECKPOINT_DIRS[0], CHECKPOINT_VOLATILE)
    r = sim.run([HOME_EXE, '{"launchMode":"normal"}'])
    assert '"reason":"stock_fallback"' in r.stdout, r
    assert not set(TARGETS) & mounted_targets(sim).keys()
    assert wait_for_launch(sim, STOCK_HOME) == 1
    assert arms(sim, rewrite_config(sim))
    holder.close()


# The ioctl that names a namespace's owner: qemu-user does not pass it
# through, Linux 3.10 lacks it (test_hostile.py has the scenarios there).
needs_namespace_owner = pytest.mark.skipif(
    EMULATED or OLD_KERNEL, reason="no ioctl that names a namespace's owner here")


def user_namespaces_allowed(sim):
    return sim.run(as_user(["/usr/bin/unshare", "-Urm", "/bin/true"])).returncode == 0


def own_namespace(sim, commands="true"):
    """A mount namespace of the user's own, inside a user namespace."""
    if not user_namespaces_allowed(sim):
        pytest.skip("this kernel does not let unprivileged users make user namespaces")
    return user_process(sim, ["/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
                              "%s && echo ready >&4 && read x <&3" % commands], "ready\n")


@needs_namespace_owner
def test_a_users_namespace_made_while_armed_holds_nothing_back(sim):
    token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    guardian = Guardian(sim, token)
    # The user's namespace starts with copies of the gate's mounts.
    namespace = own_namespace(sim)
    guardian.process.write_line("ESCAPE")
    reply, code = guardian.final_reply()
    guardian.close()
    assert (reply["reason"], code, reply["state"]) == ("escape", 0, "stopped")
    assert wait_for_launch(sim, STOCK_HOME) == 1
    # It can send nothing into ours: arming is not refused while it lives.
    assert arms(sim, rewrite_config(sim))
    namespace.close()


@needs_namespace_owner
def test_an_unbindable_root_in_a_users_namespace_does_not_refuse_arming(sim):
    token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    namespace = own_namespace(sim, "mount --make-unbindable /")
    assert status(sim)["returnValue"] is True
    assert arms(sim, token)
    namespace.close()


def test_a_namespace_of_roots_still_refuses_arming_but_not_the_way_back(sim):
    # Made in our own user namespace, its mounts could be peers of ours: the
    # arming and the redirect keep refusing it, undoing ignores it.
    token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    guardian = Guardian(sim, token)
    foreign = sim.foreign_namespace("mount --make-unbindable /")
    reply = status(sim)
    assert (reply["reason"], reply["mounted"], reply["returnValue"]) == \
        ("unsupported_mount_topology", True, False)
    guardian.process.write_line("ESCAPE")
    reply, _ = guardian.final_reply()
    guardian.close()
    assert (reply["reason"], reply["mounted"]) == ("unsupported_mount_topology", False)
    assert not set(TARGETS) & mounted_targets(sim).keys()
    assert not sim.exists(ACTIVE)
    assert wait_for_launch(sim, STOCK_HOME) == 1
    foreign.stop()
    assert arms(sim, rewrite_config(sim))


# -- closed standard descriptors -----------------------------------------------------

@pytest.mark.parametrize("closed", ["0", "1", "2", "0 1 2"])
def test_closed_standard_descriptors_never_receive_a_file(sim, closed):
    token = sim.arm_c1()
    status(sim)  # the lock file exists, empty
    lock = tvsim.C1_STATE_DIR + "/lock"
    script = " ".join("%s>&-" % fd for fd in closed.split())
    for args in (["--status"], ["--restore"]):
        r = sim.sh("exec %s; exec %s %s" % (script, tvsim.C1_GATE, " ".join(args)))
        assert r.returncode == 0, r
        # The reply went to /dev/null, not into the lock file opened in its slot.
        assert sim.read(lock) == ""
    assert sim.read(STOPPED) == "%s explicit_off\n" % token
