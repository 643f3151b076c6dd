"""--help and --version of the four programs: one synopsis or one JSON line on
standard output, exit status 0, and nothing else: no lock, no file, no state
change. For c1-gate they come before the rule that any other argument is a
launch envelope, so an armed television asked through the gate copy or the
covered Home executable stays armed."""

import json
import os
import re
import stat

import pytest

import tvsim
from c1_support import (COMPANION, EMULATED, HOME_EXE, STOCK_HOME, Guardian, gate, launches,
                        mounted_targets)

PROGRAMS = {
    "c1-gate": "c1-gate/c1-gate",
    "c1-keyfilter": "c1-keyfilter/c1-keyfilter",
    "lifecycle-gate": "lifecycle-gate/lifecycle-gate",
    "home-helper": "home-helper/home-helper",
    "gate-doctor": "gate-doctor/gate-doctor",
}
ROOTS = ("/var/lib", "/tmp")
LEASE = tvsim.C1_RUN_DIR + "/gate.lease"


def source_version():
    root = os.path.join(os.path.dirname(__file__), "..", "..")
    with open(os.path.join(root, "VERSION")) as f:
        return f.read().split("\n")[0]


def files(sim):
    """Every entry under /var/lib and /tmp with its kind, owner, mode, size,
    modification time and inode, and the text of every regular file. The
    lease of an armed guardian is rewritten at every heartbeat: of it only
    the guardian it names counts (its token, pid and start time), and its
    temporary file is passed over."""
    out = {}
    for top in ROOTS:
        for host_root, dirs, names in os.walk(sim.host_path(top)):
            inside = host_root[len(sim.host_path("/")) - 1:]
            for name in dirs + names:
                path = inside.rstrip("/") + "/" + name
                if path.startswith(LEASE + "."):
                    continue
                st = os.lstat(os.path.join(host_root, name))
                info = (stat.S_IFMT(st.st_mode), st.st_uid, st.st_mode & 0o7777)
                if stat.S_ISREG(st.st_mode):
                    with open(os.path.join(host_root, name), "rb") as f:
                        text = f.read()
                    if path == LEASE:
                        info += tuple(text.split()[:3])
                    else:
                        info += (st.st_ino, st.st_size, st.st_mtime_ns, text)
                else:
                    info += (st.st_ino,)
                out[path] = info
    return out


def state(sim):
    return files(sim), sim.mountinfo(), sim.luna_calls()


def discover(sim, path, word):
    r = sim.run([path, word])
    assert (r.returncode, r.stderr) == (0, ""), r
    return r.stdout


def check_version_line(text, program):
    assert text.count("\n") == 1 and text.endswith("\n"), text
    line = json.loads(text)
    assert list(line) == ["returnValue", "program", "version", "commit"], line
    assert (line["returnValue"], line["program"], line["version"]) == (True, program, source_version())
    assert re.fullmatch("[0-9a-f]{40}|unknown", line["commit"]), line


@pytest.mark.parametrize("program", list(PROGRAMS))
def test_help_and_version_of_every_program(sim, program):
    if program == "home-helper" and EMULATED:
        pytest.skip("the ARM pairing window links the armhf C library, which the simulator lacks")
    path = sim.build_path(PROGRAMS[program])
    before = state(sim)
    check_version_line(discover(sim, path, "--version"), program)
    synopsis = discover(sim, path, "--help")
    assert synopsis.startswith("usage: %s " % program) and synopsis.endswith("\n"), synopsis
    assert "--help | --version" in synopsis
    assert state(sim) == before


def test_an_armed_gate_asked_what_it_is_stays_armed(sim):
    token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    guardian = Guardian(sim, token)
    try:
        armed, code = gate(sim, tvsim.C1_GATE, "--status")
        assert (armed["state"], code) == ("armed", 0)
        before = state(sim)
        for path in (tvsim.C1_GATE, HOME_EXE):
            check_version_line(discover(sim, path, "--version"), "c1-gate")
            assert discover(sim, path, "--help").startswith("usage: c1-gate ")
        # Files, records, lease, mounts and launches: all as they were.
        assert state(sim) == before
        assert not sim.exists(tvsim.C1_STATE_DIR + "/stopped")
        after, code = gate(sim, tvsim.C1_GATE, "--status")
        assert (after["state"], after["token"], after["guardian_pid"], code) == \
            ("armed", token, armed["guardian_pid"], 0)
        assert guardian.process.alive()
        assert launches(sim, STOCK_HOME) == [] and launches(sim, COMPANION) == []
    finally:
        guardian.close()


def test_only_the_sole_argument_is_a_discovery(sim):
    # The words with anything after them are ordinary command lines: for
    # c1-keyfilter a refusal that touches nothing.
    sim.arm_keyfilter()
    gate(sim, tvsim.KEYFILTER, "--status")  # its lock file exists, as after any use
    before = state(sim)
    reply, code = gate(sim, tvsim.KEYFILTER, "--help", "x")
    assert (reply["reason"], code) == ("arguments_invalid", 1)
    assert state(sim) == before
    r = sim.run([sim.build_path(PROGRAMS["lifecycle-gate"]), "--version", "x"])
    assert (r.returncode, r.stdout, r.stderr) == (74, "", "lifecycle-gate-unverified\n")
    assert mounted_targets(sim).keys().isdisjoint({HOME_EXE})
