"""A hostile local user against the gates, as one table. The attacker is an
ordinary account (uid 1000, no group of ours) inside the simulated TV: it
plants links, FIFOs, directories, files and hard links at the paths the
programs use under /tmp and /var/lib before an arming, tries to swap them
during one, pins the covered paths, holds lock files and makes mount
namespaces of its own. Every row must end with a refusal or no effect,
nothing written outside our own directories, the television on stock Home,
and a new arming possible once the attacker's leftovers are gone."""

import json
import os
import stat
import time

import pytest

import tvsim
from c1_support import (ACTIVE, CHECKPOINT_PERSISTENT, CHECKPOINT_VOLATILE, EMULATED, HOME_EXE, OLD_KERNEL,
                        OUTCOME, STOPPED, TARGETS, gate, mounted_targets)

pytestmark = pytest.mark.skipif(
    EMULATED, reason="the hostile table runs on the native builds; it needs a guardian whose own "
                     "start time other processes see")

USER = 1000
RUN_DIR = tvsim.C1_RUN_DIR
LEASE = RUN_DIR + "/gate.lease"
BUILD_GATE = "/opt/build/c1-gate/c1-gate"
PIN = "/opt/build/tests/drivers/pin"
ATTACKER_DIR = "/tmp/attacker"
CHECKPOINT_PARENT = "/tmp/checkpoint"
# Our own directories: the only places a gate may write.
OURS = (tvsim.C1_STATE_DIR, RUN_DIR, tvsim.KF_STATE_DIR, tvsim.KF_RUN_DIR)


# -- the attacker ------------------------------------------------------------

def as_user(sim, script):
    """Runs a shell script as the attacker; True when it succeeded."""
    return sim.sh(script, uid=USER).returncode == 0


def pin(sim, *paths, shared_lock=False):
    """A process of the attacker holding the paths open (O_PATH), or their
    shared flock; None when the kernel refused."""
    argv = [PIN] + (["--shared-lock"] if shared_lock else []) + list(paths)
    held = sim.spawn(argv, in_fd=None, out_fd=None, uid=USER)
    deadline = time.monotonic() + 10
    while not held.stdout and held.alive() and time.monotonic() < deadline:
        time.sleep(0.02)
    if held.stdout != "pinned\n":
        held.close()
        return None
    return held


# -- what the arming party sees ----------------------------------------------

class Guard:
    """A guardian started as the arming party does, from the given gate path."""

    def __init__(self, sim, token, program=tvsim.C1_GATE):
        self.process = sim.spawn([program, "--guard", token, "3", "4", "0"])
        self.process.write_line("READY")
        self.announced = self.process.read_line(timeout=10)

    def ping(self):
        return self.process.write_line("PING")

    def end(self, line="ESCAPE"):
        self.process.write_line(line)
        code = self.process.wait(20)
        out = self.process.stdout
        assert self.process.stderr == "" and out.count("\n") == 1, out
        reply = json.loads(out)
        assert code == (0 if reply["returnValue"] else 1)
        return reply


def arm_fully(sim):
    """An armed guardian with both checkpoint directories covered, and the
    stock executable's bytes to compare with at the end."""
    token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    stock = sim.read(HOME_EXE, text=False)
    guard = Guard(sim, token)
    assert guard.announced == "ARMED %s\n" % token
    return guard, stock


def snapshot(sim):
    """Every entry under /tmp and /var/lib outside our own directories and
    the covered paths, with what a write would change."""
    out = {}
    for top in ("/tmp", "/var/lib"):
        for host_root, dirs, files in os.walk(sim.host_path(top)):
            inside = host_root[len(sim.host_path("/")) - 1:] or "/"
            kept = []
            for name in dirs + files:
                path = (inside.rstrip("/") + "/" + name)
                st = os.lstat(os.path.join(host_root, name))
                mine = stat.S_ISDIR(st.st_mode) and st.st_uid == 0 and path in OURS
                if mine or any(path == t or path.startswith(t + "/") for t in TARGETS):
                    continue
                info = (stat.S_IFMT(st.st_mode), st.st_uid, st.st_mode & 0o7777)
                if not stat.S_ISDIR(st.st_mode):
                    info += (st.st_size, st.st_mtime_ns, st.st_ino, st.st_nlink)
                out[path] = info
                if name in dirs and not stat.S_ISLNK(st.st_mode):
                    kept.append(name)
            dirs[:] = [d for d in dirs if d in kept]
    return out


def assert_on_stock(sim, stock):
    """Nothing covered, no attempt on record, the stock executable in place,
    and a status that says so from the own mount table."""
    assert not set(TARGETS) & mounted_targets(sim).keys()
    assert sim.read(HOME_EXE, text=False) == stock
    assert not sim.exists(ACTIVE)
    reply, _ = gate(sim, BUILD_GATE, "--status")
    assert (reply["state"] in ("stock", "stopped"), reply["mounted"], reply["stock_verified"]) == \
        (True, False, True), reply


def arm_again(sim, token=None):
    """The arming party's next arming: a config with the token (a new one by
    default); the RunDir and gate executable only where they are missing,
    since the last gate may still be running from there."""
    token = token or tvsim.new_token()
    if not sim.exists(tvsim.C1_GATE, follow=False):
        return sim.arm_c1(token=token)
    sim.write(tvsim.C1_CONFIG, tvsim.config_text(tvsim.arming.C1_MAGIC, token, sim.boot_id(),
                                                 sim.file_identity(HOME_EXE)), 0o600)
    return token


def assert_arming_possible(sim, token=None):
    """The arming party arms (again) and the guard runs to a clean end."""
    token = arm_again(sim, token)
    guard = Guard(sim, token)
    assert guard.announced == "ARMED %s\n" % token, (guard.announced, guard.process.stdout)
    assert guard.ping()
    reply = guard.end()
    assert (reply["reason"], reply["returnValue"], reply["mounted"]) == ("escape", True, False)


# -- plants before an arming: (where, what) -> shell script of the attacker ---
# /tmp is fresh after a reboot; the attacker is there before the arming party.

def squat_run_dir(kind):
    return {
        "symlink": "mkdir -p %s/run && echo mine > %s/run/gate.lease && ln -s %s/run %s"
                   % (ATTACKER_DIR, ATTACKER_DIR, ATTACKER_DIR, RUN_DIR),
        "fifo": "mkfifo %s" % RUN_DIR,
        "own directory": "mkdir -m 0700 %s" % RUN_DIR,
        "open directory": "mkdir -m 0777 %s && chmod 0777 %s" % (RUN_DIR, RUN_DIR),
        "file": "echo x > %s" % RUN_DIR,
        "hard link": "mkdir -p %s && echo x > %s/f && ln %s/f %s"
                     % (ATTACKER_DIR, ATTACKER_DIR, ATTACKER_DIR, RUN_DIR),
    }[kind]


def squat_checkpoint(kind):
    target = CHECKPOINT_VOLATILE
    return {
        "symlink": "ln -s %s %s" % (os.path.dirname(CHECKPOINT_PERSISTENT), CHECKPOINT_PARENT),
        "fifo": "mkdir %s && mkfifo %s" % (CHECKPOINT_PARENT, target),
        "own directory": "mkdir -p %s" % target,
        "own empty parent": "mkdir %s" % CHECKPOINT_PARENT,
        "file": "echo x > %s" % CHECKPOINT_PARENT,
        "hard link": "mkdir -p %s %s && echo x > %s/f && ln %s/f %s"
                     % (ATTACKER_DIR, CHECKPOINT_PARENT, ATTACKER_DIR, ATTACKER_DIR, target),
    }[kind]


KINDS = ("symlink", "fifo", "own directory", "file", "hard link")

BEFORE = (
    [("RunDir as %s" % k, squat_run_dir(k), RUN_DIR) for k in KINDS + ("open directory",)] +
    [("checkpoint as %s" % k, squat_checkpoint(k), CHECKPOINT_PARENT)
     for k in KINDS + ("own empty parent",)]
)


@pytest.mark.parametrize("plant,squatted", [r[1:] for r in BEFORE], ids=[r[0] for r in BEFORE])
def test_planted_before_arming_is_refused_with_nothing_written(sim, plant, squatted):
    token = sim.arm_c1()
    sim.mkdir(CHECKPOINT_PERSISTENT, 0o755)
    stock = sim.read(HOME_EXE, text=False)
    if squatted == RUN_DIR:
        sim.remove(RUN_DIR)  # a fresh /tmp after a reboot
    assert as_user(sim, plant)
    before = snapshot(sim)

    # The guardian is started from the build: the squat may have taken the
    # gate executable's place as well.
    guard = Guard(sim, token, BUILD_GATE)
    reply = guard.end()
    assert (reply["reason"], reply["returnValue"], reply["mounted"]) == \
        ("guard_refused", False, False)
    # Refused before the journal: no record, no stop, the token still good.
    for path in (ACTIVE, STOPPED, OUTCOME):
        assert not sim.exists(path, follow=False), path
    assert snapshot(sim) == before
    assert_on_stock(sim, stock)

    # The squat gone, the same token arms.
    assert as_user(sim, "rm -rf %s %s" % (squatted, ATTACKER_DIR))
    assert_arming_possible(sim, token)


KF_RUN_DIR = tvsim.KF_RUN_DIR


@pytest.mark.parametrize("kind", ["symlink", "fifo", "own directory", "file"])
def test_keyfilter_run_dir_planted_is_never_written(sim, kind):
    # c1-keyfilter's broker lease creates its RunDir when missing; a squat
    # there is refused and nothing is recorded, until it is gone.
    plant = squat_run_dir(kind).replace(RUN_DIR, KF_RUN_DIR)
    sim.arm_keyfilter()
    sim.remove(KF_RUN_DIR)  # a fresh /tmp after a reboot, before the arming party's mkdir
    assert as_user(sim, plant)
    # The arming party's checked mkdir refuses to take the squat over.
    with pytest.raises(RuntimeError):
        tvsim.arming.make_run_dir(sim, KF_RUN_DIR)
    before = snapshot(sim)
    reply, _ = gate(sim, tvsim.KEYFILTER, "--lease")
    # The lease is not renewed: the reply says so (false) and nothing is written.
    assert (reply["reason"], reply["returnValue"]) == ("none", False), reply
    assert snapshot(sim) == before
    assert as_user(sim, "rm -rf %s %s" % (KF_RUN_DIR, ATTACKER_DIR))
    reply, _ = gate(sim, tvsim.KEYFILTER, "--lease")
    assert (reply["reason"], reply["returnValue"]) == ("none", True), reply
    st = sim.lstat(KF_RUN_DIR + "/broker")
    assert (stat.S_ISREG(st.st_mode), st.st_uid, st.st_mode & 0o777) == (True, 0, 0o600)


# -- attacks on a running arming -----------------------------------------------

DURING = [
    # (id, attacker's script while armed, whether the kernel lets it happen)
    ("replace the RunDir", "mv %s /tmp/x || rm -rf %s" % (RUN_DIR, RUN_DIR), False),
    ("link beside the lease", "ln -s /tmp/x %s.1" % LEASE, False),
    ("FIFO for the lease", "mkfifo %s" % LEASE, False),
    ("replace the checkpoint parent", "mv %s /tmp/x || rm -rf %s" % (CHECKPOINT_PARENT, CHECKPOINT_PARENT),
     False),
    ("write into a covered checkpoint", "touch %s/x" % CHECKPOINT_VOLATILE, False),
    ("hard link of the covered executable", "ln %s /tmp/home-link" % HOME_EXE, False),
    ("plant in the StateDir", "touch %s/stopped" % tvsim.C1_STATE_DIR, False),
]


@pytest.mark.parametrize("attack,happens", [r[1:] for r in DURING], ids=[r[0] for r in DURING])
def test_swaps_during_an_arming_have_no_effect(sim, attack, happens):
    guard, stock = arm_fully(sim)
    before = snapshot(sim)
    assert as_user(sim, attack) == happens
    assert snapshot(sim) == before
    assert guard.ping()
    reply, _ = gate(sim, BUILD_GATE, "--status")
    assert (reply["state"], reply["healthy"], reply["mounted"]) == ("armed", True, True), reply
    reply = guard.end()
    assert (reply["reason"], reply["returnValue"]) == ("escape", True)
    assert_on_stock(sim, stock)
    assert_arming_possible(sim)


def test_the_attacker_running_the_covered_gate_changes_nothing(sim):
    # While armed, the Home launcher's path is the gate and anyone may run
    # it: without root it cannot even take the state lock.
    guard, stock = arm_fully(sim)
    before = snapshot(sim)
    for args in (["--status"], ["--restore"], ["{}"], ["--guard", "0" * 32, "3", "4", "0"], []):
        r = sim.run([HOME_EXE] + args, uid=USER)
        reply = json.loads(r.stdout)
        assert (r.returncode, reply["reason"], reply["state"]) == (1, "state_untrusted", "blocked"), \
            (args, r)
    assert snapshot(sim) == before
    assert guard.ping()
    reply, _ = gate(sim, BUILD_GATE, "--status")
    assert (reply["state"], reply["healthy"]) == ("armed", True)
    assert guard.end()["reason"] == "escape"
    assert_on_stock(sim, stock)


def test_a_checkpoint_made_during_an_arming_is_left_alone(sim):
    # Absent at arming, the volatile checkpoint directory is not covered; the
    # attacker's later copy of it is neither covered nor touched, and blocks
    # the next arming only until it is gone.
    token = sim.arm_c1()
    sim.mkdir(CHECKPOINT_PERSISTENT, 0o755)
    stock = sim.read(HOME_EXE, text=False)
    guard = Guard(sim, token)
    assert guard.announced == "ARMED %s\n" % token
    assert as_user(sim, "mkdir -p %s && touch %s/x" % (CHECKPOINT_VOLATILE, CHECKPOINT_VOLATILE))
    before = snapshot(sim)
    assert guard.end()["reason"] == "escape"
    assert snapshot(sim) == before
    assert_on_stock(sim, stock)
    token = arm_again(sim)
    refused = Guard(sim, token, BUILD_GATE)
    assert refused.end()["reason"] == "guard_refused"
    assert as_user(sim, "rm -rf %s" % CHECKPOINT_PARENT)
    assert_arming_possible(sim, token)


def test_a_checkpoint_made_between_start_and_ready_refuses_the_mounts(sim):
    # The narrow window between the guardian's own check and READY: the
    # installation sees the attacker's path and refuses, the token of that
    # arming ends, the television stays on stock.
    token = sim.arm_c1()
    sim.mkdir(CHECKPOINT_PERSISTENT, 0o755)
    stock = sim.read(HOME_EXE, text=False)
    process = sim.spawn([tvsim.C1_GATE, "--guard", token, "3", "4", "0"])
    deadline = time.monotonic() + 10
    while not sim.exists(ACTIVE) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert as_user(sim, "mkdir -p %s" % CHECKPOINT_VOLATILE)
    before = snapshot(sim)
    process.write_line("READY")
    assert process.read_to_end(timeout=10) == ""
    process.wait(20)
    reply = json.loads(process.stdout)
    assert (reply["reason"], reply["returnValue"], reply["mounted"]) == ("mount_refused", False, False)
    assert snapshot(sim) == before
    assert_on_stock(sim, stock)
    assert as_user(sim, "rm -rf %s" % CHECKPOINT_PARENT)
    assert_arming_possible(sim)


# -- pins, locks and namespaces ------------------------------------------------

@pytest.mark.parametrize("pinned", [HOME_EXE, CHECKPOINT_VOLATILE, CHECKPOINT_PERSISTENT],
                         ids=["executable", "volatile checkpoint", "persistent checkpoint"])
def test_a_pinned_covered_path_does_not_keep_home_covered(sim, pinned):
    guard, stock = arm_fully(sim)
    held = pin(sim, pinned)
    assert held is not None
    try:
        reply = guard.end()
        assert (reply["reason"], reply["returnValue"], reply["mounted"]) == ("escape", True, False)
        assert_on_stock(sim, stock)
        assert_arming_possible(sim)
    finally:
        held.close()


def test_a_pin_while_the_guardian_lives_changes_nothing(sim):
    # Pinning is harmless while the mount is still needed: the guard goes on.
    guard, _ = arm_fully(sim)
    held = pin(sim, HOME_EXE, CHECKPOINT_VOLATILE)
    assert held is not None
    try:
        for _ in range(3):
            time.sleep(0.5)
            assert guard.ping()
        reply, _ = gate(sim, BUILD_GATE, "--status")
        assert (reply["state"], reply["healthy"]) == ("armed", True)
    finally:
        held.close()
    assert guard.end()["reason"] == "escape"


def test_lock_files_cannot_be_held_by_the_attacker(sim):
    # c1-gate's state lock and the installation's root locks are root's
    # private files in root's private directories: the attacker cannot open
    # them, let alone lock them.
    sim.arm_c1()
    gate(sim, BUILD_GATE, "--status")  # creates the state lock file
    sim.mkdir("/var/lib/vorsel-installation", 0o700)
    for name in ("ownership.lock", "worker.lock"):
        sim.write("/var/lib/vorsel-installation/" + name, "", 0o600)
    sim.mkdir("/var/lib/vorsel-python", 0o755)
    sim.write("/var/lib/vorsel-python/.install.lock", "", 0o600)
    sim.arm_keyfilter()
    gate(sim, tvsim.KEYFILTER, "--status")  # creates its state lock file
    sim.write(tvsim.KF_STATE_DIR + "/effect.lock", "", 0o600)
    for lock in (tvsim.C1_STATE_DIR + "/lock", tvsim.KF_STATE_DIR + "/lock",
                 tvsim.KF_STATE_DIR + "/effect.lock", "/var/lib/vorsel-installation/ownership.lock",
                 "/var/lib/vorsel-installation/worker.lock", "/var/lib/vorsel-python/.install.lock"):
        assert pin(sim, lock, shared_lock=True) is None, lock


def test_nothing_can_be_planted_under_var_lib(sim):
    # Every directory the programs use under /var/lib is root's and closed to
    # others, before and after the arming party made it.
    sim.arm_c1()
    sim.arm_keyfilter()
    paths = ["/var/lib/vorsel-root", tvsim.C1_STATE_DIR, tvsim.KF_STATE_DIR,
             "/var/lib/vorsel-root/bin", "/var/lib/vorsel-installation",
             "/var/lib/vorsel-python"]
    for path in paths:
        for kind in ("ln -s /tmp %s/x", "mkfifo %s/x", "mkdir %s/x", "touch %s/x"):
            assert not as_user(sim, kind % path), (kind, path)
    for kind in ("ln -s /tmp %s", "mkfifo %s", "mkdir %s", "touch %s"):
        assert not as_user(sim, kind % "/var/lib/vorsel-installation")


def own_namespace(sim, script="exec sleep infinity"):
    """The attacker's own user and mount namespace (unshare -Urm), which
    starts with copies of every mount it can see. Skips where the kernel
    allows no unprivileged user namespace."""
    if not as_user(sim, "unshare -Urm true"):
        pytest.skip("the kernel allows no unprivileged user namespace here")
    holder = sim.spawn(["/usr/bin/unshare", "-Urm", "/bin/sh", "-c", script],
                       in_fd=None, out_fd=None, uid=USER)
    deadline = time.monotonic() + 10
    while holder.alive() and time.monotonic() < deadline:
        r = sim.run(["/bin/readlink", "/proc/%d/ns/user" % holder.inner_pid])
        if r.stdout and r.stdout != sim.run(["/bin/readlink", "/proc/1/ns/user"]).stdout:
            break
        time.sleep(0.02)
    assert holder.alive(), holder.stderr
    return holder


def test_an_own_namespace_while_armed_does_not_block_the_restore(sim):
    guard, stock = arm_fully(sim)
    holder = own_namespace(sim)
    try:
        # Whatever the topology verdict, the reply tells the own mounts.
        reply, _ = gate(sim, BUILD_GATE, "--status")
        assert reply["mounted"] is True, reply
        reply = guard.end()
        if not OLD_KERNEL:
            assert (reply["reason"], reply["returnValue"], reply["mounted"]) == ("escape", True, False)
            assert_on_stock(sim, stock)
            assert_arming_possible(sim)
            return
        # Where a namespace's owner cannot be asked (before Linux 4.9), the
        # user's namespace with its copies of the own mounts is examined
        # like any: the restore unmounts all the same and says why it cannot
        # call the end clean; stock Home is back, and only the next arming
        # waits for the user's namespace to go.
        assert (reply["reason"], reply["returnValue"], reply["mounted"]) == \
            ("unsupported_mount_topology", False, False)
        assert not set(TARGETS) & mounted_targets(sim).keys()
        assert sim.read(HOME_EXE, text=False) == stock
        assert not sim.exists(ACTIVE)
        reply, _ = gate(sim, BUILD_GATE, "--status")
        assert (reply["state"], reply["reason"], reply["mounted"]) == \
            ("blocked", "unsupported_mount_topology", False), reply
    finally:
        holder.close()
    assert_on_stock(sim, stock)
    assert_arming_possible(sim)


def test_an_unbindable_own_namespace_while_idle_burns_no_token(sim):
    holder = own_namespace(sim, "mount --make-unbindable / && exec sleep infinity")
    try:
        token = sim.arm_c1()
        sim.make_checkpoint_dirs()
        guard = Guard(sim, token)
        if OLD_KERNEL:
            # Before Linux 4.9 its owner cannot be asked: its tags refuse
            # the arming, which ends (the token spent) with nothing mounted.
            assert guard.announced == ""
            reply = json.loads(guard.process.stdout)
            assert (reply["reason"], reply["mounted"], reply["stopped"]) == \
                ("unsupported_mount_topology", False, True), reply
            assert not set(TARGETS) & mounted_targets(sim).keys()
        else:
            # A namespace that another user namespace owns cannot propagate
            # into ours: its tags do not stop the arming.
            assert guard.announced == "ARMED %s\n" % token, guard.process.stdout
            assert guard.end()["reason"] == "escape"
    finally:
        holder.close()
    if OLD_KERNEL:
        assert_arming_possible(sim)


# -- a process of the user's at a recorded pid and start time ---------------------

def process_of(sim, uid):
    """A sleeping process of uid and its identity (pid, start time) inside.
    It ignores SIGTERM: whoever takes it for a guardian cannot end it."""
    holder = sim.spawn(["/bin/sh", "-c", "trap '' TERM; exec /bin/sleep 600"], in_fd=None, out_fd=None,
                       uid=uid)
    text = sim.read("/proc/%d/stat" % holder.inner_pid)
    return holder, (holder.inner_pid, int(text[text.rindex(")") + 2:].split()[19]))


# The user's process is nobody's guardian; root's, with the same record, still
# counts as alive (the mend must not take a live guardian for a gone one).
IDENTITY_OWNERS = [(USER, False), (0, True)]


@pytest.mark.parametrize("uid,alive", IDENTITY_OWNERS, ids=["user", "root"])
def test_c1_record_of_an_earlier_boot_naming_a_process_of_this_one(sim, uid, alive):
    # After a power cut while armed, the user forks a process at the pid and
    # tick the earlier boot's guardian had (both world-readable then); the
    # record carries no boot id. Forged here instead of raced.
    holder, identity = process_of(sim, uid)
    earlier = tvsim.new_token()

    def power_cut_record():
        sim.write(ACTIVE, "VRSL-ACTIVE-2\n%s\n%d %d 1500\n0\n" % ((earlier,) + identity), 0o600)

    try:
        sim.arm_c1()
        sim.make_checkpoint_dirs()
        power_cut_record()
        reply, _ = gate(sim, BUILD_GATE, "--status")
        assert (reply["state"], reply["stock_verified"]) == (("blocked", False) if alive else ("stock", True)), reply
        power_cut_record()
        reply, _ = gate(sim, BUILD_GATE, "--restore")
        assert reply["reason"] == ("recovery_busy" if alive else "explicit_off"), reply

        token = arm_again(sim)
        power_cut_record()
        guard = Guard(sim, token)
        if alive:
            assert guard.end()["reason"] == "existing_attempt"
        else:
            assert guard.announced == "ARMED %s\n" % token, guard.process.stdout
            assert guard.end()["reason"] == "escape"
            assert not sim.exists(ACTIVE)
        assert holder.alive()
    finally:
        holder.close()


@pytest.mark.parametrize("uid,alive", IDENTITY_OWNERS, ids=["user", "root"])
def test_keyfilter_record_naming_a_process_of_the_user(sim, uid, alive):
    # c1-keyfilter's record carries the boot id, so the attack above cannot
    # reach it; the rule is the same wherever a record is judged by pid and
    # start time: a record of this boot naming the user's process.
    holder, identity = process_of(sim, uid)
    token = sim.arm_keyfilter()

    def record():
        sim.write(tvsim.KF_STATE_DIR + "/active", "VRSL-KEYFILTER-ACTIVE-1\n%s\n%s\n%d %d 1000\n"
                  % ((token, sim.boot_id()) + identity), 0o600)

    try:
        record()
        reply, _ = gate(sim, tvsim.KEYFILTER, "--status")
        assert reply["state"] == ("blocked" if alive else "stock"), reply
        record()
        # A live guardian is waited for, and one that does not end fails the
        # restore; a process that is none is no reason to wait.
        reply, _ = gate(sim, tvsim.KEYFILTER, "--restore")
        if alive:
            assert reply["returnValue"] is False, reply
        else:
            assert (reply["reason"], reply["returnValue"]) == ("explicit_off", True), reply
        assert holder.alive()
    finally:
        holder.close()


def foreign_namespace_count(sim):
    """Mount namespaces other than the own one, counted from the host."""
    proc = sim.host_path("/proc")
    seen = set()
    for name in os.listdir(proc):
        if name.isdigit():
            try:
                seen.add(os.readlink("%s/%s/ns/mnt" % (proc, name)))
            except OSError:
                pass
    return len(seen) - 1


def test_more_namespaces_of_a_user_than_the_scan_holds_refuse_nothing(sim):
    # Past the scan's 1024 namespaces, each owned by the user's own user
    # namespace: they are left out before they are counted or read, so idle
    # --status is not "blocked" and --guard arms.
    if not as_user(sim, "unshare -Urm true"):
        pytest.skip("the kernel allows no unprivileged user namespace here")
    count = 1100
    token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    holder = sim.spawn(["/bin/sh", "-c", "for i in $(seq %d); do unshare -Urm sleep 1800 & done; wait"
                        % count], in_fd=None, out_fd=None, uid=USER)
    try:
        deadline = time.monotonic() + 300
        while foreign_namespace_count(sim) < count and time.monotonic() < deadline:
            time.sleep(0.5)
        assert foreign_namespace_count(sim) >= count
        reply, _ = gate(sim, BUILD_GATE, "--status")
        if OLD_KERNEL:
            # Where the owner cannot be asked (before Linux 4.9) every
            # namespace counts, and past the scan's limit --status refuses
            # to judge: the documented cost of those kernels.
            assert (reply["state"], reply["reason"]) == ("blocked", "unsupported_mount_topology"), reply
            return
        assert (reply["state"], reply["reason"], reply["returnValue"]) == ("stock", "none", True), reply
        guard = Guard(sim, token)
        assert guard.announced == "ARMED %s\n" % token, guard.process.stdout
        assert guard.end()["reason"] == "escape"
    finally:
        holder.close()


# -- lifecycle-gate's lifecycle directory ---------------------------------------

LIFE = "/var/lib/vorsel-life"
LIFE_GATE = "/opt/build/lifecycle-gate/lifecycle-gate"
LIFE_TOKEN = "0123456789abcdef0123456789abcdef"
SERVICE = (5999, 5000)
GROUP_MEMBER = 1001  # in the directory's group 5000, not a participant


def test_lifecycle_lock_is_held_only_by_the_trusted_group(sim):
    sim.mkdir(LIFE, 0o750, *SERVICE)
    assert sim.run([LIFE_GATE, LIFE, LIFE_TOKEN, "run", "/bin/true"]).returncode == 0
    lock = LIFE + "/lifecycle.lock"
    # An outsider can neither open the lock nor plant anything beside it.
    assert pin(sim, lock, shared_lock=True) is None
    for kind in ("ln -s /tmp %s/x", "mkfifo %s/x", "mkdir %s/x", "touch %s/x"):
        assert not as_user(sim, kind % LIFE), kind

    # A member of the directory's group can hold a shared lock, and root's
    # exclusive commands wait for it without limit: the group is trusted
    # like the participants (docs/security.md).
    held = sim.spawn([PIN, "--shared-lock", lock], in_fd=None, out_fd=None,
                     uid=GROUP_MEMBER, gid=SERVICE[1])
    deadline = time.monotonic() + 10
    while held.stdout != "pinned\n" and time.monotonic() < deadline:
        time.sleep(0.02)
    assert held.stdout == "pinned\n"
    waiting = sim.spawn([LIFE_GATE, LIFE, LIFE_TOKEN, "run", "/bin/true"], in_fd=None, out_fd=None)
    time.sleep(1.0)
    assert waiting.alive()
    held.close()
    assert waiting.wait(20) == 0


# -- processes that come and go during the namespace scan -------------------------

def test_short_lived_namespaces_cause_no_refusals(sim):
    if not as_user(sim, "unshare -Urm true"):
        pytest.skip("the kernel allows no unprivileged user namespace here")
    sim.arm_c1()
    churn = [sim.spawn(["/bin/sh", "-c", "while :; do unshare -Urm true; done"],
                       in_fd=None, out_fd=None, uid=USER) for _ in range(4)]
    try:
        refused = []
        for _ in range(250):
            reply, _ = gate(sim, BUILD_GATE, "--status")
            if (reply["reason"], reply["returnValue"]) != ("none", True):
                refused.append(reply["reason"])
        assert all(c.alive() for c in churn)
        assert refused == []
    finally:
        for c in churn:
            c.close()


# -- home-helper's bitmap in its working directory --------------------------------

def test_a_fifo_for_the_bitmap_does_not_hang_the_window(build_dir, tmp_path):
    # Outside the simulator, like the other home-helper scenarios: SDL's
    # dummy driver needs no display.
    import subprocess
    os.mkfifo(tmp_path / "pair-en.bmp")
    program = os.path.join(build_dir, "home-helper", "home-helper")
    env = {"PATH": "/usr/bin:/bin", "ASAN_OPTIONS": "detect_leaks=0", "SDL_VIDEODRIVER": "dummy"}
    helper = subprocess.Popen([program], cwd=tmp_path, env=env, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        out, _ = helper.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        helper.kill()
        helper.communicate()
        pytest.fail("home-helper hangs on a FIFO planted as its bitmap")
    # A FIFO is no bitmap: a start-up failure, never a window.
    assert (helper.returncode, out) == (2, b"")
