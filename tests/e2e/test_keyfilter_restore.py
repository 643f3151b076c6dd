"""c1-keyfilter's --restore and --restore-routing in the simulator: the stop
record, the wait for a live guardian, the removal of the active record, the
release of the UI, and a record an earlier arming left behind."""

from keyfilter_support import (ACTIVE, COMPANION, OUTCOME, STOCK_HOME, STOPPED,
                               StandInGuardian, kf, luna)


def test_restore_twice_releases_the_ui_each_time_and_keeps_the_first_reason(sim):
    token = sim.arm_keyfilter()
    for _ in range(2):
        reply, status = kf(sim, "--restore")
        assert (status, reply["reason"], reply["state"], reply["stopped"], reply["guardian_pid"]) == \
            (0, "explicit_off", "stopped", True, 0)
    assert sim.read(STOPPED) == sim.read(OUTCOME) == "%s explicit_off\n" % token
    assert luna(sim) == [("close", COMPANION), ("launch", STOCK_HOME)] * 2

    reply, _ = kf(sim, "--status")
    assert (reply["state"], reply["reason"], reply["returnValue"]) == ("stopped", "explicit_off", True)


def test_restore_of_the_qml_form_only_closes_the_companion(sim):
    sim.arm_keyfilter(form="qml")
    reply, status = kf(sim, "--restore")
    assert (status, reply["reason"]) == (0, "explicit_off")
    assert luna(sim) == [("close", COMPANION)]


def test_restore_routing_never_runs_luna_send(sim):
    token = sim.arm_keyfilter()
    guardian = StandInGuardian(sim, token)
    guardian.stop()
    reply, status = kf(sim, "--restore-routing")
    assert (status, reply["reason"], reply["state"]) == (0, "explicit_off", "stopped")
    assert not sim.exists(ACTIVE)
    assert sim.luna_calls() == []


def test_a_failed_release_is_reported_after_the_stop(sim):
    token = sim.arm_keyfilter()
    sim.luna_script('{"returnValue":false,"errorCode":3,"errorText":"busy"}\n')
    reply, status = kf(sim, "--restore")
    assert (status, reply["reason"], reply["state"]) == (1, "ui_release_failed", "stopped")
    assert sim.read(STOPPED) == "%s explicit_off\n" % token


def test_restore_waits_for_the_guardian_to_go(sim):
    token = sim.arm_keyfilter()
    # Stands in for a guardian that ends on its next cycle after the stop.
    guardian = StandInGuardian(sim, token, argv=(
        "/bin/sh", "-c", "while [ ! -e %s ]; do sleep 0.05; done" % STOPPED))
    reply, status = kf(sim, "--restore")
    assert (status, reply["reason"]) == (0, "explicit_off")
    assert not sim.exists(ACTIVE)
    assert guardian.process.wait(timeout=10) == 0


def test_a_guardian_that_stays_is_a_failed_retirement(sim):
    """Even SIGTERM after the wait does not end it: the record stays, and
    --restore still hands the UI back (see test_peer_faults.py for the
    guardian that the signal does end)."""
    token = sim.arm_keyfilter()
    guardian = StandInGuardian(sim, token, argv=(
        "/bin/sh", "-c", "trap '' TERM; while :; do sleep 0.2; done"))
    reply, status = kf(sim, "--restore")
    assert (status, reply["reason"], reply["guardian_pid"]) == (1, "retirement_failed", guardian.pid)
    assert sim.exists(ACTIVE)
    assert sim.read(STOPPED) == "%s explicit_off\n" % token
    assert luna(sim) == [("close", COMPANION), ("launch", STOCK_HOME)]
    guardian.stop()
    reply, status = kf(sim, "--restore")
    assert (status, reply["reason"]) == (0, "explicit_off")
    assert not sim.exists(ACTIVE)


def test_a_record_of_an_earlier_arming_is_cleared_once_its_process_is_gone(sim):
    earlier = sim.arm_keyfilter()
    guardian = StandInGuardian(sim, earlier)
    # The arming party arms again while the earlier guardian still runs.
    token = sim.arm_keyfilter()
    reply, status = kf(sim, "--restore")
    assert (status, reply["reason"], reply["state"]) == (1, "restore_blocked", "blocked")
    assert sim.exists(ACTIVE)

    guardian.stop()
    reply, status = kf(sim, "--status")
    assert (reply["state"], reply["returnValue"]) == ("blocked", False)
    reply, status = kf(sim, "--restore")
    assert (status, reply["reason"], reply["state"]) == (0, "explicit_off", "stopped")
    assert not sim.exists(ACTIVE)
    assert sim.read(STOPPED) == "%s explicit_off\n" % token

    # One that does not read at all still blocks: nobody can tell whose it is.
    sim.write(ACTIVE, "VRSL-KEYFILTER-ACTIVE-1\n%s\n" % token, 0o600)
    reply, status = kf(sim, "--restore")
    assert (status, reply["reason"]) == (1, "restore_blocked")
    assert sim.exists(ACTIVE)


def test_a_record_of_an_earlier_boot_is_cleared(sim):
    earlier = sim.arm_keyfilter()
    guardian = StandInGuardian(sim, earlier)
    sim.reboot()  # the pid still runs here, but belongs to another boot now
    sim.arm_keyfilter()
    reply, status = kf(sim, "--restore-routing")
    assert (status, reply["reason"]) == (0, "explicit_off")
    assert not sim.exists(ACTIVE)
    guardian.stop()

