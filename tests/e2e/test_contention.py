"""Many callers at once: while a guardian is armed, 16 concurrent callers (4 on ARM) run
launch envelopes and --status for 30 s, and --restore near the end. Every
reply must be one line of the documented form, no state file may ever be
seen half-written or be left as a temporary file, and the end must be
consistent: stock Home, nothing mounted, no record that blocks a new
arming."""

import json
import multiprocessing
import os
import re
import threading
import time

import pytest

import tvsim
from c1_support import ARM_MACHINE, EMULATED, HOME_EXE, TARGETS, mounted_targets

pytestmark = pytest.mark.skipif(
    EMULATED, reason="runs on the native builds: 30 s of 16 callers under qemu-user would mostly "
                     "measure the emulator")

# 16 callers keep the state lock of a host's native build busy most of the
# time. An ARM machine (the emulated one of scripts/test-target.sh runs the
# programs several times slower) is as busy with 4. With 16 there, the
# key-filter arming was ended by a --lease that found the guardian's
# heartbeats stale before any --home was served (a guardian kept from the
# lock past its margin, docs/c1-keyfilter.md, "Timing margins"), and the
# sampler got a look only every two seconds.
CALLERS = 4 if ARM_MACHINE else 16
DURATION_S = 30.0
RESTORE_AFTER_S = 25.0  # --restore joins the mix for the last seconds
PING_EVERY_S = 0.5

STATE_DIR = tvsim.C1_STATE_DIR
RUN_DIR = tvsim.C1_RUN_DIR
TOKEN_RE = "[0-9a-f]{32}"
# Every ReasonCode of c1-gate: a status reply shows the stop record's, which
# may be any ending of the guardian.
REASONS = {"none", "preload", "redirected", "stock_fallback", "explicit_off", "restore_blocked",
           "recovery_busy", "unsupported_mount_topology", "config_invalid", "envelope_invalid",
           "guardian_unhealthy", "launch_failed", "busy", "guard_refused", "existing_attempt",
           "journal_failed", "input_not_ready", "mount_refused", "ready_failed", "input_lost",
           "heartbeat_expired", "malformed_input", "escape", "lg_home", "external_stop",
           "state_busy", "signal", "stale_attempt", "stock_unverified", "mounts_unexpected",
           "active_record_invalid", "stop_record_invalid"}
STATUS_LINE = re.compile(
    r'\{"returnValue":(?P<ok>true|false),"backend":"d1-edidiv-ided",'
    r'"state":"(stock|armed|stopped|blocked)","mounted":(true|false),"healthy":(true|false),'
    r'"token":"(?P<token>' + TOKEN_RE + r')","stock_verified":(true|false),"profiles":null,'
    r'"stopped":(true|false),"reason":"(?P<reason>[a-z_]{1,63})","guardian_pid":(0|[1-9][0-9]*)\}\n\Z')
BLOCKED_LINE = ('{"returnValue":false,"backend":"d1-edidiv-ided","state":"blocked","mounted":false,'
                '"healthy":false,"token":"","stock_verified":false,"profiles":null,"stopped":true,'
                '"reason":"state_untrusted","guardian_pid":0}\n')

# What a complete state file looks like; anything else seen is half-written.
STATE_FILES = {
    "config": None,  # the arming party's; not written by the gate
    "lock": re.compile(r"\Z"),
    "stopped": re.compile(TOKEN_RE + r" [a-z_]{1,63}\n\Z"),
    "outcome": re.compile(TOKEN_RE + r" [a-z_]{1,63}\n\Z"),
    "active": re.compile(r"VRSL-ACTIVE-2\n" + TOKEN_RE + r"\n\d+ \d+ -?\d+\n(?P<count>\d+)\n"),
}
RUN_FILES = {
    "gate": None, "gate.empty1": None, "gate.empty2": None,
    "gate.lease": re.compile(TOKEN_RE + r" \d+ \d+ -?\d+\n\Z"),
}
TEMPORARY = re.compile(r"(\.(active|stopped|outcome)|gate\.lease)\.(\d+)\Z")


class C1:
    """What the c1-gate run checks against."""
    status_line = STATUS_LINE
    fixed_lines = (BLOCKED_LINE,)
    reasons = REASONS
    files = {STATE_DIR: STATE_FILES, RUN_DIR: RUN_FILES}
    temporary = TEMPORARY


def check_reply(gate, stdout, stderr, code, token):
    """Problems with one reply, as text (empty when it is of the documented form)."""
    if stderr:
        return "wrote to standard error: %r" % stderr
    if stdout in gate.fixed_lines:
        return "" if code == 1 else "fixed line with exit status %d" % code
    m = gate.status_line.match(stdout)
    if m is None:
        return "not a status line: %r" % stdout
    if m.group("token") != token or m.group("reason") not in gate.reasons:
        return "unexpected token or reason: %r" % stdout
    if code != (0 if m.group("ok") == "true" else 1):
        return "exit status %d for %r" % (code, stdout)
    return ""


def check_file(known, name, text):
    """Problems with a state file seen at one moment."""
    pattern = known[name]
    if pattern is None:
        return ""
    m = pattern.match(text)
    if m is None:
        return "%s half-written or malformed: %r" % (name, text)
    if "count" in pattern.groupindex:  # that many lines follow
        count = int(m.group("count"))
        lines = text[m.end():].split("\n")
        if len(lines) != count + 1 or lines[-1] != "":
            return "active with %d mount lines announced: %r" % (count, text)
    return ""


class Sampler:
    """Looks at the StateDir and the RunDir every few milliseconds: every file
    complete, and no temporary file that outlives its moment."""

    # A process of its own, so that the callers' threads never hold it back.

    def __init__(self, sim, gate):
        self.sim = sim
        self.gate = gate
        self.problems = []
        self.samples = 0
        self._first_seen = {}
        context = multiprocessing.get_context("fork")
        self._stop = context.Event()
        self._results = context.Queue()
        self._process = context.Process(target=self._run, daemon=True)
        self._process.start()

    def _look(self, directory, known):
        host = self.sim.host_path(directory)
        now = time.monotonic()
        try:
            names = os.listdir(host)
        except OSError as e:
            self.problems.append("%s unreadable: %s" % (directory, e))
            return
        # A temporary name that is gone has ended its moment; the next file
        # of the same name (the same writer's next write) is a new one.
        for key in [k for k in self._first_seen if k[0] == directory and k[1] not in names]:
            del self._first_seen[key]
        for name in names:
            if self.gate.temporary.match(name):
                first = self._first_seen.setdefault((directory, name), now)
                # A write takes milliseconds; a temporary file seen for
                # many seconds was left behind.
                if now - first > 10.0:
                    self.problems.append("temporary file left: %s/%s" % (directory, name))
                continue
            if name not in known:
                self.problems.append("unexpected entry %s/%s" % (directory, name))
                continue
            try:
                with open(os.path.join(host, name), "rb") as f:
                    text = f.read().decode(errors="replace")
            except (IsADirectoryError, FileNotFoundError):
                continue
            problem = check_file(known, name, text)
            if problem:
                self.problems.append(problem)

    def _run(self):
        try:
            while not self._stop.wait(0.005):
                for directory, known in self.gate.files.items():
                    self._look(directory, known)
                self.samples += 1
        except Exception as e:  # noqa: BLE001 (reported to the test, not lost)
            self.problems.append("sampler failed: %r" % e)
        self._results.put((self.samples, sorted(set(self.problems))))

    def stop(self):
        self._stop.set()
        self.samples, self.problems = self._results.get(timeout=60)
        self._process.join()
        # One last look once everything is quiet: nothing temporary at all.
        for directory in self.gate.files:
            left = [n for n in os.listdir(self.sim.host_path(directory)) if self.gate.temporary.match(n)]
            if left:
                self.problems.append("temporary files at the end in %s: %s" % (directory, left))


def caller(sim, gate, program, forms, restore, token, number, start, replies, problems):
    """One of the callers: its share of the forms in turn, and the restore
    form in the last seconds."""
    i = number
    while time.monotonic() - start < DURATION_S:
        args = forms[i % len(forms)]
        if time.monotonic() - start > RESTORE_AFTER_S and i % 4 == 0:
            args = restore
        i += 1
        r = sim.run([program] + args, timeout=60)
        problem = check_reply(gate, r.stdout, r.stderr, r.returncode, token)
        if problem:
            problems.append("%s: %s" % (args[0], problem))
        else:
            replies.append((args[0], r.stdout))


def contend(sim, gate, program, forms, restore, token):
    """CALLERS callers for DURATION_S while the sampler watches; returns the
    good replies, the problems with replies, and the sampler."""
    sampler = Sampler(sim, gate)
    replies, problems = [], []
    start = time.monotonic()
    threads = [threading.Thread(target=caller, args=(sim, gate, program, forms, restore, token, n,
                                                     start, replies, problems))
               for n in range(CALLERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return replies, problems, sampler


def assert_clean_end(gate, stdout, stderr, code, token, replies, problems, sampler):
    """The guardian's own last line is of the documented form, no caller saw
    a bad reply, the sampler found nothing half-written or left behind, and
    it did sample. Returns the (form, reason) pairs the callers were served."""
    problem = check_reply(gate, stdout, stderr, code, token)
    sampler.stop()
    assert not problem, problem
    assert not problems, problems[:10]
    assert not sampler.problems, sampler.problems[:10]
    assert sampler.samples > 20, sampler.samples
    return {(args, json.loads(line)["reason"]) for args, line in replies}


def test_sixteen_callers_for_thirty_seconds_while_armed(sim):
    token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    stock = sim.read(HOME_EXE, text=False)
    gate = sim.build_path("c1-gate/c1-gate")

    guard = sim.spawn([tvsim.C1_GATE, "--guard", token, "3", "4", "0"])
    assert guard.write_line("READY")
    assert guard.read_line(timeout=10) == "ARMED %s\n" % token
    stop_pings = threading.Event()

    def pinger():
        while not stop_pings.wait(PING_EVERY_S):
            if not guard.write_line("PING"):
                return

    pings = threading.Thread(target=pinger, daemon=True)
    pings.start()

    forms = [['{"preload":true}'], ["--status"], ['{"launchMode":"normal"}'], ["--status"],
             ['{"params":{"preload":"full"}}']]
    replies, problems, sampler = contend(sim, C1, gate, forms, ["--restore"], token)
    stop_pings.set()
    pings.join()

    # The guardian ended on the restore's signal (or earlier, had a PING
    # found the lock busy): its own last line is of the same form.
    code = guard.wait(30)
    kinds = assert_clean_end(C1, guard.stdout, guard.stderr, code, token, replies, problems, sampler)
    # Served while armed, and the restore did take place.
    assert ("--status", "none") in kinds
    assert any(k[1] in ("preload", "redirected") for k in kinds), kinds
    assert ("--restore", "explicit_off") in kinds, kinds

    # The end is consistent: stock, nothing mounted, no active record, and
    # a new arming works.
    assert not set(TARGETS) & mounted_targets(sim).keys()
    assert sim.read(HOME_EXE, text=False) == stock
    assert not sim.exists(tvsim.C1_STATE_DIR + "/active")
    r = sim.run([gate, "--status"])
    reply = json.loads(r.stdout)
    assert (reply["state"], reply["mounted"], reply["stock_verified"]) == ("stopped", False, True)

    token = tvsim.new_token()
    sim.write(tvsim.C1_CONFIG, tvsim.config_text("VRSL-C1-GATE-1", token, sim.boot_id(),
                                                 sim.file_identity(HOME_EXE)), 0o600)
    again = sim.spawn([tvsim.C1_GATE, "--guard", token, "3", "4", "0"])
    assert again.write_line("READY")
    assert again.read_line(timeout=10) == "ARMED %s\n" % token
    assert again.write_line("ESCAPE")
    assert json.loads(again.result(timeout=20).stdout)["reason"] == "escape"


# -- c1-keyfilter ----------------------------------------------------------------

KF_STATE = tvsim.KF_STATE_DIR
KF_RUN = tvsim.KF_RUN_DIR
RECORD_LINE = TOKEN_RE + r" \d+ \d+ -?\d+ -?\d+ \d\n\Z"


class Keyfilter:
    """What the c1-keyfilter run checks against."""
    status_line = re.compile(
        r'\{"returnValue":(?P<ok>true|false),"backend":"d1-edidiv-ided",'
        r'"routing":"compositor-keyfilter-v1",'
        r'"state":"(armed|reconnecting|stock|stopped|blocked)","mounted":false,'
        r'"healthy":(true|false),"stock_verified":(true|false),"stopped":(true|false),'
        r'"token":"(?P<token>' + TOKEN_RE + r')","guardian_pid":(0|[1-9][0-9]*),'
        r'"reason":"(?P<reason>[a-z_]{1,63})","profiles":null'
        r'(,"(activation|input)_timeout_phase":"[a-z-]+")?\}\n\Z')
    # Replies given before the config was read carry no token.
    fixed_lines = tuple(
        '{"returnValue":false,"backend":"d1-edidiv-ided","routing":"compositor-keyfilter-v1",'
        '"state":"blocked","mounted":false,"healthy":false,"stock_verified":false,"stopped":true,'
        '"token":"","guardian_pid":0,"reason":"%s","profiles":null}\n' % reason
        for reason in ("effect_busy", "state_untrusted"))
    # Every ReasonCode of docs/c1-keyfilter.md: a reply shows the stop
    # record's, which may be any ending of the guardian.
    reasons = {"none", "arguments_invalid", "state_untrusted", "config_invalid", "effect_busy",
               "recovery_busy", "restore_blocked", "retirement_failed", "explicit_off",
               "ui_release_failed", "lease_refused", "lease_expired", "home_launched",
               "home_refused", "home_failed", "guard_refused", "interrupted", "normal_shutdown",
               "boot_retire_refused", "boot_retired", "broker_expired", "controller_expired",
               "controller_lost", "escape", "external_stop", "input_expired", "input_lost",
               "journal_failed", "lg_home", "malformed_input", "shutdown_input_unverified",
               "signal", "stale_attempt"}
    files = {
        KF_STATE: {
            "config": None, "lock": re.compile(r"\Z"), "effect.lock": re.compile(r"\Z"),
            "stopped": re.compile(TOKEN_RE + r" [a-z_]{1,63}\n\Z"),
            "outcome": re.compile(TOKEN_RE + r" [a-z_]{1,63}\n\Z"),
            "home-failure": re.compile(TOKEN_RE + r" [0-9a-f-]{36} [a-z_-]{1,63}\n\Z"),
            "active": re.compile(r"VRSL-KEYFILTER-ACTIVE-1\n" + TOKEN_RE +
                                 r"\n[0-9a-f-]{36}\n\d+ \d+ -?\d+\n\Z"),
        },
        KF_RUN: {"health": re.compile(RECORD_LINE), "broker": re.compile(RECORD_LINE)},
    }
    temporary = re.compile(r"\.(active|stopped|outcome|home-failure|health|broker)\.(\d+)\Z")


def test_sixteen_callers_for_thirty_seconds_while_the_keyfilter_guardian_is_armed(sim):
    from tvsim.keyfilter_guard import KeyfilterGuardian

    token = sim.arm_keyfilter()
    program = tvsim.KEYFILTER
    guard = KeyfilterGuardian(sim, token)
    try:
        assert guard.ready()
        guard.start_broker()
        guard.keep_beating()
        assert guard.announcement() == "ARMED %s\n" % token, guard.process.stdout
        forms = [["--status"], ["--home", token], ["--lease"], ["--status"]]
        replies, problems, sampler = contend(sim, Keyfilter, program, forms, ["--restore"], token)
        code = guard.wait(30)
    finally:
        guard.close()

    kinds = assert_clean_end(Keyfilter, guard.process.stdout, guard.process.stderr, code, token,
                             replies, problems, sampler)
    assert ("--home", "home_launched") in kinds, kinds
    assert ("--restore", "explicit_off") in kinds, kinds

    # Stock again, no record that blocks a new arming, and a new token arms.
    assert not sim.exists(KF_STATE + "/active")
    r = sim.run([program, "--status"])
    reply = json.loads(r.stdout)
    assert (reply["state"], reply["stock_verified"]) == ("stopped", True), reply
    token = sim.arm_keyfilter()
    again = KeyfilterGuardian(sim, token)
    try:
        assert again.ready()
        again.start_broker()
        again.keep_beating()
        assert again.announcement() == "ARMED %s\n" % token, again.process.stdout
        assert again.input("ESCAPE\n")
        again.wait(30)
        assert json.loads(again.process.stdout)["reason"] == "escape"
    finally:
        again.close()
