"""c1-gate's guardian with the real binary in the simulator. The harness plays
the arming party: it writes the config token file, starts `--guard` with two
FIFOs, says READY, reads the ARMED line and keeps the heartbeat going."""

import fcntl
import json
import os
import signal
import tempfile
import threading
import time

import pytest

import tvsim
from c1_support import (ACTIVE, COMPANION, EMULATED, HOME_EXE, OUTCOME, STOCK_HOME, STOPPED,
                        TARGETS, launches, mounted_targets, wait_for_launch)

STATE = tvsim.C1_STATE_DIR
LOCK = STATE + "/lock"
LEASE = tvsim.C1_RUN_DIR + "/gate.lease"
PING_EVERY_S = 0.5
HEARTBEAT_S = 2.0


# -- the arming party ---------------------------------------------------------

def start_guard(sim, token, seconds=0, in_fd=3, out_fd=4):
    return sim.spawn([tvsim.C1_GATE, "--guard", token, str(in_fd), str(out_fd), str(seconds)],
                     in_fd=in_fd, out_fd=out_fd)


def catches(guard, number):
    with open("/proc/%d/status" % guard.pid) as f:
        for line in f:
            if line.startswith("SigCgt:"):
                return bool(int(line.split()[1], 16) & (1 << (number - 1)))
    return False


def start_waiting_guard(sim, token, seconds=0):
    """A guardian past its journal, waiting for READY: its stop handlers are
    installed right after the journal is written."""
    guard = start_guard(sim, token, seconds)
    deadline = time.monotonic() + 10
    # Under qemu-user the emulator catches every signal from the start, so
    # the journal tells there that the guardian got this far.
    while not (catches(guard, signal.SIGTERM) and sim.exists(ACTIVE)):
        assert time.monotonic() < deadline, "the guardian never got to wait for READY"
        time.sleep(0.01)
    if EMULATED:
        time.sleep(0.5)  # the handlers follow the journal
    return guard


def arm(sim, token, seconds=0):
    """A guardian that said ARMED, with the mounts in place."""
    guard = start_guard(sim, token, seconds)
    assert guard.write_line("READY")
    assert guard.read_line(timeout=10) == "ARMED %s\n" % token
    # Announced once, then the guardian closes its end.
    assert guard.read_to_end(timeout=10) == ""
    return guard


class Heartbeat:
    """PINGs from a thread every PING_EVERY_S, well inside the 2000 ms window,
    until stopped or the guardian stops reading."""

    def __init__(self, guard):
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(guard,), daemon=True)
        self._thread.start()

    def _run(self, guard):
        while not self._stop.wait(PING_EVERY_S):
            if not guard.write_line("PING"):
                return

    def stop(self):
        self._stop.set()
        self._thread.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def ping(guard, times=2):
    for _ in range(times):
        time.sleep(PING_EVERY_S)
        assert guard.write_line("PING")


def parse_reply(stdout, stderr, code):
    """The one status line of an invocation, checked against its exit status."""
    assert stderr == "", "the gate never writes to standard error"
    assert stdout.count("\n") == 1 and stdout.endswith("\n"), stdout
    reply = json.loads(stdout)
    assert code == (0 if reply["returnValue"] is True else 1), (code, stdout)
    return reply


def final_reply(guard, timeout=20):
    code = guard.wait(timeout)
    return parse_reply(guard.stdout, guard.stderr, code)


def gate(sim, *args):
    r = sim.run([tvsim.C1_GATE] + list(args))
    return parse_reply(r.stdout, r.stderr, r.returncode)


def status(sim):
    return gate(sim, "--status")


def assert_armed(sim, token, guard):
    assert set(TARGETS) <= mounted_targets(sim).keys()
    assert sim.read(HOME_EXE, text=False) == sim.read(tvsim.C1_GATE, text=False)
    for directory in tvsim.CHECKPOINT_DIRS:
        assert sim.listdir(directory) == []
    reply = status(sim)
    assert (reply["state"], reply["mounted"], reply["healthy"]) == ("armed", True, True)
    assert (reply["token"], reply["guardian_pid"], reply["returnValue"]) == \
        (token, guard.inner_pid, True)
    lease = sim.read(LEASE).split(" ")
    assert (lease[0], int(lease[1])) == (token, guard.inner_pid)


def assert_stock_again(sim, token, recorded, stock_bytes, launched=True):
    """Nothing mounted, no record, the first stop reason kept in both records,
    the stock Home executable back and (unless the ending launches nothing)
    the stock launcher started."""
    assert not set(TARGETS) & mounted_targets(sim).keys()
    assert sim.read(HOME_EXE, text=False) == stock_bytes
    assert not sim.exists(ACTIVE)
    assert sim.read(STOPPED) == sim.read(OUTCOME) == "%s %s\n" % (token, recorded)
    if launched:
        assert wait_for_launch(sim, STOCK_HOME) >= 1
    reply = status(sim)
    assert (reply["state"], reply["mounted"], reply["stock_verified"], reply["stopped"]) == \
        ("stopped", False, True, True)
    assert (reply["reason"], reply["guardian_pid"], reply["returnValue"]) == (recorded, 0, True)


def assert_final(reply, reason, return_value):
    assert (reply["reason"], reply["returnValue"]) == (reason, return_value)
    assert (reply["state"], reply["mounted"], reply["guardian_pid"]) == ("stopped", False, 0)


@pytest.fixture
def token(sim):
    value = sim.arm_c1()
    sim.make_checkpoint_dirs()
    return value


@pytest.fixture
def stock(sim, token):
    """The stock Home executable's bytes, to compare with after a restore."""
    return sim.read(HOME_EXE, text=False)


@pytest.fixture
def state_lock(sim, token):
    """Holds c1-gate's state lock from the harness, as another gate process would."""
    status(sim)  # the first gate process creates the lock file
    held = []

    def take():
        fd = os.open(sim.host_path(LOCK), os.O_RDWR | os.O_CLOEXEC)
        fcntl.flock(fd, fcntl.LOCK_EX)
        held.append(fd)

    def release():
        while held:
            os.close(held.pop())

    take.release = release
    yield take
    release()


# -- arming ---------------------------------------------------------------------

@pytest.mark.native_self_stat
def test_armed_session_redirects_home_and_answers_preload(sim, token, stock):
    guard = arm(sim, token)
    with Heartbeat(guard):
        assert_armed(sim, token, guard)
        # The platform starts the Home launcher's path, which shows the gate.
        r = sim.run([HOME_EXE, '{"launchMode":"normal"}'])
        reply = parse_reply(r.stdout, r.stderr, r.returncode)
        assert (reply["reason"], reply["state"], reply["returnValue"]) == ("redirected", "armed", True)
        assert len(launches(sim, COMPANION)) == 1
        r = sim.run([HOME_EXE, '{"params":{"preload":"full"}}'])
        reply = parse_reply(r.stdout, r.stderr, r.returncode)
        assert (reply["reason"], reply["state"], reply["returnValue"]) == ("preload", "armed", True)
        assert len(launches(sim, COMPANION)) == 1
        assert launches(sim, STOCK_HOME) == []
        # Heartbeats keep it armed well past one window.
        time.sleep(2 * HEARTBEAT_S)
        assert status(sim)["state"] == "armed"
    assert guard.write_line("ESCAPE")
    assert_final(final_reply(guard), "escape", True)
    assert_stock_again(sim, token, "escape", stock)


def test_without_checkpoint_directories_only_the_executable_is_covered(sim):
    stock = sim.read(HOME_EXE, text=False)
    token = sim.arm_c1()
    guard = arm(sim, token)
    assert HOME_EXE in mounted_targets(sim)
    assert not any(sim.exists(d) for d in tvsim.CHECKPOINT_DIRS)
    guard.close_input()
    assert_final(final_reply(guard), "input_lost", True)
    assert_stock_again(sim, token, "input_lost", stock)


# -- endings of an armed guard ----------------------------------------------------

def send(text):
    return lambda sim, guard: guard.write(text)


def close_input(sim, guard):
    guard.close_input()


def deliver(number):
    return lambda sim, guard: guard.signal(number)


def stay_silent(sim, guard):
    pass


ARMED_ENDINGS = [
    ("silence", stay_silent, "heartbeat_expired"),
    ("LOST", send("LOST\n"), "input_lost"),
    ("ESCAPE", send("ESCAPE\n"), "escape"),
    ("LGHOME", send("LGHOME\n"), "lg_home"),
    ("lower-case ping", send("ping\n"), "malformed_input"),
    ("sixteen letters", send("PINGPINGPINGPING"), "malformed_input"),
    ("fifteen letters that are no message", send("PINGPINGPINGPIN\n"), "malformed_input"),
    ("carriage return", send("PING\r\n"), "malformed_input"),
    ("a second READY", send("READY\n"), "malformed_input"),
    ("input pipe closed", close_input, "input_lost"),
] + [("SIG" + name, deliver(getattr(signal, "SIG" + name)), "signal")
     for name in ("TERM", "INT", "HUP", "QUIT", "USR1", "USR2", "ALRM")]


@pytest.mark.parametrize("action,reason", [e[1:] for e in ARMED_ENDINGS],
                         ids=[e[0] for e in ARMED_ENDINGS])
def test_every_ending_restores_and_launches_stock(sim, token, stock, action, reason):
    guard = arm(sim, token)
    ping(guard)
    last_ping = time.monotonic()
    action(sim, guard)
    assert_final(final_reply(guard), reason, True)
    if reason == "heartbeat_expired":
        assert time.monotonic() - last_ping >= HEARTBEAT_S
    assert_stock_again(sim, token, reason, stock)


def test_the_seconds_bound_ends_a_guard_that_keeps_beating(sim, token, stock):
    started = time.monotonic()
    guard = arm(sim, token, seconds=3)
    with Heartbeat(guard):
        reply = final_reply(guard)
    assert time.monotonic() - started >= 3.0
    assert_final(reply, "trial_expired", True)
    assert_stock_again(sim, token, "trial_expired", stock)


def stall(guard, seconds, meanwhile=lambda: None):
    """SIGSTOP to the guardian for a while, then SIGCONT to it and to the
    nsenter waiting for it (which saw it stop and stopped itself)."""
    with open("/proc/%d/stat" % guard.pid) as f:
        parent = int(f.read().rsplit(")", 1)[1].split()[1])
    os.kill(guard.pid, signal.SIGSTOP)
    time.sleep(seconds)
    meanwhile()
    os.kill(guard.pid, signal.SIGCONT)
    os.kill(parent, signal.SIGCONT)


@pytest.mark.native_self_stat
def test_a_stalled_guardian_reads_the_heartbeats_that_came_meanwhile(sim, token, stock):
    """A guardian that did not run for longer than a heartbeat window (a
    stop, a starved process on a busy television) while its peer beat on
    reads the PINGs waiting in its pipe before it judges the peer silent."""
    guard = arm(sim, token)
    with Heartbeat(guard):
        stall(guard, HEARTBEAT_S + 0.5)
        time.sleep(2 * PING_EVERY_S)
        reply = status(sim)
        assert reply["state"] == "armed", (reply["reason"], reply)
    assert guard.write_line("ESCAPE")
    assert_final(final_reply(guard), "escape", True)
    assert_stock_again(sim, token, "escape", stock)


def test_a_backlog_of_heartbeats_does_not_outlast_the_seconds_bound(sim, token, stock):
    started = time.monotonic()
    guard = arm(sim, token, seconds=2)
    stall(guard, 2.5, lambda: guard.write("PING\n" * 8))
    reply = final_reply(guard)
    assert time.monotonic() - started >= 2.0
    assert_final(reply, "trial_expired", True)
    assert_stock_again(sim, token, "trial_expired", stock)


# -- endings before the guard was armed ------------------------------------------------

def pause_past_ready_window(sim, guard):
    time.sleep(HEARTBEAT_S + 0.5)
    guard.write_line("READY")


NOT_READY = [
    ("silence", stay_silent),
    ("READY too late", pause_past_ready_window),
    ("PING first", send("PING\n")),
    ("READY with a carriage return", send("READY\r\n")),
    ("input pipe closed", close_input),
    ("SIGTERM", deliver(signal.SIGTERM)),
]


@pytest.mark.parametrize("action", [e[1] for e in NOT_READY], ids=[e[0] for e in NOT_READY])
def test_no_ready_restores_and_replies_false(sim, token, stock, action):
    guard = start_waiting_guard(sim, token)
    action(sim, guard)
    reply = final_reply(guard)
    assert_final(reply, "input_not_ready", False)
    # The ARMED line never came; the output was closed.
    assert guard.read_to_end(timeout=5) == ""
    assert_stock_again(sim, token, "input_not_ready", stock)


def not_executable(sim, token):
    sim.chmod(tvsim.C1_GATE, 0o644)


def stopped_meanwhile(sim, token):
    sim.write(STOPPED, token + " explicit_off\n", 0o600)


def run_dir_open_to_others(sim, token):
    sim.chmod(tvsim.C1_RUN_DIR, 0o755)


MOUNT_REFUSED = [
    ("gate executable lost its execute bits", not_executable, "mount_refused"),
    ("RunDir mode 0755", run_dir_open_to_others, "mount_refused"),
    ("stopped by another process", stopped_meanwhile, "explicit_off"),
]


@pytest.mark.parametrize("spoil,recorded", [e[1:] for e in MOUNT_REFUSED],
                         ids=[e[0] for e in MOUNT_REFUSED])
def test_refused_installation_mounts_nothing_and_returns_to_stock(sim, token, stock, spoil, recorded):
    guard = start_waiting_guard(sim, token)
    spoil(sim, token)
    assert guard.write_line("READY")
    assert guard.read_to_end(timeout=10) == ""
    assert_final(final_reply(guard), "mount_refused", False)
    # The harness runs the placed gate for its status queries.
    sim.chmod(tvsim.C1_GATE, 0o755)
    assert_stock_again(sim, token, recorded, stock)


def test_foreign_namespace_appearing_before_ready(sim, token, stock):
    guard = start_waiting_guard(sim, token)
    foreign = sim.foreign_namespace("mount -t tmpfs foreign %s" % tvsim.CHECKPOINT_DIRS[1])
    try:
        assert guard.write_line("READY")
        reply = final_reply(guard)
        assert (reply["reason"], reply["returnValue"]) == ("unsupported_mount_topology", False)
        assert sim.read(STOPPED) == "%s unsupported_mount_topology\n" % token
        assert not set(TARGETS) & mounted_targets(sim).keys()
        # Undoing needs only our own namespace: the record is gone and the
        # stock launcher started, though the foreign mount stays refused.
        assert not sim.exists(ACTIVE)
        assert wait_for_launch(sim, STOCK_HOME) == 1
    finally:
        foreign.stop()
    assert_stock_again(sim, token, "unsupported_mount_topology", stock)


def test_announcement_nobody_reads(sim, token, stock):
    guard = start_waiting_guard(sim, token)
    # The arming party gives up its end of the output pipe: the ARMED line
    # cannot be written, and the broken pipe must not kill the guardian.
    os.close(guard._out)
    guard._out = None
    assert guard.write_line("READY")
    assert_final(final_reply(guard), "ready_failed", False)
    assert_stock_again(sim, token, "ready_failed", stock)


# -- refusals at the start ----------------------------------------------------------

@pytest.fixture
def host_dir():
    with tempfile.TemporaryDirectory() as path:
        yield path


def pipe_pair():
    r, w = os.pipe2(os.O_CLOEXEC)
    return r, w


def run_guard(sim, token, in_fd, out_fd, fds, seconds="0"):
    # The build's binary: some cases take the RunDir with the placed gate away.
    r = sim.run([sim.build_path("c1-gate/c1-gate"), "--guard", token, str(in_fd), str(out_fd), seconds], fds=fds)
    for fd in set(fds.values()):
        os.close(fd)
    return parse_reply(r.stdout, r.stderr, r.returncode)


def descriptors(case, host_dir):
    """(in-fd, out-fd, {number: host descriptor}) for one refusal case."""
    if case == "same descriptor":
        r, w = pipe_pair()
        os.close(w)
        return 3, 3, {3: r}
    if case == "in-fd below 3":
        r, w = pipe_pair()
        return 0, 4, {0: r, 4: w}
    if case == "out-fd below 3":
        r, w = pipe_pair()
        return 3, 2, {3: r, 2: w}
    if case == "in-fd a regular file":
        path = os.path.join(host_dir, "file")
        open(path, "w").close()
        r, w = os.open(path, os.O_RDONLY | os.O_CLOEXEC), pipe_pair()[1]
        return 3, 4, {3: r, 4: w}
    if case == "in-fd opened read-write":
        path = os.path.join(host_dir, "fifo")
        os.mkfifo(path)
        rw = os.open(path, os.O_RDWR | os.O_CLOEXEC)
        return 3, 4, {3: rw, 4: pipe_pair()[1]}
    if case == "out-fd read-only":
        r1, _ = pipe_pair()
        r2, _ = pipe_pair()
        return 3, 4, {3: r1, 4: r2}
    if case == "in-fd not open":
        return 3, 4, {4: pipe_pair()[1]}
    raise AssertionError(case)


DESCRIPTOR_CASES = ["same descriptor", "in-fd below 3", "out-fd below 3", "in-fd a regular file",
                    "in-fd opened read-write", "out-fd read-only", "in-fd not open"]
TOKEN_CASES = ["another token", "upper-case token", "armed in another boot", "already stopped"]


@pytest.mark.parametrize("case", DESCRIPTOR_CASES + TOKEN_CASES)
def test_guard_refused_writes_nothing(sim, token, host_dir, case):
    status(sim)  # the lock file exists before, as after any gate process
    given = token
    if case == "another token":
        given = tvsim.new_token()
    elif case == "upper-case token":
        given = "A" + token[1:]
    elif case == "armed in another boot":
        sim.reboot()
    elif case == "already stopped":
        sim.write(STOPPED, token + " escape\n", 0o600)
    if case in DESCRIPTOR_CASES:
        in_fd, out_fd, fds = descriptors(case, host_dir)
    else:
        r, w = pipe_pair()
        in_fd, out_fd, fds = 3, 4, {3: r, 4: w}
    before = sorted(sim.listdir(STATE))
    reply = run_guard(sim, given, in_fd, out_fd, fds)
    assert (reply["reason"], reply["returnValue"], reply["mounted"]) == ("guard_refused", False, False)
    assert sorted(sim.listdir(STATE)) == before
    assert not sim.exists(LEASE)
    if case == "already stopped":
        assert sim.read(STOPPED) == token + " escape\n"
    assert launches(sim, STOCK_HOME) == []


def test_a_guard_with_the_right_pipes_is_accepted(sim, token):
    # The counterpart of the refusals: the same harness pipes, only right,
    # get past the tests and wait for READY, which never comes.
    r, w = pipe_pair()
    reply = run_guard(sim, token, 3, 4, {3: r, 4: w})
    assert (reply["reason"], reply["returnValue"]) == ("input_not_ready", False)


def test_journal_not_written_records_the_stop_and_stays_out(sim, token):
    # A directory in the lease's place: the lease cannot be written after the record.
    sim.mkdir(LEASE, 0o700)
    sim.write(LEASE + "/x", "")
    r, w = pipe_pair()
    reply = run_guard(sim, token, 3, 4, {3: r, 4: w})
    assert (reply["reason"], reply["returnValue"], reply["mounted"]) == ("journal_failed", False, False)
    assert sim.read(STOPPED) == "%s journal_failed\n" % token
    # The record written before the lease failed is taken back.
    assert not sim.exists(ACTIVE)
    assert launches(sim, STOCK_HOME) == []


def test_foreign_namespace_at_start_is_unsupported(sim, token):
    foreign = sim.foreign_namespace("mount -t tmpfs foreign %s" % tvsim.CHECKPOINT_DIRS[1])
    try:
        r, w = pipe_pair()
        reply = run_guard(sim, token, 3, 4, {3: r, 4: w})
    finally:
        foreign.stop()
    assert (reply["reason"], reply["returnValue"]) == ("unsupported_mount_topology", False)
    assert sim.read(STOPPED) == "%s unsupported_mount_topology\n" % token
    assert not sim.exists(ACTIVE)


# -- other processes meet an armed guardian ------------------------------------------

def test_second_guard_while_armed_stops_the_first(sim, token, stock):
    first = arm(sim, token)
    with Heartbeat(first):
        second = start_guard(sim, token)
        reply = final_reply(second)
        assert (reply["reason"], reply["returnValue"]) == ("existing_attempt", False)
        assert reply["guardian_pid"] == first.inner_pid
        # The armed guardian sees the stop record at its next heartbeat.
        assert_final(final_reply(first), "external_stop", True)
    assert_stock_again(sim, token, "existing_attempt", stock)


@pytest.mark.native_self_stat
def test_restore_while_armed(sim, token, stock):
    guard = arm(sim, token)
    with Heartbeat(guard):
        reply = gate(sim, "--restore")
    assert (reply["reason"], reply["returnValue"], reply["state"]) == ("explicit_off", True, "stopped")
    assert_final(final_reply(guard), "signal", True)
    assert_stock_again(sim, token, "explicit_off", stock)


@pytest.mark.native_self_stat
def test_killed_guardian_leaves_blocked_until_the_next_envelope(sim, token, stock):
    guard = arm(sim, token)
    ping(guard, 1)
    guard.signal(signal.SIGKILL)
    guard.wait()
    reply = status(sim)
    assert (reply["state"], reply["mounted"], reply["healthy"]) == ("blocked", True, False)
    assert sim.exists(ACTIVE)

    r = sim.run([HOME_EXE, '{"launchMode":"normal"}'])
    reply = parse_reply(r.stdout, r.stderr, r.returncode)
    assert (reply["reason"], reply["returnValue"]) == ("stock_fallback", True)
    assert launches(sim, COMPANION) == []
    assert_stock_again(sim, token, "guardian_unhealthy", stock)


def test_lock_held_at_a_heartbeat_then_released(sim, token, stock, state_lock):
    guard = arm(sim, token)
    ping(guard, 1)
    state_lock()
    assert guard.write_line("PING")
    # The heartbeat gives up after 500 ms; the end sequence waits up to
    # 2000 ms for the lock, which comes free well before.
    time.sleep(1.2)
    state_lock.release()
    assert_final(final_reply(guard), "state_busy", True)
    assert_stock_again(sim, token, "state_busy", stock)


def test_lock_held_through_the_end_leaves_the_mounts(sim, token, state_lock):
    guard = arm(sim, token)
    state_lock()
    assert guard.write_line("ESCAPE")
    reply = final_reply(guard)
    state_lock.release()
    assert (reply["reason"], reply["returnValue"]) == ("recovery_busy", False)
    assert set(TARGETS) <= mounted_targets(sim).keys()
    assert not sim.exists(STOPPED)
    assert status(sim)["state"] == "blocked"


def test_attempt_taken_over_is_left_alone(sim, token):
    guard = arm(sim, token)
    lines = sim.read(ACTIVE).split("\n")
    pid, start, beat = lines[2].split(" ")
    lines[2] = " ".join([str(int(pid) + 1000), start, beat])
    sim.write(ACTIVE, "\n".join(lines), 0o600)
    assert guard.write_line("ESCAPE")
    assert (final_reply(guard)["reason"], guard.returncode) == ("stale_attempt", 1)
    assert set(TARGETS) <= mounted_targets(sim).keys()
    assert not sim.exists(STOPPED)


def test_lease_not_renewed_ends_the_guard(sim, token, stock):
    guard = arm(sim, token)
    # The lease's temporary name is taken: the next renewal fails.
    sim.mkdir("%s.%d" % (LEASE, guard.inner_pid), 0o700)
    assert guard.write_line("PING")
    assert_final(final_reply(guard), "journal_failed", True)
    sim.remove("%s.%d" % (LEASE, guard.inner_pid))
    assert_stock_again(sim, token, "journal_failed", stock)


def test_restore_blocked_by_a_mount_on_top(sim, token):
    guard = arm(sim, token)
    sim.sh("mount -t tmpfs over %s" % tvsim.CHECKPOINT_DIRS[1])
    assert guard.write_line("ESCAPE")
    assert final_reply(guard)["reason"] == "restore_blocked"
    assert guard.returncode == 1
    # Nothing was unmounted and the record still describes the mounts.
    assert set(TARGETS) <= mounted_targets(sim).keys()
    assert sim.exists(ACTIVE)
    assert sim.read(STOPPED) == "%s escape\n" % token
    assert launches(sim, STOCK_HOME) == []
