"""The TV simulator: a private mount and pid namespace whose root is a fresh
tmpfs shaped like the TV, entered with nsenter. Files inside are reached from
the host through /proc/<init>/root."""

import ctypes
import errno
import json
import os
import select
import shutil
import signal
import stat as stat_module
import subprocess
import sys
import tempfile
import time
import uuid

from . import arming, standins
from .processes import (Foreign, Result, Spawned, end_wrapped, fd_remapper,
                        open_fifo_writer, wrapped_child)

HERE = os.path.dirname(os.path.abspath(__file__))

# Where the build directory appears inside, read-only.
BUILD_MOUNT = "/opt/build"
# The harness's own files inside: boot id, stand-in rules and logs, FIFOs.
HARNESS_DIR = "/.tvsim"
BOOT_ID_FILE = HARNESS_DIR + "/boot_id"
BOOT_ID_PATH = "/proc/sys/kernel/random/boot_id"

DEFAULT_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"}
# ARM builds run through qemu-arm (binfmt); the CPU it emulates is chosen by
# the environment of each process, so the harness hands it on.
if os.environ.get("QEMU_CPU"):
    DEFAULT_ENV["QEMU_CPU"] = os.environ["QEMU_CPU"]

# Host library directories; a symbolic link is recreated, a directory bound.
LIBRARY_DIRS = ("/lib", "/lib32", "/lib64", "/libx32",
                "/usr/lib", "/usr/lib32", "/usr/lib64", "/usr/libx32")
# Host tools copied into /bin and /usr/bin (stand-ins and tests use them).
BIN_TOOLS = ("dash", "bash", "cat", "sleep", "ls", "mkdir", "rmdir", "rm", "mv",
             "cp", "ln", "chmod", "chown", "touch", "stat", "readlink", "env",
             "id", "true", "false", "head", "tail", "wc", "grep", "sed", "tr",
             "cut", "sort", "find", "tee", "od", "seq", "basename", "dirname",
             "date", "ps", "kill", "mount", "umount", "mountpoint", "mkfifo")
USR_BIN_TOOLS = ("unshare", "nsenter", "flock", "setpriv", "timeout", "install")
# BusyBox (Debian's busybox-static), the television's shell and tools: at
# /bin/busybox, every applet linked in BUSYBOX_DIR (a PATH that puts it
# first runs a script as on the television), and the applets the docs'
# steps use beside the host tools (ash, awk, setsid, sync, mktemp).
BUSYBOX = "/bin/busybox"
BUSYBOX_DIR = "/opt/busybox/bin"
BUSYBOX_LINKS = ("/bin/ash", "/usr/bin/awk", "/usr/bin/setsid", "/bin/sync", "/bin/mktemp")
# The simulator's own commands for scripts: helpers (calls, answer,
# reset_standins, clear_calls, reboot) and the reboot.
HELPERS = "/etc/tvsim.sh"
REBOOT = "/usr/sbin/tvsim-reboot"
# Copied in only when a scenario asks (install_strace): 2 MB per start.
STRACE = "/usr/bin/strace"

# The harness's own wait, not a program's window: an emulated ARM machine
# running two scenario files at once takes more than 10 s at times.
START_TIMEOUT = 30.0


def _host_tool(name):
    path = shutil.which(name, path="/usr/sbin:/usr/bin:/sbin:/bin")
    if path is None:
        raise RuntimeError("tvsim: host tool %r not found" % name)
    return os.path.realpath(path)


def _unescape_mountinfo(field):
    # The kernel writes blank, tab, line feed and backslash as \ooo.
    out, i = [], 0
    while i < len(field):
        if field[i] == "\\" and field[i + 1:i + 4].isdigit() and len(field[i + 1:i + 4]) == 3:
            out.append(chr(int(field[i + 1:i + 4], 8)))
            i += 4
        else:
            out.append(field[i])
            i += 1
    return "".join(out)


def parse_mountinfo(text):
    """Mountinfo lines as dicts: id, parent, dev, root, mount_point, options,
    tags (the optional fields), fstype, source, super_options."""
    mounts = []
    for line in text.splitlines():
        fields = line.split(" ")
        sep = fields.index("-")
        mounts.append({
            "id": int(fields[0]), "parent": int(fields[1]), "dev": fields[2],
            "root": _unescape_mountinfo(fields[3]),
            "mount_point": _unescape_mountinfo(fields[4]),
            "options": fields[5], "tags": fields[6:sep],
            "fstype": fields[sep + 1], "source": fields[sep + 2],
            "super_options": fields[sep + 3] if len(fields) > sep + 3 else "",
        })
    return mounts


class Sim:
    """One simulated TV. Use as a context manager, or call start() and stop().

    Paths given to the methods are paths inside the simulator."""

    def __init__(self, build_dir=None):
        if build_dir is None:
            build_dir = os.environ.get("GATES_BUILD_DIR") or None
        self.build_dir = os.path.abspath(build_dir) if build_dir else None
        self.init_pid = None
        self._unshare = None
        self._mount_dir = None
        self._work_dir = None
        self._children = []
        self._counter = 0

    # -- lifecycle -------------------------------------------------------
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        """Builds the sandbox; returns once commands can run inside."""
        self._work_dir = tempfile.mkdtemp(prefix="tvsim-")
        self._mount_dir = os.path.join(self._work_dir, "root")
        os.mkdir(self._mount_dir, 0o755)
        tools = [(_host_tool("dash"), "/bin/sh")]
        tools += [(_host_tool(t), "/bin/" + t) for t in BIN_TOOLS]
        tools += [(_host_tool(t), "/usr/bin/" + t) for t in USR_BIN_TOOLS]
        tools += [(_host_tool("busybox"), BUSYBOX)]
        config = {
            "root": self._mount_dir,
            "boot": str(uuid.uuid4()),
            "libs": LIBRARY_DIRS,
            "tools": tools,
            "build": self.build_dir,
        }
        stderr_path = os.path.join(self._work_dir, "init.stderr")
        with open(stderr_path, "wb") as stderr:
            self._unshare = subprocess.Popen(
                self._surface() + [_host_tool("unshare"), "--mount", "--pid", "--fork", "--kill-child",
                 "--propagation", "private", sys.executable, "-I", "-S",
                 os.path.join(HERE, "sandbox_init.py"), json.dumps(config)],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr,
                env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"},
                start_new_session=True, preexec_fn=_die_with_parent)
        ready = self._wait_ready()
        if not ready:
            with open(stderr_path, "rb") as f:
                detail = f.read().decode(errors="replace")
            self.stop()
            raise RuntimeError("tvsim: the sandbox did not start within %d s: %s" % (START_TIMEOUT, detail))
        self.init_pid = wrapped_child(self._unshare.pid)
        if self.init_pid is None or not self._wait_init_shell():
            self.stop()
            raise RuntimeError("tvsim: the sandbox init is gone")
        self.mkdir(HARNESS_DIR + "/fifo", 0o700)
        standins.install(self)
        self._install_busybox_and_helpers()
        return self

    def _install_busybox_and_helpers(self):
        self.mkdir(BUSYBOX_DIR, 0o755)
        for applet in _busybox_applets():
            os.symlink(BUSYBOX, self.host_path(BUSYBOX_DIR + "/" + applet))
        for link in BUSYBOX_LINKS:
            if not self.exists(link, follow=False):
                os.symlink(BUSYBOX, self.host_path(link))
        here = os.path.join(HERE, "..", "standins")
        self.install(os.path.join(here, "helpers.sh"), HELPERS, 0o644)
        self.install(os.path.join(here, "reboot.sh"), REBOOT, 0o755)
        # The mounts a reboot keeps: those of the start.
        self.write(HARNESS_DIR + "/boot-mounts", "".join(
            "%d\n" % m["id"] for m in self.mounts()), 0o644)

    def _wait_init_shell(self):
        """The init prints "ready" just before it replaces itself with its
        shell; until then /proc inside would show a python3 as pid 1."""
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            try:
                with open("/proc/%d/comm" % self.init_pid, "rb") as f:
                    if f.read() == b"sh\n":
                        return True
            except OSError:
                return False
            if time.monotonic() > deadline:
                return False
            time.sleep(0.002)

    def _wait_ready(self):
        out = self._unshare.stdout
        deadline = time.monotonic() + START_TIMEOUT
        data = b""
        while b"\n" not in data:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return False
            ready, _, _ = select.select([out], [], [], remaining)
            if not ready:
                return False
            chunk = os.read(out.fileno(), 256)
            if not chunk:
                return False
            data += chunk
        out.close()
        return data == b"ready\n"

    def stop(self):
        """Ends every process inside; the namespaces and mounts go with them."""
        for child in self._children:
            child.close() if isinstance(child, Spawned) else child.stop()
        self._children = []
        if self._unshare is not None:
            # Killing the init ends the whole pid namespace; unshare reaps it
            # and exits.
            end_wrapped(self._unshare,
                        self.init_pid or wrapped_child(self._unshare.pid, timeout=0))
            if self._unshare.stdout and not self._unshare.stdout.closed:
                self._unshare.stdout.close()
            self._unshare = None
        self.init_pid = None
        if self._work_dir is not None:
            shutil.rmtree(self._work_dir, ignore_errors=True)
            self._work_dir = None

    # -- running commands ------------------------------------------------
    def _surface(self):
        """With TVSIM_KERNEL=3.10, everything inside runs with Linux 3.10's
        system calls only (tests/drivers/as_linux_3_10 in front of the
        unshare that starts the init and of every nsenter)."""
        want = os.environ.get("TVSIM_KERNEL", "")
        if not want:
            return []
        if want != "3.10":
            raise RuntimeError("tvsim: TVSIM_KERNEL=%s: only 3.10 is known" % want)
        launcher = os.path.join(self.build_dir or "", "tests", "drivers", "as_linux_3_10")
        if not os.access(launcher, os.X_OK):
            raise RuntimeError("tvsim: TVSIM_KERNEL=3.10 needs %s (a host build)" % launcher)
        return [launcher]

    def _nsenter(self, argv, uid, gid):
        command = self._surface() + [_host_tool("nsenter"), "--target", str(self.init_pid),
                   "--mount", "--pid", "--root", "--wd"]
        if uid is not None or gid is not None:
            command += ["--setgid", str(gid if gid is not None else uid),
                        "--setuid", str(uid if uid is not None else 0)]
        return command + ["--"] + [str(a) for a in argv]

    @staticmethod
    def _env(env):
        merged = dict(DEFAULT_ENV)
        if env:
            merged.update(env)
        return merged

    def run(self, argv, input=None, uid=None, gid=None, timeout=30.0, env=None,
            fds=None, text=True):
        """Runs argv inside to its end. fds maps descriptor numbers in the
        command to open descriptors here ({3: read_end}); they keep their
        numbers. Output is str when text is true, else bytes. Raises
        subprocess.TimeoutExpired after killing the command."""
        if isinstance(input, str):
            input = input.encode()
        proc = subprocess.Popen(
            self._nsenter(argv, uid, gid),
            stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self._env(env),
            close_fds=False, start_new_session=True, preexec_fn=fd_remapper(fds))
        try:
            out, err = proc.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired:
            end_wrapped(proc, wrapped_child(proc.pid, timeout=0))
            out, err = proc.communicate()
            raise subprocess.TimeoutExpired(argv, timeout, out, err)
        if text:
            out, err = out.decode(errors="replace"), err.decode(errors="replace")
        return Result(argv, proc.returncode, out, err)

    def sh(self, script, **kwargs):
        """Runs a /bin/sh script inside."""
        return self.run(["/bin/sh", "-c", script], **kwargs)

    def check(self, argv, **kwargs):
        """Like run, but raises when the command fails."""
        r = self.run(argv, **kwargs)
        if r.returncode != 0:
            raise RuntimeError("tvsim: %r failed (%d): %s" % (argv, r.returncode, r.stderr))
        return r

    def _next(self):
        self._counter += 1
        return self._counter

    def spawn(self, argv, in_fd=3, out_fd=4, uid=None, gid=None, env=None,
              timeout=30.0):
        """Starts a long-running process inside. in_fd is the read end of a
        FIFO the harness writes to, out_fd the write end of one it reads
        from (None for either: no such pipe). Standard input is /dev/null;
        standard output and error are collected into files."""
        n = self._next()
        fifo_in = "%s/fifo/%d.in" % (HARNESS_DIR, n)
        fifo_out = "%s/fifo/%d.out" % (HARNESS_DIR, n)
        redirections = []
        out_r = None
        if out_fd is not None:
            os.mkfifo(self.host_path(fifo_out), 0o600)
            # Open our read end first, so that the process's open for writing
            # does not wait; poll reports nothing until a writer appears.
            out_r = os.open(self.host_path(fifo_out),
                            os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
            redirections.append("%d>%s" % (out_fd, fifo_out))
        if in_fd is not None:
            # Opened last: once the harness's writer is in, the process holds
            # both of its pipes.
            os.mkfifo(self.host_path(fifo_in), 0o600)
            redirections.append("%d<%s" % (in_fd, fifo_in))
        # dash takes only single-digit descriptors in redirections.
        shell = "/bin/sh" if all(fd is None or fd < 10 for fd in (in_fd, out_fd)) \
            else "/bin/bash"
        wrapper = [shell, "-c", 'exec "$@" ' + " ".join(redirections), "spawn"] + list(argv)
        stdout_path = os.path.join(self._work_dir, "spawn-%d.stdout" % n)
        stderr_path = os.path.join(self._work_dir, "spawn-%d.stderr" % n)
        with open(stdout_path, "wb") as so, open(stderr_path, "wb") as se:
            proc = subprocess.Popen(self._nsenter(wrapper, uid, gid),
                                    stdin=subprocess.DEVNULL, stdout=so, stderr=se,
                                    env=self._env(env), start_new_session=True)
        in_w = None
        if in_fd is not None:
            in_w = open_fifo_writer(self.host_path(fifo_in), proc, timeout)
        handle = Spawned(self, argv, proc, in_w, out_r, stdout_path, stderr_path, timeout)
        self._children.append(handle)
        return handle

    # -- files, as seen inside -------------------------------------------
    def host_path(self, path):
        """The host's path of a path inside (no symbolic link resolved)."""
        if not path.startswith("/"):
            raise ValueError("tvsim: paths inside must be absolute: %r" % path)
        return "/proc/%d/root%s" % (self.init_pid, path)

    def resolve(self, path, follow_last=True):
        """Resolves symbolic links as the kernel would inside (an absolute
        link reached from the host would otherwise resolve on the host)."""
        pending = [p for p in path.split("/") if p]
        done = []
        hops = 0
        while pending:
            name = pending.pop(0)
            if name == ".":
                continue
            if name == "..":
                if done:
                    done.pop()
                continue
            if not pending and not follow_last:
                done.append(name)
                break
            try:
                target = os.readlink(self.host_path("/" + "/".join(done + [name])))
            except OSError:
                done.append(name)
                continue
            hops += 1
            if hops > 40:
                raise OSError(errno.ELOOP, "too many levels of symbolic links", path)
            if target.startswith("/"):
                done = []
            pending = [p for p in target.split("/") if p] + pending
        return "/" + "/".join(done)

    def _at(self, path, follow_last=True):
        return self.host_path(self.resolve(path, follow_last))

    def read(self, path, text=True):
        with open(self._at(path), "rb") as f:
            data = f.read()
        return data.decode() if text else data

    def write(self, path, data, mode=0o644, uid=0, gid=0):
        """Creates or truncates a regular file in place (never through a
        symbolic link) and sets its mode and owner."""
        if isinstance(data, str):
            data = data.encode()
        fd = os.open(self._at(path, follow_last=False),
                     os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC,
                     0o600)
        try:
            os.write(fd, data)
            os.fchown(fd, uid, gid)
            os.fchmod(fd, mode)
        finally:
            os.close(fd)

    def install(self, host_file, path, mode=0o755, uid=0, gid=0):
        """Copies a host file in."""
        with open(host_file, "rb") as f:
            self.write(path, f.read(), mode, uid, gid)

    def install_strace(self):
        """Copies the host's strace in (scripts/deps.sh installs it) and
        returns its path inside; a second call does nothing."""
        if not self.exists(STRACE):
            host = shutil.which("strace", path="/usr/bin:/bin")
            if host is None:
                raise RuntimeError("tvsim: strace is missing on the host: run scripts/deps.sh")
            self.install(os.path.realpath(host), STRACE)
        return STRACE

    def mkdir(self, path, mode=0o755, uid=0, gid=0, parents=True):
        """Creates a directory (and missing parents, root-owned 0755); an
        existing one gets the mode and owner."""
        target = self._at(path, follow_last=False)
        if parents:
            parent = os.path.dirname(path.rstrip("/")) or "/"
            if parent != "/" and not self.exists(parent):
                self.mkdir(parent, 0o755, 0, 0, parents=True)
        try:
            os.mkdir(target, 0o700)
        except FileExistsError:
            if not stat_module.S_ISDIR(os.lstat(target).st_mode):
                raise
        os.chown(target, uid, gid, follow_symlinks=False)
        os.chmod(target, mode)

    def symlink(self, target, path):
        os.symlink(target, self._at(path, follow_last=False))

    def mkfifo(self, path, mode=0o600, uid=0, gid=0):
        at = self._at(path, follow_last=False)
        os.mkfifo(at, 0o600)
        os.chown(at, uid, gid)
        os.chmod(at, mode)

    def chmod(self, path, mode):
        os.chmod(self._at(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self._at(path, follow_last=False), uid, gid, follow_symlinks=False)

    def remove(self, path):
        """Removes a file, a link or a whole directory tree."""
        at = self._at(path, follow_last=False)
        if os.path.isdir(at) and not os.path.islink(at):
            shutil.rmtree(at)
        else:
            os.unlink(at)

    def stat(self, path, follow=True):
        return os.stat(self._at(path, follow), follow_symlinks=False)

    def lstat(self, path):
        return self.stat(path, follow=False)

    def exists(self, path, follow=True):
        try:
            self.stat(path, follow)
            return True
        except OSError:
            return False

    def listdir(self, path):
        return sorted(os.listdir(self._at(path)))

    # -- boot id ---------------------------------------------------------
    def boot_id(self):
        """The boot id the programs read now."""
        return self.read(BOOT_ID_FILE).rstrip("\n")

    def set_boot_id(self, value, raw=False):
        """Sets the boot id (raw: the exact file content). The file is
        rewritten in place: the bind mount over the kernel's file holds its
        inode, so a new file would not be seen."""
        data = value if raw else value + "\n"
        if isinstance(data, str):
            data = data.encode()
        fd = os.open(self.host_path(BOOT_ID_FILE), os.O_WRONLY | os.O_TRUNC | os.O_CLOEXEC)
        try:
            os.write(fd, data)
        finally:
            os.close(fd)

    def reboot(self, full=False):
        """Simulates a reboot as the programs see it: a new boot id. With
        full, the whole restart after a power cut (tvsim-reboot): every
        process inside killed, the mounts made since the start detached,
        /tmp emptied, then the new boot id; the rest of the root is kept."""
        if full:
            self.check([REBOOT])
            return self.boot_id()
        value = str(uuid.uuid4())
        self.set_boot_id(value)
        return value

    # -- mounts ----------------------------------------------------------
    def mountinfo(self):
        """The text of /proc/self/mountinfo inside."""
        return self.check(["/bin/cat", "/proc/self/mountinfo"]).stdout

    def mounts(self):
        return parse_mountinfo(self.mountinfo())

    def is_mount_point(self, path):
        return any(m["mount_point"] == path for m in self.mounts())

    def bind(self, source, target, read_only=False):
        argv = ["/bin/mount", "--bind"]
        if read_only:
            argv += ["-o", "ro"]
        self.check(argv + [source, target])

    def umount(self, path, lazy=False):
        self.check(["/bin/umount"] + (["-l"] if lazy else []) + [path])

    def make_shared(self, path):
        """Makes path a shared mount (peer group shared:N), binding it onto
        itself first when it is not a mount point."""
        if not self.is_mount_point(path):
            self.bind(path, path)
        self.check(["/bin/mount", "--make-shared", path])

    def foreign_namespace(self, commands=(), propagation="private", timeout=30.0):
        """Starts a long-lived process in a new mount namespace inside the
        simulator, after running the given shell commands in it (a string or
        a list of lines). propagation is unshare's: private, shared, slave or
        unchanged. Returns a handle with stop()."""
        if isinstance(commands, str):
            commands = [commands]
        script = "set -e\n" + "\n".join(commands) + \
            "\necho ready\nexec sleep infinity </dev/null >/dev/null 2>&1\n"
        stderr_path = os.path.join(self._work_dir, "foreign-%d.stderr" % self._next())
        with open(stderr_path, "wb") as se:
            proc = subprocess.Popen(
                self._nsenter(["/usr/bin/unshare", "--mount", "--propagation", propagation,
                               "/bin/sh", "-c", script], None, None),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=se,
                env=self._env(None), start_new_session=True)
        handle = Foreign(proc, stderr_path)
        self._children.append(handle)
        ready, _, _ = select.select([proc.stdout], [], [], timeout)
        line = proc.stdout.readline() if ready else b""
        if line != b"ready\n":
            handle.stop()
            raise RuntimeError("tvsim: the foreign namespace did not start: " + handle.stderr)
        handle.find_namespace_holder()
        return handle

    # -- stand-ins (see standins.py) -------------------------------------
    def script(self, name, reply, status=0, delay_ms=0, match=None, hold=False):
        return standins.script(self, name, reply, status, delay_ms, match, hold)

    def release(self, rule):
        standins.release(self, rule)

    def calls(self, name):
        return standins.calls(self, name)

    def call_records(self, name):
        return standins.call_records(self, name)

    def clear_calls(self, name):
        standins.clear_calls(self, name)

    def reset_standins(self, name=None):
        """The stand-ins' rules (all, or NAME's) as at the start."""
        standins.reset(self, name)

    def luna_script(self, reply, status=0, delay_ms=0, match=None, hold=False):
        return self.script("luna-send", reply, status, delay_ms, match, hold)

    def luna_calls(self):
        return self.calls("luna-send")

    def systemctl_script(self, reply, status=0, delay_ms=0, match=None):
        self.script("systemctl", reply, status, delay_ms, match)

    def initctl_script(self, reply, status=0, delay_ms=0, match=None):
        self.script("initctl", reply, status, delay_ms, match)

    # -- the arming party (see arming.py) --------------------------------
    def build_path(self, relative):
        """A build product's path inside (the build dir is at /opt/build)."""
        return BUILD_MOUNT + "/" + relative

    def file_identity(self, path):
        return arming.file_identity(self, path)

    def arm_c1(self, token=None, gate=None):
        return arming.arm_c1(self, token, gate)

    def install_keyfilter(self, program=None):
        return arming.install_keyfilter(self, program)

    def install_doctor(self, program=None):
        return arming.install_doctor(self, program)

    def arm_keyfilter(self, token=None, form="c1"):
        return arming.arm_keyfilter(self, token, form)

    def make_checkpoint_dirs(self):
        arming.make_checkpoint_dirs(self)


_APPLETS = []


def _busybox_applets():
    if not _APPLETS:
        listing = subprocess.run([_host_tool("busybox"), "--list"], stdout=subprocess.PIPE,
                                 check=True).stdout.decode()
        _APPLETS.extend(a for a in listing.split() if a and "/" not in a)
    return _APPLETS


_prctl = ctypes.CDLL(None, use_errno=True).prctl
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # If the test process dies, unshare gets SIGKILL, and its --kill-child
    # takes the sandbox with it.
    _prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
