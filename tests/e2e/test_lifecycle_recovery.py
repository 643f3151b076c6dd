"""lifecycle-gate killed at every step of every transition, with the
follow-up commands that bring the directory back; and what keeps a
directory usable: an unwritten claim, files created with their final owner,
a nested call on the same directory, a refusal whose standard error has no
reader, and a group member's shared lock that makes exclusive commands wait.

Crashes are injected with strace (SIGKILL at the n-th call of one system
call), found from a trace of the same transition run to its end."""

import collections
import os
import time

import pytest

import fault_support
from c1_support import ARM_MACHINE, EMULATED
from lifecycle_support import (GATE, REPORT, TOKEN_A, TOKEN_B, TOKEN_C, UNVERIFIED, Holder,
                               assert_unverified, killed, lock_is_free, traced)
from lifecycle_support import programs, strace  # noqa: F401 (fixtures)

LIFE = "/var/lib/vorsel-life"
LOCK = LIFE + "/lifecycle.lock"
OWNER_FILE = LIFE + "/removal-owner"
OWNERS = {"root": (0, 0), "service account": (5999, 5000)}

# The owner is set with fchown32 on an ARM kernel (32-bit ids); strace names
# the call as the traced kernel does, and under qemu-arm it traces the
# host's fchown.
FCHOWN = "fchown32" if ARM_MACHINE else "fchown"
# The calls of a file's creation (open, owner, content, syncs) and removal.
STEP_CALLS = "openat,%s,write,fsync,unlinkat" % FCHOWN
# The traced calls that can change the directory, so the kill lands there.
CHANGING = (FCHOWN, "write", "fsync", "unlinkat")

RUNS = "runs PROGRAM"
MARK = "revoked\n"
ESTABLISHED = {"lifecycle.lock": "", "gate-established": MARK}
CLAIMED = {**ESTABLISHED, "removal-owner": TOKEN_A, "revoked-" + TOKEN_B: MARK}

# name: (files before, arguments after LIFE, answer, files after)
TRANSITIONS = {
    "run on a new directory": ({}, [TOKEN_A, "run", REPORT], RUNS, ESTABLISHED),
    "run-shared on a new directory": ({}, [TOKEN_A, "run-shared", REPORT], RUNS, ESTABLISHED),
    "revoke on a new directory": ({}, [TOKEN_A, "revoke"], 0,
                                  {**ESTABLISHED, "revoked-" + TOKEN_A: MARK}),
    "remove on a new directory": ({}, [TOKEN_A, "remove", TOKEN_B, REPORT], RUNS, CLAIMED),
    "prepare-removal on a new directory": ({}, [TOKEN_A, "prepare-removal", TOKEN_B, REPORT],
                                           RUNS, CLAIMED),
    "finish-removal on a new directory": ({}, [TOKEN_A, "finish-removal"], 74, ESTABLISHED),
    "revoke": (ESTABLISHED, [TOKEN_A, "revoke"], 0, {**ESTABLISHED, "revoked-" + TOKEN_A: MARK}),
    "remove": (ESTABLISHED, [TOKEN_A, "remove", TOKEN_B, REPORT], RUNS, CLAIMED),
    "prepare-removal (shared lock)": (ESTABLISHED, [TOKEN_A, "prepare-removal", TOKEN_B, REPORT],
                                      RUNS, CLAIMED),
    "finish-removal": (CLAIMED, [TOKEN_A, "finish-removal"], 0,
                       {**ESTABLISHED, "revoked-" + TOKEN_B: MARK, "completed-" + TOKEN_A: MARK}),
}


def gate(sim, *args, **kwargs):
    return sim.run([GATE, LIFE] + list(args), timeout=20, **kwargs)


def answer(r):
    """RUNS when PROGRAM ran, else the exit status (74 only with the message)."""
    if "argv0 " in r.stdout and r.returncode == 0:
        return RUNS
    if r.returncode == 74 and r.stderr != UNVERIFIED:
        return "74 without the message"
    return r.returncode


def prepare(sim, files, uid, gid):
    if sim.exists(LIFE):
        sim.remove(LIFE)
    sim.mkdir(LIFE, 0o750, uid, gid)
    for name, text in files.items():
        sim.write(LIFE + "/" + name, text, 0o640, uid, gid)


def files(sim, uid, gid):
    """Name: content of the directory's files, where content counts: the
    token in "removal-owner"; only the presence of the lock file and of a
    marker counts (one whose writer was killed is empty). Every file must
    be a state file of the directory (0640, its owner and group, one link)."""
    found = {}
    for name in sim.listdir(LIFE):
        st = sim.lstat(LIFE + "/" + name)
        if (st.st_mode & 0o107777, st.st_uid, st.st_gid, st.st_nlink) != (0o100640, uid, gid, 1):
            return "%s: mode %o, owner %d:%d, %d links" % (name, st.st_mode, st.st_uid, st.st_gid,
                                                          st.st_nlink)
        found[name] = sim.read(LIFE + "/" + name) if name == "removal-owner" else "present"
    return found


def present(expected):
    return {name: text if name == "removal-owner" else "present" for name, text in expected.items()}


def steps(lines):
    """(call, its ordinal among the traced calls of that name, trace line) of
    each step that creates, changes or removes a file of the directory."""
    counts = collections.Counter()
    found = []
    for line in lines:
        call = line.split("(", 1)[0]
        counts[call] += 1
        creates = call == "openat" and "O_CREAT" in line
        if creates or (call in CHANGING and not line.startswith("write(2,")):
            found.append((call, counts[call], line))
    return found


def follow_up(sim, args):
    """What a caller does after its command was killed: runs it again. A
    prepare-removal that then meets the empty claim of its killed run is
    refused under its shared lock; the caller runs it once as remove, whose
    exclusive lock clears that claim."""
    first = answer(gate(sim, *args))
    if args[1] != "prepare-removal" or first != 74:
        return first
    assert sim.read(OWNER_FILE) == "", "prepare-removal refused without an empty claim"
    return answer(gate(sim, args[0], "remove", *args[2:]))


def others_proceed(sim, claimed):
    """Another token is answered by the table, and runs once a standing claim
    is finished: nothing blocks the directory."""
    seen = [answer(gate(sim, TOKEN_C, "run", REPORT))]
    if claimed:
        seen += [answer(gate(sim, TOKEN_A, "finish-removal")), answer(gate(sim, TOKEN_C, "run", REPORT))]
    return seen == ([73, 0, RUNS] if claimed else [RUNS]) and lock_is_free(sim, LOCK)


@pytest.mark.parametrize("owner", sorted(OWNERS))
def test_killed_at_every_step_of_every_transition_recovers(sim, programs, strace, capsys, owner):
    if EMULATED and owner == "root":
        # Each step costs a few emulated runs; the service account's directory
        # takes the same path with more to get wrong (ids switched on create).
        pytest.skip("reduced set under qemu-arm: the service account's directory only")
    uid, gid = OWNERS[owner]
    points, failures = 0, []
    for name, (before, args, expected, after) in TRANSITIONS.items():
        prepare(sim, before, uid, gid)
        r, lines = traced(sim, [GATE, LIFE] + args, STEP_CALLS)
        assert answer(r) == expected and files(sim, uid, gid) == present(after), (name, r)
        transition_steps = steps(lines)
        assert transition_steps, name
        for call, ordinal, line in transition_steps:
            points += 1
            where = "%s, killed at %s" % (name, line)
            prepare(sim, before, uid, gid)
            r, _ = traced(sim, [GATE, LIFE] + args, STEP_CALLS,
                          inject="%s:signal=KILL:when=%d" % (call, ordinal))
            if not killed(r) or "argv0 " in r.stdout:
                failures.append("%s: not killed there (%r)" % (where, r))
                continue
            outcome = follow_up(sim, args)
            if outcome != expected:
                failures.append("%s: the follow-up answered %r, not %r" % (where, outcome, expected))
                continue
            left = files(sim, uid, gid)
            if left != present(after):
                failures.append("%s: left %r" % (where, left))
                continue
            if not others_proceed(sim, "removal-owner" in after):
                failures.append("%s: other tokens are blocked" % where)
    with capsys.disabled():
        print("\nlifecycle-gate killed at %d steps of %d transitions (directory of %s): %d recovered"
              % (points, len(TRANSITIONS), owner, points - len(failures)))
    assert failures == []


def test_empty_claim_of_a_killed_removal_is_cleared_only_under_the_exclusive_lock(sim, programs,
                                                                                  strace):
    prepare(sim, ESTABLISHED, 5999, 5000)
    claim = [TOKEN_A, "prepare-removal", TOKEN_B, REPORT]
    _, lines = traced(sim, [GATE, LIFE] + claim, "write")
    ordinal = [i for i, line in enumerate(lines, 1) if TOKEN_A in line]
    prepare(sim, ESTABLISHED, 5999, 5000)
    r, _ = traced(sim, [GATE, LIFE] + claim, "write", inject="write:signal=KILL:when=%d" % ordinal[0])
    assert killed(r)
    assert sim.read(OWNER_FILE) == ""

    # Shared holders may meet another holder's claim half-written: refused.
    for args in (claim, [TOKEN_C, "run-shared", REPORT]):
        assert_unverified(gate(sim, *args))
    assert sim.exists(OWNER_FILE)
    # Alone under the exclusive lock it can only be a claim whose PROGRAM
    # never ran: removed, the directory synced, and absent.
    r, lines = traced(sim, [GATE, LIFE, TOKEN_C, "revoke"], "unlinkat,fsync,openat")
    assert r.returncode == 0, r
    assert not sim.exists(OWNER_FILE)
    removed = [i for i, line in enumerate(lines) if line.startswith("unlinkat(") and "removal-owner" in line]
    directory = [line for line in lines if line.startswith("openat(") and '"vorsel-life"' in line][0]
    assert removed and lines[removed[0] + 1] == "fsync(%s) = 0" % directory.rsplit("= ", 1)[1], lines
    assert answer(gate(sim, *claim)) == RUNS
    assert sim.read(OWNER_FILE) == TOKEN_A


def test_files_are_created_with_the_directory_owner_from_the_start(sim, programs, strace):
    prepare(sim, {}, 5999, 5000)
    # Killed right after lifecycle.lock was created, before its fchown: the
    # file already has the directory's owner and group.
    r, _ = traced(sim, [GATE, LIFE, TOKEN_A, "run", REPORT], FCHOWN, inject=FCHOWN + ":signal=KILL:when=1")
    assert killed(r)
    assert files(sim, 5999, 5000) == {"lifecycle.lock": "present"}
    assert answer(gate(sim, TOKEN_A, "run", REPORT)) == RUNS

    # A just-created file that fails its check is removed again, with the
    # directory synced, and blocks nothing.
    prepare(sim, {}, 5999, 5000)
    r, lines = traced(sim, [GATE, LIFE, TOKEN_A, "run", REPORT], FCHOWN + ",unlinkat,fsync",
                      inject=FCHOWN + ":error=EPERM:when=1")
    assert_unverified(r)
    assert sim.listdir(LIFE) == []
    assert [line.split("(")[0] for line in lines] == [FCHOWN, "unlinkat", "fsync"], lines
    assert answer(gate(sim, TOKEN_A, "run", REPORT)) == RUNS


def wait_for(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def nested(sim, outer, inner):
    """outer runs a shell that calls lifecycle-gate with inner on the same
    directory, keeping descriptor 3, and reports the inner status."""
    script = '"$0" "$@" >/dev/null; echo "nested $?"'
    return gate(sim, *outer, "/bin/sh", "-c", script, GATE, LIFE, *inner)


def test_nested_call_on_the_same_directory_is_refused_instead_of_waiting_for_itself(sim, programs):
    prepare(sim, ESTABLISHED, 5999, 5000)
    for outer, inner in (([TOKEN_A, "run"], [TOKEN_A, "finish-removal"]),
                         ([TOKEN_A, "run"], [TOKEN_B, "revoke"]),
                         ([TOKEN_A, "run-shared"], [TOKEN_A, "run", "/bin/true"]),
                         ([TOKEN_A, "prepare-removal", TOKEN_B], [TOKEN_A, "revoke"])):
        r = nested(sim, outer, inner)
        assert (r.returncode, r.stdout, r.stderr) == (0, "nested 74\n", UNVERIFIED), (outer, inner, r)
    assert not sim.exists(LIFE + "/revoked-" + TOKEN_A)
    # Shared inside shared does not conflict and proceeds.
    prepare(sim, ESTABLISHED, 5999, 5000)
    r = nested(sim, [TOKEN_A, "run-shared"], [TOKEN_B, "run-shared", "/bin/true"])
    assert (r.returncode, r.stdout, r.stderr) == (0, "nested 0\n", ""), r
    assert lock_is_free(sim, LOCK)


def test_refusal_exits_74_when_standard_error_has_no_reader(sim, programs):
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        r = sim.run([GATE, LIFE, TOKEN_A, "revoke"], fds={2: write_end})
    finally:
        os.close(write_end)
    assert r.returncode == 74, r


def test_group_member_holding_a_shared_lock_makes_exclusive_commands_wait(sim, programs):
    # The directory's group is trusted like its participants: a member may
    # open the 0640 lock file and hold a shared lock; exclusive commands,
    # root's included, wait until it lets go.
    prepare(sim, ESTABLISHED, 5999, 5000)
    member = sim.spawn(["/usr/bin/flock", "-s", LOCK, "/bin/sh", "-c",
                        "echo held; while [ ! -e /tmp/release-member ]; do sleep 0.05; done"],
                       in_fd=None, out_fd=None, uid=1000, gid=5000)
    assert wait_for(lambda: member.stdout == "held\n" or not member.alive())
    assert member.stdout == "held\n"

    exclusive = Holder(sim, [LIFE, TOKEN_A, "run"])
    shared = Holder(sim, [LIFE, TOKEN_B, "run-shared"])
    assert shared.started()
    assert not exclusive.started(timeout=2.0)
    assert shared.finish().returncode == 0
    assert not exclusive.started(timeout=1.0)

    sim.write("/tmp/release-member", "")
    assert member.result(timeout=20).returncode == 0
    assert exclusive.started()
    assert exclusive.finish().returncode == 0


# ---- a failing write, sync, rename, link, unlink, mkdir or create ------------

def own_points(inj):
    """kind -> ordinals of the calls of that kind lifecycle-gate itself made,
    before it became PROGRAM (whose calls the trace follows as well)."""
    lines = inj.lines()
    execs = [i for i, line in enumerate(lines) if line.startswith("execve(")]
    own = lines[:execs[1]] if len(execs) > 1 else lines
    points = {}
    for kind, (call, accept) in fault_support.KINDS.items():
        calls = [line for line in own if line.startswith(call + "(")]
        ordinals = [i for i, line in enumerate(calls, 1) if accept is None or accept(line)]
        if ordinals:
            points[kind] = ordinals
    return points


def test_a_failing_call_at_every_step_of_every_transition_recovers(sim, programs, capsys):
    """Each call of every transition that changes the directory fails once
    with ENOSPC and once with EIO: the answer is the failure status with its
    message (PROGRAM not run), nothing half-made is left, and the command
    run again by its caller answers as it would have, with the directory as
    it would have been, and other tokens unblocked. Directory of the service
    account, which also switches the creating ids."""
    fault_support.skip_if_emulated()
    uid, gid = OWNERS["service account"]
    totals = collections.Counter()
    failures = []
    for name, (before, args, expected, after) in TRANSITIONS.items():
        def count_life():
            prepare(sim, before, uid, gid)
            inj = fault_support.Injection(sim)
            r = sim.run(inj.wrap([GATE, LIFE] + args), env=inj.env(), timeout=20)
            assert answer(r) == expected and files(sim, uid, gid) == present(after), (name, r)
            return own_points(inj)

        def fault_life(kind, n, ordinal, errno):
            prepare(sim, before, uid, gid)
            inj = fault_support.Injection(sim, kind, n, errno, ordinal=ordinal)
            r = sim.run(inj.wrap([GATE, LIFE] + args), env=inj.env(), timeout=20)
            hit = inj.hit()
            where = "%s, %s" % (name, hit)
            if hit is None:
                return ["%s: the call was not reached (%r)" % (name, r)]
            if answer(r) != 74 or "argv0 " in r.stdout:
                return ["%s: answered %r" % (where, answer(r))]
            outcome = follow_up(sim, args)
            if outcome != expected:
                return ["%s: the follow-up answered %r, not %r" % (where, outcome, expected)]
            left = files(sim, uid, gid)
            if left != present(after):
                return ["%s: left %r" % (where, left)]
            if not others_proceed(sim, "removal-owner" in after):
                return ["%s: other tokens are blocked" % where]
            return []

        counts, found = fault_support.sweep(count_life, fault_life)
        totals.update(counts)
        failures += found
    with capsys.disabled():
        print("\nlifecycle-gate: %s failing calls over %d transitions, %d did not recover"
              % (", ".join("%d %s" % (totals[e], e) for e in fault_support.ERRNOS),
                 len(TRANSITIONS), len(failures)))
    assert failures == []
