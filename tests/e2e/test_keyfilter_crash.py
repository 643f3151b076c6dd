"""c1-keyfilter killed at every named step: the guardian's start, its
cycles' writes and its end, and the --home, --lease and --restore forms. The
test variant c1-keyfilter-crash (built with the crash steps) is installed in
place of the program; a trace run lists the steps a session reaches, then one
fresh simulator per step kills the process there with SIGKILL. After each
crash the next ordinary calls must bring the gate back: `--retire-boot` after
a simulated reboot (a new boot id and an empty /tmp) or at once `--restore`,
and then a new arming with a new token must work end to end."""

import os

import pytest

import tvsim
from keyfilter_guard_support import arm, arm_guardian, final_reply, gate, stop_line
from keyfilter_support import ACTIVE
from tvsim.keyfilter_guard import KeyfilterGuardian

TRACE = "/.tvsim/crash-trace"
# A step a session reaches many times (every cycle writes "health") is
# crashed at its first occurrences, which cover the start, the first cycles
# and the announcement.
MAX_OCCURRENCE = 3

# Every session arms a guardian, which other processes must see alive.
pytestmark = pytest.mark.native_self_stat


def install_crash_variant(sim):
    sim.install_keyfilter(os.path.join(sim.build_dir, "c1-keyfilter", "c1-keyfilter-crash"))


def run(sim, env, *args):
    """One call of the variant with the crash environment; its exit status
    (minus the signal that ended it)."""
    return sim.run([tvsim.KEYFILTER] + list(args), env=env).returncode


# -- the sessions, each with one process under test --------------------------

def guard_session(sim, token, env):
    """A guardian under test: armed, then ESCAPE and the return to stock."""
    with KeyfilterGuardian(sim, token, env=env) as guard:
        guard.ready()
        guard.start_broker()
        guard.keep_beating()
        if guard.announcement() is not None:
            guard.input("ESCAPE\n")
        return guard.wait()


def resumable_shutdown_session(sim, token, env):
    """A resumable guardian under test that ends in a system shutdown."""
    with KeyfilterGuardian(sim, token, "--guard-resumable", env=env) as guard:
        guard.ready()
        guard.start_broker()
        guard.keep_beating()
        if guard.announcement() is not None:
            sim.systemctl_script("stopping\n", status=1)
            guard.process.signal(15)
        return guard.wait()


def with_armed_guardian(name, *args):
    """A session whose process under test is one call (args, where TOKEN
    stands for the token) beside an ordinary armed guardian."""
    def session(sim, token, env):
        sim.guardian = arm_guardian(sim, token)
        return run(sim, env, *[token if a == "TOKEN" else a for a in args])
    session.__name__ = name
    return session


home_session = with_armed_guardian("home_session", "--home", "TOKEN")
lease_session = with_armed_guardian("lease_session", "--lease")
restore_session = with_armed_guardian("restore_session", "--restore")


# -- recovery ----------------------------------------------------------------

def new_arming_works(sim):
    token = arm(sim)
    with arm_guardian(sim, token) as guard:
        assert gate(sim, "--status")["state"] == "armed"
        guard.input("ESCAPE\n")
        reply = final_reply(guard)
    assert (reply["reason"], reply["returnValue"]) == ("escape", True), reply


def recover_after_reboot(sim, token):
    sim.reboot()
    sim.remove(tvsim.KF_RUN_DIR)
    retired = gate(sim, "--retire-boot", token)
    if not retired["returnValue"]:
        # Only an attempt that recorded an end other than a shutdown needs
        # the restore.
        assert retired["reason"] == "boot_retire_refused", retired
        line = stop_line(sim)
        assert line is not None and not line.endswith(" normal_shutdown\n"), line
    restored = gate(sim, "--restore")
    assert (restored["reason"], restored["returnValue"]) == ("explicit_off", True), restored
    assert not sim.exists(ACTIVE)
    new_arming_works(sim)


def recover_at_once(sim, token):
    restored = gate(sim, "--restore")
    assert (restored["reason"], restored["returnValue"]) == ("explicit_off", True), restored
    guard = getattr(sim, "guardian", None)
    if guard is not None:
        reply = final_reply(guard)
        assert reply["reason"] == "external_stop", reply
        guard.close()
    assert not sim.exists(ACTIVE)
    new_arming_works(sim)


# -- the sweep ---------------------------------------------------------------

def reached_steps(build_dir, session):
    """(step, occurrence) pairs the process under test reaches in a session."""
    with tvsim.Sim(build_dir) as sim:
        install_crash_variant(sim)
        token = arm(sim)
        session(sim, token, {"GATE_CRASH_TRACE": TRACE})
        text = sim.read(TRACE) if sim.exists(TRACE) else ""
        if getattr(sim, "guardian", None) is not None:
            sim.guardian.close()
    steps = []
    for line in text.splitlines():
        _, step, count = line.split(" ")
        if int(count) <= MAX_OCCURRENCE and (step, int(count)) not in steps:
            steps.append((step, int(count)))
    return steps


def sweep(build_dir, session, recover):
    steps = reached_steps(build_dir, session)
    assert steps, "the session reached no crash step"
    failures = []
    for step, count in steps:
        with tvsim.Sim(build_dir) as sim:
            install_crash_variant(sim)
            token = arm(sim)
            try:
                status = session(sim, token, {"GATE_CRASH_AT": "%s:%d" % (step, count)})
                assert status == -9, "not killed at the step (exit status %r)" % status
                recover(sim, token)
            except AssertionError as e:
                failures.append("%s:%d: %s" % (step, count, e))
            finally:
                if getattr(sim, "guardian", None) is not None:
                    sim.guardian.close()
    print("%d crash steps, %d recovered" % (len(steps), len(steps) - len(failures)))
    with open(os.path.join(build_dir, "crash-steps-keyfilter-%s.txt" % session.__name__), "w") as report:
        report.write("%d steps, %d recovered: %s\n" % (
            len(steps), len(steps) - len(failures), " ".join("%s:%d" % s for s in steps)))
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("session,recover", [
    (guard_session, recover_after_reboot),
    (resumable_shutdown_session, recover_after_reboot),
    (home_session, recover_at_once),
    (lease_session, recover_at_once),
    (restore_session, recover_at_once),
], ids=["guard", "resumable shutdown", "home", "lease", "restore"])
def test_every_crash_step_recovers(build_dir, session, recover):
    sweep(build_dir, session, recover)

