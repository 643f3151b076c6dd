"""Measures how long a stall an armed guardian survives: of the guardian
itself (SIGSTOP, then SIGCONT), of each of its peers (a gap between two
lines), and of another process that holds the state lock meanwhile (as one
blocked in an fsync would). For each stall length it arms anew, stalls once,
waits 3 s and tells whether the arming is still on or what ended it.

Usage: GATES_BUILD_DIR=build/dev python3 tests/sim/margins.py [STALL_MS ...]
(root; native build; MARGINS_ONLY=guardian,broker picks the stalled parties). docs/c1-gate.md and docs/c1-keyfilter.md give the
figures of one run."""

import fcntl
import os
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "e2e")]

import tvsim  # noqa: E402
from c1_support import parse_reply  # noqa: E402
from keyfilter_guard_support import arm as arm_keyfilter  # noqa: E402
from keyfilter_guard_support import arm_guardian, final_reply, gate  # noqa: E402

STALLS_MS = (500, 1000, 1400, 1600, 1800, 2000, 2500, 3500)
SETTLE_S = 3.0
BEAT_S = 0.5


def pause_until(t):
    time.sleep(max(0.0, t - time.monotonic()))


def stall_process(pid, stall_s):
    """SIGSTOP, then SIGCONT to it and to nsenter above it, which saw it stop
    and stopped itself."""
    with open("/proc/%d/stat" % pid) as f:
        text = f.read()
    parent = int(text[text.rindex(")") + 2:].split()[1])
    os.kill(pid, signal.SIGSTOP)
    time.sleep(stall_s)
    os.kill(pid, signal.SIGCONT)
    os.kill(parent, signal.SIGCONT)


def hold_lock(sim, path, stall_s):
    with open(sim.host_path(path), "r+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        time.sleep(stall_s)


# -- c1-gate ------------------------------------------------------------------------

class Pinger:
    def __init__(self, process):
        self.process = process
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop_event.wait(BEAT_S):
            if not self.process.write_line("PING"):
                return

    def stop(self):
        self.stop_event.set()
        self.thread.join()


def c1_gate(stall, stall_s):
    with tvsim.Sim() as sim:
        token = sim.arm_c1()
        sim.make_checkpoint_dirs()
        process = sim.spawn([tvsim.C1_GATE, "--guard", token, "3", "4", "0"])
        process.write_line("READY")
        assert process.read_line(timeout=10) == "ARMED %s\n" % token
        pinger = Pinger(process)
        time.sleep(1.0)
        if stall == "guardian":
            stall_process(process.pid, stall_s)
        elif stall == "peer":
            pinger.stop()
            process.write_line("PING")
            t0 = time.monotonic()
            pause_until(t0 + stall_s)
            process.write_line("PING")
            pinger = Pinger(process)
        elif stall == "lock holder":
            hold_lock(sim, tvsim.C1_STATE_DIR + "/lock", stall_s)
        time.sleep(SETTLE_S)
        pinger.stop()
        if process.alive():
            process.write_line("ESCAPE")
            r = process.result(timeout=30)
            return "survived" if parse_reply(r.stdout, r.stderr, r.returncode)["reason"] == "escape" else "?"
        r = process.result(timeout=30)
        return parse_reply(r.stdout, r.stderr, r.returncode)["reason"]


# -- c1-keyfilter -------------------------------------------------------------------

def keyfilter(stall, stall_s):
    with tvsim.Sim() as sim:
        token = arm_keyfilter(sim)
        guard = arm_guardian(sim, token)
        try:
            time.sleep(1.0)
            if stall == "guardian":
                stall_process(guard.process.pid, stall_s)
            elif stall in ("input", "controller"):
                guard.stop_beating()
                guard.input("PING\n")
                guard.controller("PING\n")
                t0 = time.monotonic()
                guard.keep_beating(input=stall != "input", controller=stall != "controller")
                pause_until(t0 + stall_s)
                (guard.input if stall == "input" else guard.controller)("PING\n")
                guard.stop_beating()
                guard.keep_beating()
            elif stall == "broker":
                guard.stop_broker()
                gate(sim, "--lease")
                t0 = time.monotonic()
                pause_until(t0 + stall_s)
                guard.start_broker()
            elif stall == "lock holder":
                hold_lock(sim, tvsim.KF_STATE_DIR + "/lock", stall_s)
            time.sleep(SETTLE_S)
            if guard.process.alive():
                guard.stop_beating()
                guard.input("ESCAPE\n")
                reply = final_reply(guard)
                return "survived" if reply["reason"] == "escape" else "escape answered %s" % reply["reason"]
            reply = final_reply(guard)
            phase = reply.get("input_timeout_phase") or reply.get("activation_timeout_phase")
            return reply["reason"] + (" (%s)" % phase if phase else "")
        finally:
            guard.close()


def main():
    only = os.environ.get("MARGINS_ONLY")
    stalls = [int(a) for a in sys.argv[1:]] or list(STALLS_MS)
    kinds = [("c1-gate", c1_gate, s) for s in ("guardian", "peer", "lock holder")] + \
            [("c1-keyfilter", keyfilter, s) for s in ("guardian", "input", "controller", "broker", "lock holder")]
    if only:
        kinds = [k for k in kinds if k[2] in only.split(",")]
    for program, run, stall in kinds:
        results = []
        for ms in stalls:
            results.append("%d ms: %s" % (ms, run(stall, ms / 1000.0)))
            print("%s, stall of the %s, %s" % (program, stall, results[-1]), flush=True)


if __name__ == "__main__":
    main()
