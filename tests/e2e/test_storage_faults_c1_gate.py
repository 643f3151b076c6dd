"""c1-gate with one write, sync, rename, link, unlink, mkdir or create-open
failing: for each command form and each phase of the guardian (start,
arming, each heartbeat's lease, every kind of end), every such call the
undisturbed run makes is made to fail in turn, once with ENOSPC and once
with EIO (fault_support). After each: one reply line whose exit status goes
with its returnValue, a true returnValue only where the step happened (the
stop on file, the record gone, nothing mounted; an ARMED line only with the
mounts in place), no temporary file left, and the documented follow-up (a
Home press, --restore, or a new arming, in turn) brings the television back
to stock and lets a new arming succeed.

The guardian's start, arming and heartbeats are walked in the ESCAPE life;
the other endings walk only the calls of their end sequence. A creating open
and a write are aimed at the file they name (fault_support's target), so
that the lock's timed retries do not move the point. CI takes every ninth
point (every 27th under the asan preset), and the endings that share
ESCAPE's end sequence every fifth of those. The whole walk, every point of
every life, takes about 30 minutes on two busy cores:

    GATES_FAULT_STRIDE=1 GATES_BUILD_DIR=build/dev PYTHONPATH=tests/sim \
        python3 -m pytest -q -s tests/e2e/test_storage_faults_c1_gate.py

(-s shows the count of points per life and errno.)"""

import os
import signal
import time
import traceback

import pytest

import tvsim
from c1_support import (ACTIVE, HOME_EXE, STOCK_HOME, STOPPED, TARGETS, Guardian, gate, install,
                        mounted_targets, parse_reply, rewrite_config, wait_for_launch)
from fault_support import ERRNOS, KINDS, Injection, skip_if_emulated
from test_storage_c1_gate import held_lock, leftovers, new_arming_succeeds, press_home_reaches_stock

GATE = "/opt/build/c1-gate/c1-gate"


def stride():
    if os.environ.get("GATES_FAULT_STRIDE"):
        return int(os.environ["GATES_FAULT_STRIDE"])
    return 27 if "asan" in os.path.basename(os.environ.get("GATES_BUILD_DIR", "").rstrip("/")) else 9


def where(error):
    """file:line of the check that failed, for a failure without a message."""
    frames = traceback.extract_tb(error.__traceback__)
    return ", ".join("%s:%d" % (os.path.basename(f.filename), f.lineno) for f in frames[1:])


def traced(sim, inj, argv):
    r = sim.run(inj.wrap(argv), env=inj.env())
    return parse_reply(r.stdout, r.stderr, r.returncode), r.returncode


def on_record_claims(sim, token):
    """What a true reply of a disarm or a guardian's end claims."""
    assert not set(TARGETS) & set(mounted_targets(sim)), "true, but still mounted"
    assert not sim.exists(ACTIVE), "true, but the record is still there"
    assert sim.read(STOPPED).split(" ")[0] == token, "true, but no stop on file"


# ---- the command forms: each returns (reply, code, expected reason, check of a true reply)

def status_life(sim, inj):
    token = sim.arm_c1()  # no lock file yet: the status creates it
    reply, code = traced(sim, inj, [GATE, "--status"])
    return reply, code, "none", lambda: reply["token"] == token


def selfcheck_life(sim, inj):
    sim.arm_c1()
    r = sim.run(inj.wrap([GATE, "--selfcheck"]), env=inj.env())
    assert (r.stdout, r.returncode) == ('{"returnValue":true,"backend":"d1-edidiv-ided","selfcheck":true}\n', 0)
    return None


def restore_life(sim, inj):
    token = install(sim)
    reply, code = traced(sim, inj, [GATE, "--restore"])
    return reply, code, "explicit_off", lambda: on_record_claims(sim, token)


def unhealthy_press_life(sim, inj):
    token = install(sim)
    reply, code = traced(sim, inj, [HOME_EXE, '{"launchMode":"normal"}'])

    def claims():
        assert not set(TARGETS) & set(mounted_targets(sim)) and not sim.exists(ACTIVE)
        assert wait_for_launch(sim, STOCK_HOME), "true, but no stock launcher"
    # The fixed "state_untrusted" line (no lock file could be created) reads
    # no file and leaves everything as it was, for the next press.
    if reply["reason"] != "state_untrusted" and not set(TARGETS) & set(mounted_targets(sim)):
        # Nothing covers the launcher: the user got it even so.
        assert wait_for_launch(sim, STOCK_HOME), "uncovered, but no stock launcher"
    del token
    return reply, code, "stock_fallback", claims


def invalid_envelope_life(sim, inj):
    install(sim)
    reply, code = traced(sim, inj, [GATE])
    return reply, code, "envelope_invalid", lambda: False


def healthy_press_life(sim, inj):
    token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    g = Guardian(sim, token)
    reply, code = traced(sim, inj, [HOME_EXE, "{}"])
    g.stop_pinging()
    g.process.write_line("ESCAPE")
    g.final_reply()
    return reply, code, "redirected", lambda: True


def second_guard_life(sim, inj):
    """A second guardian of the armed token refuses and records the stop."""
    token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    g = Guardian(sim, token)
    second = sim.spawn(inj.wrap([tvsim.C1_GATE, "--guard", token, "3", "4", "0"]), env=inj.env())
    r = second.result(timeout=20)
    reply = parse_reply(r.stdout, r.stderr, r.returncode)
    g.stop_pinging()
    g.process.write_line("ESCAPE")
    g.final_reply()
    return reply, r.returncode, "existing_attempt", lambda: False


FORMS = [("status", status_life), ("selfcheck", selfcheck_life), ("restore", restore_life),
         ("press_unhealthy", unhealthy_press_life), ("invalid_envelope", invalid_envelope_life),
         ("press_healthy", healthy_press_life), ("guard_existing", second_guard_life)]


# ---- the guardian's lives: (expected reason, how it ends, seconds)

def ping(g):
    g.write_line("PING")
    time.sleep(0.15)


def end_by_line(line):
    return lambda sim, g, token, inj: g.write_line(line)


def end_by_close(sim, g, token, inj):
    g.close_input()


def end_by_signal(sim, g, token, inj):
    os.kill(inj.traced_pid(g), signal.SIGTERM)


def end_by_silence(sim, g, token, inj):
    time.sleep(2.3)


def end_by_external_stop(sim, g, token, inj):
    second = sim.spawn([tvsim.C1_GATE, "--guard", token, "3", "4", "0"])  # refused; records the stop
    assert '"existing_attempt"' in second.result(timeout=20).stdout
    g.write_line("PING")


def end_by_busy_lock(sim, g, token, inj):
    with held_lock(sim):
        g.write_line("PING")
        time.sleep(0.9)


def end_by_new_token(sim, g, token, inj):
    rewrite_config(sim)
    g.write_line("PING")


# The endings after the first run the same end sequence as ESCAPE up to
# their ReasonCode: a sampled sweep takes every SHARED_STRIDE-th point of
# theirs (GATES_FAULT_STRIDE=1 walks all of them too).
SHARED_STRIDE = 5
SHARED_ENDINGS = ("lg_home", "input_lost", "input_closed", "malformed_input", "signal",
                  "heartbeat_expired", "trial_expired", "state_busy")
ENDINGS = [
    ("escape", True, end_by_line("ESCAPE"), 0),
    ("lg_home", True, end_by_line("LGHOME"), 0),
    ("input_lost", True, end_by_line("LOST"), 0),
    ("input_closed", True, end_by_close, 0),
    ("malformed_input", True, end_by_line("PONG"), 0),
    ("signal", True, end_by_signal, 0),
    ("heartbeat_expired", True, end_by_silence, 0),
    ("trial_expired", True, None, 1),
    ("external_stop", True, end_by_external_stop, 0),
    ("state_busy", True, end_by_busy_lock, 0),
    ("stale_attempt", False, end_by_new_token, 0),
    ("input_not_ready", False, None, 0),
]


def guardian_life(ending):
    name, true_when_undisturbed, end, seconds = ending
    reason = {"input_closed": "input_lost"}.get(name, name)

    def life(sim, inj):
        token = sim.arm_c1()
        sim.make_checkpoint_dirs()
        g = sim.spawn(inj.wrap([tvsim.C1_GATE, "--guard", token, "3", "4", str(seconds)]), env=inj.env())
        marks = None
        if name == "input_not_ready":
            marks = inj.points()
            g.close_input()
        elif g.write_line("READY"):
            line = g.read_line(timeout=15)
            if line == "ARMED %s\n" % token:
                # ARMED is said only with the mounts in place and on record.
                assert set(TARGETS[:1]) <= set(mounted_targets(sim)), "ARMED, but not mounted"
                assert sim.exists(ACTIVE), "ARMED, but no record"
                ping(g)
                ping(g)
                marks = inj.points()
                if end is not None:
                    end(sim, g, token, inj)
        r = g.result(timeout=30)
        reply = parse_reply(r.stdout, r.stderr, r.returncode)
        if reply["mounted"] is False and reply["reason"] not in ("busy", "guard_refused"):
            # Whatever it replied, an ending that left nothing mounted gave
            # the user the stock launcher (an arming never begun mounts none).
            if sim.exists(STOPPED) or reply["returnValue"]:
                assert wait_for_launch(sim, STOCK_HOME) or reply["reason"] == "journal_failed", \
                    "uncovered, but no stock launcher"
        claims = (lambda: on_record_claims(sim, token)) if true_when_undisturbed else (lambda: False)
        life.marks = marks
        return reply, r.returncode, reason, claims

    life.full = name == "escape"
    life.stride = SHARED_STRIDE if name in SHARED_ENDINGS else 1
    return life


LIVES = FORMS + [("guard_" + e[0], guardian_life(e)) for e in ENDINGS]


def recover(sim, how):
    if how == "press":
        press_home_reaches_stock(sim)
    elif how == "restore":
        reply, _ = gate(sim, GATE, "--restore")
        assert reply["mounted"] is False, reply
        assert not set(TARGETS) & set(mounted_targets(sim)), reply
    new_arming_succeeds(sim, restore=how != "arming")


RECOVERIES = ("press", "restore", "arming")


def count(build_dir, life):
    """The points of one undisturbed life, all or those after its marks:
    kind -> [(ordinal, path)]. A kind that is a filtered view of its system
    call (a creating open, a write to a file) is aimed at its file, path
    given, because the ordinal among all opens moves with the lock's
    retries; the other kinds have path None."""
    with tvsim.Sim(build_dir) as sim:
        inj = Injection(sim)
        life(sim, inj)
        points = inj.points()
        marks = getattr(life, "marks", None)
        if marks is not None and not getattr(life, "full", True):
            points = {k: [o for o in v if o > (marks.get(k) or [0])[-1]] for k, v in points.items()}
        aimed = {}
        for kind, ordinals in points.items():
            if ordinals:
                aimed[kind] = [inj.target(kind, o)[::-1] if KINDS[kind][1] else (o, None)
                               for o in ordinals]
    return aimed


@pytest.mark.parametrize("name, life", LIVES, ids=[name for name, _ in LIVES])
def test_every_failing_write_recovers(build_dir, name, life, capsys):
    skip_if_emulated()
    points = count(build_dir, life)
    step = stride() * getattr(life, "stride", 1) if stride() > 1 else 1
    cases = [(kind, n, p, e) for e in ERRNOS for kind, aimed in sorted(points.items())
             for n, p in enumerate(aimed, 1)]
    cases = cases[::step]
    failures = []
    for i, (kind, n, point, errno) in enumerate(cases):
        with tvsim.Sim(build_dir) as sim:
            ordinal, path = point
            inj = Injection(sim, kind, n, errno, ordinal, path)
            try:
                result = life(sim, inj)
                if inj.hit() is None:
                    raise AssertionError("the point was not reached")
                if result is not None:
                    reply, code, expected, claims = result
                    if reply["returnValue"]:
                        # An armed guardian whose heartbeat cannot rewrite
                        # the lease ends with journal_failed, true once its
                        # stop is on file.
                        allowed = (expected, "journal_failed") if name.startswith("guard_") else (expected,)
                        assert reply["reason"] in allowed, reply
                        assert claims() is not False, "true for a step that cannot succeed here"
                assert not leftovers(sim, tvsim.C1_STATE_DIR), sim.listdir(tvsim.C1_STATE_DIR)
                assert not leftovers(sim, tvsim.C1_RUN_DIR), sim.listdir(tvsim.C1_RUN_DIR)
                recover(sim, RECOVERIES[i % len(RECOVERIES)])
            except AssertionError as e:
                failures.append("%s %s #%d (%s): %s [%s]" % (name, kind, n, errno, e, where(e)))
    with capsys.disabled():
        per = ", ".join("%s %d" % (e, sum(1 for c in cases if c[3] == e)) for e in ERRNOS)
        print("\nfault points of c1-gate %s: %s (every %s)" % (name, per, step))
    assert not failures, "\n".join(failures)
