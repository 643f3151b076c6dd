"""lifecycle-gate root-lock and root-clean-lock with the real paths in the
simulator: what PROGRAM inherits, busy locks, and every directory or lock
file that must be refused."""

import time

import pytest

from lifecycle_support import (GATE, REPORT, Holder, assert_unverified, inherited_pipe, lock_is_free,
                               parse_report)
from lifecycle_support import programs  # noqa: F401 (fixture)

INSTALLATION = "/var/lib/vorsel-installation"
PYTHON = "/var/lib/vorsel-python"
OWNERSHIP = INSTALLATION + "/ownership.lock"
WORKER = INSTALLATION + "/worker.lock"
INSTALL = PYTHON + "/.install.lock"
ALL_LOCKS = (OWNERSHIP, WORKER, INSTALL)


def prepare(sim, uid=0, gid=0, python=True):
    """The installation as an installer leaves it."""
    sim.mkdir(INSTALLATION, 0o700, uid, gid)
    sim.write(OWNERSHIP, "", 0o600, uid, gid)
    sim.write(WORKER, "", 0o600, uid, gid)
    if python:
        sim.mkdir(PYTHON, 0o755, uid, gid)
        sim.write(INSTALL, "", 0o600, uid, gid)


def gate(sim, *args, umask=None, **kwargs):
    argv = [GATE] + list(args)
    if umask is not None:
        argv = ["/bin/sh", "-c", 'umask %s; exec "$@"' % umask, "sh"] + argv
    return sim.run(argv, **kwargs)


@pytest.fixture
def installation(sim, programs):
    prepare(sim)


def test_root_lock_hands_the_ownership_lock_on_3_and_sets_the_variable(sim, installation):
    with inherited_pipe() as (pipe_r, pipe_w):
        # The caller's descriptor 3 is replaced; 4 passes through.
        r = gate(sim, "root-lock", REPORT, "a b", "", "--exit", "7", umask="0077",
                 env={"VRSL_LIFECYCLE_FD": "9"}, fds={3: pipe_r, 4: pipe_w})
    assert (r.returncode, r.stderr) == (7, ""), r
    report = parse_report(r.stdout)
    assert report["fd3"] == (OWNERSHIP, "exclusive")
    assert report["fd4"][0].startswith("pipe:") and report["fd4"][1] == "unlocked"
    assert report["fd5"] is None
    assert report["env"] == "3"
    assert report["umask"] == "0077"
    assert report["argv0"] == REPORT
    assert report["args"] == ["a b", "", "--exit", "7"]
    # The program (and only it) held the lock: free once it ended.
    assert all(lock_is_free(sim, path) for path in ALL_LOCKS)


def test_root_clean_lock_hands_three_locks_and_keeps_the_environment(sim, installation):
    for env, expected in (({"VRSL_LIFECYCLE_FD": "9"}, "9"), ({}, None)):
        r = gate(sim, "root-clean-lock", REPORT, "x", env=env)
        assert (r.returncode, r.stderr) == (0, ""), r
        report = parse_report(r.stdout)
        assert report["fd3"] == (OWNERSHIP, "exclusive")
        assert report["fd4"] == (INSTALL, "exclusive")
        assert report["fd5"] == (WORKER, "exclusive")
        assert report["env"] == expected
        assert report["args"] == ["x"]
    assert all(lock_is_free(sim, path) for path in ALL_LOCKS)


def test_root_clean_lock_without_install_lock_dir_closes_descriptor_4(sim, programs):
    prepare(sim, python=False)
    with inherited_pipe() as (pipe_r, _):
        r = gate(sim, "root-clean-lock", REPORT, fds={4: pipe_r})
    assert (r.returncode, r.stderr) == (0, ""), r
    report = parse_report(r.stdout)
    assert report["fd3"] == (OWNERSHIP, "exclusive")
    assert report["fd4"] is None
    assert report["fd5"] == (WORKER, "exclusive")


def test_busy_locks_end_with_75_silently_and_release_what_was_taken(sim, installation):
    holder = Holder(sim, ["root-lock"])
    assert holder.started()
    assert holder.report()["fd3"] == (OWNERSHIP, "exclusive")
    for command in ("root-lock", "root-clean-lock"):
        r = gate(sim, command, REPORT, timeout=10)
        assert (r.returncode, r.stdout, r.stderr) == (75, "", ""), (command, r)
    # root-clean-lock had taken worker.lock before it found ownership.lock busy.
    assert lock_is_free(sim, WORKER)
    assert holder.finish().returncode == 0

    holder = Holder(sim, ["root-clean-lock"])
    assert holder.started()
    r = gate(sim, "root-lock", REPORT, timeout=10)
    assert (r.returncode, r.stdout, r.stderr) == (75, "", ""), r
    holder.finish()

    # Held by some other program, not by lifecycle-gate.
    outsider = sim.spawn(["/usr/bin/flock", "-x", INSTALL, "/bin/sleep", "60"], in_fd=None, out_fd=None)
    try:
        deadline = time.monotonic() + 10
        while lock_is_free(sim, INSTALL):
            assert time.monotonic() < deadline, outsider.stderr
        r = gate(sim, "root-clean-lock", REPORT, timeout=10)
        assert (r.returncode, r.stdout, r.stderr) == (75, "", ""), r
        assert lock_is_free(sim, OWNERSHIP) and lock_is_free(sim, WORKER)
    finally:
        outsider.close()


@pytest.mark.parametrize("command", ["root-lock", "root-clean-lock"])
def test_unexecutable_program_fails_after_the_locks_and_frees_them(sim, installation, command):
    sim.write("/tmp/not-executable", "#!/bin/sh\n", 0o644)
    for program in ("/tmp/missing", "/tmp/not-executable", "report"):
        assert_unverified(gate(sim, command, program))
        assert all(lock_is_free(sim, path) for path in ALL_LOCKS)


def test_argument_count(sim, installation):
    for args in ([], ["root-lock"], ["root-clean-lock"]):
        assert_unverified(gate(sim, *args))


def break_link(sim, path):
    sim.remove(path)
    sim.symlink("/tmp/elsewhere", path)


# Each case changes a prepared installation; root-lock and root-clean-lock
# must both refuse it (74), and PROGRAM must not run.
REFUSED = {
    "installation dir 0750": lambda sim: sim.chmod(INSTALLATION, 0o750),
    "installation dir of another user": lambda sim: sim.chown(INSTALLATION, 1000, 0),
    "installation dir missing": lambda sim: sim.remove(INSTALLATION),
    "installation dir a symbolic link": lambda sim: (
        sim.check(["/bin/mv", INSTALLATION, "/var/lib/real"]),
        sim.symlink("/var/lib/real", INSTALLATION)),
    "ownership.lock 0644": lambda sim: sim.chmod(OWNERSHIP, 0o644),
    "ownership.lock setuid": lambda sim: sim.chmod(OWNERSHIP, 0o4600),
    "ownership.lock with a second link": lambda sim: sim.check(
        ["/bin/ln", OWNERSHIP, INSTALLATION + "/second"]),
    "ownership.lock of another user": lambda sim: sim.chown(OWNERSHIP, 1000, 0),
    "ownership.lock a symbolic link": lambda sim: (
        sim.write("/var/lib/vorsel-installation/real.lock", "", 0o600),
        sim.remove(OWNERSHIP), sim.symlink("real.lock", OWNERSHIP)),
    "ownership.lock a FIFO": lambda sim: (sim.remove(OWNERSHIP), sim.mkfifo(OWNERSHIP, 0o600)),
    "ownership.lock a directory": lambda sim: (sim.remove(OWNERSHIP), sim.mkdir(OWNERSHIP, 0o600)),
    "ownership.lock missing": lambda sim: sim.remove(OWNERSHIP),
    "/var/lib group-writable": lambda sim: sim.chmod("/var/lib", 0o775),
    "/var world-writable": lambda sim: sim.chmod("/var", 0o757),
    "/var sticky but not root's": lambda sim: (sim.chmod("/var", 0o1777), sim.chown("/var", 5999, 5000)),
    "/var/lib of uid 5999 with another group": lambda sim: sim.chown("/var/lib", 5999, 0),
    "/var/lib of another user": lambda sim: sim.chown("/var/lib", 1000, 1000),
}

# Refused by root-clean-lock only: the install lock is its alone.
REFUSED_CLEAN = {
    "worker.lock 0640": lambda sim: sim.chmod(WORKER, 0o640),
    "install lock dir without .install.lock": lambda sim: sim.remove(INSTALL),
    "install lock dir 0750": lambda sim: sim.chmod(PYTHON, 0o750),
    "install lock dir a symbolic link": lambda sim: break_link(sim, PYTHON),
    ".install.lock of another user": lambda sim: sim.chown(INSTALL, 1000, 0),
}

ACCEPTED = {
    "/var sticky and root's, as /tmp": lambda sim: sim.chmod("/var", 0o1777),
    "/var/lib of the service account 5999:5000": lambda sim: sim.chown("/var/lib", 5999, 5000),
    "root lock files of any group": lambda sim: [sim.chown(p, 0, 1000) for p in ALL_LOCKS],
    "install lock dir of any group": lambda sim: sim.chown(PYTHON, 0, 1000),
}


def run_both(sim):
    return {command: gate(sim, command, REPORT, timeout=10) for command in ("root-lock", "root-clean-lock")}


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_refused_installation(sim, installation, case):
    REFUSED[case](sim)
    for command, r in run_both(sim).items():
        assert_unverified(r)


@pytest.mark.parametrize("case", sorted(REFUSED_CLEAN))
def test_refused_by_root_clean_lock_only(sim, installation, case):
    REFUSED_CLEAN[case](sim)
    results = run_both(sim)
    assert_unverified(results["root-clean-lock"])
    assert results["root-lock"].returncode == 0, results["root-lock"]


@pytest.mark.parametrize("case", sorted(ACCEPTED))
def test_accepted_installation(sim, installation, case):
    ACCEPTED[case](sim)
    for command, r in run_both(sim).items():
        assert (r.returncode, r.stderr) == (0, ""), (command, r)
        assert parse_report(r.stdout)["fd3"] == (OWNERSHIP, "exclusive")


def test_another_user_trusts_only_root_and_itself(sim, programs):
    prepare(sim, uid=1000, gid=1000)
    r = gate(sim, "root-clean-lock", REPORT, uid=1000)
    assert (r.returncode, r.stderr) == (0, ""), r
    assert parse_report(r.stdout)["fd5"] == (WORKER, "exclusive")

    # Lock files of root are not this user's.
    sim.chown(OWNERSHIP, 0, 0)
    assert_unverified(gate(sim, "root-lock", REPORT, uid=1000))
    sim.chown(OWNERSHIP, 1000, 1000)
    # A directory on the way of the service account: only root accepts it.
    sim.chown("/var/lib", 5999, 5000)
    assert_unverified(gate(sim, "root-lock", REPORT, uid=1000))
    # Its own directory on the way is fine.
    sim.chown("/var/lib", 1000, 1000)
    assert gate(sim, "root-lock", REPORT, uid=1000).returncode == 0
    # Root does not take the user's installation.
    assert_unverified(gate(sim, "root-lock", REPORT))
