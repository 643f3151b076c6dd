"""Storage faults for the scenarios: one chosen system call failing with a
chosen errno (strace's fault injection), and small file systems that fill
up or turn read-only.

Injected faults. strace runs inside the simulator (``sim.install_strace()``,
done by ``Injection``) without -f, so only the program it starts is traced
and hurt: a luna-send stand-in, a detached launcher or any other child it
forks runs untouched. A call *kind* is one of ``KINDS``; a *point* is the
n-th call of that kind (1-based). Kinds that are a filtered view of one
system call (``open_creat``: openat with O_CREAT; ``write``: writes to a file,
not to a pipe, a terminal, /dev or the standard streams) are injected at the ordinal of that call
among all calls of the system call, taken from a counting run; the injected
run then checks that it hit a call of the kind (``Injection.hit()``).

    inj = Injection(sim)                                  # count a run
    reply = sim.run(inj.wrap([gate, "--restore"]), env=inj.env())
    points = inj.points()            # {"rename": [1, 2], "open_creat": [4, 9], ...}

    inj = Injection(sim, "rename", 2, "ENOSPC")           # fail the 2nd rename
    r = sim.run(inj.wrap([gate, "--restore"]), env=inj.env())
    assert inj.hit()                 # the trace line of the failed call

    g = sim.spawn(inj.wrap([tvsim.C1_GATE, "--guard", token, "3", "4", "0"]),
                  env=inj.env())     # a guardian alike; read inj after its end

``sweep(count_life, fault_life)`` walks every point of every kind for each
errno in ``ERRNOS`` and collects failures, as the crash-step sweep does. A
traced program's exit status and signals reach the caller unchanged
(strace exits alike). LeakSanitizer cannot run under ptrace, so ``env()``
turns leak checks off; every other check of the asan build stays on. On the
armv7 build the programs run through qemu-arm, whose own system calls strace
would see: skip with ``skip_if_emulated()``.

File systems. ``small_tmpfs(sim, path, kib)`` mounts a fresh tmpfs over a
directory of the simulator (root-owned, 0755 unless given); ``fill(sim,
path)`` writes a file there until not one more block fits and returns its
path (``remove`` it to free the space); ``read_only(sim, path)`` and
``read_write(sim, path)`` remount a mount point, the whole file system at
once when no file on it is open for writing, else (``overlay=True``, what a
running guardian with a held file needs) through a read-only bind mount laid
over the path, which ``read_write`` takes away again.
"""

import re
import time

import pytest

from c1_support import EMULATED

ERRNOS = ("ENOSPC", "EIO")

# kind: (system call, whether a traced call of it is one of the kind)
# A file other than the standard streams: a reply the caller captures in a
# file is the caller's storage, not the program's state.
_TO_FILE = re.compile(r"^\w+\((?![012]<)\d+</(?!dev/)")
KINDS = {
    "write": ("write", lambda line: bool(_TO_FILE.match(line))),
    "fsync": ("fsync", None),
    "fdatasync": ("fdatasync", None),
    "rename": ("rename", None),
    "renameat": ("renameat", None),
    "renameat2": ("renameat2", None),
    "link": ("link", None),
    "linkat": ("linkat", None),
    "unlink": ("unlink", None),
    "unlinkat": ("unlinkat", None),
    "mkdir": ("mkdir", None),
    "mkdirat": ("mkdirat", None),
    "open_creat": ("openat", lambda line: "O_CREAT" in line.split(", ")[2]
                   if line.count(", ") >= 2 else False),
}
SYSCALLS = sorted({call for call, _ in KINDS.values()})

_TRACE_DIR = "/.tvsim"  # on the simulator's root: never the file system under test
_RESULT = re.compile(r" +(= [^=]*)$")  # strace aligns results in a column


def skip_if_emulated():
    if EMULATED:
        pytest.skip("strace would trace qemu-arm, not the emulated program")


class Injection:
    """One traced run. Without kind it only counts; with kind, n and errno
    the n-th call of that kind fails with errno."""

    _serial = 0

    def __init__(self, sim, kind=None, n=None, errno=None, ordinal=None, path=None):
        self.sim = sim
        self.kind, self.n, self.errno = kind, n, errno
        self.path = path
        self.strace = sim.install_strace()
        Injection._serial += 1
        self.trace_path = "%s/strace-%d.trace" % (_TRACE_DIR, Injection._serial)
        if kind is not None:
            call, accept = KINDS[kind]
            if ordinal is None:
                ordinal = n if accept is None else None
            if ordinal is None:
                raise ValueError("a filtered kind is injected at the ordinal a counting "
                                 "run gave (points())")
            self.ordinal = ordinal

    def wrap(self, argv):
        """argv run under strace, tracing every call a kind names."""
        command = [self.strace, "-qq", "-y", "-e", "signal=none", "-o", self.trace_path,
                   "-e", "trace=execve," + ",".join(SYSCALLS)]
        if self.path is not None:
            # Only the calls naming the path are traced, counted and hurt.
            command += ["-P", self.path]
        if self.kind is not None:
            command += ["-e", "inject=%s:error=%s:when=%d"
                        % (KINDS[self.kind][0], self.errno, self.ordinal)]
        return command + ["--"] + [str(a) for a in argv]

    @staticmethod
    def env(env=None):
        return dict(env or {}, ASAN_OPTIONS="detect_leaks=0")

    def lines(self):
        """The trace so far, one line per call, results unaligned."""
        if not self.sim.exists(self.trace_path):
            return []
        return [_RESULT.sub(r" \1", line) for line in self.sim.read(self.trace_path).splitlines()]

    def calls(self, syscall):
        return [line for line in self.lines() if line.startswith(syscall + "(")]

    def points(self):
        """kind -> ordinals (among all calls of its system call) of the
        calls of that kind the run made; kinds without a call are left out."""
        out = {}
        for kind, (call, accept) in KINDS.items():
            ordinals = [i for i, line in enumerate(self.calls(call), 1)
                        if accept is None or accept(line)]
            if ordinals:
                out[kind] = ordinals
        return out

    def target(self, kind, ordinal):
        """(path, ordinal) that aim an Injection(..., ordinal, path) of a
        later run at the call of kind this counting run made at ordinal
        (as points() gives it): the
        ordinal counts only the calls that name the same path (the file
        created, the file written). A filtered kind's ordinal among all
        calls of its system call moves with calls that a run makes a
        varying number of times (a lock taken again every few
        milliseconds); among the calls on one file it does not."""
        call, accept = KINDS[kind]
        lines = self.calls(call)
        line = lines[ordinal - 1]
        assert accept is None or accept(line), line
        # The file an open creates is its path string; a write's, its descriptor's.
        path = _named_paths(line, strings_first=call == "openat")[0]
        return path, sum(1 for x in lines[:ordinal] if path in _named_paths(x))

    def traced_pid(self, spawned):
        """Host pid of the program that strace runs for a spawned wrap(),
        which is what a signal meant for the program must reach: strace
        holds back the fatal signals sent to itself."""
        with open("/proc/%d/task/%d/children" % (spawned.pid, spawned.pid)) as f:
            children = f.read().split()
        return int(children[0]) if children else None

    def hit(self):
        """The trace line of the injected call if it was one of the kind,
        else None (the run made fewer calls, or a different one came n-th)."""
        call, accept = KINDS[self.kind]
        for line in self.calls(call):
            if line.endswith("(INJECTED)"):
                return line if accept is None or accept(line) else None
        return None


_ARGUMENT_PATHS = re.compile(r'"((?:[^"\\]|\\.)*)"|\b\d+<([^>]*)>')


def _named_paths(line, strings_first=False):
    """The paths a traced call names in its arguments, as strace's -P
    matches them: the descriptors' files (shown by -y) and the path
    strings; in order, or the strings first."""
    args = line[line.index("(") + 1:line.rindex(" = ")]
    found = _ARGUMENT_PATHS.findall(args)
    if strings_first:
        return [a for a, _ in found if a] + [b for _, b in found if b]
    return [a or b for a, b in found]


def count_points(points):
    return sum(len(v) for v in points.values())


def sweep(count_life, fault_life, errnos=ERRNOS, kinds=None):
    """Walks every point. count_life() runs the life once under a counting
    Injection and returns its points(); fault_life(kind, n, ordinal, errno) runs the life with that
    point failing and returns a list of failure texts (empty when it
    recovered). Returns (counts per errno, failures)."""
    points = count_life()
    if kinds is not None:
        points = {k: v for k, v in points.items() if k in kinds}
    counts = {}
    failures = []
    for errno in errnos:
        counts[errno] = 0
        for kind, ordinals in points.items():
            for n, ordinal in enumerate(ordinals, 1):
                counts[errno] += 1
                failures += ["%s #%d (%s): %s" % (kind, n, errno, f)
                             for f in fault_life(kind, n, ordinal, errno)]
    return counts, failures


# ---- small, full and read-only file systems ----------------------------------

def small_tmpfs(sim, path, kib=256, mode=0o755):
    """A fresh tmpfs of kib KiB over the directory path, root-owned."""
    sim.mkdir(path, mode)
    sim.check(["/bin/mount", "-t", "tmpfs", "-o", "size=%dk,mode=%o" % (kib, mode),
               "tmpfs", path])


def fill(sim, path, name=".fill"):
    """Fills the file system of the directory path until not one more byte
    fits (data blocks; inodes stay). Returns the filler's path."""
    filler = path.rstrip("/") + "/" + name
    sim.sh("cat /dev/zero >%s 2>/dev/null; exit 0" % filler)
    r = sim.sh("printf x >>%s" % filler)
    assert r.returncode != 0, "the file system of %s is not full" % path
    return filler


def read_only(sim, path, overlay=False):
    """Turns the mount at path read-only: the file system itself, or with
    overlay a read-only bind of path laid over it (the file system refuses
    a read-only remount while a file on it is open for writing)."""
    if overlay:
        sim.bind(path, path)
        # A file opened for writing through the new bind (a guardian's cycle
        # that came in between) makes the remount fail as busy while it is
        # open; on a slow machine that moment is long enough to be hit.
        deadline = time.monotonic() + 5.0
        while True:
            r = sim.run(["/bin/mount", "-o", "remount,ro,bind", path])
            if r.returncode == 0:
                return
            if "busy" not in r.stderr or time.monotonic() > deadline:
                raise RuntimeError("tvsim: the read-only remount of %s failed (%d): %s"
                                   % (path, r.returncode, r.stderr))
            time.sleep(0.02)
    else:
        sim.check(["/bin/mount", "-o", "remount,ro", path])


def read_write(sim, path, overlay=False):
    if overlay:
        sim.umount(path)
    else:
        sim.check(["/bin/mount", "-o", "remount,rw", path])
