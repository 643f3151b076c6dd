"""The broker's lease in the simulator: --lease before any guardian, a
guardian's first lease, renewals on time and late, the grace after a lapse
with its reconnect hold, --lease-reconnect, and a RunDir that cannot be
trusted."""

import tvsim
from keyfilter_support import BROKER, HEALTH, RUN, STOPPED, StandInGuardian, kf, now_ms


def record(sim, path):
    """The fields of a RunDir record after the token, as numbers."""
    return [int(f) for f in sim.read(path).split()[1:]]


def test_lease_without_a_guardian_names_no_process(sim):
    token = sim.arm_keyfilter()
    before = now_ms()
    reply, status = kf(sim, "--lease")
    assert (status, reply["reason"], reply["state"]) == (0, "none", "stock")
    pid, start, t1, t2, code = record(sim, BROKER)
    assert sim.read(BROKER).split()[0] == token
    assert (pid, start, t2, code) == (0, 0, 0, 0) and before <= t1 <= now_ms()
    assert sim.lstat(RUN).st_mode & 0o7777 == 0o700


def test_lease_while_stopped_records_nothing(sim):
    token = sim.arm_keyfilter()
    sim.write(STOPPED, "%s lease_expired\n" % token, 0o600)
    reply, status = kf(sim, "--lease")
    assert (status, reply["state"], reply["reason"]) == (0, "stopped", "lease_expired")
    assert not sim.exists(BROKER)


def guarded(sim, code, broker_age, form="c1"):
    """An armed gate whose stand-in guardian has fresh heartbeats with the
    health code, and a lease renewed broker_age ms ago: (token, guardian, now)."""
    token = sim.arm_keyfilter(form=form)
    guardian = StandInGuardian(sim, token)
    t = now_ms()
    guardian.run_record("health", t, t, code)
    guardian.run_record("broker", t - broker_age, 0, 0)
    return token, guardian, t


def test_a_guardians_first_lease_and_renewals(sim):
    token = sim.arm_keyfilter()
    guardian = StandInGuardian(sim, token)
    guardian.run_record("health", 0, 0, 0)
    reply, status = kf(sim, "--lease")
    assert (status, reply["state"], reply["guardian_pid"]) == (0, "stock", guardian.pid)
    assert record(sim, BROKER)[:2] == [guardian.pid, guardian.start]

    # Announced with fresh heartbeats: a renewal on time keeps the gate armed.
    t = now_ms()
    guardian.run_record("health", t, t, 1)
    guardian.run_record("broker", t - 1000, 0, 0)
    reply, status = kf(sim, "--lease")
    assert (status, reply["state"], reply["healthy"]) == (0, "armed", True)
    assert record(sim, BROKER)[2] >= t


def test_a_renewal_2000_ms_late_expires_the_lease(sim):
    token, _, t = guarded(sim, 1, 2000)
    reply, status = kf(sim, "--lease")
    assert (status, reply["state"], reply["reason"]) == (0, "stopped", "lease_expired")
    assert sim.read(STOPPED) == "%s lease_expired\n" % token
    assert record(sim, BROKER)[2] == t - 2000


def test_a_late_lease_within_the_grace_holds_the_reconnect(sim):
    _, _, t = guarded(sim, 3, 5000)
    reply, status = kf(sim, "--lease")
    assert (status, reply["state"]) == (0, "reconnecting")
    h_t1, h_t2, code = record(sim, HEALTH)[2:]
    assert (h_t1, h_t2, code) == (t, t, 4)
    _, _, b_t1, hold, _ = record(sim, BROKER)
    assert hold == b_t1 + 2000
    assert not sim.exists(STOPPED)


def test_lease_reconnect(sim):
    token, guardian, t = guarded(sim, 2, 10000)

    reply, status = kf(sim, "--lease-reconnect", tvsim.new_token())
    assert (status, reply["reason"]) == (1, "lease_refused")
    assert record(sim, BROKER)[2] == t - 10000

    reply, status = kf(sim, "--lease-reconnect", token)
    assert (status, reply["reason"], reply["state"]) == (0, "none", "reconnecting")
    assert record(sim, HEALTH)[4] == 4
    # Beyond the 15000 ms grace a reconnect is refused.
    guardian.run_record("broker", t - 15000, 0, 0)
    reply, status = kf(sim, "--lease-reconnect", token)
    assert (status, reply["reason"]) == (1, "lease_refused")


def test_the_qml_form_has_no_grace(sim):
    token, _, _ = guarded(sim, 3, 3000, form="qml")
    reply, status = kf(sim, "--lease-reconnect", token)
    assert (status, reply["reason"]) == (1, "lease_refused")
    reply, status = kf(sim, "--lease")
    assert (status, reply["reason"], reply["state"]) == (0, "lease_expired", "stopped")


def test_a_run_dir_that_cannot_be_trusted_is_no_lease(sim):
    sim.arm_keyfilter()
    sim.mkdir(RUN, 0o700, uid=1000, gid=1000)  # planted by a user before the gate
    reply, status = kf(sim, "--lease")
    assert (status, reply["returnValue"]) == (1, False)
    assert sim.listdir(RUN) == []
