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
