"""The reference parties of examples/ end to end, each run under BusyBox ash
inside the simulator as on a television: arming, Home presses, the outcome,
and the failures an integrator meets (the party killed with SIGKILL, its
whole process group killed, a reboot, a hanging luna-send, a refused
`--home`), each ending on stock Home: nothing covers the Home launcher, no
guardian is left, and the stock launcher was started after the companion's
last launch."""

import json
import os
import signal
import stat
import time

import pytest

import tvsim
from c1_support import EMULATED
from keyfilter_support import luna
from tvsim import party

C1_STATUS = [party.C1_PROGRAM, "--status"]
KF_STATUS = [tvsim.KEYFILTER, "--status"]
COMPANION = "com.vorsel.root.preview"
STOCK = "com.webos.app.home"
# The guardian's windows are 2000 ms; everything here ends well within this.
SETTLE_S = 15


@pytest.fixture
def tv(sim):
    party.install_examples_and_programs(sim)
    assert party.run_example(sim, "boot.sh").returncode == 0
    return sim


def eventually(check, timeout=SETTLE_S):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.1)


def ends_on_stock(sim):
    """The stock launcher was started after the companion's last launch,
    and (c1-gate) nothing covers the Home launcher."""
    calls = luna(sim)
    if ("launch", STOCK) not in calls:
        return False
    last_stock = len(calls) - 1 - calls[::-1].index(("launch", STOCK))
    return ("launch", COMPANION) not in calls[last_stock:] and not sim.is_mount_point(tvsim.HOME_EXE)


def status(sim, argv):
    return json.loads(sim.run(argv).stdout)


def outcome_of(sim, state_dir, token):
    """The reason of the outcome record once it names token (None before)."""
    path = state_dir + "/outcome"

    def reason():
        text = sim.read(path) if sim.exists(path) else ""
        return text.split()[1] if text.startswith(token + " ") else None
    return eventually(reason)


def arm(sim, script):
    """Starts the arming party script (60 s bound) and waits until it armed."""
    armed = party.Party(sim, script, 60)
    assert armed.armed(), armed.stderr()
    return armed


def kill_party(sim, armed, how):
    if how == "SIGTERM":
        armed.process.signal(signal.SIGTERM)
    elif how == "SIGKILL":
        armed.process.signal(signal.SIGKILL)
    elif how == "group":
        # The party's group (nsenter, the party, its sleep and its broker);
        # the guardian runs in a session of its own and is not in it.
        os.killpg(os.getpgid(armed.process.proc.pid), signal.SIGKILL)


# ---- c1-gate ---------------------------------------------------------------

C1_ENDINGS = {
    # how the party goes: (outcome reasons the guardian may record)
    "SIGTERM": {"input_lost"},
    "SIGKILL": {"input_lost", "heartbeat_expired"},
    "group": {"input_lost", "heartbeat_expired"},
}


@pytest.mark.native_self_stat
@pytest.mark.parametrize("how", sorted(C1_ENDINGS))
def test_c1_party_arms_redirects_and_ends_on_stock(tv, how):
    armed = arm(tv, "c1-gate-arm.sh")
    token = armed.token
    assert status(tv, C1_STATUS)["state"] == "armed"
    assert tv.run([tvsim.HOME_EXE, "{}"]).stdout.count('"reason":"redirected"') == 1
    assert tv.run([tvsim.HOME_EXE, '{"launchMode":"preload"}']).returncode == 0
    kill_party(tv, armed, how)
    outcome = outcome_of(tv, tvsim.C1_STATE_DIR, token)
    assert outcome in C1_ENDINGS[how], outcome
    assert eventually(lambda: ends_on_stock(tv)), luna(tv)
    assert status(tv, C1_STATUS)["guardian_pid"] == 0
    if how == "SIGTERM":
        code, out = armed.finish()
        assert code == 0 and "outcome %s input_lost\n" % token in out, out


@pytest.mark.native_self_stat
def test_c1_party_after_a_reboot_and_with_a_hanging_launch(tv):
    """A reboot while armed leaves nothing covered; Home then runs the stock
    launcher and the party arms again. A companion launch that hangs makes
    the press fall back to stock and ends the arming."""
    arm(tv, "c1-gate-arm.sh")
    tv.reboot(full=True)
    assert party.run_example(tv, "boot.sh").returncode == 0
    assert not tv.is_mount_point(tvsim.HOME_EXE)
    tv.clear_calls("com.webos.app.home")
    tv.run([tvsim.HOME_EXE, "{}"])
    assert len(tv.calls("com.webos.app.home")) == 1  # the stock launcher itself ran

    second = arm(tv, "c1-gate-arm.sh")
    token = second.token
    tv.luna_script('{"returnValue":true}\n', delay_ms=30000, match=COMPANION)
    press = tv.run([tvsim.HOME_EXE, "{}"])
    assert '"reason":"stock_fallback"' in press.stdout, press.stdout
    assert eventually(lambda: ends_on_stock(tv)), luna(tv)
    code, out = second.finish()
    assert "outcome %s launch_failed\n" % token in out, out


# ---- c1-keyfilter ----------------------------------------------------------

KF_ENDINGS = {
    "SIGTERM": {"input_lost"},
    "SIGKILL": {"input_lost", "input_expired", "controller_lost", "controller_expired"},
    "group": {"input_lost", "input_expired", "controller_lost", "controller_expired",
              "broker_expired"},
}


def home_press(sim):
    r = party.run_example(sim, "c1-keyfilter-home.sh")
    assert r.returncode == 0, r
    return r.stdout.splitlines()[-1]


@pytest.mark.native_self_stat
@pytest.mark.parametrize("how", sorted(KF_ENDINGS))
def test_keyfilter_party_arms_opens_companion_and_ends_on_stock(tv, how):
    armed = arm(tv, "c1-keyfilter-arm.sh")
    token = armed.token
    assert home_press(tv) == "home companion"
    assert luna(tv)[-1] == ("launch", COMPANION)
    kill_party(tv, armed, how)
    outcome = outcome_of(tv, tvsim.KF_STATE_DIR, token)
    assert outcome in KF_ENDINGS[how], outcome
    assert eventually(lambda: ends_on_stock(tv)), luna(tv)
    assert ("close", COMPANION) in luna(tv)
    assert status(tv, KF_STATUS)["guardian_pid"] == 0
    # The next press finds nothing armed: the caller starts stock Home itself.
    assert home_press(tv) == "home stock"


@pytest.mark.native_self_stat
def test_keyfilter_caller_falls_back_to_stock_on_every_refusal(tv):
    """Refused (nothing armed; a config of an earlier boot), failed with a
    hanging luna-send (the longest `--home`): the caller launches stock Home
    itself every time; the next arming retires the earlier boot's attempt."""
    assert home_press(tv) == "home stock"  # no config at all
    arm(tv, "c1-keyfilter-arm.sh")
    tv.reboot(full=True)
    assert party.run_example(tv, "boot.sh").returncode == 0
    tv.clear_calls("luna-send")
    assert home_press(tv) == "home stock"  # --home refused: the config is of the last boot
    assert luna(tv) == [("launch", STOCK)]

    second = arm(tv, "c1-keyfilter-arm.sh")
    token = second.token
    tv.luna_script('{"returnValue":true}\n', delay_ms=30000)
    started = time.monotonic()
    r = party.run_example(tv, "c1-keyfilter-home.sh")
    took = time.monotonic() - started
    assert r.stdout.splitlines()[-1] == "home stock" and '"reason":"home_failed"' in r.stdout, r
    # Bounded: each luna-send call is cut at 2000 ms (measured about 8 s in all).
    assert took < 40, took
    tv.reset_standins("luna-send")
    code, out = second.finish(timeout=60)
    assert "outcome %s home_failed\n" % token in out, out


# ---- home-helper and lifecycle-gate -----------------------------------------

@pytest.mark.skipif(EMULATED, reason="home-helper needs an SDL2 of its own architecture")
def test_pairing_controller_reports_no_display(tv):
    """The simulator has no display: home-helper exits 2 at once (SDL's
    off-screen fallback counts as none) and the controller says so instead
    of waiting for "visible"."""
    # Under the asan preset SDL's libraries keep memory to the end, as in
    # test_home_helper.py; the leak report would only be theirs.
    r = party.run_example(tv, "home-helper-pair.sh", "5", timeout=30,
                          env={"ASAN_OPTIONS": "detect_leaks=0"})
    assert r.returncode == 2 and "could not show the window" in r.stderr, r


def test_installer_and_background_job(tv):
    release = "/tmp/release/bin"
    tv.mkdir(release, 0o755)
    for program, inside in (("c1-gate/c1-gate", "c1-gate"),
                            ("c1-keyfilter/c1-keyfilter", "c1-keyfilter"),
                            ("lifecycle-gate/lifecycle-gate", "lifecycle-gate")):
        tv.install(os.path.join(tv.build_dir, program), release + "/" + inside, 0o755)
    r = party.run_example(tv, "lifecycle-install.sh", "/tmp/release")
    assert r.returncode == 0, r
    assert "installed /var/lib/vorsel-root/bin/c1-keyfilter" in r.stdout
    assert party.run_example(tv, "lifecycle-job.sh", "/bin/true").returncode == 0

    # A job in progress holds the shared lock: the installer's exclusive
    # step waits for it to end.
    job = tv.spawn(party.example_argv("lifecycle-job.sh", "/bin/sleep", "3"), in_fd=None,
                   out_fd=None, env=party.PARTY_ENV)
    time.sleep(1)
    started = time.monotonic()
    r = party.run_example(tv, "lifecycle-install.sh", "/tmp/release")
    assert r.returncode == 0 and job.wait(timeout=30) == 0, r
    assert time.monotonic() - started > 1

    token = tv.read("/var/lib/vorsel-root/job.token")
    revoke = tv.run([party.LIFECYCLE_GATE, "/var/lib/vorsel-root/lifecycle", token, "revoke"])
    assert revoke.returncode == 0, revoke
    r = party.run_example(tv, "lifecycle-job.sh", "/bin/true")
    assert r.returncode == 73 and "revoked" in r.stderr, r


def test_boot_moves_a_squat_aside(sim):
    """A user who made the RunDirs or /tmp/checkpoint first (a link to the
    user's directory, the user's own directory, a file): boot.sh takes
    none of them over and follows no link; each squat ends up in a private
    directory of root's, untouched, and the paths are root's own."""
    party.install_examples_and_programs(sim)
    sim.mkdir("/tmp/mine", 0o755, uid=1000, gid=1000)
    sim.symlink("/tmp/mine", tvsim.C1_RUN_DIR)
    sim.mkdir(tvsim.KF_RUN_DIR, 0o777, uid=1000, gid=1000)
    sim.write(tvsim.KF_RUN_DIR + "/planted", "x", uid=1000, gid=1000)
    sim.write("/tmp/checkpoint", "x", uid=1000, gid=1000)
    r = party.run_example(sim, "boot.sh")
    assert r.returncode == 0, r
    for path, mode in ((tvsim.C1_RUN_DIR, 0o700), (tvsim.KF_RUN_DIR, 0o700), ("/tmp/checkpoint", 0o755)):
        st = sim.lstat(path)
        assert stat.S_ISDIR(st.st_mode) and st.st_uid == 0 and stat.S_IMODE(st.st_mode) == mode, path
        assert sim.listdir(path) == []
    assert sim.listdir("/tmp/mine") == [] and sim.lstat("/tmp/mine").st_mode & 0o777 == 0o755
    moved = [name for name in sim.listdir("/tmp") if name.startswith("vorsel-squat.")]
    assert len(moved) == 3
    assert any(sim.exists("/tmp/%s/squat/planted" % name) for name in moved)


@pytest.mark.native_self_stat
def test_one_gate_at_a_time(tv):
    """The gates are alternatives: while one is armed the other's party
    refuses and says so; the armed one goes on."""
    keyfilter = arm(tv, "c1-keyfilter-arm.sh")
    r = party.run_example(tv, "c1-gate-arm.sh", 5)
    assert r.returncode == 1 and "alternatives" in r.stderr, r
    assert status(tv, KF_STATUS)["state"] == "armed"
    kill_party(tv, keyfilter, "SIGTERM")
    assert keyfilter.finish()[0] == 0
    gate = arm(tv, "c1-gate-arm.sh")
    r = party.run_example(tv, "c1-keyfilter-arm.sh", 5)
    assert r.returncode == 1 and "alternatives" in r.stderr, r
    assert status(tv, C1_STATUS)["state"] == "armed"
    kill_party(tv, gate, "SIGTERM")
    assert gate.finish()[0] == 0
