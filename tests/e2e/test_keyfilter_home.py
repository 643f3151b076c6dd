"""--home in the simulator: the refusals, a launch while healthy, and every
way to "home_failed" with the records and the release of the UI, including
signals before the launch and during the release."""

import signal
import time

import pytest

import tvsim
from keyfilter_support import (ACTIVE, COMPANION, HOME_FAILURE, KF, STATE, STOCK_HOME, STOPPED,
                               StandInGuardian, kf, luna, now_ms)

LAUNCH_COMPANION = ("launch", COMPANION)
CLOSE_COMPANION = ("close", COMPANION)
LAUNCH_STOCK = ("launch", STOCK_HOME)


@pytest.fixture
def armed(sim):
    """A healthy armed gate: the token and its stand-in guardian."""
    token = sim.arm_keyfilter()
    guardian = StandInGuardian(sim, token)
    guardian.healthy()
    yield token, guardian
    guardian.stop()


def test_home_launches_the_companion_while_healthy(sim, armed):
    token, guardian = armed
    reply, status = kf(sim, "--home", token)
    assert (status, reply["reason"], reply["state"], reply["guardian_pid"]) == \
        (0, "home_launched", "armed", guardian.pid)
    assert luna(sim) == [LAUNCH_COMPANION]
    assert not sim.exists(STOPPED) and not sim.exists(HOME_FAILURE)


def test_home_refusals_touch_nothing(sim, armed):
    token, guardian = armed
    cases = [
        ("upper case", lambda: None, token.upper()),
        ("31 characters", lambda: None, token[:31]),
        ("another token", lambda: None, tvsim.new_token()),
        ("waiting (health code 2)", lambda: guardian.run_record("health", now_ms(), now_ms(), 2), token),
        ("stale heartbeat", lambda: guardian.run_record("health", now_ms() - 2500, now_ms(), 3), token),
        ("stale lease", lambda: guardian.run_record("broker", now_ms() - 2500, 0, 0), token),
        ("reconnect hold", lambda: guardian.run_record("broker", now_ms(), now_ms() + 5000, 0), token),
        ("no guardian record", lambda: sim.remove(ACTIVE), token),
        ("stop record", lambda: sim.write(STOPPED, "%s explicit_off\n" % token, 0o600), token),
        ("another boot", lambda: sim.reboot(), token),
    ]
    for what, spoil, argument in cases:
        active = sim.read(ACTIVE)
        guardian.healthy()
        spoil()
        reply, status = kf(sim, "--home", argument)
        assert (status, reply["reason"]) == (1, "home_refused"), what
        assert sim.luna_calls() == [], what
        assert not sim.exists(HOME_FAILURE), what
        if sim.exists(STOPPED):
            assert sim.read(STOPPED) == "%s explicit_off\n" % token, what
            sim.remove(STOPPED)
        sim.write(ACTIVE, active, 0o600)
        sim.set_boot_id(sim.read(tvsim.KF_CONFIG).split("\n")[2].split()[1])

    sim.write(tvsim.HOME_EXE, "#!/bin/sh\n# a Home launcher that is not the armed one\n", 0o755)
    reply, status = kf(sim, "--home", token)
    assert (status, reply["reason"]) == (1, "home_refused")


@pytest.mark.parametrize("form, release", [("c1", [CLOSE_COMPANION, LAUNCH_STOCK]),
                                           ("qml", [CLOSE_COMPANION])])
def test_a_failing_launch_stops_the_gate_and_releases_the_ui(sim, form, release):
    token = sim.arm_keyfilter(form=form)
    guardian = StandInGuardian(sim, token)
    guardian.healthy()
    sim.luna_script('{"returnValue":false,"errorCode":40,"errorText":"com.vorsel.root.preview is not running"}\n',
                    match="applicationManager/launch")
    reply, status = kf(sim, "--home", token)
    assert (status, reply["reason"], reply["state"]) == (1, "home_failed", "stopped")
    assert sim.read(STOPPED) == "%s home_failed\n" % token
    assert sim.read(HOME_FAILURE) == "%s %s launch-rejected\n" % (token, sim.boot_id())
    assert luna(sim) == [LAUNCH_COMPANION] + release
    guardian.stop()


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


def holds_effect_lock_descriptor(sim, inner_pid):
    """The process has the effect lock file open (it waits for the lock)."""
    fd_dir = "/proc/%d/fd" % inner_pid
    try:
        names = sim.listdir(fd_dir)
    except OSError:
        return False
    for name in names:
        try:
            if sim.resolve("%s/%s" % (fd_dir, name)) == STATE + "/effect.lock":
                return True
        except OSError:
            pass
    return False


def test_sigterm_before_the_launch_is_interrupted(sim, armed):
    token, _ = armed
    sim.write(STATE + "/effect.lock", "", 0o600)
    holder = sim.spawn(["/usr/bin/flock", STATE + "/effect.lock", "/bin/sh", "-c",
                        "echo held >&4; exec sleep 1.5"], in_fd=None, out_fd=4)
    assert holder.read_line(timeout=10) == "held\n"
    home = sim.spawn([KF, "--home", token], in_fd=None, out_fd=None)
    # Its handlers are in place once it waits for the effect lock.
    assert wait_for(lambda: holds_effect_lock_descriptor(sim, home.inner_pid))
    home.signal(signal.SIGTERM)
    r = home.result(timeout=15)
    assert (r.returncode, '"reason":"home_failed"' in r.stdout) == (1, True), r.stdout
    assert sim.read(HOME_FAILURE) == "%s %s interrupted\n" % (token, sim.boot_id())
    assert luna(sim) == [CLOSE_COMPANION, LAUNCH_STOCK]
    holder.close()


def test_a_stop_during_the_launch_still_releases_the_ui(sim, armed):
    token, _ = armed
    sim.luna_script('{"returnValue":true}\n', delay_ms=800, match="launch")
    home = sim.spawn([KF, "--home", token], in_fd=None, out_fd=None)
    assert wait_for(lambda: luna(sim) == [LAUNCH_COMPANION])
    # A restore elsewhere stops the gate while luna-send runs.
    sim.write(STOPPED, "%s explicit_off\n" % token, 0o600)
    r = home.result(timeout=15)
    assert '"reason":"home_failed"' in r.stdout and r.returncode == 1, r.stdout
    # The records stay as the stop left them; the companion is closed anyway.
    assert sim.read(STOPPED) == "%s explicit_off\n" % token
    assert not sim.exists(HOME_FAILURE)
    assert luna(sim) == [LAUNCH_COMPANION, CLOSE_COMPANION, LAUNCH_STOCK]


def test_a_launch_cut_off_by_its_deadline_is_closed_once_more_after_home(sim, armed):
    token, _ = armed
    sim.luna_script('{"returnValue":true}\n', delay_ms=3000, match="com.vorsel.root.preview\"}")
    sim.luna_script('{"returnValue":true}\n', match="closeByAppId")
    reply, status = kf(sim, "--home", token)
    assert (status, reply["reason"]) == (1, "home_failed")
    assert sim.read(HOME_FAILURE) == "%s %s launch-timeout\n" % (token, sim.boot_id())
    assert luna(sim) == [LAUNCH_COMPANION, CLOSE_COMPANION, LAUNCH_STOCK, CLOSE_COMPANION]


def test_a_gate_unhealthy_after_the_launch_fails_it(sim, armed):
    token, guardian = armed
    sim.luna_script('{"returnValue":true}\n', delay_ms=500, match="launch")
    home = sim.spawn([KF, "--home", token], in_fd=None, out_fd=None)
    assert wait_for(lambda: luna(sim) == [LAUNCH_COMPANION])
    guardian.run_record("health", now_ms() - 3000, now_ms(), 1)
    r = home.result(timeout=15)
    assert '"reason":"home_failed"' in r.stdout, r.stdout
    assert sim.read(HOME_FAILURE) == "%s %s post-launch-unhealthy\n" % (token, sim.boot_id())
    assert luna(sim) == [LAUNCH_COMPANION, CLOSE_COMPANION, LAUNCH_STOCK]


def test_a_second_sigterm_during_the_release_cuts_nothing(sim, armed):
    token, _ = armed
    sim.luna_script('{"returnValue":false}\n', match="launch")
    sim.luna_script('{"returnValue":true}\n', delay_ms=800, match="closeByAppId")
    sim.luna_script('{"returnValue":true}\n', match="com.webos.app.home")
    home = sim.spawn([KF, "--home", token], in_fd=None, out_fd=None)
    assert wait_for(lambda: CLOSE_COMPANION in luna(sim))
    home.signal(signal.SIGTERM)
    r = home.result(timeout=15)
    assert '"reason":"home_failed"' in r.stdout, r.stdout
    assert luna(sim) == [LAUNCH_COMPANION, CLOSE_COMPANION, LAUNCH_STOCK]
    assert sim.read(HOME_FAILURE) == "%s %s launch-rejected\n" % (token, sim.boot_id())
