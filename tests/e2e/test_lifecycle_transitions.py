"""lifecycle-gate on a lifecycle directory in the simulator: the first
command that establishes it, what PROGRAM inherits, the transition table
between tokens, refused directories and state files, and the lock shared
by run-shared holders while run waits."""

import pytest

from lifecycle_support import (GATE, REPORT, TOKEN_A, TOKEN_B, TOKEN_C, Holder, assert_unverified,
                               inherited_pipe, lock_is_free, parse_report)
from lifecycle_support import programs  # noqa: F401 (fixture)

LIFE = "/var/lib/vorsel-life"
LOCK = LIFE + "/lifecycle.lock"
ESTABLISHED = LIFE + "/gate-established"
OWNER = LIFE + "/removal-owner"
SERVICE = (5999, 5000)
COMMANDS = ("run", "run-shared", "revoke", "remove", "prepare-removal", "finish-removal")


def command_line(token, command, other=TOKEN_C, program=(REPORT,)):
    """A complete command line of each form for token."""
    if command in ("revoke", "finish-removal"):
        return [token, command]
    if command in ("remove", "prepare-removal"):
        return [token, command, other] + list(program)
    return [token, command] + list(program)


def gate(sim, *args, directory=LIFE, umask=None, **kwargs):
    argv = [GATE, directory] + list(args)
    if umask is not None:
        argv = ["/bin/sh", "-c", 'umask %s; exec "$@"' % umask, "sh"] + argv
    return sim.run(argv, timeout=20, **kwargs)


def identity(sim, name):
    st = sim.lstat(LIFE + "/" + name)
    return (oct(st.st_mode & 0o7777), st.st_uid, st.st_gid, st.st_nlink)


def state_file(sim, name, text):
    sim.write(LIFE + "/" + name, text, 0o640, *SERVICE)


@pytest.fixture
def life(sim, programs):
    sim.mkdir(LIFE, 0o750, *SERVICE)


@pytest.fixture
def established(sim, life):
    assert gate(sim, TOKEN_C, "run", "/bin/true").returncode == 0
    assert sim.listdir(LIFE) == ["gate-established", "lifecycle.lock"]


def test_first_command_establishes_the_directory_and_program_holds_its_lock(sim, life):
    with inherited_pipe() as (pipe_r, _):
        r = gate(sim, TOKEN_A, "run", REPORT, "a b", "", "--exit", "5", umask="0077",
                 env={"VRSL_LIFECYCLE_FD": "9"}, fds={4: pipe_r})
    assert (r.returncode, r.stderr) == (5, ""), r
    report = parse_report(r.stdout)
    assert report["umask"] == "0027"
    assert report["fd3"] == (LOCK, "exclusive")
    assert report["fd4"][0].startswith("pipe:")
    assert report["fd5"] is None
    assert report["env"] == "3"
    assert (report["argv0"], report["args"]) == (REPORT, ["a b", "", "--exit", "5"])

    # Created by the first command as root, for the directory's owner.
    assert sim.listdir(LIFE) == ["gate-established", "lifecycle.lock"]
    assert identity(sim, "lifecycle.lock") == ("0o640", 5999, 5000, 1)
    assert identity(sim, "gate-established") == ("0o640", 5999, 5000, 1)
    assert sim.read(LOCK) == ""
    assert sim.read(ESTABLISHED) == "revoked\n"
    assert lock_is_free(sim, LOCK)


def test_shared_commands_share_only_once_established(sim, life):
    # The first command sets the directory up alone.
    r = gate(sim, TOKEN_A, "run-shared", REPORT)
    assert parse_report(r.stdout)["fd3"] == (LOCK, "exclusive"), r
    for command, lock in (("run-shared", "shared"), ("prepare-removal", "shared"),
                          ("run", "exclusive"), ("remove", "exclusive")):
        r = gate(sim, *command_line(TOKEN_A, command, other=TOKEN_B))
        assert r.returncode == 0, (command, r)
        assert parse_report(r.stdout)["fd3"] == (LOCK, lock), command


def test_command_line_is_checked_before_anything_is_touched(sim, life):
    short_other = TOKEN_B[:31]
    cases = [
        [TOKEN_A],
        [TOKEN_A, "revoke", "x"],
        [TOKEN_A, "finish-removal", "x"],
        [TOKEN_A, "run"],
        [TOKEN_A, "run-shared"],
        [TOKEN_A, "remove", TOKEN_B],
        [TOKEN_A, "remove", short_other, REPORT],
        [TOKEN_A, "prepare-removal", TOKEN_B.upper(), REPORT],
        [TOKEN_A, "launch", REPORT],
        [TOKEN_A.upper(), "run", REPORT],
        [TOKEN_A + "0", "revoke"],
    ]
    for args in cases:
        assert_unverified(gate(sim, *args))
    assert sim.listdir(LIFE) == []


REFUSED_DIRS = {
    "mode 0755": lambda sim: sim.chmod(LIFE, 0o755),
    "mode 0770": lambda sim: sim.chmod(LIFE, 0o770),
    "setgid": lambda sim: sim.chmod(LIFE, 0o2750),
    "owned by another user": lambda sim: sim.chown(LIFE, 1000, 1000),
    "uid 5999 with another group": lambda sim: sim.chown(LIFE, 5999, 0),
    "a symbolic link": lambda sim: (sim.check(["/bin/mv", LIFE, "/var/lib/real"]),
                                    sim.symlink("/var/lib/real", LIFE)),
    "missing": lambda sim: sim.remove(LIFE),
    "a file": lambda sim: (sim.remove(LIFE), sim.write(LIFE, "", 0o640, *SERVICE)),
    "/var/lib group-writable": lambda sim: sim.chmod("/var/lib", 0o775),
}

REFUSED_PATHS = ["var/lib/vorsel-life", LIFE + "/", "/var/lib//vorsel-life",
                 "/var/lib/./vorsel-life", "/var/lib/x/../vorsel-life"]


@pytest.mark.parametrize("case", sorted(REFUSED_DIRS))
def test_refused_lifecycle_directory(sim, life, case):
    REFUSED_DIRS[case](sim)
    for command in COMMANDS:
        assert_unverified(gate(sim, *command_line(TOKEN_A, command)))
    if sim.exists("/var/lib/real"):
        assert sim.listdir("/var/lib/real") == []


def test_refused_paths_and_accepted_owners(sim, life):
    sim.mkdir("/var/lib/x")
    for path in REFUSED_PATHS:
        assert_unverified(gate(sim, TOKEN_A, "revoke", directory=path))
    assert sim.listdir(LIFE) == []
    # Root takes its own group, the service group, or the service account.
    for owner in ((0, 0), (0, 5000), SERVICE):
        sim.chown(LIFE, *owner)
        for name in sim.listdir(LIFE):
            sim.chown(LIFE + "/" + name, *owner)
        assert gate(sim, TOKEN_A, "run", "/bin/true").returncode == 0, owner


REFUSED_FILES = {
    "lock mode 0644": lambda sim: sim.chmod(LOCK, 0o644),
    "lock of root": lambda sim: sim.chown(LOCK, 0, 5000),
    "lock of another group": lambda sim: sim.chown(LOCK, 5999, 0),
    "lock with a second link": lambda sim: sim.check(["/bin/ln", LOCK, LIFE + "/second"]),
    "lock a symbolic link": lambda sim: (sim.check(["/bin/mv", LOCK, LIFE + "/real"]),
                                         sim.symlink("real", LOCK)),
    "lock a FIFO": lambda sim: (sim.remove(LOCK), sim.mkfifo(LOCK, 0o640, *SERVICE)),
    "lock deleted": lambda sim: sim.remove(LOCK),
    "gate-established mode 0600": lambda sim: sim.chmod(ESTABLISHED, 0o600),
    "gate-established a directory": lambda sim: (sim.remove(ESTABLISHED),
                                                 sim.mkdir(ESTABLISHED, 0o640, *SERVICE)),
    "removal-owner of 33 bytes": lambda sim: state_file(sim, "removal-owner", TOKEN_A + "\n"),
    "removal-owner of 31 bytes": lambda sim: state_file(sim, "removal-owner", TOKEN_A[:31]),
    "removal-owner in uppercase": lambda sim: state_file(sim, "removal-owner", TOKEN_A.upper()),
    "removal-owner mode 0644": lambda sim: (state_file(sim, "removal-owner", TOKEN_A),
                                            sim.chmod(OWNER, 0o644)),
}


@pytest.mark.parametrize("case", sorted(REFUSED_FILES))
def test_refused_state_file_fails_every_command(sim, established, case):
    REFUSED_FILES[case](sim)
    before = sim.listdir(LIFE)
    for command in COMMANDS:
        assert_unverified(gate(sim, *command_line(TOKEN_A, command)))
    # Nothing repaired, nothing recreated.
    assert sim.listdir(LIFE) == before


def test_transition_table_across_tokens(sim, established):
    def status(token, command, other=TOKEN_C):
        r = gate(sim, *command_line(token, command, other=other))
        ran = "argv0 " in r.stdout
        assert r.stderr == ("" if r.returncode != 74 else "lifecycle-gate-unverified\n"), r
        return r.returncode, ran

    assert status(TOKEN_A, "run") == (0, True)
    assert status(TOKEN_C, "finish-removal") == (74, False)  # never owned a removal

    # B claims the removal and revokes A.
    assert status(TOKEN_B, "remove", other=TOKEN_A) == (0, True)
    assert sim.read(OWNER) == TOKEN_B
    assert identity(sim, "removal-owner") == ("0o640", 5999, 5000, 1)
    assert sim.read(LIFE + "/revoked-" + TOKEN_A) == "revoked\n"
    assert identity(sim, "revoked-" + TOKEN_A) == ("0o640", 5999, 5000, 1)

    # While B's removal is in progress every other token is refused.
    for command in COMMANDS:
        assert status(TOKEN_A, command) == (73, False), command
        assert status(TOKEN_C, command, other=TOKEN_A) == (73, False), command
    assert not sim.exists(LIFE + "/revoked-" + TOKEN_C)
    # B's own commands behave normally and keep its claim.
    assert status(TOKEN_B, "run-shared") == (0, True)
    assert status(TOKEN_B, "prepare-removal", other=TOKEN_A) == (0, True)
    assert sim.read(OWNER) == TOKEN_B

    assert status(TOKEN_B, "finish-removal") == (0, False)
    assert not sim.exists(OWNER)
    assert sim.read(LIFE + "/completed-" + TOKEN_B) == "revoked\n"
    assert identity(sim, "completed-" + TOKEN_B) == ("0o640", 5999, 5000, 1)
    assert status(TOKEN_B, "finish-removal") == (0, False)

    # A stays revoked for good; revoking again is fine.
    assert status(TOKEN_A, "run") == (73, False)
    assert status(TOKEN_A, "revoke") == (0, False)
    assert status(TOKEN_A, "revoke") == (0, False)
    # A revoked token's remove still claims the removal and revokes, then is refused.
    assert status(TOKEN_A, "remove", other=TOKEN_C) == (73, False)
    assert sim.read(OWNER) == TOKEN_A
    assert sim.exists(LIFE + "/revoked-" + TOKEN_C)
    # Finishing is not barred by the revocation.
    assert status(TOKEN_A, "finish-removal") == (0, False)
    assert sorted(sim.listdir(LIFE)) == sorted([
        "gate-established", "lifecycle.lock", "completed-" + TOKEN_A, "completed-" + TOKEN_B,
        "revoked-" + TOKEN_A, "revoked-" + TOKEN_C])


def test_remove_naming_itself_fails_once_the_directory_is_set_up(sim, life):
    assert_unverified(gate(sim, TOKEN_A, "remove", TOKEN_A, REPORT))
    assert sim.listdir(LIFE) == ["gate-established", "lifecycle.lock"]


def test_unexecutable_program_fails_and_frees_the_lock(sim, established):
    sim.write("/tmp/not-executable", "#!/bin/sh\n", 0o644)
    for program in ("/tmp/missing", "/tmp/not-executable"):
        for command in ("run", "run-shared", "remove"):
            assert_unverified(gate(sim, *command_line(TOKEN_A, command, program=[program])))
            assert lock_is_free(sim, LOCK)


def test_another_user_runs_on_its_own_directory_only(sim, programs):
    sim.mkdir(LIFE, 0o750, 1000, 1000)
    r = gate(sim, TOKEN_A, "run", REPORT, uid=1000)
    assert (r.returncode, r.stderr) == (0, ""), r
    assert parse_report(r.stdout)["fd3"] == (LOCK, "exclusive")
    assert identity(sim, "lifecycle.lock") == ("0o640", 1000, 1000, 1)
    assert gate(sim, TOKEN_A, "revoke", uid=1000).returncode == 0
    assert identity(sim, "revoked-" + TOKEN_A) == ("0o640", 1000, 1000, 1)
    # Root does not take a user's directory; the user not the service account's.
    assert_unverified(gate(sim, TOKEN_B, "revoke"))
    sim.mkdir("/var/lib/service", 0o750, *SERVICE)
    assert_unverified(gate(sim, TOKEN_B, "revoke", directory="/var/lib/service", uid=1000))
    # The user's directory inside the service account's is refused too.
    sim.mkdir("/var/lib/service", 0o755, *SERVICE)
    sim.mkdir("/var/lib/service/user", 0o750, 1000, 1000)
    assert_unverified(gate(sim, TOKEN_B, "revoke", directory="/var/lib/service/user", uid=1000))


def test_shared_holders_proceed_together_while_exclusive_commands_wait(sim, established):
    first = Holder(sim, [LIFE, TOKEN_A, "run-shared"])
    assert first.started()
    # Started only now: a shared holder reading "removal-owner" while another
    # is still writing it fails by design.
    second = Holder(sim, [LIFE, TOKEN_B, "prepare-removal", TOKEN_C])
    assert second.started()
    assert first.report()["fd3"] == (LOCK, "shared")
    assert second.report()["fd3"] == (LOCK, "shared")

    waiting = Holder(sim, [LIFE, TOKEN_B, "run"])
    finishing = sim.spawn([GATE, LIFE, TOKEN_B, "finish-removal"], in_fd=None, out_fd=None)
    assert not waiting.started(timeout=1.0)
    assert finishing.alive()
    assert first.finish().returncode == 0
    assert not waiting.started(timeout=0.5)
    assert second.finish().returncode == 0

    # finish-removal may get the lock before or after run; each runs alone.
    assert waiting.started()
    assert waiting.report()["fd3"] == (LOCK, "exclusive")
    late_shared = Holder(sim, [LIFE, TOKEN_B, "run-shared"])
    assert not late_shared.started(timeout=1.0)
    assert waiting.finish().returncode == 0
    assert late_shared.started()
    assert late_shared.finish().returncode == 0
    assert finishing.result(timeout=20).returncode == 0
    assert sim.exists(LIFE + "/completed-" + TOKEN_B) and not sim.exists(OWNER)


REPLACED_WHILE_WAITING = {
    # The locked file moved aside (still one link) and a new one put at the
    # name: the lock taken is not the name's.
    "lock file": lambda sim: (sim.check(["/bin/mv", LOCK, LIFE + "/old.lock"]),
                              sim.write(LOCK, "", 0o640, *SERVICE)),
    # Another directory at the path: the lock held is not the path's.
    "directory": lambda sim: (sim.check(["/bin/mv", LIFE, LIFE + ".old"]),
                              sim.mkdir(LIFE, 0o750, *SERVICE)),
}


@pytest.mark.parametrize("case", sorted(REPLACED_WHILE_WAITING))
def test_replaced_while_waiting_for_the_lock(sim, established, case):
    holder = Holder(sim, [LIFE, TOKEN_A, "run"])
    assert holder.started()
    waiting = Holder(sim, [LIFE, TOKEN_B, "run"])
    assert not waiting.started(timeout=1.0)
    REPLACED_WHILE_WAITING[case](sim)
    assert holder.finish().returncode == 0
    assert_unverified(waiting.spawned.result(timeout=20))


def test_a_file_that_could_not_be_completed_is_taken_back(sim, programs):
    # A four-page file system: the marker of the first command takes one
    # page, a filler the rest, so the next file created cannot be written.
    sim.mkdir(LIFE, 0o755)
    sim.check(["/bin/mount", "-t", "tmpfs", "-o", "size=16k,mode=0750,uid=5999,gid=5000", "life", LIFE])
    assert gate(sim, TOKEN_C, "run", "/bin/true").returncode == 0
    sim.sh("cat /dev/zero >%s/filler" % LIFE)
    assert sim.stat(LIFE + "/filler").st_size > 0

    assert_unverified(gate(sim, TOKEN_A, "remove", TOKEN_B, REPORT))
    assert not sim.exists(OWNER)
    assert_unverified(gate(sim, TOKEN_A, "revoke"))
    assert not sim.exists(LIFE + "/revoked-" + TOKEN_A)

    # Nothing half-made blocks the directory once there is room again.
    sim.remove(LIFE + "/filler")
    r = gate(sim, TOKEN_A, "remove", TOKEN_B, REPORT)
    assert r.returncode == 0, r
    assert sim.read(OWNER) == TOKEN_A
