"""c1-keyfilter's guardian with the real binary in the simulator. The harness
plays the arming party (config token file), the input peer and the
controller peer (READY, then a PING every 500 ms), and the broker (`--lease`
every 500 ms); the stand-ins answer luna-send, systemctl and initctl."""

import fcntl
import os
import signal
import time

import pytest

from keyfilter_guard_support import Broker, Guardian, arm, arm_guardian, gate, stop_line
from keyfilter_support import ACTIVE, COMPANION, HEALTH, OUTCOME, STATE, STOCK_HOME, luna

LOCK = STATE + "/lock"

RELEASE_C1 = [("close", COMPANION), ("launch", STOCK_HOME)]
RELEASE_QML = [("close", COMPANION)]


@pytest.fixture
def token(sim):
    return arm(sim)


def health(sim):
    """(t1, t2, code) of the health record."""
    fields = sim.read(HEALTH).split()
    return int(fields[3]), int(fields[4]), int(fields[5])


def assert_ended(sim, token, reply, reason, release=RELEASE_C1, ok=True):
    """The guardian's reply and what its end leaves behind: the stop and
    outcome records, no active record, the UI handed back as given."""
    assert (reply["reason"], reply["returnValue"]) == (reason, ok), reply
    assert (reply["state"], reply["stopped"], reply["guardian_pid"]) == ("stopped", True, 0), reply
    assert stop_line(sim) == sim.read(OUTCOME) == "%s %s\n" % (token, reason)
    assert not sim.exists(ACTIVE)
    assert luna(sim) == release


def stopped_at_end(guard, broker):
    broker.stop()
    return guard.final_reply()


# -- a whole session ------------------------------------------------------------

def test_armed_session_opens_home_and_escape_returns_to_stock(sim, token):
    guard, broker = arm_guardian(sim, token)
    try:
        assert health(sim)[2] == 1
        reply = gate(sim, "--status")
        assert (reply["state"], reply["healthy"], reply["guardian_pid"], reply["token"]) == \
            ("armed", True, guard.inner_pid, token)
        reply = gate(sim, "--home", token)
        assert (reply["reason"], reply["returnValue"], reply["state"]) == ("home_launched", True, "armed")
        assert luna(sim) == [("launch", COMPANION)]
        sim.clear_calls("luna-send")
        time.sleep(2.5)  # past every window, kept alive by the peers and the broker
        assert gate(sim, "--status")["state"] == "armed"
        assert guard.input("ESCAPE\n")
        reply = guard.final_reply()
    finally:
        broker.stop()
        guard.close()
    assert_ended(sim, token, reply, "escape")
    assert gate(sim, "--status")["reason"] == "escape"


# -- every ending after the announcement ------------------------------------------

def silence_controller(sim, guard):
    guard.stop_beating()
    guard.keep_beating(controller=False)


def silence_broker(sim, guard):
    guard.broker.stop()


def send_input(text):
    return lambda sim, guard: guard.input(text)


def send_controller(text):
    return lambda sim, guard: guard.controller(text)


def close_input(sim, guard):
    guard.stop_beating()
    guard.close_input()


def close_controller(sim, guard):
    guard.stop_beating()
    guard.close_controller()


def sigterm(sim, guard):
    guard.process.signal(signal.SIGTERM)


ENDINGS = [
    ("controller silence", silence_controller, "controller_expired"),
    ("broker silence", silence_broker, "broker_expired"),
    ("LOST on the input", send_input("LOST\n"), "input_lost"),
    ("LOST on the controller", send_controller("LOST\n"), "controller_lost"),
    ("input closed", close_input, "input_lost"),
    ("controller closed", close_controller, "controller_lost"),
    ("malformed line", send_input("ping\n"), "malformed_input"),
    ("malformed controller line", send_controller("READY\n"), "malformed_input"),
    ("ESCAPE", send_input("ESCAPE\n"), "escape"),
    ("LGHOME", send_input("LGHOME\n"), "lg_home"),
    ("SIGTERM", sigterm, "signal"),
]


@pytest.mark.parametrize("action,reason", [e[1:] for e in ENDINGS], ids=[e[0] for e in ENDINGS])
def test_every_ending_records_and_returns_to_stock(sim, token, action, reason):
    guard, broker = arm_guardian(sim, token)
    guard.broker = broker
    try:
        action(sim, guard)
        reply = guard.final_reply()
    finally:
        broker.stop()
        guard.close()
    assert_ended(sim, token, reply, reason)


def test_qml_form_only_closes_the_companion(sim):
    token = arm(sim, qml=True)
    guard, broker = arm_guardian(sim, token)
    try:
        assert guard.input("LGHOME\n")
        reply = guard.final_reply()
    finally:
        broker.stop()
        guard.close()
    assert_ended(sim, token, reply, "lg_home", release=RELEASE_QML)


def test_the_callers_bound_ends_a_lively_guard(sim, token):
    started = time.monotonic()
    guard, broker = arm_guardian(sim, token, seconds=3)
    try:
        reply = guard.final_reply()
    finally:
        broker.stop()
        guard.close()
    assert time.monotonic() - started >= 3.0
    assert_ended(sim, token, reply, "trial_expired")


# -- no announcement within 2000 ms ------------------------------------------------

def only_input(guard):
    assert guard.input("READY\n")
    guard.keep_beating(controller=False)
    return Broker(guard.sim)


def only_controller(guard):
    assert guard.controller("READY\n")
    guard.keep_beating(input=False)
    return Broker(guard.sim)


def no_broker(guard):
    guard.ready()
    guard.keep_beating()
    return None


@pytest.mark.parametrize("setup,phase", [
    (only_input, "waiting-for-controller"),
    (only_controller, "waiting-for-ready"),
    (no_broker, "waiting-for-broker"),
], ids=["no controller", "no input", "no broker"])
def test_no_announcement_in_time_names_the_phase(sim, token, setup, phase):
    guard = Guardian(sim, token)
    broker = setup(guard)
    try:
        reply = guard.final_reply()
        assert guard.process.read_to_end(timeout=5) == ""  # never announced
    finally:
        if broker:
            broker.stop()
        guard.close()
    assert reply["activation_timeout_phase"] == phase, reply
    assert_ended(sim, token, reply, "input_expired")


# -- restore while a guardian runs ---------------------------------------------------

def test_restore_ends_the_guardian_which_touches_no_application(sim, token):
    guard, broker = arm_guardian(sim, token)
    try:
        reply = gate(sim, "--restore", timeout=30)
        guardian_reply = guard.final_reply()
    finally:
        broker.stop()
        guard.close()
    assert (reply["reason"], reply["returnValue"], reply["state"]) == ("explicit_off", True, "stopped")
    assert (guardian_reply["reason"], guardian_reply["returnValue"]) == ("external_stop", True)
    assert stop_line(sim) == "%s explicit_off\n" % token
    assert not sim.exists(ACTIVE)
    assert luna(sim) == RELEASE_C1  # the restore's own release, once


# -- the resumable guard at a system shutdown -------------------------------------------

def test_resumable_guard_at_shutdown_leaves_the_ui_alone(sim, token):
    guard, broker = arm_guardian(sim, token, form="--guard-resumable")
    sim.systemctl_script("stopping\n", status=1)
    try:
        guard.stop_beating()
        guard.close_input()
        guard.close_controller()
        reply = guard.final_reply()
    finally:
        broker.stop()
        guard.close()
    assert_ended(sim, token, reply, "normal_shutdown", release=[])
    assert sim.calls("systemctl") == [["/bin/systemctl", "is-system-running"]]


def test_resumable_guard_with_a_partial_line_at_shutdown_is_unverified(sim, token):
    guard, broker = arm_guardian(sim, token, form="--guard-resumable")
    sim.systemctl_script("stopping\n", status=1)
    try:
        guard.stop_beating()
        assert guard.input("ESC")
        guard.close_input()
        guard.close_controller()
        reply = guard.final_reply()
    finally:
        broker.stop()
        guard.close()
    assert_ended(sim, token, reply, "shutdown_input_unverified")


def test_resumable_guard_without_a_shutdown_keeps_its_reason(sim, token):
    guard, broker = arm_guardian(sim, token, form="--guard-resumable")
    try:
        guard.stop_beating()
        guard.close_input()
        reply = guard.final_reply()
    finally:
        broker.stop()
        guard.close()
    assert_ended(sim, token, reply, "input_lost")
    assert sim.calls("systemctl") == [["/bin/systemctl", "is-system-running"]]


def test_upstart_shutdown_job_is_asked_without_systemd(sim, token):
    sim.remove("/bin/systemctl")
    sim.initctl_script("shutdown start/running, process 812\n", match="status shutdown")
    guard, broker = arm_guardian(sim, token, form="--guard-resumable-reconnect")
    try:
        guard.process.signal(signal.SIGTERM)
        reply = guard.final_reply()
    finally:
        broker.stop()
        guard.close()
    assert_ended(sim, token, reply, "normal_shutdown", release=[])
    assert sim.calls("initctl") == [["/sbin/initctl", "status", "shutdown"]]


# -- boot retirement ----------------------------------------------------------------

def killed_guardian(sim, token):
    """An announced guardian killed outright: its active record stays."""
    guard, broker = arm_guardian(sim, token, form="--guard-resumable")
    broker.stop()
    guard.process.signal(signal.SIGKILL)
    guard.process.wait(10)
    guard.close()
    assert sim.exists(ACTIVE)


def test_retire_boot_after_a_reboot(sim, token):
    killed_guardian(sim, token)
    reply = gate(sim, "--retire-boot", token)
    assert (reply["reason"], reply["returnValue"]) == ("boot_retired", True)  # the guardian is gone
    assert not sim.exists(ACTIVE)
    assert reply["state"] == "stock"

    token = arm(sim)
    killed_guardian(sim, token)
    sim.reboot()
    assert gate(sim, "--retire-boot", token.upper())["reason"] == "boot_retire_refused"
    reply = gate(sim, "--retire-boot", token)
    assert (reply["reason"], reply["returnValue"], reply["state"]) == ("boot_retired", True, "stock")
    assert not sim.exists(ACTIVE)


def test_retire_boot_after_a_normal_shutdown_and_refused_after_a_loss(sim, token):
    guard, broker = arm_guardian(sim, token, form="--guard-resumable")
    sim.systemctl_script("stopping\n", status=1)
    guard.process.signal(signal.SIGTERM)
    assert guard.final_reply()["reason"] == "normal_shutdown"
    broker.stop()
    guard.close()
    sim.reboot()
    reply = gate(sim, "--retire-boot", token)
    assert (reply["reason"], reply["returnValue"], reply["state"]) == ("normal_shutdown", True, "stopped")

    sim.systemctl_script("running\n", status=0)
    token = arm(sim)
    guard, broker = arm_guardian(sim, token)
    guard.close_input()
    assert guard.final_reply()["reason"] == "input_lost"
    broker.stop()
    guard.close()
    sim.reboot()
    reply = gate(sim, "--retire-boot", token)
    assert (reply["reason"], reply["returnValue"]) == ("boot_retire_refused", False)


# -- the extended input modes -------------------------------------------------------

def clock_ms():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000000


def test_wait_input_guard_waits_and_checks(sim, token):
    guard, broker = arm_guardian(sim, token, form="--guard-wait-input")
    try:
        assert health(sim)[2] == 3  # verified: fresh input with CHECK support
        guard.stop_beating()
        guard.keep_beating(input=False)
        assert guard.input("WAIT %d\n" % clock_ms())
        time.sleep(0.3)
        assert health(sim)[2] == 2  # waiting
        assert gate(sim, "--status")["state"] == "reconnecting"
        assert gate(sim, "--home", token)["reason"] == "home_refused"
        # A CHECK ends the wait; the PINGs then keep it fresh.
        assert guard.input("CHECK %d\n" % clock_ms())
        guard.keep_beating(controller=False)
        time.sleep(0.5)
        assert health(sim)[2] == 3
        assert gate(sim, "--status")["state"] == "armed"
        time.sleep(2.5)  # well past a WAIT's limit
        assert guard.process.alive()
        assert guard.input("LOST\n")
        reply = guard.final_reply()
    finally:
        broker.stop()
        guard.close()
    assert_ended(sim, token, reply, "input_lost")


def test_a_wait_without_a_check_expires(sim, token):
    guard, broker = arm_guardian(sim, token, form="--guard-wait-input")
    try:
        guard.stop_beating()
        guard.keep_beating(input=False)
        assert guard.input("WAIT %d\n" % clock_ms())
        reply = guard.final_reply()
    finally:
        broker.stop()
        guard.close()
    assert reply["input_timeout_phase"] == "waiting-for-input-rescan"
    assert_ended(sim, token, reply, "input_expired")


def test_reconnect_guard_takes_checks_in_place_of_pings(sim, token):
    guard, broker = arm_guardian(sim, token, form="--guard-reconnect")
    try:
        guard.stop_beating()
        guard.keep_beating(input=False)
        for _ in range(6):  # 3 s of CHECKs, no PING
            time.sleep(0.5)
            assert guard.input("CHECK %d\n" % clock_ms())
        assert health(sim)[2] == 3
        assert guard.input("WAIT %d\n" % clock_ms())  # no WAIT in this form
        reply = guard.final_reply()
    finally:
        broker.stop()
        guard.close()
    assert_ended(sim, token, reply, "malformed_input")


def test_boot_wait_guard_announces_supervised_while_waiting(sim, token):
    guard = Guardian(sim, token, "--guard-boot-wait-input")
    broker = None
    try:
        assert guard.input("WAIT %d\n" % clock_ms())
        assert guard.controller("READY\n")
        guard.keep_beating(input=False)
        broker = Broker(sim)
        assert guard.announcement() == "SUPERVISED %s\n" % token
        assert health(sim)[2] == 2
        assert guard.input("CHECK %d\n" % clock_ms())
        guard.keep_beating(controller=False)
        time.sleep(0.5)
        assert health(sim)[2] == 3
        assert guard.input("ESCAPE\n")
        reply = guard.final_reply()
    finally:
        if broker:
            broker.stop()
        guard.close()
    assert_ended(sim, token, reply, "escape")


# -- start refusals and the journal ---------------------------------------------------

def test_a_second_guardian_is_refused_and_leaves_no_trace(sim, token):
    guard, broker = arm_guardian(sim, token)
    try:
        second = Guardian(sim, token)
        reply = second.final_reply()
        assert (reply["reason"], reply["returnValue"]) == ("guard_refused", False)
        second.close()
        assert guard.process.alive() and stop_line(sim) is None
    finally:
        broker.stop()
        guard.close()


def test_a_journal_failure_at_start_leaves_no_active_record(sim, token):
    gate(sim, "--lease")  # creates the run directory
    sim.mkdir(HEALTH, 0o700)  # the health record cannot be replaced
    guard = Guardian(sim, token)
    reply = guard.final_reply()
    guard.close()
    assert (reply["reason"], reply["returnValue"]) == ("journal_failed", False)
    assert stop_line(sim) == "%s journal_failed\n" % token
    assert not sim.exists(ACTIVE)  # a new arming is not blocked by it
    assert luna(sim) == []


# -- the ends that the records alone would not close ------------------------------------

def test_a_rewritten_config_under_an_announced_guardian_hands_the_ui_back(sim, token):
    guard, broker = arm_guardian(sim, token)
    try:
        broker.stop()
        new_token = arm(sim)  # the arming party re-arms behind the guardian's back
        reply = guard.final_reply()
    finally:
        guard.close()
    assert (reply["reason"], reply["returnValue"]) == ("stale_attempt", False)
    assert not sim.exists(ACTIVE)
    assert stop_line(sim) is None  # the new arming is not stopped
    assert luna(sim) == RELEASE_C1
    assert gate(sim, "--status")["state"] == "stock"
    assert new_token


def test_a_busy_state_lock_at_the_end_still_hands_the_ui_back(sim, token):
    guard, broker = arm_guardian(sim, token)
    fd = os.open(sim.host_path(LOCK), os.O_RDWR | os.O_CLOEXEC)
    try:
        broker.stop()
        guard.stop_beating()
        fcntl.flock(fd, fcntl.LOCK_EX)
        assert guard.input("ESCAPE\n")
        reply = guard.final_reply()
    finally:
        os.close(fd)
        guard.close()
    assert (reply["reason"], reply["returnValue"]) == ("recovery_busy", False)
    assert luna(sim) == RELEASE_C1
