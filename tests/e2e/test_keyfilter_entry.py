"""c1-keyfilter's command entry in the simulator: the forms that read no
file, the order in which locks, config and arguments are judged, and the
status of a fresh installation."""

import pytest

import tvsim
from keyfilter_support import KF, STATE, STATUS_MEMBERS, kf

CAPABILITIES = ('{"returnValue":true,"backend":"d1-edidiv-ided","routing":"compositor-keyfilter-v1",'
                '"protocol":1,"resumable_guard":true,"boot_retirement":true,'
                '"shutdown_probes":["systemd-is-system-running-v1","upstart-shutdown-jobs-v1"]}\n')
SELFCHECK = ('{"returnValue":true,"backend":"d1-edidiv-ided","routing":"compositor-keyfilter-v1",'
             '"selfcheck":true}\n')


def test_capabilities_and_selfcheck_need_no_state_directory(sim):
    sim.install_keyfilter()
    assert not sim.exists(STATE)
    for option, line in (("--capabilities", CAPABILITIES), ("--selfcheck", SELFCHECK)):
        r = sim.run([KF, option])
        assert (r.stdout, r.stderr, r.returncode) == (line, "", 0)
    assert not sim.exists(STATE)
    assert sim.luna_calls() == []


# Forms no table row accepts, one per argument count from 1 to 8.
INVALID_FORMS = [
    [],
    ["--bogus"],
    ["--lease-reconnect"],
    ["--home"],
    ["--lease", "TOKEN"],
    ["--status", "x"],
    ["--capabilities", "x"],
    ["--home", "TOKEN", "x"],
    ["--guard", "TOKEN", "3", "4"],
    ["--guard", "TOKEN", "3", "4", "5"],
    ["--guard-bogus", "TOKEN", "3", "4", "5", "0"],
    ["--guard", "TOKEN", "3", "4", "5", "0", "x"],
]


def forms(token):
    return [[token if a == "TOKEN" else a for a in f] for f in INVALID_FORMS]


def test_arguments_are_judged_only_after_the_state_lock_and_the_config(sim):
    token = sim.arm_keyfilter()
    for args in forms(token):
        reply, status = kf(sim, *args)
        assert (status, reply["reason"], reply["state"], reply["token"]) == \
            (1, "arguments_invalid", "stock", token), args
        assert list(reply) == STATUS_MEMBERS

    sim.remove(tvsim.KF_CONFIG)
    for args in forms(token) + [["--status"], ["--lease"], ["--home", token]]:
        reply, status = kf(sim, *args)
        assert (status, reply["reason"], reply["state"], reply["token"], reply["stopped"]) == \
            (1, "config_invalid", "blocked", "", True), args

    # A StateDir others can enter is refused before anything is read; the
    # forms that take the effect lock first fail on it.
    sim.chmod(STATE, 0o770)
    for args in forms(token) + [["--status"], ["--restore"]]:
        reply, _ = kf(sim, *args)
        assert (reply["reason"], reply["token"], reply["guardian_pid"]) == ("state_untrusted", "", 0), args
    for args in (["--home", token], ["--retire-boot", token]):
        reply, _ = kf(sim, *args)
        assert reply["reason"] == "effect_busy", args
    assert sim.luna_calls() == []


def test_guardian_numbers(sim):
    token = sim.arm_keyfilter()
    cases = [
        (["--guard", token, "007", "4", "5", "0"], "arguments_invalid"),
        (["--guard", token, "", "4", "5", "0"], "arguments_invalid"),
        (["--guard", token, "3", "12a", "5", "0"], "arguments_invalid"),
        (["--guard", token, "3", "4", "2147483648", "0"], "arguments_invalid"),
        (["--guard", token, "3", "4", "5", "61"], "arguments_invalid"),
        (["--guard-boot-wait-input", token, "3", "4", "5", "1"], "arguments_invalid"),
        # Accepted numbers reach the guardian, which refuses these descriptors.
        (["--guard", token, "0", "2147483647", "5", "60"], "guard_refused"),
        (["--guard-boot-wait-input", token, "3", "4", "5", "0"], "guard_refused"),
    ]
    for args, reason in cases:
        reply, status = kf(sim, *args)
        assert (status, reply["reason"]) == (1, reason), args
    assert not sim.exists(STATE + "/active")


def test_effect_lock_held_elsewhere_is_busy_before_the_config_is_read(sim):
    token = sim.arm_keyfilter()
    sim.write(STATE + "/effect.lock", "", 0o600)
    holder = sim.spawn(["/usr/bin/flock", STATE + "/effect.lock", "/bin/sh", "-c", "echo held >&4; exec sleep 30"],
                       in_fd=None, out_fd=4)
    try:
        assert holder.read_line(timeout=10) == "held\n"
        sim.remove(tvsim.KF_CONFIG)
        for args in (["--home", token], ["--retire-boot", token]):
            reply, status = kf(sim, *args)
            assert (status, reply["reason"], reply["state"], reply["token"]) == \
                (1, "effect_busy", "blocked", ""), args
    finally:
        holder.close()


def test_status_of_a_fresh_installation_is_stock(sim):
    token = sim.arm_keyfilter()
    reply, status = kf(sim, "--status")
    assert status == 0
    assert list(reply) == STATUS_MEMBERS
    assert reply == {
        "returnValue": True, "backend": "d1-edidiv-ided", "routing": "compositor-keyfilter-v1",
        "state": "stock", "mounted": False, "healthy": False, "stock_verified": True,
        "stopped": False, "token": token, "guardian_pid": 0, "reason": "none", "profiles": None}
    # A changed target executable is no verified stock.
    sim.write(tvsim.HOME_EXE, "#!/bin/sh\n# another Home launcher, long enough to pass\n", 0o755)
    reply, _ = kf(sim, "--status")
    assert (reply["state"], reply["stock_verified"], reply["returnValue"]) == ("blocked", False, True)


def test_a_closed_standard_output_never_puts_the_reply_into_a_state_file(sim):
    sim.arm_keyfilter()
    r = sim.run(["/bin/sh", "-c", 'exec "$0" --lease >&-', KF])
    assert (r.returncode, r.stdout) == (0, "")
    for name in ("lock", "config"):
        assert '"returnValue"' not in sim.read(STATE + "/" + name), name
    assert sim.read(STATE + "/lock") == ""
    assert sim.exists(tvsim.KF_RUN_DIR + "/broker")
