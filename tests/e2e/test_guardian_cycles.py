"""Both guardians read their files only when something may have changed them
(an inotify watch on the records, the directories on their paths, the Home
target and the mount table, with a full check at a slower pace besides; see
docs/performance.md). Without inotify they read everything on every cycle.
Each timeline below runs twice, side by side in two simulators: under the
usual cycle, and with inotify made unavailable by the 3.10 launcher's
--without-inotify (a test driver), which leaves the full check on every
cycle. Both runs must end alike: the same reply, records and luna-send
calls. Both run under the launcher, so the watched cycle also runs with
Linux 3.10's system calls."""

import os
import platform
import signal
import threading
import time

import pytest

import tvsim
from c1_support import EMULATED, STOCK_HOME, Guardian, launches, mounted_targets, TARGETS
from c1_support import ACTIVE as C1_ACTIVE, OUTCOME as C1_OUTCOME, STOPPED as C1_STOPPED
from c1_support import gate as c1_gate
from keyfilter_guard_support import KeyfilterGuardian, final_reply
from keyfilter_support import ACTIVE, BROKER, OUTCOME, STOPPED, kf, luna
from tvsim.arming import write_atomically

BUILD = os.environ.get("GATES_BUILD_DIR", "")
LAUNCHER = "/opt/build/tests/drivers/as_linux_3_10"
CYCLES = {"watched": [LAUNCHER], "full": [LAUNCHER, "--without-inotify"]}

pytestmark = [
    pytest.mark.native_self_stat,
    pytest.mark.skipif(
        platform.machine() != "x86_64" or EMULATED or
        not os.access(os.path.join(BUILD, "tests", "drivers", "as_linux_3_10"), os.X_OK),
        reason="the launcher is built for the host only by a host build"),
]


def side_by_side(build_dir, timelines, run):
    """Every timeline, one after the other, in a simulator of its own per
    cycle, the two cycles at once: run(sim, wrapper, timeline) gives what a
    timeline ended with. The results by cycle, a list in the table's order."""
    results, errors = {}, {}

    def one(name):
        try:
            with tvsim.Sim(build_dir) as sim:
                results[name] = [run(sim, CYCLES[name], t) for t in timelines]
        except BaseException as e:  # re-raised below, in the test's thread
            errors[name] = e

    threads = [threading.Thread(target=one, args=(name,)) for name in CYCLES]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for name, error in errors.items():
        raise AssertionError("the %s cycle's run failed" % name) from error
    return results


def assert_alike(timelines, results):
    for i, timeline in enumerate(timelines):
        assert results["watched"][i] == results["full"][i], timeline[0]


def holds_inotify(process):
    """The guardian holds an inotify descriptor (its watch is in use)."""
    fd_dir = "/proc/%d/fd" % process.pid
    try:
        return any(os.readlink(os.path.join(fd_dir, fd)) == "anon_inode:inotify" for fd in os.listdir(fd_dir))
    except OSError:
        return False


def assert_watching(process, wrapper):
    """Only the usual cycle watches: otherwise both runs could be the same
    cycle and the comparison would prove nothing."""
    expected = "--without-inotify" not in wrapper
    deadline = time.monotonic() + 5
    while holds_inotify(process) != expected and time.monotonic() < deadline:
        time.sleep(0.05)
    assert holds_inotify(process) == expected


def read_or_none(sim, path):
    return sim.read(path) if sim.exists(path) else None


def write_in_place(sim, path, text):
    """Overwrites the start of a file without truncating it or replacing it:
    same inode, and with a text of the same length, the same size."""
    with open(sim.host_path(path), "r+") as f:
        f.write(text)


def replace_home_target(sim):
    """The Home launcher replaced by a copy of itself, renamed over it."""
    host = sim.host_path(tvsim.HOME_EXE)
    with open(host, "rb") as f:
        data = f.read()
    sim.write("/usr/bin/.home.new", data, 0o755)
    os.rename(sim.host_path("/usr/bin/.home.new"), host)


def stop_same_size(path):
    """A stop record of another token by rename, which changes nothing; then
    the same bytes rewritten in place with the guardian's token."""
    def act(sim, guard, token, other):
        write_atomically(sim, path, "%s lease_expired\n" % other)
        time.sleep(0.3)
        assert guard.process.alive()
        write_in_place(sim, path, token)
    return act


# -- c1-keyfilter ------------------------------------------------------------------

def stale_broker_in_place(sim, guard, token, other):
    """The broker falls silent, and its record is rewritten in place at the
    same size with a renewal 2500 ms old."""
    guard.stop_broker()
    fields = sim.read(BROKER).split(" ")
    old = str(int(fields[3]) - 2500)
    if len(old) != len(fields[3]):
        pytest.skip("the clock is at a power of ten")
    fields[3] = old
    write_in_place(sim, BROKER, " ".join(fields))


def keyfilter_config_by_rename(sim, guard, token, other):
    lines = sim.read(tvsim.KF_CONFIG).split("\n")
    lines[1] = "token " + other
    write_atomically(sim, tvsim.KF_CONFIG, "\n".join(lines))


KEYFILTER_TIMELINES = [
    ("ESCAPE", 0, lambda sim, guard, token, other: guard.input("ESCAPE\n")),
    ("LOST on the controller", 0, lambda sim, guard, token, other: guard.controller("LOST\n")),
    ("malformed input", 0, lambda sim, guard, token, other: guard.input("ping\n")),
    ("input closed", 0, lambda sim, guard, token, other: (guard.stop_beating(), guard.close_input())),
    ("SIGTERM", 0, lambda sim, guard, token, other: guard.process.signal(signal.SIGTERM)),
    ("the caller's bound", 2, lambda sim, guard, token, other: None),
    ("broker silent", 0, lambda sim, guard, token, other: guard.stop_broker()),
    ("broker record stale, in place at the same size", 0, stale_broker_in_place),
    ("--restore", 0, lambda sim, guard, token, other: kf(sim, "--restore")),
    ("--home, then ESCAPE", 0,
     lambda sim, guard, token, other: (kf(sim, "--home", token), guard.input("ESCAPE\n"))),
    ("stop record of another process, by rename", 0,
     lambda sim, guard, token, other: write_atomically(sim, STOPPED, "%s lease_expired\n" % token)),
    ("stop record rewritten in place at the same size", 0, stop_same_size(STOPPED)),
    ("config rewritten by rename", 0, keyfilter_config_by_rename),
    ("Home target replaced", 0, lambda sim, guard, token, other: replace_home_target(sim)),
]


def test_keyfilter_guardian_ends_alike_on_either_cycle(build_dir):
    timelines = [(name, seconds, act, tvsim.new_token(), tvsim.new_token())
                 for name, seconds, act in KEYFILTER_TIMELINES]

    def run(sim, wrapper, timeline):
        _, seconds, act, token, other = timeline
        sim.arm_keyfilter(token)
        sim.clear_calls("luna-send")
        with KeyfilterGuardian(sim, token, "--guard", seconds, wrapper=wrapper) as guard:
            assert guard.ready()
            guard.start_broker()
            guard.keep_beating()
            assert guard.announcement() == "ARMED %s\n" % token
            assert_watching(guard.process, wrapper)
            act(sim, guard, token, other)
            reply = final_reply(guard)
        reply["guardian_pid"] = bool(reply["guardian_pid"])
        return {"reply": reply, "stopped": read_or_none(sim, STOPPED), "outcome": read_or_none(sim, OUTCOME),
                "active": sim.exists(ACTIVE), "luna": luna(sim)}

    assert_alike(timelines, side_by_side(build_dir, timelines, run))


# -- c1-gate -----------------------------------------------------------------------

def c1_config_rewritten(sim, guardian, token, other):
    lines = sim.read(tvsim.C1_CONFIG).split("\n")
    lines[1] = "token " + other
    write_atomically(sim, tvsim.C1_CONFIG, "\n".join(lines))


def c1_ends_by_itself(act):
    """The guardian sees what act did at a PING: the peer beats on until the
    guardian has ended (its reply is read after)."""
    def then_wait(sim, guardian, token, other):
        act(sim, guardian, token, other)
        deadline = time.monotonic() + 10
        while guardian.process.alive() and time.monotonic() < deadline:
            time.sleep(0.05)
    return then_wait


C1_TIMELINES = [
    ("ESCAPE", lambda sim, guardian, token, other: guardian.process.write_line("ESCAPE")),
    ("heartbeat lost", lambda sim, guardian, token, other: guardian.stop_pinging()),
    # No PING between the restore's stop record and its SIGTERM: the guardian
    # ends on the signal.
    ("--restore", lambda sim, guardian, token, other: (guardian.stop_pinging(),
                                                        c1_gate(sim, tvsim.C1_GATE, "--restore"))),
    ("stop record of another process, by rename", c1_ends_by_itself(
        lambda sim, guardian, token, other: write_atomically(sim, C1_STOPPED, "%s lease_expired\n" % token))),
    ("stop record rewritten in place at the same size", c1_ends_by_itself(stop_same_size(C1_STOPPED))),
    ("config rewritten by rename", c1_ends_by_itself(c1_config_rewritten)),
]


def test_c1_gate_guardian_ends_alike_on_either_cycle(build_dir):
    timelines = [(name, act, tvsim.new_token(), tvsim.new_token()) for name, act in C1_TIMELINES]

    def run(sim, wrapper, timeline):
        _, act, token, other = timeline
        sim.arm_c1(token)
        sim.make_checkpoint_dirs()
        sim.clear_calls("luna-send")
        guardian = Guardian(sim, token, wrapper=wrapper)
        try:
            assert_watching(guardian.process, wrapper)
            act(sim, guardian, token, other)
            reply, code = guardian.final_reply()
        finally:
            guardian.close()
        reply = {k: (bool(v) if k.endswith("pid") else v) for k, v in reply.items()}
        # The stock launcher is started detached: give it time to show.
        deadline = time.monotonic() + 5
        while not launches(sim, STOCK_HOME) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        return {"reply": reply, "code": code, "stopped": read_or_none(sim, C1_STOPPED),
                "outcome": read_or_none(sim, C1_OUTCOME), "active": sim.exists(C1_ACTIVE),
                "mounted": sorted(set(TARGETS) & mounted_targets(sim).keys()),
                "luna": [c[-1] for c in sim.luna_calls()]}

    assert_alike(timelines, side_by_side(build_dir, timelines, run))
