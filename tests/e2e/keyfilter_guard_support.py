"""What the c1-keyfilter guardian scenarios share: a guardian started with
its three pipes, the input and controller peers and the broker, each played
by the harness."""

import json
import os
import threading
import time

import tvsim
from keyfilter_support import STOPPED, kf
from tvsim.processes import open_fifo_writer

# The peers and the broker keep well inside the 2000 ms windows.
BEAT_S = 0.5


def program(sim):
    return tvsim.KEYFILTER


def arm(sim, token=None, qml=False):
    """Arms c1-keyfilter (installing the build's program); returns the token."""
    return sim.arm_keyfilter(token, "qml" if qml else "c1")


def gate(sim, *args, timeout=30):
    return kf(sim, *args, timeout=timeout)[0]


def parse_reply(stdout, stderr, code):
    assert stderr == "", "the gate never writes to standard error"
    assert stdout.count("\n") == 1 and stdout.endswith("\n"), stdout
    reply = json.loads(stdout)
    assert code == (0 if reply["returnValue"] is True else 1), (code, stdout)
    return reply


def stop_line(sim):
    return sim.read(STOPPED) if sim.exists(STOPPED) else None


class Beats:
    """Calls step() every BEAT_S from a thread until stopped or it returns False."""

    def __init__(self, step):
        self._step = step
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(BEAT_S):
            if self._step() is False:
                return

    def stop(self):
        self._stop.set()
        self._thread.join()


class Broker(Beats):
    """Renews the lease with `--lease` about every 500 ms."""

    def __init__(self, sim, args=("--lease",)):
        self.replies = []

        def lease():
            r = sim.run([program(sim)] + list(args))
            self.replies.append((r.returncode, r.stdout))

        lease()
        super().__init__(lease)


class Guardian:
    """A guardian started with an input FIFO at 3, a controller FIFO at 4
    and an output FIFO at 5."""

    def __init__(self, sim, token, form="--guard", seconds=0):
        self.sim = sim
        self.token = token
        n = "%d-%d" % (os.getpid(), time.monotonic_ns())
        ctl_fifo = "/.tvsim/fifo/kf-%s.ctl" % n
        sim.mkfifo(ctl_fifo, 0o600)
        # The spawn wrapper opens 3 and 5; the controller FIFO is opened by
        # a second shell right before the gate replaces it.
        self.process = sim.spawn(["/bin/sh", "-c", 'exec "$@" 4<' + ctl_fifo, "guard", program(sim), form,
                                  token, "3", "4", "5", str(seconds)], in_fd=3, out_fd=5)
        self._ctl = open_fifo_writer(sim.host_path(ctl_fifo), self.process.proc, 10.0)
        assert self._ctl is not None, "the guardian never opened its controller pipe"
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

    def close_input(self):
        self.process.close_input()

    def close_controller(self):
        if self._ctl is not None:
            os.close(self._ctl)
            self._ctl = None

    def ready(self):
        assert self.input("READY\n") and self.controller("READY\n")

    def keep_beating(self, input=True, controller=True):
        """PINGs on the chosen channels every BEAT_S."""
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

    # -- the output --------------------------------------------------------
    def announcement(self, timeout=10):
        return self.process.read_line(timeout=timeout)

    def final_reply(self, timeout=30):
        code = self.process.wait(timeout)
        self.stop_beating()
        return parse_reply(self.process.stdout, self.process.stderr, code)

    @property
    def inner_pid(self):
        return self.process.inner_pid

    def close(self):
        self.stop_beating()
        self.close_controller()
        self.process.close()


def arm_guardian(sim, token, form="--guard", seconds=0, word="ARMED"):
    """A guardian that announced itself: both READYs, a broker, and the
    announcement line followed by the end of the stream."""
    guard = Guardian(sim, token, form, seconds)
    guard.ready()
    broker = Broker(sim)
    guard.keep_beating()
    line = guard.announcement()
    assert line == "%s %s\n" % (word, token), (line, guard.process.stdout)
    assert guard.process.read_to_end(timeout=10) == ""
    return guard, broker
