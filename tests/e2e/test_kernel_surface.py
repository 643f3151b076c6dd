"""The launcher that gives a program Linux 3.10's system calls
(tests/drivers/as_linux_3_10), and the simulator's switch that runs
everything inside through it (TVSIM_KERNEL=3.10)."""

import json
import os
import platform
import subprocess
import sys

import pytest

import tvsim
from c1_support import EMULATED

BUILD = os.environ.get("GATES_BUILD_DIR", "")
LAUNCHER = os.path.join(BUILD, "tests", "drivers", "as_linux_3_10")

pytestmark = pytest.mark.skipif(
    platform.machine() != "x86_64" or not os.access(LAUNCHER, os.X_OK) or EMULATED,
    reason="the launcher is built for the host only by a host build")

# Each probe makes one call through libc's syscall() and reports its errno
# (0 when it succeeded). x86_64 numbers; 0xb701 is NS_GET_USERNS.
PROBE = r"""
import ctypes, json, os
libc = ctypes.CDLL(None, use_errno=True)
def call(*args):
    ctypes.set_errno(0)
    r = libc.syscall(*[ctypes.c_long(a) for a in args])
    return 0 if r >= 0 else ctypes.get_errno()
ns = os.open("/proc/self/ns/mnt", os.O_RDONLY)
print(json.dumps({
    "getpid": call(39),
    "statx": call(332, -100, 0, 0, 0, 0),
    "close_range": call(436, 1000, 1000, 0),
    "clone3": call(435, 0, 0),
    "ns_get_userns": call(16, ns, 0xb701),
    "tty_ioctl_on_nsfs": call(16, ns, 0x5401, 0),
}))
"""


def probe(prefix):
    out = subprocess.run(prefix + [sys.executable, "-I", "-c", PROBE],
                         check=True, capture_output=True, text=True, timeout=60).stdout
    return json.loads(out)


def test_newer_calls_fail_as_on_linux_3_10_and_older_ones_work():
    import errno
    plain = probe([])
    old = probe([LAUNCHER])
    assert old == {"getpid": 0, "statx": errno.ENOSYS, "close_range": errno.ENOSYS,
                   "clone3": errno.ENOSYS, "ns_get_userns": errno.ENOTTY,
                   "tty_ioctl_on_nsfs": plain["tty_ioctl_on_nsfs"]}
    # This host's kernel has them, so the difference is the launcher's.
    assert plain["close_range"] == 0 and plain["ns_get_userns"] == 0


def test_launcher_refuses_to_start_nothing():
    r = subprocess.run([LAUNCHER], capture_output=True, text=True)
    assert r.returncode == 127 and "usage" in r.stderr
    r = subprocess.run([LAUNCHER, "/nonexistent/program"], capture_output=True, text=True)
    assert r.returncode == 127 and "/nonexistent/program" in r.stderr


def test_simulator_switch_filters_everything_inside(monkeypatch):
    def status(sim):
        r = sim.run([sim.build_path("c1-gate/c1-gate"), "--status"])
        return r.returncode, r.stdout, r.stderr

    monkeypatch.delenv("TVSIM_KERNEL", raising=False)
    with tvsim.Sim() as sim:
        assert sim.sh("grep '^Seccomp:' /proc/self/status").stdout.split() == ["Seccomp:", "0"]
        plain = status(sim)
    monkeypatch.setenv("TVSIM_KERNEL", "3.10")
    with tvsim.Sim() as sim:
        assert sim.sh("grep '^Seccomp:' /proc/1/status /proc/self/status").stdout.split() == [
            "/proc/1/status:Seccomp:", "2", "/proc/self/status:Seccomp:", "2"]
        assert status(sim) == plain
    monkeypatch.setenv("TVSIM_KERNEL", "4.4")
    with pytest.raises(RuntimeError, match="only 3.10"):
        tvsim.Sim().start()
