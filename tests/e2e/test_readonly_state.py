"""A StateDir whose file system went read-only (remounted after a flash
error): the lock files can no longer be opened for writing, but flock needs
no write access, so both gates still answer from their records instead of
refusing every call as untrusted."""

import json

import tvsim
from c1_support import gate as run_gate


def read_only(sim, directory):
    sim.bind(directory, directory)
    sim.check(["/bin/mount", "-o", "remount,ro,bind", directory])


def test_c1_gate_answers_on_a_read_only_state_dir(sim, gate_bin):
    token = sim.arm_c1()
    assert run_gate(sim, gate_bin, "--status")[0]["state"] == "stock"  # creates the lock file
    read_only(sim, tvsim.C1_STATE_DIR)
    reply, code = run_gate(sim, gate_bin, "--status")
    assert (reply["state"], reply["token"], code) == ("stock", token, 0)
    # A change that needs a write still fails, with its own answer.
    reply, code = run_gate(sim, gate_bin, "--restore")
    assert (reply["reason"], code) == ("restore_blocked", 1)


def test_c1_keyfilter_answers_on_a_read_only_state_dir(sim):
    token = sim.arm_keyfilter()
    status = [tvsim.KEYFILTER, "--status"]
    assert json.loads(sim.run(status).stdout)["state"] == "stock"
    assert json.loads(sim.run([tvsim.KEYFILTER, "--retire-boot", token]).stdout)["returnValue"]
    read_only(sim, tvsim.KF_STATE_DIR)
    reply, code = run_gate(sim, tvsim.KEYFILTER, "--status")
    assert (reply["state"], reply["token"], code) == ("stock", token, 0)
    reply, code = run_gate(sim, tvsim.KEYFILTER, "--restore")
    assert (reply["reason"], code) == ("restore_blocked", 1)
