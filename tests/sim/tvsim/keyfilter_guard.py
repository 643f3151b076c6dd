"""The parties around a c1-keyfilter guardian, played by the harness: the
guardian started with its three pipes (input at 3, controller at 4, output
at 5), the input and controller peers that beat every 500 ms, and the broker
that renews the lease with `--lease` every 500 ms."""

import fcntl
import os
import struct
import termios
import threading
import time

from .arming import KEYFILTER
from .processes import open_fifo_writer

# The peers and the broker keep well inside the 2000 ms windows.
BEAT_S = 0.5


class Beats:
    """Calls step() every BEAT_S (start to start, so that a slow step on a
    loaded machine does not stretch the period) from a thread until stopped
    or it returns False."""

    def __init__(self, step):
        self.count = 0
        self._step = step
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        next_at = time.monotonic() + BEAT_S
        while not self._stop.wait(max(0.0, next_at - time.monotonic())):
            next_at += BEAT_S
            if self._step() is False:
                return
            self.count += 1

    def stop(self):
        self._stop.set()
        self._thread.join()


class Broker(Beats):
    """Renews the lease at once and then every BEAT_S; keeps the replies.
    Each renewal after the first runs in a thread of its own, so that one
    that is slow to start on a loaded machine does not hold back the next."""

    def __init__(self, sim, args=("--lease",), program=KEYFILTER):
        self.replies = []
        self._calls = []

        def lease():
            r = sim.run([program] + list(args))
            self.replies.append((r.returncode, r.stdout))

        def start_lease():
            call = threading.Thread(target=lease, daemon=True)
            call.start()
            self._calls = [c for c in self._calls if c.is_alive()] + [call]

        lease()
        super().__init__(start_lease)

    def stop(self):
        super().stop()
        for call in self._calls:
            call.join()


class KeyfilterGuardian:
    """`c1-keyfilter GUARD TOKEN 3 4 5 SECONDS` with three FIFOs; the harness
    writes the input and controller lines and reads the announcement. Its
    own broker (start_broker) is stopped with it."""

    def __init__(self, sim, token, form="--guard", seconds=0, program=KEYFILTER, env=None,
                 wrapper=()):
        """wrapper: argv words placed before the program (a caller that
        starts it through another program)."""
        self.sim = sim
        self.token = token
        self.broker = None
        ctl_fifo = "/.tvsim/fifo/kf-%d-%d.ctl" % (os.getpid(), time.monotonic_ns())
        sim.mkfifo(ctl_fifo, 0o600)
        # The spawn wrapper opens 3 and 5; the controller FIFO is opened by
        # a second shell right before the gate replaces it.
        self.process = sim.spawn(["/bin/sh", "-c", 'exec "$@" 4<' + ctl_fifo, "guard"] + list(wrapper) +
                                 [program, form, token, "3", "4", "5", str(seconds)],
                                 in_fd=3, out_fd=5, env=env)
        self._ctl = open_fifo_writer(sim.host_path(ctl_fifo), self.process.proc, 30.0)
        if self._ctl is None:
            raise RuntimeError("tvsim: the guardian never opened its controller pipe: %r"
                               % self.process.stdout)
        self._beats = []
        self._lock = threading.Lock()

    # -- the two peers -----------------------------------------------------
    def input(self, text):
        with self._lock:
            return self.process.write(text)

    def controller(self, text):
        if self._ctl is None:
            return False
        try:
            with self._lock:
                os.write(self._ctl, text.encode())
            return True
        except BrokenPipeError:
            return False

    def controller_drained(self):
        """True once the guardian has read every byte written to its
        controller pipe so far."""
        if self._ctl is None:
            return False
        unread = fcntl.ioctl(self._ctl, termios.FIONREAD, struct.pack("i", 0))
        return struct.unpack("i", unread)[0] == 0

    def close_input(self):
        self.process.close_input()

    def close_controller(self):
        if self._ctl is not None:
            os.close(self._ctl)
            self._ctl = None

    def ready(self):
        return self.input("READY\n") and self.controller("READY\n")

    def keep_beating(self, input=True, controller=True):
        """A PING on the chosen channels every BEAT_S."""
        def beat():
            ok = True
            if input:
                ok = self.input("PING\n") and ok
            if controller:
                ok = self.controller("PING\n") and ok
            return ok
        self._beats.append(Beats(beat))

    def stop_beating(self):
        while self._beats:
            self._beats.pop().stop()

    def start_broker(self, args=("--lease",)):
        self.broker = Broker(self.sim, args)
        return self.broker

    def stop_broker(self):
        if self.broker is not None:
            self.broker.stop()

    # -- the output and the end ------------------------------------------------
    def announcement(self, timeout=10):
        return self.process.read_line(timeout=timeout)

    def wait(self, timeout=30):
        """The exit status, once ended; the peers stop beating."""
        code = self.process.wait(timeout)
        self.stop_beating()
        return code

    @property
    def inner_pid(self):
        return self.process.inner_pid

    def close(self):
        self.stop_beating()
        self.stop_broker()
        self.close_controller()
        self.process.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
