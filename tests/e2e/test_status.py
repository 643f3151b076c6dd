"""c1-gate --status and the state lock, with the real binary in the simulator."""

import json
import os
import time

import pytest

import tvsim
from c1_support import EMULATED

STATE_UNTRUSTED_LINE = (
    '{"returnValue":false,"backend":"d1-edidiv-ided","state":"blocked","mounted":false,'
    '"healthy":false,"token":"","stock_verified":false,"profiles":null,"stopped":true,'
    '"reason":"state_untrusted","guardian_pid":0}\n')
LOCK = tvsim.C1_STATE_DIR + "/lock"
STOPPED = tvsim.C1_STATE_DIR + "/stopped"
ACTIVE = tvsim.C1_STATE_DIR + "/active"
LOCK_WAIT_S = 1.5


def stock_line(token):
    return ('{"returnValue":true,"backend":"d1-edidiv-ided","state":"stock","mounted":false,'
            '"healthy":false,"token":"%s","stock_verified":true,"profiles":null,"stopped":false,'
            '"reason":"none","guardian_pid":0}\n' % token)


def gate(sim, gate_bin, *args):
    """Runs c1-gate; returns the result and how long it took."""
    started = time.monotonic()
    r = sim.run([gate_bin] + list(args))
    elapsed = time.monotonic() - started
    assert r.stderr == "", "the gate never writes to standard error"
    assert r.stdout.count("\n") == 1 and r.stdout.endswith("\n"), r.stdout
    reply = json.loads(r.stdout)
    assert r.returncode == (0 if reply["returnValue"] is True else 1), r
    return r, elapsed


def status(sim, gate_bin):
    r, _ = gate(sim, gate_bin, "--status")
    return json.loads(r.stdout)


def test_fresh_install_reports_stock(sim, gate_bin):
    token = sim.arm_c1()
    r, _ = gate(sim, gate_bin, "--status")
    assert (r.returncode, r.stdout) == (0, stock_line(token))

    # The first use creates the lock file, private to root.
    st = sim.lstat(LOCK)
    assert os.path.stat.S_ISREG(st.st_mode)
    assert (st.st_uid, st.st_mode & 0o7777, st.st_size) == (0, 0o600, 0)

    # The installed gate executable answers the same.
    r, _ = gate(sim, tvsim.C1_GATE, "--status")
    assert r.stdout == stock_line(token)


@pytest.mark.parametrize("change", ["mtime", "size", "mtime_ns written in seconds"])
def test_home_executable_differing_from_config_is_blocked(sim, gate_bin, change):
    token = sim.arm_c1()
    home = sim.host_path(tvsim.HOME_EXE)
    if change == "mtime":
        st = os.stat(home)
        os.utime(home, ns=(st.st_atime_ns, st.st_mtime_ns + 1))
    elif change == "mtime_ns written in seconds":
        lines = sim.read(tvsim.C1_CONFIG).split("\n")
        lines[6] = "mtime_ns %d" % (os.stat(home).st_mtime_ns // 1000000000)
        sim.write(tvsim.C1_CONFIG, "\n".join(lines), 0o600)
    else:
        mtime = os.stat(home).st_mtime_ns
        with open(home, "ab") as f:
            f.write(b"\n")
        os.utime(home, ns=(mtime, mtime))
    reply = status(sim, gate_bin)
    assert reply["state"] == "blocked"
    assert reply["stock_verified"] is False
    assert reply["token"] == token
    # A blocked line names what blocks it; the query itself succeeded.
    assert (reply["mounted"], reply["reason"], reply["returnValue"]) == (False, "stock_unverified", True)


def test_lock_held_by_another_process(sim, gate_bin):
    sim.arm_c1()
    sim.write(LOCK, "", 0o600)
    holder = sim.spawn(["/usr/bin/flock", LOCK, "/bin/sh", "-c", "echo held >&4; exec sleep 60"],
                       in_fd=None, out_fd=4)
    try:
        assert holder.read_line(timeout=10) == "held\n"

        r, waited = gate(sim, gate_bin, "--status")
        assert (r.returncode, r.stdout) == (1, STATE_UNTRUSTED_LINE)
        assert waited >= LOCK_WAIT_S - 0.05

        # The guardian tries once and does not queue.
        r, tried = gate(sim, gate_bin, "--guard", tvsim.new_token(), "3", "4", "0")
        assert (r.returncode, r.stdout) == (1, STATE_UNTRUSTED_LINE)
        assert tried < LOCK_WAIT_S - 0.2
    finally:
        holder.close()

    # Released: the status is answered again.
    assert status(sim, gate_bin)["state"] == "stock"


UNTRUSTED = [
    ("StateDir mode 0750", lambda s: s.chmod(tvsim.C1_STATE_DIR, 0o750)),
    ("StateDir of another owner", lambda s: s.chown(tvsim.C1_STATE_DIR, 1000, 0)),
    ("parent writable by group", lambda s: s.chmod("/var/lib/vorsel-root", 0o775)),
    ("lock file mode 0640", lambda s: s.write(LOCK, "", 0o640)),
    ("lock file of another owner", lambda s: s.write(LOCK, "", 0o600, uid=1000)),
    ("lock file is a symbolic link",
     lambda s: (s.write(tvsim.C1_STATE_DIR + "/real", "", 0o600), s.symlink("real", LOCK))),
    ("no StateDir", lambda s: s.remove(tvsim.C1_STATE_DIR)),
]


@pytest.mark.parametrize("spoil", [u[1] for u in UNTRUSTED], ids=[u[0] for u in UNTRUSTED])
def test_untrusted_state_dir_is_refused_at_once(sim, gate_bin, spoil):
    sim.arm_c1()
    spoil(sim)
    for args in (["--status"], ["--restore"], ['{"launchMode":"normal"}'], []):
        r, elapsed = gate(sim, gate_bin, *args)
        assert (r.returncode, r.stdout) == (1, STATE_UNTRUSTED_LINE), args
        assert elapsed < LOCK_WAIT_S - 0.2, args


def test_foreign_namespace_with_a_mount_under_a_protected_path(sim, gate_bin):
    token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    inner = "/tmp/checkpoint/com.webos.app.home/inner"
    sim.mkdir(inner, 0o755)
    foreign = sim.foreign_namespace(["mount -t tmpfs none " + inner])
    try:
        reply = status(sim, gate_bin)
        assert reply["returnValue"] is False
        assert reply["state"] == "blocked"
        assert reply["reason"] == "unsupported_mount_topology"
        assert reply["token"] == token
    finally:
        foreign.stop()
    assert status(sim, gate_bin)["state"] == "stock"


@pytest.mark.parametrize("config", ["missing", "readable by group", "malformed"])
def test_config_invalid_shows_an_empty_token(sim, gate_bin, config):
    sim.arm_c1()
    if config == "missing":
        sim.remove(tvsim.C1_CONFIG)
    elif config == "readable by group":
        sim.chmod(tvsim.C1_CONFIG, 0o640)
    else:
        sim.write(tvsim.C1_CONFIG, sim.read(tvsim.C1_CONFIG) + "\n", 0o600)
    for args in (["--status"], ["--guard", tvsim.new_token(), "3", "4", "0"], ["--restore"]):
        r, _ = gate(sim, gate_bin, *args)
        reply = json.loads(r.stdout)
        assert r.returncode == 1, args
        assert (reply["reason"], reply["token"], reply["returnValue"]) == \
            ("config_invalid", "", False), args


def test_stop_records(sim, gate_bin):
    token = sim.arm_c1()

    # A stop of an earlier installation does not concern this one.
    sim.write(STOPPED, tvsim.new_token() + " explicit_off\n", 0o600)
    assert status(sim, gate_bin)["state"] == "stock"

    sim.write(STOPPED, token + " input_lost\n", 0o600)
    reply = status(sim, gate_bin)
    assert (reply["state"], reply["stopped"], reply["stock_verified"]) == ("stopped", True, True)
    assert (reply["reason"], reply["returnValue"]) == ("input_lost", True)

    sim.write(STOPPED, token + " Input_lost\n", 0o600)
    reply = status(sim, gate_bin)
    assert (reply["state"], reply["returnValue"], reply["stopped"]) == ("blocked", False, False)


def test_unreadable_active_record_is_blocked(sim, gate_bin):
    sim.arm_c1()
    sim.write(ACTIVE, "VRSL-ACTIVE-2\nnot a record\n", 0o600)
    reply = status(sim, gate_bin)
    assert (reply["state"], reply["returnValue"], reply["guardian_pid"]) == ("blocked", False, 0)


def test_guard_numbers_are_checked_after_the_lock(sim, gate_bin):
    token = sim.arm_c1()
    for args in (["007", "4", "0"], ["3", "4", "61"], ["3", "2147483648", "0"]):
        r, _ = gate(sim, gate_bin, "--guard", token, *args)
        reply = json.loads(r.stdout)
        assert (r.returncode, reply["reason"], reply["state"]) == (1, "arguments_invalid", "stock"), args


def test_namespaces_that_end_during_the_scan_are_no_refusal(sim, gate_bin):
    """Processes that leave their mount namespace while the scan reads it (a
    zombie shows no mountinfo) are gone, not a reason to refuse. The race is
    narrow: before the scan told such processes apart, about one call in a
    few hundred here was refused."""
    token = sim.arm_c1()
    # A sanitized or emulated gate takes about a second a call under this
    # churn (ten times a native one), so that each scan spans that much more
    # of it: fewer calls see as many vanishing namespaces.
    slow = EMULATED or "asan" in os.path.basename(os.environ.get("GATES_BUILD_DIR", "").rstrip("/"))
    calls = 150 if slow else 400
    script = """
for n in 1 2 3 4; do
  ( while :; do
      for k in 1 2 3 4 5 6 7 8; do unshare --mount /bin/true & done
      wait
    done ) </dev/null >/dev/null 2>&1 &
done
i=0
while [ $i -lt %d ]; do %s --status; i=$((i+1)); done
kill $(jobs -p)
""" % (calls, gate_bin)
    r = sim.sh(script, timeout=900)
    replies = [json.loads(line) for line in r.stdout.splitlines()]
    assert len(replies) == calls
    assert [x["reason"] for x in replies if x["state"] != "stock"] == []
    assert all(x["token"] == token for x in replies)
