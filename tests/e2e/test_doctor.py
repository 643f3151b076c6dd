"""gate-doctor in the simulator: each mistake an integrator makes is named by
the check that fails (its stable id in --json), the stock identity is read
past our own mount, and the doctor changes no file, mount or lock in any
state the scenarios reach."""

import contextlib
import hashlib
import json
import os
import stat
import time

import pytest

import tvsim
from c1_support import STOCK_HOME, Guardian, gate, install, wait_for_launch
from keyfilter_support import StandInGuardian
from lifecycle_support import TOKEN_A, TOKEN_B, TOKEN_C

LIFECYCLE_GATE = "/opt/build/lifecycle-gate/lifecycle-gate"
LIFECYCLE_DIR = "/var/lib/vorsel-lifecycle-test"
C1_LOCK = tvsim.C1_STATE_DIR + "/lock"
C1_LEASE = tvsim.C1_RUN_DIR + "/gate.lease"


def doctor(sim, *args, fds=None):
    """gate-doctor --json ARGS: the one JSON document, checked against its
    exit status (0 exactly when every check passed)."""
    r = sim.run([tvsim.DOCTOR, "--json"] + list(args), fds=fds)
    assert r.stderr == "", r.stderr
    report = json.loads(r.stdout)
    assert r.returncode == (0 if report["passed"] else 1), (r.returncode, r.stdout)
    return report


def failing(report):
    return {c["id"] for c in report["checks"] if not c["pass"]}


def fact(report, key):
    values = [f["value"] for f in report["facts"] if f["key"] == key]
    assert len(values) == 1, (key, report["facts"])
    return values[0]


def identity_lines(identity):
    dev, ino, size, mtime_ns = identity
    return "dev %d\nino %d\nsize %d\nmtime_ns %d\n" % (dev, ino, size, mtime_ns)


def write_config(sim, path, magic, token, identity, text=None, mode=0o600):
    text = text if text is not None else tvsim.config_text(magic, token, sim.boot_id(), identity)
    sim.write(path, text, mode)


@pytest.fixture
def tv(sim):
    """Both gates armed as their arming parties leave them before a guardian
    starts (c1-gate's checkpoint directories made), and the doctor in place."""
    sim.install_doctor()
    c1_token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    kf_token = sim.arm_keyfilter()
    return sim, c1_token, kf_token


@contextlib.contextmanager
def c1_guard_pipes():
    """The descriptors an arming party hands a c1-gate guardian: 3 the read
    end of the input pipe, 4 the write end of the output pipe."""
    in_r, in_w = os.pipe()
    out_r, out_w = os.pipe()
    try:
        yield {3: in_r, 4: out_w}
    finally:
        for fd in (in_r, in_w, out_r, out_w):
            os.close(fd)


@contextlib.contextmanager
def kf_guard_pipes():
    """c1-keyfilter's: 3 input and 4 controller (read ends), 5 output."""
    pipes = [os.pipe() for _ in range(3)]
    try:
        yield {3: pipes[0][0], 4: pipes[1][0], 5: pipes[2][1]}
    finally:
        for r, w in pipes:
            os.close(r)
            os.close(w)


def c1_dry_run(sim, token, in_fd="3", out_fd="4", fds=None):
    return doctor(sim, "c1-gate", "--guard", token, in_fd, out_fd, "0", fds=fds)


def kf_dry_run(sim, token, descriptors=("3", "4", "5"), fds=None):
    return doctor(sim, "c1-keyfilter", "--guard", token, *descriptors, "0", fds=fds)


# -- the mistakes -------------------------------------------------------------

def read_write_fifo(sim):
    """A FIFO opened read-write, as `3<>fifo` in a shell opens it."""
    path = "/tmp/doctor-input-fifo"
    sim.mkfifo(path)
    return os.open(sim.host_path(path), os.O_RDWR | os.O_NONBLOCK)


def c1_standard_descriptors(sim, token, fds):
    return c1_dry_run(sim, token, "0", "1", fds)


def c1_same_descriptor(sim, token, fds):
    return c1_dry_run(sim, token, "3", "3", fds)


def c1_input_read_write(sim, token, fds):
    rw = read_write_fifo(sim)
    try:
        return c1_dry_run(sim, token, fds={**fds, 3: rw})
    finally:
        os.close(rw)


def c1_run_dir_0755(sim, token, fds):
    sim.chmod(tvsim.C1_RUN_DIR, 0o755)
    return c1_dry_run(sim, token, fds=fds)


def c1_other_boot(sim, token, fds):
    sim.reboot()
    return c1_dry_run(sim, token, fds=fds)


def c1_token_stopped(sim, token, fds):
    reply, _ = gate(sim, tvsim.C1_GATE, "--restore")
    assert reply["reason"] == "explicit_off", reply
    return c1_dry_run(sim, token, fds=fds)


def c1_config_0644(sim, token, fds):
    sim.chmod(tvsim.C1_CONFIG, 0o644)
    return doctor(sim, "c1-gate")


def c1_config_crlf(sim, token, fds):
    text = sim.read(tvsim.C1_CONFIG).replace("\n", "\r\n")
    sim.write(tvsim.C1_CONFIG, text, 0o600)
    return doctor(sim, "c1-gate")


def c1_state_dir_0755(sim, token, fds):
    sim.chmod(tvsim.C1_STATE_DIR, 0o755)
    return doctor(sim, "c1-gate")


def c1_lock_held(sim, token, fds):
    sim.write(C1_LOCK, "", 0o600)
    holder = sim.spawn(["/usr/bin/flock", C1_LOCK, "/bin/sleep", "60"], in_fd=None, out_fd=None)
    try:
        deadline = time.monotonic() + 20
        while True:
            report = doctor(sim, "c1-gate")
            if "lock.held" in failing(report):
                # The holder is named, as /proc/locks shows it.
                held = [c["detail"] for c in report["checks"] if c["id"] == "lock.held"]
                assert held[0].startswith("process %d holds" % holder.inner_pid), held
                return report
            if time.monotonic() > deadline:
                return report
            time.sleep(0.1)
    finally:
        holder.close()


def c1_identity_from_covered_path(sim, token, fds):
    # A killed guardian's mounts stay; the arming party stats the Home path
    # again, which shows the gate copy mounted over it.
    install(sim)
    write_config(sim, tvsim.C1_CONFIG, "VRSL-C1-GATE-1", tvsim.new_token(),
                 sim.file_identity(tvsim.HOME_EXE))
    return doctor(sim, "c1-gate")


def c1_mtime_in_seconds(sim, token, fds):
    dev, ino, size, mtime_ns = sim.file_identity(tvsim.HOME_EXE)
    write_config(sim, tvsim.C1_CONFIG, "VRSL-C1-GATE-1", token, (dev, ino, size, mtime_ns // 10**9))
    return doctor(sim, "c1-gate")


C1_MISTAKES = [
    ("descriptors 0 and 1", c1_standard_descriptors, "guard.standard_descriptor"),
    ("the same descriptor twice", c1_same_descriptor, "guard.same_descriptor"),
    ("an input pipe opened read-write", c1_input_read_write, "guard.input_mode"),
    ("a RunDir of mode 0755", c1_run_dir_0755, "guard.run_dir"),
    ("a config from another boot", c1_other_boot, "guard.boot"),
    ("a token already stopped", c1_token_stopped, "guard.stopped"),
    ("a config of mode 0644", c1_config_0644, "config.mode"),
    ("a config with CRLF line ends", c1_config_crlf, "config.crlf"),
    ("a StateDir of mode 0755", c1_state_dir_0755, "state_dir.private"),
    ("a lock held by someone else", c1_lock_held, "lock.held"),
    ("the identity of the covered path after a killed guardian", c1_identity_from_covered_path,
     "identity.gate_copy"),
    ("mtime_ns written in seconds", c1_mtime_in_seconds, "identity.mtime_seconds"),
]


@pytest.mark.parametrize("mistake", C1_MISTAKES, ids=[m[0] for m in C1_MISTAKES])
def test_each_c1_gate_mistake_is_named(tv, mistake):
    sim, token, _ = tv
    _, make, expected = mistake
    with c1_guard_pipes() as fds:
        # The same arming passes every check before the mistake is made.
        assert failing(c1_dry_run(sim, token, fds=fds)) == set()
        assert failing(doctor(sim, "c1-gate")) == set()
        report = make(sim, token, fds)
    assert expected in failing(report), (expected, report)
    named = [c for c in report["checks"] if c["id"] == expected]
    assert all(c["detail"] != "" for c in named)


def kf_standard_descriptors(sim, token, fds):
    return kf_dry_run(sim, token, ("0", "1", "2"), fds)


def kf_same_descriptor(sim, token, fds):
    return kf_dry_run(sim, token, ("3", "3", "5"), fds)


def kf_input_read_write(sim, token, fds):
    rw = read_write_fifo(sim)
    try:
        return kf_dry_run(sim, token, fds={**fds, 4: rw})
    finally:
        os.close(rw)


def kf_other_boot(sim, token, fds):
    sim.reboot()
    return kf_dry_run(sim, token, fds=fds)


def kf_config_0640(sim, token, fds):
    # c1-keyfilter wants exactly 0600, where c1-gate takes any owner bits.
    sim.chmod(tvsim.KF_CONFIG, 0o400)
    return doctor(sim, "c1-keyfilter")


def kf_config_crlf(sim, token, fds):
    text = sim.read(tvsim.KF_CONFIG).replace("\n", "\r\n")
    sim.write(tvsim.KF_CONFIG, text, 0o600)
    return doctor(sim, "c1-keyfilter")


def kf_state_dir_0755(sim, token, fds):
    sim.chmod(tvsim.KF_STATE_DIR, 0o755)
    return doctor(sim, "c1-keyfilter")


def kf_target_identity(sim, token, fds):
    dev, ino, size, mtime_ns = sim.file_identity(tvsim.HOME_EXE)
    write_config(sim, tvsim.KF_CONFIG, tvsim.KF_MAGICS["c1"], token, (dev, ino, size, mtime_ns // 10**9))
    return kf_dry_run(sim, token, fds=fds)


KF_MISTAKES = [
    ("descriptors 0, 1 and 2", kf_standard_descriptors, "guard.standard_descriptor"),
    ("the same descriptor twice", kf_same_descriptor, "guard.same_descriptor"),
    ("a controller pipe opened read-write", kf_input_read_write, "guard.input_mode"),
    ("a config from another boot", kf_other_boot, "guard.boot"),
    ("a config of mode 0400", kf_config_0640, "config.mode"),
    ("a config with CRLF line ends", kf_config_crlf, "config.crlf"),
    ("a StateDir of mode 0755", kf_state_dir_0755, "state_dir.private"),
    ("mtime_ns written in seconds", kf_target_identity, "guard.target"),
]


@pytest.mark.parametrize("mistake", KF_MISTAKES, ids=[m[0] for m in KF_MISTAKES])
def test_each_c1_keyfilter_mistake_is_named(tv, mistake):
    sim, _, token = tv
    _, make, expected = mistake
    with kf_guard_pipes() as fds:
        assert failing(kf_dry_run(sim, token, fds=fds)) == set()
        assert failing(doctor(sim, "c1-keyfilter")) == set()
        report = make(sim, token, fds)
    assert expected in failing(report), (expected, report)


def lifecycle_dir(sim):
    """A lifecycle directory as an installer makes it, used once (so that
    its lock file and gate-established exist)."""
    sim.mkdir(LIFECYCLE_DIR, 0o750)
    r = sim.run([LIFECYCLE_GATE, LIFECYCLE_DIR, TOKEN_A, "run", "/bin/true"])
    assert r.returncode == 0, r
    return LIFECYCLE_DIR


LIFECYCLE_MISTAKES = [
    ("a directory of mode 0755", lambda sim: sim.chmod(LIFECYCLE_DIR, 0o755), "lifecycle.dir"),
    ("a lock file of mode 0644", lambda sim: sim.chmod(LIFECYCLE_DIR + "/lifecycle.lock", 0o644),
     "lifecycle.lock_file"),
]


@pytest.mark.parametrize("mistake", LIFECYCLE_MISTAKES, ids=[m[0] for m in LIFECYCLE_MISTAKES])
def test_each_lifecycle_mistake_is_named(tv, mistake):
    sim = tv[0]
    _, make, expected = mistake
    lifecycle_dir(sim)
    assert failing(doctor(sim, "lifecycle", LIFECYCLE_DIR)) == set()
    make(sim)
    assert expected in failing(doctor(sim, "lifecycle", LIFECYCLE_DIR))


def test_lifecycle_state_files_name_the_tokens_they_block(tv):
    sim = tv[0]
    lifecycle_dir(sim)
    for argv in ([TOKEN_A, "revoke"], [TOKEN_B, "prepare-removal", TOKEN_C, "/bin/true"]):
        r = sim.run([LIFECYCLE_GATE, LIFECYCLE_DIR] + argv)
        assert r.returncode == 0, r
    # A stray file whose name is no UTF-8 and holds a quote: still one JSON
    # document, and the file blocks nothing.
    stray = os.fsencode(sim.host_path(LIFECYCLE_DIR)) + b'/stray"\xff'
    os.close(os.open(stray, os.O_WRONLY | os.O_CREAT, 0o600))
    checks = {c["id"]: c for c in doctor(sim, "lifecycle", LIFECYCLE_DIR)["checks"]}
    assert TOKEN_B in checks["lifecycle.removal_owner"]["detail"]
    assert checks["lifecycle.unknown_file"]["pass"] is True
    assert checks["lifecycle.unknown_file"]["detail"].startswith('stray"\u00ff')
    revoked = [c["detail"] for c in doctor(sim, "lifecycle", LIFECYCLE_DIR)["checks"]
               if c["id"] == "lifecycle.revoked"]
    assert sorted(d.split(":")[0] for d in revoked) == sorted(["revoked-" + TOKEN_A, "revoked-" + TOKEN_C])


# -- the stock identity -------------------------------------------------------

def test_stock_identity_read_while_covered_equals_the_one_before_arming(tv):
    sim = tv[0]
    before = sim.file_identity(tvsim.HOME_EXE)
    assert fact(doctor(sim, "c1-gate"), "stock identity") == identity_lines(before)
    install(sim)
    # The path itself shows the gate copy now.
    assert sim.file_identity(tvsim.HOME_EXE) != before
    report = doctor(sim, "c1-gate")
    assert fact(report, "stock identity") == identity_lines(before)
    assert "detached" in fact(report, "stock identity read")
    # A config written from those lines is the stock identity again.
    assert "identity.stock" not in failing(report)


# -- nothing changes ----------------------------------------------------------

# Host directories bound in, and kernel file systems: not the TV's state.
SKIPPED_TREES = ("/proc", "/sys", "/dev", "/opt/build", "/.tvsim/fifo", "/lib", "/lib32", "/lib64", "/libx32",
                 "/usr/lib", "/usr/lib32", "/usr/lib64", "/usr/libx32")


def snapshot(sim, ignore_pids=(), volatile=()):
    """Every file (path, type and mode, owner, size, mtime, content hash or
    link target), the mount table and the locks (/proc/locks of the
    simulator, without its running numbers). The harness's FIFOs are left
    out (it writes a guardian's heartbeats into them). volatile: paths a
    live guardian rewrites on its heartbeat, and the directory that holds
    them, recorded by type, mode and owner only (their temporaries not at
    all); ignore_pids: its short-lived lock holds."""
    root = sim.host_path("/")
    files = {}
    for top, dirs, names in os.walk(root):
        inner_top = "/" + os.path.relpath(top, root) if top != root else ""
        dirs[:] = [d for d in dirs if (inner_top + "/" + d) not in SKIPPED_TREES]
        for name in dirs + names:
            inner = inner_top + "/" + name
            if any(inner.startswith(v + ".") for v in volatile):
                continue
            st = os.lstat(os.path.join(top, name))
            if inner in volatile:
                files[inner] = (st.st_mode, st.st_uid, st.st_gid)
                continue
            entry = (st.st_mode, st.st_uid, st.st_gid, st.st_size, st.st_mtime_ns, st.st_ino)
            if stat.S_ISREG(st.st_mode):
                with open(os.path.join(top, name), "rb") as f:
                    entry += (hashlib.sha256(f.read()).hexdigest(),)
            elif stat.S_ISLNK(st.st_mode):
                entry += (os.readlink(os.path.join(top, name)),)
            files[inner] = entry
    locks = sorted(" ".join(line.split()[1:]) for line in sim.read("/proc/locks").splitlines()
                   if line.split()[4] not in {str(p) for p in ignore_pids})
    return files, sim.mountinfo(), locks


def look_everywhere(sim, c1_token, kf_token):
    """Every form of the doctor, in text and in JSON."""
    with c1_guard_pipes() as c1_fds, kf_guard_pipes() as kf_fds:
        forms = [([], None), (["c1-gate"], None), (["c1-keyfilter"], None),
                 (["c1-gate", "--guard", c1_token, "3", "4", "0"], c1_fds),
                 (["c1-keyfilter", "--guard-resumable", kf_token, "3", "4", "5", "0"], kf_fds),
                 (["lifecycle", LIFECYCLE_DIR], None)]
        for args, fds in forms:
            for json_flag in ([], ["--json"]):
                r = sim.run([tvsim.DOCTOR] + json_flag + args, fds=fds)
                assert r.returncode in (0, 1), r
                assert r.stdout != ""


def assert_unchanged(sim, c1_token, kf_token, **kwargs):
    before = snapshot(sim, **kwargs)
    # The walk reaches the gates' state and what a mount covers.
    assert {tvsim.C1_CONFIG, tvsim.KF_CONFIG, tvsim.HOME_EXE, LIFECYCLE_DIR + "/lifecycle.lock"} <= set(before[0])
    look_everywhere(sim, c1_token, kf_token)
    after = snapshot(sim, **kwargs)
    assert after[1] == before[1], "the mount table changed"
    assert after[2] == before[2], "the locks changed"
    changed = {p for p in set(before[0]) | set(after[0]) if before[0].get(p) != after[0].get(p)}
    assert changed == set(), changed


def test_the_doctor_changes_no_file_mount_or_lock_in_any_state(tv):
    sim, c1_token, kf_token = tv
    lifecycle_dir(sim)

    # Stock: armed configs, nothing running.
    assert_unchanged(sim, c1_token, kf_token)

    # Armed: a live c1-gate guardian that renews its lease under the lock,
    # and a c1-keyfilter guardian (stood in for) with fresh records.
    guardian = Guardian(sim, c1_token)
    kf_guardian = StandInGuardian(sim, kf_token)
    try:
        kf_guardian.healthy()
        assert_unchanged(sim, c1_token, kf_token, ignore_pids=[guardian.process.inner_pid],
                         volatile=[C1_LEASE, tvsim.C1_RUN_DIR])
    finally:
        reply, _ = gate(sim, tvsim.C1_GATE, "--restore")
        guardian.close()
        kf_guardian.stop()
    assert reply["reason"] == "explicit_off", reply
    # The restore's stock launch is detached: on a slow machine it would
    # otherwise be recorded during the next look.
    assert wait_for_launch(sim, STOCK_HOME)
    sim.remove(tvsim.KF_STATE_DIR + "/active")

    # Stopped, with the lifecycle directory revoked and claimed.
    for argv in ([TOKEN_A, "revoke"], [TOKEN_B, "prepare-removal", TOKEN_C, "/bin/true"]):
        assert sim.run([LIFECYCLE_GATE, LIFECYCLE_DIR] + argv).returncode == 0
    assert_unchanged(sim, c1_token, kf_token)

    # Blocked leftovers: a killed c1-gate guardian's mounts and record, and a
    # c1-keyfilter record whose guardian is gone.
    c1_token = install(sim)
    stand_in = StandInGuardian(sim, kf_token)
    stand_in.healthy()
    stand_in.stop()
    assert doctor(sim, "c1-gate")["passed"] is False
    assert_unchanged(sim, c1_token, kf_token)

    # A later boot with all of it still on file.
    sim.reboot()
    assert_unchanged(sim, c1_token, kf_token)


@pytest.mark.parametrize("args, status", [
    (["--help"], 0),
    (["c1-gate", "extra"], 2),
    (["--json", "--help"], 2),
    (["c1-gate", "--guard", "t", "3", "4"], 2),
    (["lifecycle"], 2),
    (["c1-keyfilter", "--guard", "t", "3", "4", "5"], 2),
])
def test_help_and_usage(sim, args, status):
    sim.install_doctor()
    r = sim.run([tvsim.DOCTOR] + args)
    assert r.returncode == status, r
    # The synopsis goes where it was asked for: stdout for --help, stderr
    # for a usage error, which prints nothing else.
    assert (r.stdout if status == 0 else r.stderr).startswith("usage: gate-doctor")
    assert (r.stderr if status == 0 else r.stdout) == ""
