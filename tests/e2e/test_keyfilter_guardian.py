"""c1-keyfilter's guardian with the real binary in the simulator. The harness
plays the arming party (config token file), the input peer and the
controller peer (READY, then a PING every 500 ms), and the broker (`--lease`
every 500 ms); the stand-ins answer luna-send, systemctl and initctl.

Under qemu-user (the armv7 build) a guardian's own start time is made up by
the emulator, so no other process sees it alive: its broker's leases are
never recorded and it cannot announce. The scenarios that need an announced
guardian carry the native_self_stat mark and run on the native build only."""

import fcntl
import os
import signal
import time

import pytest

import tvsim

from keyfilter_guard_support import KeyfilterGuardian, arm, arm_guardian, final_reply, gate, stop_line
from keyfilter_support import (ACTIVE, BROKER, COMPANION, HEALTH, OUTCOME, STATE, STOCK_HOME, StandInGuardian,
                               luna, now_ms)
from tvsim.keyfilter_guard import Broker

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


def check_until_verified(sim, guard, timeout):
    """Sends a CHECK every 100 ms until the health code is 3 (a CHECK counts
    only while at most 349 ms old, and the guardian reads a line one byte
    per cycle, so on a loaded machine one CHECK may come too late)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not guard.input("CHECK %d\n" % now_ms()):
            return False
        time.sleep(0.1)
        if health(sim)[2] == 3:
            return True
    return False


def health_code_becomes(sim, code, timeout):
    """Waits for the guardian's health code (it reads a line one byte per
    cycle, so a line takes a few cycles to count)."""
    deadline = time.monotonic() + timeout
    while health(sim)[2] != code:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def assert_ended(sim, token, reply, reason, release=RELEASE_C1, ok=True):
    """The guardian's reply and what its end leaves behind: the stop and
    outcome records, no active record, the UI handed back as given."""
    assert (reply["reason"], reply["returnValue"]) == (reason, ok), reply
    assert (reply["state"], reply["stopped"], reply["guardian_pid"]) == ("stopped", True, 0), reply
    assert stop_line(sim) == sim.read(OUTCOME) == "%s %s\n" % (token, reason)
    assert not sim.exists(ACTIVE)
    assert luna(sim) == release


# -- a whole session ------------------------------------------------------------

@pytest.mark.native_self_stat
def test_armed_session_opens_home_and_escape_returns_to_stock(sim, token):
    with arm_guardian(sim, token) as guard:
        assert health(sim)[2] == 1
        reply = gate(sim, "--status")
        assert (reply["state"], reply["healthy"], reply["guardian_pid"], reply["token"]) == \
            ("armed", True, guard.inner_pid, token)
        reply = gate(sim, "--home", token)
        assert (reply["reason"], reply["returnValue"], reply["state"]) == ("home_launched", True, "armed")
        assert luna(sim) == [("launch", COMPANION)]
        sim.clear_calls("luna-send")
        time.sleep(2.5)  # past every window, kept alive by the peers and the broker
        status = gate(sim, "--status")
        assert status["state"] == "armed", status  # else its reason names the rule that ended it
        assert guard.input("ESCAPE\n")
        reply = final_reply(guard)
    assert_ended(sim, token, reply, "escape")
    assert gate(sim, "--status")["reason"] == "escape"


@pytest.mark.native_self_stat
def test_a_health_record_changed_under_the_guardian_is_written_again(sim, token):
    """Between two heartbeats the record already says what a cycle would
    write; one that no longer does (other values, or gone) is replaced."""
    with arm_guardian(sim, token) as guard:
        fields = sim.read(HEALTH).split()
        fields[3] = "1"
        sim.write(HEALTH, " ".join(fields) + "\n", 0o600)
        assert wait_until(lambda: health(sim)[0] != 1)
        os.unlink(sim.host_path(HEALTH))
        assert wait_until(lambda: sim.exists(HEALTH))
        assert health(sim)[2] == 1
        assert gate(sim, "--status")["state"] == "armed"
        assert guard.input("ESCAPE\n")
        reply = final_reply(guard)
    assert_ended(sim, token, reply, "escape")


# -- every ending after the announcement ------------------------------------------

def wait_until(condition, timeout=10):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def silence_controller(guard):
    """The controller falls silent while the input beats on. A lease that
    finds the controller's heartbeat 2000 ms old stops the gate itself
    ("lease_expired", which the guardian meets as "external_stop"), and that
    is the very moment the controller expires. So the broker renews once
    more after the last PING counted and then falls silent as well: the
    controller's window closes first, and no lease comes after it."""
    sim = guard.sim
    guard.stop_beating()
    guard.keep_beating(controller=False)
    assert wait_until(guard.controller_drained)
    # The guardian has read the last PING; its next health write (a new
    # file each time the values change) comes from a cycle that counted it.
    seen = os.stat(sim.host_path(HEALTH)).st_ino
    assert wait_until(lambda: os.stat(sim.host_path(HEALTH)).st_ino != seen)
    guard.stop_broker()
    assert gate(sim, "--lease")["returnValue"] is True
    assert stop_line(sim) is None


def send_input(text):
    return lambda guard: guard.input(text)


def send_controller(text):
    return lambda guard: guard.controller(text)


def close_input(guard):
    guard.stop_beating()
    guard.close_input()


def close_controller(guard):
    guard.stop_beating()
    guard.close_controller()


ENDINGS = [
    ("controller silence", silence_controller, "controller_expired"),
    ("broker silence", lambda guard: guard.stop_broker(), "broker_expired"),
    ("LOST on the input", send_input("LOST\n"), "input_lost"),
    ("LOST on the controller", send_controller("LOST\n"), "controller_lost"),
    ("input closed", close_input, "input_lost"),
    ("controller closed", close_controller, "controller_lost"),
    ("malformed line", send_input("ping\n"), "malformed_input"),
    ("a second READY on the controller", send_controller("READY\n"), "malformed_input"),
    ("ESCAPE", send_input("ESCAPE\n"), "escape"),
    ("LGHOME", send_input("LGHOME\n"), "lg_home"),
    ("SIGTERM", lambda guard: guard.process.signal(signal.SIGTERM), "signal"),
]


@pytest.mark.native_self_stat
@pytest.mark.parametrize("action,reason", [e[1:] for e in ENDINGS], ids=[e[0] for e in ENDINGS])
def test_every_ending_records_and_returns_to_stock(sim, token, action, reason):
    with arm_guardian(sim, token) as guard:
        action(guard)
        reply = final_reply(guard)
    assert_ended(sim, token, reply, reason)


@pytest.mark.native_self_stat
def test_qml_form_only_closes_the_companion(sim):
    token = arm(sim, qml=True)
    with arm_guardian(sim, token) as guard:
        assert guard.input("LGHOME\n")
        reply = final_reply(guard)
    assert_ended(sim, token, reply, "lg_home", release=RELEASE_QML)


@pytest.mark.native_self_stat
def test_the_callers_bound_ends_a_lively_guard(sim, token):
    started = time.monotonic()
    with arm_guardian(sim, token, seconds=3) as guard:
        reply = final_reply(guard)
    assert time.monotonic() - started >= 3.0
    assert_ended(sim, token, reply, "trial_expired")


# -- no announcement within 2000 ms ------------------------------------------------

def only_input(guard):
    assert guard.input("READY\n")
    guard.keep_beating(controller=False)
    guard.start_broker()


def only_controller(guard):
    assert guard.controller("READY\n")
    guard.keep_beating(input=False)
    guard.start_broker()


def no_broker(guard):
    assert guard.ready()
    guard.keep_beating()


@pytest.mark.parametrize("setup,phase", [
    (only_input, "waiting-for-controller"),
    (only_controller, "waiting-for-ready"),
    (no_broker, "waiting-for-broker"),
], ids=["no controller", "no input", "no broker"])
def test_no_announcement_in_time_names_the_phase(sim, token, setup, phase):
    with KeyfilterGuardian(sim, token) as guard:
        setup(guard)
        reply = final_reply(guard)
        assert guard.process.read_to_end(timeout=5) == ""  # never announced
    assert reply["activation_timeout_phase"] == phase, reply
    assert_ended(sim, token, reply, "input_expired")


# -- restore while a guardian runs ---------------------------------------------------

@pytest.mark.native_self_stat
def test_restore_ends_the_guardian_which_touches_no_application(sim, token):
    with arm_guardian(sim, token) as guard:
        reply = gate(sim, "--restore")
        guardian_reply = final_reply(guard)
    assert (reply["reason"], reply["returnValue"], reply["state"]) == ("explicit_off", True, "stopped")
    assert (guardian_reply["reason"], guardian_reply["returnValue"]) == ("external_stop", True)
    assert stop_line(sim) == "%s explicit_off\n" % token
    assert not sim.exists(ACTIVE)
    assert luna(sim) == RELEASE_C1  # the restore's own release, once


# -- the resumable guard at a system shutdown -------------------------------------------

def close_both(guard, partial=""):
    guard.stop_beating()
    if partial:
        assert guard.input(partial)
    guard.close_input()
    guard.close_controller()


@pytest.mark.native_self_stat
@pytest.mark.parametrize("partial,reason,release", [
    ("", "normal_shutdown", []),
    ("ESC", "shutdown_input_unverified", RELEASE_C1),
], ids=["drained", "partial line"])
def test_resumable_guard_at_shutdown(sim, token, partial, reason, release):
    with arm_guardian(sim, token, form="--guard-resumable") as guard:
        sim.systemctl_script("stopping\n", status=1)
        close_both(guard, partial)
        reply = final_reply(guard)
    assert_ended(sim, token, reply, reason, release=release)
    assert sim.calls("systemctl") == [["/bin/systemctl", "is-system-running"]]


@pytest.mark.native_self_stat
def test_resumable_guard_without_a_shutdown_keeps_its_reason(sim, token):
    with arm_guardian(sim, token, form="--guard-resumable") as guard:
        close_input(guard)
        reply = final_reply(guard)
    assert_ended(sim, token, reply, "input_lost")
    assert sim.calls("systemctl") == [["/bin/systemctl", "is-system-running"]]


@pytest.mark.native_self_stat
def test_upstart_shutdown_job_is_asked_without_systemd(sim, token):
    sim.remove("/bin/systemctl")
    sim.initctl_script("shutdown start/running, process 812\n", match="status shutdown")
    with arm_guardian(sim, token, form="--guard-resumable-reconnect") as guard:
        guard.process.signal(signal.SIGTERM)
        reply = final_reply(guard)
    assert_ended(sim, token, reply, "normal_shutdown", release=[])
    assert sim.calls("initctl") == [["/sbin/initctl", "status", "shutdown"]]


# -- boot retirement ----------------------------------------------------------------

def kill_guardian(sim, token):
    """A guardian killed outright once it has written its active record,
    which stays."""
    with KeyfilterGuardian(sim, token, form="--guard-resumable") as guard:
        deadline = time.monotonic() + 10
        while not sim.exists(ACTIVE):
            assert time.monotonic() < deadline, "the guardian never wrote its record"
            time.sleep(0.01)
        guard.process.signal(signal.SIGKILL)
        guard.process.wait(10)
    assert sim.exists(ACTIVE)


def test_retire_boot_clears_an_attempt_that_recorded_no_end(sim, token):
    kill_guardian(sim, token)
    reply = gate(sim, "--retire-boot", token)  # same boot: the guardian is gone
    assert (reply["reason"], reply["returnValue"], reply["state"]) == ("boot_retired", True, "stock")
    assert not sim.exists(ACTIVE)

    token = arm(sim)
    kill_guardian(sim, token)
    sim.reboot()
    assert gate(sim, "--retire-boot", token.upper())["reason"] == "boot_retire_refused"
    reply = gate(sim, "--retire-boot", token)
    assert (reply["reason"], reply["returnValue"], reply["state"]) == ("boot_retired", True, "stock")
    assert not sim.exists(ACTIVE)


@pytest.mark.native_self_stat
def test_retire_boot_after_a_normal_shutdown_and_refused_after_a_loss(sim, token):
    with arm_guardian(sim, token, form="--guard-resumable") as guard:
        sim.systemctl_script("stopping\n", status=1)
        guard.process.signal(signal.SIGTERM)
        assert final_reply(guard)["reason"] == "normal_shutdown"
    sim.reboot()
    reply = gate(sim, "--retire-boot", token)
    assert (reply["reason"], reply["returnValue"], reply["state"]) == ("normal_shutdown", True, "stopped")

    sim.systemctl_script("running\n", status=0)
    token = arm(sim)
    with arm_guardian(sim, token) as guard:
        guard.close_input()
        assert final_reply(guard)["reason"] == "input_lost"
    sim.reboot()
    reply = gate(sim, "--retire-boot", token)
    assert (reply["reason"], reply["returnValue"]) == ("boot_retire_refused", False)


# -- the extended input modes -------------------------------------------------------

@pytest.mark.native_self_stat
def test_wait_input_guard_waits_and_checks(sim, token):
    with arm_guardian(sim, token, form="--guard-wait-input") as guard:
        assert health(sim)[2] == 3  # verified: fresh input with CHECK support
        guard.stop_beating()
        guard.keep_beating(input=False)
        assert guard.input("WAIT %d\n" % now_ms()), guard.process.stdout
        # Within the WAIT's 2000 ms a CHECK must end it.
        assert health_code_becomes(sim, 2, timeout=1.0)  # waiting
        assert check_until_verified(sim, guard, timeout=0.8), guard.process.stdout
        guard.keep_beating(controller=False)  # the PINGs keep it fresh
        assert gate(sim, "--status")["state"] == "armed"
        time.sleep(2.5)  # well past a WAIT's limit
        assert guard.process.alive()
        assert guard.input("LOST\n")
        reply = final_reply(guard)
    assert_ended(sim, token, reply, "input_lost")


@pytest.mark.native_self_stat
def test_a_wait_without_a_check_expires(sim, token):
    with arm_guardian(sim, token, form="--guard-wait-input") as guard:
        guard.stop_beating()
        guard.keep_beating(input=False)
        assert guard.input("WAIT %d\n" % now_ms()), guard.process.stdout
        reply = final_reply(guard)
    assert reply["input_timeout_phase"] == "waiting-for-input-rescan"
    assert_ended(sim, token, reply, "input_expired")


@pytest.mark.native_self_stat
def test_reconnect_guard_takes_checks_in_place_of_pings(sim, token):
    with arm_guardian(sim, token, form="--guard-reconnect") as guard:
        guard.stop_beating()
        guard.keep_beating(input=False)
        # Past the last PING's 2000 ms only CHECKs keep the input verified.
        last_ping = time.monotonic()
        while time.monotonic() - last_ping < 2.5:
            assert guard.input("CHECK %d\n" % now_ms()), guard.process.stdout
            time.sleep(0.1)
        assert check_until_verified(sim, guard, timeout=3), guard.process.stdout
        assert guard.input("WAIT %d\n" % now_ms())  # no WAIT in this form
        reply = final_reply(guard)
    assert_ended(sim, token, reply, "malformed_input")


@pytest.mark.native_self_stat
def test_boot_wait_guard_announces_supervised_while_waiting(sim, token):
    with KeyfilterGuardian(sim, token, "--guard-boot-wait-input") as guard:
        assert guard.input("WAIT %d\n" % now_ms())
        assert guard.controller("READY\n")
        guard.keep_beating(input=False)
        guard.start_broker()
        assert guard.announcement() == "SUPERVISED %s\n" % token
        assert health(sim)[2] == 2
        assert guard.input("CHECK %d\n" % now_ms())
        guard.keep_beating(controller=False)
        assert health_code_becomes(sim, 3, timeout=1.5)
        assert guard.input("ESCAPE\n")
        reply = final_reply(guard)
    assert_ended(sim, token, reply, "escape")


# -- start refusals and the journal ---------------------------------------------------

def test_a_second_guardian_is_refused_and_leaves_no_trace(sim, token):
    first = StandInGuardian(sim, token)  # a live guardian's active record
    try:
        record = sim.read(ACTIVE)
        with KeyfilterGuardian(sim, token) as second:
            reply = final_reply(second)
        assert (reply["reason"], reply["returnValue"]) == ("guard_refused", False)
        assert sim.read(ACTIVE) == record and stop_line(sim) is None
    finally:
        first.stop()


def test_a_journal_failure_at_start_leaves_no_active_record(sim, token):
    gate(sim, "--lease")  # creates the run directory
    sim.mkdir(HEALTH, 0o700)  # the health record cannot be replaced
    with KeyfilterGuardian(sim, token) as guard:
        reply = final_reply(guard)
    assert (reply["reason"], reply["returnValue"]) == ("journal_failed", False)
    assert stop_line(sim) == "%s journal_failed\n" % token
    assert not sim.exists(ACTIVE)  # a new arming is not blocked by it
    assert luna(sim) == []


# -- the ends that the records alone would not close ------------------------------------

@pytest.mark.native_self_stat
def test_a_rewritten_config_under_an_announced_guardian_hands_the_ui_back(sim, token):
    with arm_guardian(sim, token) as guard:
        guard.stop_broker()
        before = sim.lstat(tvsim.KF_CONFIG)
        # The arming party re-arms behind the guardian's back, rewriting the
        # config in place at the same size: only the text tells the new
        # arming.
        text = sim.read(tvsim.KF_CONFIG)
        assert text.count(token) == 1
        with open(sim.host_path(tvsim.KF_CONFIG), "r+") as f:
            f.write(text.replace(token, tvsim.new_token()))
        after = sim.lstat(tvsim.KF_CONFIG)
        assert (after.st_ino, after.st_size) == (before.st_ino, before.st_size)
        reply = final_reply(guard)
    assert (reply["reason"], reply["returnValue"]) == ("stale_attempt", False)
    assert not sim.exists(ACTIVE)
    assert stop_line(sim) is None  # the new arming is not stopped
    assert luna(sim) == RELEASE_C1
    assert gate(sim, "--status")["state"] == "stock"


@pytest.mark.native_self_stat
def test_a_busy_state_lock_at_the_end_still_hands_the_ui_back(sim, token):
    with arm_guardian(sim, token) as guard:
        guard.stop_broker()
        guard.stop_beating()
        fd = os.open(sim.host_path(LOCK), os.O_RDWR | os.O_CLOEXEC)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            assert guard.input("ESCAPE\n")
            reply = final_reply(guard)
        finally:
            os.close(fd)
    assert (reply["reason"], reply["returnValue"]) == ("recovery_busy", False)
    assert luna(sim) == RELEASE_C1


@pytest.mark.native_self_stat
def test_the_broker_leases_through_the_guardian_start(sim, token):
    """A broker that starts leasing before the guardian: its pid-0 record is
    removed at the start, and its next lease names the guardian."""
    broker = Broker(sim)
    try:
        with KeyfilterGuardian(sim, token) as guard:
            assert guard.ready()
            guard.keep_beating()
            assert guard.announcement() == "ARMED %s\n" % token
            assert sim.read(BROKER).split()[1] == str(guard.inner_pid)
    finally:
        broker.stop()



@pytest.mark.native_self_stat
def test_a_stop_that_cannot_be_recorded_still_hands_the_ui_back(sim, token):
    with arm_guardian(sim, token) as guard:
        # The guardian's temporary file for the stop record is taken.
        sim.mkdir("%s/.stopped.%d" % (STATE, guard.inner_pid), 0o700)
        assert guard.input("ESCAPE\n")
        reply = final_reply(guard)
    assert (reply["reason"], reply["returnValue"]) == ("escape", False)
    assert stop_line(sim) is None
    assert luna(sim) == RELEASE_C1


@pytest.mark.native_self_stat
def test_a_reconnecting_lease_holds_code_4_until_its_hold_has_passed(sim, token):
    with arm_guardian(sim, token, form="--guard-reconnect") as guard:
        assert health(sim)[2] == 3
        guard.stop_broker()
        time.sleep(3)  # the lease lapses; the grace of the CHECK forms keeps the guard
        assert guard.process.alive()
        reply = gate(sim, "--lease-reconnect", token)
        assert reply["returnValue"] is True, reply
        assert health(sim)[2] == 4
        guard.start_broker()
        assert health(sim)[2] == 4  # within the 2000 ms hold
        assert gate(sim, "--status")["state"] == "reconnecting"
        # Once the hold has passed and the input is quiet.
        assert health_code_becomes(sim, 3, timeout=5)
        assert gate(sim, "--status")["state"] == "armed"
        guard.input("ESCAPE\n")
        reply = final_reply(guard)
    assert_ended(sim, token, reply, "escape")


@pytest.mark.native_self_stat
def test_another_attempts_record_ends_the_guardian_without_touching_it(sim, token):
    with arm_guardian(sim, token) as guard:
        other = StandInGuardian(sim, token)  # its record replaces the guardian's
        try:
            reply = final_reply(guard)
            assert (reply["reason"], reply["returnValue"]) == ("stale_attempt", False)
            assert reply["guardian_pid"] == other.pid
            assert sim.read(ACTIVE).split("\n")[3].split(" ")[0] == str(other.pid)
        finally:
            other.stop()
    assert stop_line(sim) is None
    assert luna(sim) == []
