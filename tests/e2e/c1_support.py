"""What the c1-gate scenarios share: running the gate and reading its reply,
the active record, the bind mounts at the protected paths, a guardian kept
alive by the harness, and waiting for detached launches."""

import json
import os
import platform
import threading
import time

import tvsim

ACTIVE = tvsim.C1_STATE_DIR + "/active"
STOPPED = tvsim.C1_STATE_DIR + "/stopped"
OUTCOME = tvsim.C1_STATE_DIR + "/outcome"
HOME_EXE = tvsim.HOME_EXE
CHECKPOINT_PERSISTENT = "/mnt/lg/cmn_data/checkpoint/com.webos.app.home"
CHECKPOINT_VOLATILE = "/tmp/checkpoint/com.webos.app.home"
TARGETS = (HOME_EXE, CHECKPOINT_PERSISTENT, CHECKPOINT_VOLATILE)
COMPANION = "com.vorsel.root.preview"
STOCK_HOME = "com.webos.app.home"
LAUNCH_URI = "luna://com.webos.applicationManager/launch"


def _built_for_arm():
    path = os.path.join(os.environ.get("GATES_BUILD_DIR", ""), "c1-gate", "c1-gate")
    try:
        with open(path, "rb") as f:
            header = f.read(20)
    except OSError:
        return False
    return header[:4] == b"\x7fELF" and header[18] == 40  # EM_ARM


# True inside the emulated ARM machine (scripts/test-target.sh), where the
# programs run natively on an ARM kernel.
ARM_MACHINE = platform.machine().startswith("arm")

# True when the programs are ARM binaries run through qemu-arm (the armv7
# build on this machine); on an ARM machine they run natively.
EMULATED = _built_for_arm() and not (ARM_MACHINE or platform.machine() == "aarch64")

# True when the simulator gives everything inside Linux 3.10's system calls
# (TVSIM_KERNEL=3.10): there a namespace's owner user namespace cannot be
# asked (NS_GET_USERNS came with 4.9), so the namespace scan examines the
# namespaces of every user.
OLD_KERNEL = os.environ.get("TVSIM_KERNEL") == "3.10"


def gate(sim, program, *args, timeout=30):
    """Runs c1-gate (by the path given) and returns (reply, exit status),
    after checking that it printed exactly one JSON line and nothing else."""
    r = sim.run([program] + list(args), timeout=timeout)
    return parse_reply(r.stdout, r.stderr, r.returncode), r.returncode


def parse_reply(stdout, stderr, code):
    """A gate's one reply line, checked: nothing on standard error, exactly
    one JSON line, and the exit status that goes with its returnValue."""
    assert stderr == "", "the gate never writes to standard error"
    assert stdout.count("\n") == 1 and stdout.endswith("\n"), stdout
    reply = json.loads(stdout)
    assert code == (0 if reply["returnValue"] is True else 1), (code, stdout)
    return reply


def mounted_targets(sim):
    """Mount ids of the mounts at the protected paths (and any other path
    given by a test), by mount point."""
    return {m["mount_point"]: m["id"] for m in sim.mounts()}


def record_mounts(sim):
    """(mount id, target index, primary, target) per line of the active record."""
    lines = sim.read(ACTIVE).split("\n")
    assert lines[0] == "VRSL-ACTIVE-2"
    count = int(lines[3])
    assert lines[4 + count:] == [""]
    out = []
    for text in lines[4:4 + count]:
        f = text.split(" ")
        out.append((int(f[0]), int(f[1]), int(f[2]), f[8]))
    return out


def install(sim):
    """Arms c1-gate and makes its three bind mounts with the test-only
    install driver: a record whose guardian has already exited."""
    token = sim.arm_c1()
    sim.make_checkpoint_dirs()
    r = sim.run([sim.build_path("tests/drivers/install_driver"), "install"])
    assert (r.stdout, r.returncode) == ("installed\n", 0), r
    assert all(t in mounted_targets(sim) for t in TARGETS)
    return token


def launches(sim, app_id):
    """luna-send launch calls for app_id so far."""
    return [c for c in sim.luna_calls() if LAUNCH_URI in c and '{"id":"%s"}' % app_id in c]


def wait_for_launch(sim, app_id, timeout=10.0):
    """Waits for a (detached) launch of app_id; returns the number seen."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        n = len(launches(sim, app_id))
        if n:
            return n
        time.sleep(0.05)
    return 0


class Guardian:
    """A c1-gate guardian started as the arming party does, armed with READY
    and kept alive with a PING every 500 ms until stopped."""

    def __init__(self, sim, token, wrapper=()):
        self.process = sim.spawn(list(wrapper) + [tvsim.C1_GATE, "--guard", token, "3", "4", "0"])
        assert self.process.write_line("READY")
        line = self.process.read_line(timeout=10)
        assert line == "ARMED %s\n" % token, (line, self.process.stdout)
        self._stop = threading.Event()
        self._pinger = threading.Thread(target=self._ping, daemon=True)
        self._pinger.start()

    def _ping(self):
        while not self._stop.wait(0.5):
            if not self.process.write_line("PING"):
                return

    def stop_pinging(self):
        self._stop.set()
        self._pinger.join()

    def final_reply(self, timeout=15):
        """The guardian's own last status line, once it has ended."""
        self.stop_pinging()
        r = self.process.result(timeout=timeout)
        return json.loads(r.stdout), r.returncode

    def close(self):
        self.stop_pinging()
        self.process.close()


def rewrite_config(sim, token=None):
    """The arming party's new token in a config of this boot that names the
    stock executable as the first arming found it (the gate may cover the
    path right now, so its identity is not taken again). Returns the token."""
    token = token or tvsim.new_token()
    lines = sim.read(tvsim.C1_CONFIG).split("\n")
    lines[1] = "token " + token
    lines[2] = "boot " + sim.boot_id()
    sim.write(tvsim.C1_CONFIG, "\n".join(lines), 0o600)
    return token


def power_cut(sim, keep_checkpoint):
    """What a reboot leaves as the gate sees it: no mount survives, /tmp is a
    new file system (the RunDir gone; the volatile checkpoint made again by
    the platform, or not yet), and a new boot id."""
    for m in reversed(sim.mounts()):
        if m["mount_point"] in TARGETS or m["mount_point"].startswith("/tmp/"):
            sim.umount(m["mount_point"], lazy=True)
    sim.remove("/tmp")
    sim.mkdir("/tmp", 0o1777)
    if keep_checkpoint:
        sim.mkdir(CHECKPOINT_VOLATILE, 0o755)
    sim.reboot()


def arms(sim, token):
    """A guardian of the token gets past every check to ARMED; it then ends
    on ESCAPE and the television is back on stock."""
    guardian = Guardian(sim, token)
    guardian.process.write_line("ESCAPE")
    reply, code = guardian.final_reply()
    guardian.close()
    assert (reply["reason"], code) == ("escape", 0), reply
    assert not set(TARGETS) & mounted_targets(sim).keys()
    return True
