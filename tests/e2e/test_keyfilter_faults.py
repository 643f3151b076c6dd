"""c1-keyfilter with one write, sync, rename, link, unlink, mkdir or
create-open failing, once with ENOSPC and once with EIO, at every such call
of every command form and of each phase of the guardian: its start (traced
from the exec), its activation cycles, its announcement, a cycle's health
record, and its ends by ESCAPE, by a LOST line, at a shutdown, by lost peers
while the system runs, and by a restore (traced from a moment it waits for
the state lock, below).

After each failure: the one reply line says true only where the step
happened (the records then show it), no temporary file is left, the UI went
back to stock wherever an announced guardian ended (but at a shutdown) or a
launch failed, the documented follow-up (`--restore`) answers true and
leaves no active record, and the next arming, with a new token, announces.
The counts per error are printed; every point must recover.

The command forms walk every point. The guardian's phases take about three
minutes on two cores, so CI walks every third of their points (every ninth
under the asan preset); GATES_FAULT_STRIDE=1 walks them all."""

import fcntl
import os
import re
import signal
import time
import traceback

import pytest

import fault_support
import tvsim
from c1_support import parse_reply
from keyfilter_guard_support import KeyfilterGuardian, arm, arm_guardian, final_reply, gate, stop_line
from keyfilter_support import (ACTIVE, BROKER, COMPANION, HEALTH, OUTCOME, RUN, STATE, STOCK_HOME,
                               StandInGuardian, luna, now_ms)

RELEASE_C1 = [("close", COMPANION), ("launch", STOCK_HOME)]


def ends_with_release(calls):
    """A failed --home hands the UI back: the companion closed, stock Home
    launched; after a launch cut off by its deadline (a slow machine) the
    companion is closed once more, as documented."""
    return calls[-2:] == RELEASE_C1 or calls[-3:] == RELEASE_C1 + [("close", COMPANION)]
WRAPPER = "/.tvsim/traced-keyfilter"

pytestmark = pytest.mark.native_self_stat


def temporaries(sim):
    left = [STATE + "/" + n for n in sim.listdir(STATE) if n.startswith(".")]
    if sim.exists(RUN):
        left += [RUN + "/" + n for n in sim.listdir(RUN) if n.startswith(".")]
    return left


def records_show_an_end(sim, token, reply):
    """What a guardian's true reply promises."""
    line = stop_line(sim)
    if line is None or not line.startswith(token + " ") or sim.read(OUTCOME) != line:
        return "stop record %r, outcome %r (this token %s)" % (line, sim.read(OUTCOME) if sim.exists(OUTCOME) else None, token)
    if sim.exists(ACTIVE):
        return "active record left"
    return None


# -- the lives: each runs the process under test once -------------------------------
#
# run(sim, token, guard, inj) -> (reply, announced guardian ended by it or None)
# done(sim, token, reply, before) -> failure text or None, for a true reply


def one_shot(*args):
    def run(sim, token, guard, inj):
        argv = [token if a == "TOKEN" else a for a in args]
        r = sim.run(inj.wrap([tvsim.KEYFILTER] + argv), env=inj.env(), timeout=60)
        return parse_reply(r.stdout, r.stderr, r.returncode)
    return run


def lease_done(sim, token, reply, before):
    fields = sim.read(BROKER).split()
    return None if int(fields[3]) >= before else "broker record not renewed: %r" % fields


def reconnect_setup(sim, token):
    stand_in = StandInGuardian(sim, token)
    t = now_ms()
    stand_in.run_record("health", t, t, 2)
    stand_in.run_record("broker", t - 3000, 0, 0)
    return stand_in.stop


def reconnect_done(sim, token, reply, before):
    health = sim.read(HEALTH).split()
    broker = sim.read(BROKER).split()
    if health[5] != "4" or int(broker[3]) < before:
        return "health %r, broker %r" % (health, broker)
    return None


def restore_done(sim, token, reply, before):
    line = stop_line(sim)
    if line != "%s explicit_off\n" % token or sim.exists(ACTIVE):
        return "stop record %r, active %r" % (line, sim.exists(ACTIVE))
    return None


def retire_setup(sim, token):
    """A guardian of the previous boot that ended without a word."""
    guard = arm_guardian(sim, token)
    guard.process.signal(9)
    guard.wait()
    guard.close()
    sim.reboot()
    sim.remove(RUN)


def retire_done(sim, token, reply, before):
    return "active record left" if sim.exists(ACTIVE) else None


def home_setup(sim, token):
    sim.luna_script('{"returnValue":false}', match='applicationManager/launch {"id":"%s"}' % COMPANION)


# name: (setup, needs an announced guardian (its form), run, done when true)
LIVES = {
    "--status": (None, "--guard", one_shot("--status"), None),
    "--capabilities": (None, None, one_shot("--capabilities"), None),
    "--selfcheck": (None, None, one_shot("--selfcheck"), None),
    "--lease": (None, "--guard", one_shot("--lease"), lease_done),
    "--lease without a guardian": (None, None, one_shot("--lease"), lease_done),
    "--lease-reconnect": (reconnect_setup, None, one_shot("--lease-reconnect", "TOKEN"), reconnect_done),
    "--home that fails": (home_setup, "--guard", one_shot("--home", "TOKEN"), None),
    "--restore": (None, "--guard", one_shot("--restore"), restore_done),
    "--retire-boot": (retire_setup, None, one_shot("--retire-boot", "TOKEN"), retire_done),
}


class Session:
    """One simulator for a life's points; started again after a point that
    left it broken."""

    def __init__(self, build_dir):
        self.build_dir = build_dir
        self.sim = None
        self.fresh()

    def fresh(self):
        """A new simulator, with one arming ended by a restore behind it, as
        every point finds it: a counted call's ordinal depends on what the
        program finds on file (an earlier arming's stop record is read)."""
        self.close()
        self.sim = tvsim.Sim(self.build_dir)
        self.sim.start()
        arm(self.sim)
        assert gate(self.sim, "--restore")["returnValue"]

    def close(self):
        if self.sim is not None:
            self.sim.stop()
            self.sim = None

    def life(self, name, inj):
        """Sets the life up on a new arming (the previous point's recovery is
        proved by its announcement) and runs it. (reply, guardian or None,
        token, luna calls before)."""
        setup, form, run, _ = LIVES[name]
        sim = self.sim
        sim.luna_script('{"returnValue":true}')
        sim.systemctl_script("running\n")
        token = arm(sim)
        guard = arm_guardian(sim, token, form) if form else None
        self.undo = setup(sim, token) if setup is not None else None
        before = len(luna(sim))
        result = run(sim, token, guard, inj)
        if isinstance(result, tuple):
            reply, _ = result
        else:
            reply = result
        return reply, guard, token, before

    def recover(self, guard):
        """The documented follow-up: --restore ends whatever guards, removes
        the active record and hands the UI back."""
        sim = self.sim
        if self.undo is not None:
            self.undo()
        sim.luna_script('{"returnValue":true}')
        before = len(luna(sim))
        reply = gate(sim, "--restore")
        if guard is not None:
            guard.close()
        if (reply["reason"], reply["returnValue"]) != ("explicit_off", True):
            return "the restore answered %r" % reply
        # (A guardian that ended on another stop may hand it back meanwhile.)
        calls = luna(sim)[before:]
        if not set(RELEASE_C1) <= set(calls) or ("launch", COMPANION) in calls:
            return "the restore did not hand the UI back: %r" % luna(sim)[before:]
        if sim.exists(ACTIVE) or temporaries(sim):
            return "after the restore: active %r, temporaries %r" % (sim.exists(ACTIVE), temporaries(sim))
        return None


def sweep_life(build_dir, name):
    session = Session(build_dir)
    done = LIVES[name][3]
    try:
        def count_life():
            inj = fault_support.Injection(session.sim)
            reply, guard, token, _ = session.life(name, inj)
            assert reply["returnValue"] != (name == "--home that fails"), (name, reply)
            failure = session.recover(guard)
            assert failure is None, (name, failure)
            return own_points(inj)

        def fault_life(kind, n, ordinal, errno):
            inj = fault_support.Injection(session.sim, kind, n, errno, ordinal=ordinal)
            guard = None
            try:
                reply, guard, token, before = session.life(name, inj)
                hit = inj.hit()
                where = "%s, %s" % (name, hit)
                if hit is None:
                    failures = ["%s: the call was not reached (%r)" % (name, reply)]
                elif reply["returnValue"] and done is not None and done(session.sim, token, reply, before):
                    failures = ["%s: true, but %s" % (where, done(session.sim, token, reply, before))]
                elif [t for t in temporaries(session.sim) if not unlink_of(hit, t)]:
                    failures = ["%s: left %r" % (where, temporaries(session.sim))]
                else:
                    failures = []
                if name == "--home that fails" and not ends_with_release(luna(session.sim)[before:]):
                    failures.append("%s: UI not handed back: %r" % (where, luna(session.sim)[before:]))
                failure = session.recover(guard)
                if failure is not None:
                    failures.append("%s: %s" % (where, failure))
            except (AssertionError, RuntimeError):
                if any(line.startswith("write(1<") and line.endswith("(INJECTED)") for line in inj.lines()):
                    # The reply itself: standard output is a file of the
                    # harness here, a pipe on the television; not a point.
                    if guard is not None:
                        guard.close()
                    session.fresh()
                    return []
                failures = ["%s, %s #%d (%s): %s" % (name, kind, n, errno,
                                                     traceback.format_exc(limit=-2).replace("\n", " | "))]
            if failures:
                if guard is not None:
                    guard.close()
                session.fresh()
            return failures

        counts, failures = fault_support.sweep(count_life, fault_life)
        # The last recovery is proved by one more arming.
        token = arm(session.sim)
        with arm_guardian(session.sim, token) as guard:
            guard.input("ESCAPE\n")
            assert final_reply(guard)["returnValue"]
        return counts, failures
    finally:
        session.close()


def unlink_of(hit, path):
    """The injected call was the removal of this very temporary file."""
    return hit.startswith("unlink") and os.path.basename(path) in hit


def own_points(inj):
    """kind -> ordinals of the calls of that kind, leaving out the reply on
    standard output (a file of the harness's)."""
    points = {}
    for kind, (call, accept) in fault_support.KINDS.items():
        calls = [line for line in inj.lines() if line.startswith(call + "(")]
        ordinals = [i for i, line in enumerate(calls, 1)
                    if (accept is None or accept(line)) and not line.startswith("write(1<")]
        if ordinals:
            points[kind] = ordinals
    return points


# -- the guardian's phases -------------------------------------------------------
#
# A guardian cycles about fifty times a second, and how many cycles it makes
# while it waits for its peers depends on the machine; every cycle opens the
# state lock and reads records, and before its announcement it rewrites its
# health record. Counted from the start, the ordinals of those calls would
# differ from run to run. So each phase is walked where the calls come in
# the same order on every run:
#
# - its start, traced from the exec, up to the health record it writes
#   before its first cycle;
# - everything after it is parked: the harness holds the state lock, so
#   that the guardian waits for it in its next cycle; strace attaches there;
#   the peers' lines (READY, PING, the end) go into the pipes and the broker
#   has leased just before; then the lock is let go. From there on the
#   guardian reads one byte per cycle of what is already waiting, and every
#   run makes the same calls: its activation cycles, the announcement, a
#   cycle's health record, and its end. For the end by a restore the
#   announced guardian is stopped (SIGSTOP) between two cycles while the
#   restore writes its stop record, then continued into the held lock.
#
# A point that lands on another call than the counted one (a run that went
# otherwise on a loaded machine) is tried again; one that never lands on its
# call fails.

LOCK = STATE + "/lock"
ATTEMPTS = 3


def stride():
    """Every point with GATES_FAULT_STRIDE=1; CI takes every third (every
    ninth under the asan preset)."""
    if os.environ.get("GATES_FAULT_STRIDE"):
        return int(os.environ["GATES_FAULT_STRIDE"])
    return 9 if "asan" in os.path.basename(os.environ.get("GATES_BUILD_DIR", "").rstrip("/")) else 3


BOTH_READY = "READY\n"


def holds_open(sim, host_pid, path):
    """The process has the file open (a guardian waiting for the state lock
    holds its descriptor; between cycles it holds none)."""
    target = os.stat(sim.host_path(path))
    fds = "/proc/%d/fd" % host_pid
    for name in os.listdir(fds):
        try:
            st = os.stat(fds + "/" + name)
        except OSError:
            continue
        if (st.st_dev, st.st_ino) == (target.st_dev, target.st_ino):
            return True
    return False


def wait_for(condition, what, timeout=10):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.002)


class StateLock:
    """The state lock held by the harness (an open for reading is enough)."""

    def __init__(self, sim):
        self.fd = os.open(sim.host_path(LOCK), os.O_RDONLY | os.O_CLOEXEC)
        fcntl.flock(self.fd, fcntl.LOCK_EX)

    def release(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def cycles_pass(guard, reads=12):
    """Returns once the guardian has made a few more cycles (each reads its
    records): the records it holds open are then the ones on file, so that
    a traced cycle opens none again because of a write from before."""
    def read_calls():
        with open("/proc/%d/io" % guard.process.pid) as f:
            return int(next(line for line in f if line.startswith("syscr:")).split()[1])
    first = read_calls()
    wait_for(lambda: read_calls() >= first + reads, "the guardian made no cycle")


def park(sim, guard):
    """The state lock taken; returns once the guardian waits for it."""
    lock = StateLock(sim)
    try:
        wait_for(lambda: holds_open(sim, guard.process.pid, LOCK), "the guardian never waited for the lock")
    except BaseException:
        lock.release()
        raise
    return lock


def attach(sim, inj, guard):
    """strace attached to the guardian; returns once it traces."""
    tracer = sim.spawn(inj.wrap([])[:-1] + ["-p", str(guard.inner_pid)], in_fd=None, out_fd=None)
    status = "/proc/%d/status" % guard.process.pid
    wait_for(lambda: "TracerPid:\t0\n" not in open(status).read() or not tracer.alive(),
             "strace never attached")
    assert tracer.alive(), tracer.stderr
    return tracer


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def resume(guard):
    """SIGCONT to a stopped guardian and to the nsenter waiting for it,
    which saw it stop and stopped itself."""
    parent = int(stat_fields(guard.process.pid)[1])
    os.kill(guard.process.pid, signal.SIGCONT)
    os.kill(parent, signal.SIGCONT)


def stop_between_cycles(sim, guard):
    """SIGSTOP to the guardian at a moment it holds no state lock."""
    for _ in range(100):
        os.kill(guard.process.pid, signal.SIGSTOP)
        wait_for(lambda: stat_fields(guard.process.pid)[0] == "T", "the guardian did not stop")
        if not holds_open(sim, guard.process.pid, LOCK):
            return
        resume(guard)
        time.sleep(0.003)
    raise AssertionError("the guardian never stopped between two cycles")


class GuardianRun:
    """What one life of a guardian gave."""

    def __init__(self, guard):
        self.guard = guard
        self.reply = None
        self.announced = False
        self.restore = None  # a concurrent restore's reply


def started(sim, token, inj, run):
    """The guardian's start traced from the exec: READY, the broker, the
    announcement and an ESCAPE follow as any arming's do."""
    program = "/.tvsim/traced-keyfilter"
    sim.write(program, "#!/bin/sh\nexec %s\n" % " ".join(inj.wrap([tvsim.KEYFILTER]) + ['"$@"']), 0o755)
    guard = run.guard = KeyfilterGuardian(sim, token, "--guard", program=program, env=inj.env())
    guard.ready()
    guard.start_broker()
    guard.keep_beating()
    run.announced = guard.announcement(timeout=20) == "ARMED %s\n" % token
    guard.input("ESCAPE\n")
    run.reply = final_reply(guard, timeout=60)


def parked(form, input_lines, controller_lines, close=False):
    """A guardian started untraced and leased; parked, traced, given its
    peers' lines (and with close the end of both streams), and let go."""
    def life(sim, token, inj, run):
        guard = run.guard = KeyfilterGuardian(sim, token, form, env=inj.env())
        wait_for(lambda: sim.exists(ACTIVE), "the guardian never started")
        assert gate(sim, "--lease")["returnValue"]
        cycles_pass(guard)
        lock = park(sim, guard)
        try:
            tracer = attach(sim, inj, guard)
            guard.input(input_lines)
            guard.controller(controller_lines)
            if close:
                guard.close_input()
                guard.close_controller()
        finally:
            lock.release()
        run.announced = guard.announcement(timeout=20) == "ARMED %s\n" % token
        run.reply = final_reply(guard, timeout=60)
        tracer.wait(timeout=30)
    return life


def ended_by_restore(sim, token, inj, run):
    """An announced guardian stopped between two cycles; a restore writes
    its stop record and waits; the guardian, continued, parks and is traced
    before the cycle that finds the record."""
    guard = run.guard = arm_guardian(sim, token, env=inj.env())
    run.announced = True
    guard.stop_beating()
    guard.stop_broker()
    cycles_pass(guard)
    stop_between_cycles(sim, guard)
    try:
        restore = sim.spawn([tvsim.KEYFILTER, "--restore"], in_fd=None, out_fd=None)
        wait_for(lambda: stop_line(sim) == "%s explicit_off\n" % token, "the restore wrote no stop record")
        lock = StateLock(sim)
    finally:
        resume(guard)
    try:
        wait_for(lambda: holds_open(sim, guard.process.pid, LOCK), "the guardian never waited for the lock")
        tracer = attach(sim, inj, guard)
    finally:
        lock.release()
    run.reply = final_reply(guard, timeout=60)
    tracer.wait(timeout=30)
    r = restore.result(timeout=60)
    run.restore = parse_reply(r.stdout, r.stderr, r.returncode)


def through_start(lines):
    """The start: every call up to the first health record."""
    end = next((i for i, line in enumerate(lines) if line.startswith("renameat(")), len(lines) - 1)
    return range(end + 1)


def everything(lines):
    return range(len(lines))


def after_announcement(lines):
    """The calls after the announcement (the end's, for the lives whose
    activation ESCAPE's life walks already)."""
    at = next(i for i, line in enumerate(lines) if line.startswith("write(5<"))
    return range(at + 1, len(lines))


# name: (life, the calls walked, what the end does with the UI, its reason
# when undisturbed); UI: "release" (the guardian hands it back), "restore"
# (the restore does), "keep" (a shutdown touches nothing)
GUARDIAN_LIVES = {
    "guardian start": (started, through_start, "release", "escape"),
    "guardian activation, announcement, cycle and end by ESCAPE": (
        parked("--guard", BOTH_READY + "PING\nESCAPE\n", BOTH_READY + "PING\n"), everything, "release", "escape"),
    "guardian end by a LOST line": (
        parked("--guard", BOTH_READY + "LOST\n", BOTH_READY), after_announcement, "release", "input_lost"),
    "guardian end at a shutdown": (
        parked("--guard-resumable", BOTH_READY, BOTH_READY, close=True), after_announcement, "keep",
        "normal_shutdown"),
    "guardian end, peers lost while the system runs": (
        parked("--guard-resumable", BOTH_READY, BOTH_READY, close=True), after_announcement, "release",
        "input_lost"),
    "guardian end by a restore": (ended_by_restore, everything, "restore", "external_stop"),
}


_TOKEN = re.compile(r"[0-9a-f]{32}")
_NUMBER = re.compile(r"\d+")


def signature(line):
    """A traced call without what differs from run to run (token, pids,
    descriptors, times, the result)."""
    call = line.split(") = ")[0]
    if call.startswith("write("):
        call = call.split(", ")[0]  # what a record holds differs in its times and token
    return _NUMBER.sub("#", _TOKEN.sub("T", call))


def harness_pipe(line):
    """The reply on standard output and the announcement are written to
    files of the harness here (pipes on the television): not storage."""
    return line.startswith("write(1<") or line.startswith("write(5<")


def guardian_points(lines, window):
    """(kind, ordinal, signature) of the calls of the window, leaving out
    the harness's pipes; of the health records written in the
    cycles before the announcement (one per cycle) only the first and the
    last, which are the same call in the same state."""
    points = []
    for kind, (call, accept) in fault_support.KINDS.items():
        calls = [(i, line) for i, line in enumerate(lines) if line.startswith(call + "(")]
        for ordinal, (i, line) in enumerate(calls, 1):
            if i in window and (accept is None or accept(line)) and not harness_pipe(line):
                points.append((kind, ordinal, i, signature(line)))
    announced_at = next((i for i, line in enumerate(lines) if line.startswith("write(5<")), len(lines))
    kept = []
    for kind, ordinal, i, sig in points:
        same = [p[2] for p in points if p[0] == kind and p[3] == sig and p[2] < announced_at]
        if i < announced_at and "/.health." in sig and i not in (same[0], same[-1]):
            continue
        kept.append((kind, ordinal, sig))
    return kept


def stock_on_file(sim, token):
    """A true end or restore: the stop on file, no active record."""
    return records_show_an_end(sim, token, None)


def judge_guardian(session, name, run, token, before, hit):
    """Failure texts of one life under a fault."""
    sim = session.sim
    _, _, ui, _ = GUARDIAN_LIVES[name]
    reply = run.reply
    failures = []
    calls = luna(sim)[before:]
    released = any(calls[i:i + 2] == RELEASE_C1 for i in range(len(calls)))
    if reply["returnValue"] and stock_on_file(sim, token):
        failures.append("true, but %s" % stock_on_file(sim, token))
    if run.restore is not None and run.restore["returnValue"] and stock_on_file(sim, token):
        failures.append("the restore said true, but %s" % stock_on_file(sim, token))
    if run.announced:
        if reply["reason"] == "normal_shutdown":
            if calls:
                failures.append("a shutdown touched the UI: %r" % calls)
        elif ui in ("release", "keep") and not released:
            failures.append("UI not handed back after %r: %r" % (reply["reason"], calls))
        elif ui == "restore" and (run.restore["reason"] != "effect_busy" and not released):
            failures.append("UI not handed back by the restore %r: %r" % (run.restore, calls))
    left = [t for t in temporaries(sim) if not unlink_of(hit, t)]
    if left:
        failures.append("left %r" % left)
    return failures


def sweep_guardian(build_dir, name):
    life, window, _, undisturbed = GUARDIAN_LIVES[name]
    session = Session(build_dir)

    def one(inj):
        """One life on a new arming; (run, token, luna calls before)."""
        sim = session.sim
        sim.luna_script('{"returnValue":true}')
        sim.systemctl_script("stopping\n" if undisturbed == "normal_shutdown" else "running\n",
                             status=1 if undisturbed == "normal_shutdown" else 0)
        session.undo = None
        token = arm(sim)
        before = len(luna(sim))
        run = GuardianRun(None)
        try:
            life(sim, token, inj, run)
        except BaseException:
            if run.guard is not None:
                run.guard.close()
            raise
        return run, token, before

    try:
        for _ in range(ATTEMPTS):
            inj = fault_support.Injection(session.sim)
            run, token, _ = one(inj)
            counted_well = run.announced and run.reply["reason"] == undisturbed and run.reply["returnValue"]
            failure = session.recover(run.guard)
            assert failure is None, (name, failure)
            if counted_well:
                break
        else:
            raise AssertionError("%s: no undisturbed run to count (%r)" % (name, run.reply))
        lines = inj.lines()
        points = guardian_points(lines, window(lines))

        cases = [(kind, ordinal, sig, errno) for errno in fault_support.ERRNOS
                 for kind, ordinal, sig in points][::stride()]
        counts = {errno: sum(1 for c in cases if c[3] == errno) for errno in fault_support.ERRNOS}
        failures = []
        retries = 0
        for kind, ordinal, sig, errno in cases:
            for _ in range(ATTEMPTS):
                inj = fault_support.Injection(session.sim, kind, None, errno, ordinal=ordinal)
                run = None
                try:
                    run, token, before = one(inj)
                    hit = inj.hit()
                    landed = hit is not None and signature(hit) == sig
                    found = judge_guardian(session, name, run, token, before, hit) if landed else []
                    failure = session.recover(run.guard)
                    if failure is not None:
                        found.append(failure)
                except (AssertionError, RuntimeError):
                    landed = True
                    found = [traceback.format_exc(limit=-2).replace("\n", " | ")]
                if found:
                    failures += ["%s, %s (%s): %s" % (name, sig, errno, f) for f in found]
                    if run is not None and run.guard is not None:
                        run.guard.close()
                    session.fresh()
                if landed:
                    break
                retries += 1
            else:
                failures.append("%s, %s (%s): never reached in %d runs" % (name, sig, errno, ATTEMPTS))
        # The last recovery is proved by one more arming.
        token = arm(session.sim)
        with arm_guardian(session.sim, token) as guard:
            guard.input("ESCAPE\n")
            assert final_reply(guard)["returnValue"]
        return counts, len(points), failures, retries
    finally:
        session.close()


@pytest.mark.parametrize("name", list(GUARDIAN_LIVES))
def test_a_failing_call_in_every_phase_of_the_guardian_recovers(build_dir, capsys, name):
    fault_support.skip_if_emulated()
    counts, per_errno, failures, retries = sweep_guardian(build_dir, name)
    with capsys.disabled():
        print("\nc1-keyfilter %s: %s failing calls of %d points per error (every %d), %d did not recover, "
              "%d runs again after landing elsewhere"
              % (name, ", ".join("%d %s" % (counts[e], e) for e in fault_support.ERRNOS), per_errno, stride(),
                 len(failures), retries))
    assert failures == [], "\n".join(failures)


@pytest.mark.parametrize("name", list(LIVES))
def test_a_failing_call_at_every_point_recovers(build_dir, capsys, name):
    fault_support.skip_if_emulated()
    counts, failures = sweep_life(build_dir, name)
    with capsys.disabled():
        print("\nc1-keyfilter %s: %s failing calls, %d did not recover"
              % (name, ", ".join("%d %s" % (counts[e], e) for e in fault_support.ERRNOS), len(failures)))
    assert failures == []
