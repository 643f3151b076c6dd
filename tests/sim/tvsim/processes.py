"""Processes started inside the simulator: results, long-running handles and
the plumbing that finds a command's pid behind its nsenter wrapper."""

import errno
import fcntl
import os
import select
import signal
import subprocess
import time


class Result:
    """Outcome of a command run to its end inside the simulator."""

    def __init__(self, argv, returncode, stdout, stderr):
        self.argv = list(argv)
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr

    def __repr__(self):
        return "Result(argv=%r, returncode=%r, stdout=%r, stderr=%r)" % (
            self.argv, self.returncode, self.stdout, self.stderr)


def fd_remapper(fds):
    """A preexec function that places each source descriptor at its target
    number in the child ({target: source}); the copies are inheritable, the
    sources stay close-on-exec and vanish at exec."""
    if not fds:
        return None
    items = sorted(fds.items())

    def remap():
        # Move every source out of the way first, so that a target number
        # that is also another mapping's source is not overwritten early.
        parked = [(target, fcntl.fcntl(source, fcntl.F_DUPFD_CLOEXEC, 256))
                  for target, source in items]
        for target, temporary in parked:
            os.dup2(temporary, target, inheritable=True)
            os.close(temporary)

    return remap


def wrapped_child(wrapper_pid, timeout=5.0):
    """Host pid of the command that an nsenter wrapper forked, or None when
    the wrapper ended first."""
    path = "/proc/%d/task/%d/children" % (wrapper_pid, wrapper_pid)
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(path) as f:
                pids = f.read().split()
        except OSError:
            return None
        if pids:
            return int(pids[0])
        if time.monotonic() > deadline:
            return None
        time.sleep(0.002)


def inner_pid(host_pid):
    """The pid a host process has in the simulator's pid namespace."""
    try:
        with open("/proc/%d/status" % host_pid) as f:
            for line in f:
                if line.startswith("NSpid:"):
                    return int(line.split()[-1])
    except OSError:
        pass
    return None


def kill_quietly(pid, sig=signal.SIGKILL):
    try:
        os.kill(pid, sig)
    except OSError:
        pass


def killpg_quietly(pgid, sig=signal.SIGKILL):
    try:
        os.killpg(pgid, sig)
    except OSError:
        pass


def end_wrapped(proc, child_pid, timeout=5.0):
    """Ends a command behind its nsenter wrapper: kills the command and lets
    the wrapper reap it and exit (killing the wrapper first would leave the
    command's remains to whichever process adopts them).

    A command that already ended on its own is only reaped. What it left
    running is its own: c1-gate's detached Home launcher stays in the
    wrapper's process group from its fork until its setsid, and a group kill
    in that moment would lose the launch. The simulator's end takes
    whatever is left."""
    if proc.poll() is not None:
        return
    if child_pid is not None:
        kill_quietly(child_pid)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        pass
    # What the command started and left behind in the wrapper's process
    # group (a pid stays reserved while it names a group, so this group is
    # still ours); the simulator's init reaps them.
    killpg_quietly(proc.pid)
    proc.wait()


def open_fifo_writer(path, proc, timeout):
    """Opens the write end of a FIFO once the process has opened its read end
    (ENXIO until then). None when the process ended or time ran out."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK | os.O_CLOEXEC)
            os.set_blocking(fd, True)
            return fd
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
        if proc.poll() is not None or time.monotonic() > deadline:
            return None
        time.sleep(0.002)


class Spawned:
    """A long-running process inside the simulator (a guardian, say), with
    its protocol pipes as named FIFOs opened inside: the harness writes lines
    to the process's input and reads lines from its output."""

    def __init__(self, sim, argv, proc, in_w, out_r, stdout_path, stderr_path, timeout=30.0):
        self.sim = sim
        self.argv = list(argv)
        self.proc = proc
        self.pid = wrapped_child(proc.pid, timeout)
        self.inner_pid = inner_pid(self.pid) if self.pid else None
        self._in = in_w
        self._out = out_r
        self._buffer = b""
        self._eof = False
        self._stdout_path = stdout_path
        self._stderr_path = stderr_path

    # -- the input FIFO --------------------------------------------------
    def write(self, data):
        """Writes raw bytes or text; False when the reader is gone."""
        if isinstance(data, str):
            data = data.encode()
        if self._in is None:
            return False
        try:
            view = memoryview(data)
            while view:
                n = os.write(self._in, view)
                view = view[n:]
            return True
        except BrokenPipeError:
            return False

    def write_line(self, line):
        return self.write(line if line.endswith("\n") else line + "\n")

    def close_input(self):
        if self._in is not None:
            os.close(self._in)
            self._in = None

    # -- the output FIFO -------------------------------------------------
    def _fill(self, deadline):
        """Reads what is available until the deadline; False on timeout."""
        if self._out is None or self._eof:
            return False
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return False
            ready, _, _ = select.select([self._out], [], [], remaining)
            if not ready:
                return False
            try:
                chunk = os.read(self._out, 65536)
            except BlockingIOError:
                continue
            if not chunk:
                self._eof = True
            self._buffer += chunk
            return True

    def read_line(self, timeout=5.0):
        """The next line from the process's output FIFO, with its line feed;
        at end of stream what is left (maybe ""); None on timeout."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buffer:
            if self._eof:
                rest, self._buffer = self._buffer, b""
                return rest.decode(errors="replace")
            if not self._fill(deadline) and not self._eof:
                return None
        line, _, self._buffer = self._buffer.partition(b"\n")
        return (line + b"\n").decode(errors="replace")

    def read_to_end(self, timeout=5.0):
        """Everything until the writer closes the output FIFO; None on timeout."""
        deadline = time.monotonic() + timeout
        while not self._eof:
            if not self._fill(deadline) and not self._eof:
                return None
        rest, self._buffer = self._buffer, b""
        return rest.decode(errors="replace")

    # -- the process -----------------------------------------------------
    def signal(self, sig, inside=False):
        """Sends a signal from the host, or from a shell inside the simulator
        addressed by the pid inside."""
        if inside:
            r = self.sim.run(["/bin/sh", "-c", "kill -%d %d" % (int(sig), self.inner_pid)])
            return r.returncode == 0
        if self.pid is None:
            return False
        try:
            os.kill(self.pid, sig)
            return True
        except OSError:
            return False

    def alive(self):
        return self.proc.poll() is None

    def wait(self, timeout=10.0):
        """Exit status: the code, or minus the signal that ended it."""
        return self.proc.wait(timeout=timeout)

    @property
    def returncode(self):
        return self.proc.poll()

    def _read_file(self, path):
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")

    @property
    def stdout(self):
        return self._read_file(self._stdout_path)

    @property
    def stderr(self):
        return self._read_file(self._stderr_path)

    def result(self, timeout=10.0):
        code = self.wait(timeout)
        return Result(self.argv, code, self.stdout, self.stderr)

    def close(self):
        """Kills the process if it still runs and releases the pipes."""
        end_wrapped(self.proc, self.pid)
        self.close_input()
        if self._out is not None:
            os.close(self._out)
            self._out = None


class Foreign:
    """A process that keeps a mount namespace of its own alive inside the
    simulator, as some other program on the TV would."""

    def __init__(self, proc, stderr_path):
        self.proc = proc
        self.pid = wrapped_child(proc.pid)
        self.inner_pid = None
        self._stderr_path = stderr_path

    def find_namespace_holder(self):
        # nsenter's child is unshare, which forks nothing: after its unshare
        # call it executes the shell, so the pid stays the same throughout.
        self.inner_pid = inner_pid(self.pid) if self.pid else None

    @property
    def stderr(self):
        with open(self._stderr_path, "rb") as f:
            return f.read().decode(errors="replace")

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        end_wrapped(self.proc, self.pid)
        if self.proc.stdout is not None:
            self.proc.stdout.close()
