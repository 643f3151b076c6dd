"""The soak driver that scripts/soak.sh runs beside its load: an armed
c1-gate and an armed c1-keyfilter, each in a simulated TV of its own, for a
given time.

The two gates are alternatives on a television: c1-gate's bind mount over
the Home launcher changes the very executable c1-keyfilter's guardian
watches, so one simulator with both armed ends the key-filter guardian with
"home_changed" at its next cycle. They run side by side instead, each in
its own simulator, at the same time, so that each one's load falls on the
other as well.

- c1-gate: a guardian with a PING every 500 ms, and Home presses through
  the Home launcher's path (one foreground launch in 25, which answers
  "redirected" and launches the companion; the others are preload launches,
  which answer "preload").
- c1-keyfilter: a guardian with its input and controller peers beating
  every 500 ms and the broker's `--lease` every 500 ms, and `--status` and
  `--home TOKEN` calls (one in 25 a `--home`).

The presses and calls run in batches inside the simulator (shell loops, four
at a time per gate, so that they also meet each other at the state lock;
the replies are counted by their text) and are paced to 100,000 of each kind
in 30 minutes, scaled with the duration. Every reply is checked; every
companion launch is matched with a reply that announced it. The resident
memory and the open descriptors of each guardian are sampled throughout.
An arming that ends other than by the final ESCAPE is counted with its
reason and armed again, so that the run goes on and shows every such end.

Exits 1 on an unintended end, a wrong answer, growth or a leftover, else 0;
the figures are printed in any case."""

import argparse
import json
import os
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "e2e")]

import tvsim  # noqa: E402
from c1_support import COMPANION, EMULATED, HOME_EXE, TARGETS, Guardian, launches, mounted_targets  # noqa: E402
from keyfilter_guard_support import arm as arm_keyfilter  # noqa: E402
from keyfilter_guard_support import arm_guardian, final_reply  # noqa: E402

FULL_RUN_S = 1800
FULL_RUN_CALLS = 100000
# Resident memory may move by a few pages (a stack page touched late, the C
# library's buffers); more than this between the first and the last third
# of the run is growth.
RSS_NOISE_KB = 256
FD_LOOKS = 5
WORKERS = 4

PRESS_LOOP = r'''
n=$1; fg=$2; pre=$3; i=0
while [ $i -lt $n ]; do
  if [ $((i % 25)) -eq 0 ]; then e=$fg; else e=$pre; fi
  "$4" "$e"; echo "exit $?"
  i=$((i + 1))
done
'''

CALL_LOOP = r'''
n=$1; program=$2; token=$3; i=0
while [ $i -lt $n ]; do
  if [ $((i % 25)) -eq 0 ]; then "$program" --home "$token"; else "$program" --status; fi; echo "exit $?"
  i=$((i + 1))
done
'''

FOREGROUND = '{"launchMode":"normal"}'
PRELOAD = '{"params":{"preload":"full"}}'


def now():
    return time.monotonic()


class Tally:
    """Counts and faults, shared by the threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.faults = []

    def add(self, key, n=1):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + n

    def fault(self, text):
        with self.lock:
            self.faults.append(text)
        print("soak: FAULT %s" % text, flush=True)


def counted_lines(stdout):
    """{line: count} of a batch's output."""
    out = {}
    for line in stdout.splitlines():
        out[line] = out.get(line, 0) + 1
    return out


class Gaps:
    """The longest gap between two lines a peer wrote (or two leases the
    broker started), per peer: an end or a wrong answer that follows a gap
    near 2000 ms is the peer's, not the guardian's."""

    def __init__(self):
        self.lock = threading.Lock()
        self.last = {}
        self.longest = {}

    def wrap(self, name, call):
        def timed(*args, **kwargs):
            t = now()
            with self.lock:
                if name in self.last:
                    self.longest[name] = max(self.longest.get(name, 0.0), t - self.last[name])
                self.last[name] = t
            return call(*args, **kwargs)
        return timed

    def forget(self, prefix):
        """A new arming: its peers' gaps start anew."""
        with self.lock:
            for name in [n for n in self.last if n.startswith(prefix)]:
                del self.last[name]


GAPS = Gaps()


class Samples:
    """RSS (KiB) and open descriptors of one guardian process."""

    def __init__(self, name, pid):
        self.name, self.pid = name, pid
        self.rss, self.fds = [], []
        self.first_open = self.open_now()

    def take(self):
        try:
            with open("/proc/%d/status" % self.pid) as f:
                rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
            # A guardian opens and closes a few descriptors in every cycle:
            # the least of a few looks is the count between two cycles.
            fds = []
            for _ in range(FD_LOOKS):
                fds.append(len(os.listdir("/proc/%d/fd" % self.pid)))
                time.sleep(0.003)
            fds = min(fds)
        except (OSError, StopIteration):
            return
        self.rss.append(rss)
        self.fds.append(fds)

    def growth(self):
        """A text naming the growth, or None."""
        if len(self.rss) < 3:
            return None
        third = max(1, len(self.rss) // 3)
        early_rss, late_rss = max(self.rss[:third]), min(self.rss[-third:])
        # The descriptors that a cycle opens and closes may be caught in any
        # look: only a resting count above every early one is growth.
        early_fds, late_fds = max(self.fds[:third]), min(self.fds[-third:])
        if late_rss > early_rss + RSS_NOISE_KB:
            return "%s resident memory grew from %d to %d KiB" % (self.name, early_rss, late_rss)
        if late_fds > early_fds:
            return "%s open descriptors grew from %d to %d (at the start %s, now %s)" % (
                self.name, early_fds, late_fds, self.first_open, self.open_now())
        return None

    def open_now(self):
        """The targets of the open descriptors, for a report of growth."""
        try:
            return sorted(os.readlink("/proc/%d/fd/%s" % (self.pid, fd)) for fd in os.listdir("/proc/%d/fd" % self.pid))
        except OSError:
            return []

    def summary(self):
        if not self.rss:
            return "%s (pid %d): no sample" % (self.name, self.pid)
        return ("%s (pid %d, %d samples): RSS first %d last %d largest %d KiB; "
                "descriptors first %d last %d largest %d" % (
                    self.name, self.pid, len(self.rss), self.rss[0], self.rss[-1], max(self.rss),
                    self.fds[0], self.fds[-1], max(self.fds)))


class Side:
    """One gate armed in its simulator, with its peers, its workload and the
    samples of its guardians."""

    kind = ""

    def __init__(self, tally, build_dir, target, deadline):
        self.tally = tally
        self.sim = tvsim.Sim(build_dir)
        self.target = target
        self.deadline = deadline
        self.samples = []
        self.guard = None
        self.token = None
        self.done = 0
        self.launched = 0
        self.lock = threading.Lock()
        self.start_s = None
        self.work_dir = None

    def arm(self):
        raise NotImplementedError

    def batch(self, n):
        raise NotImplementedError

    def replies(self, stdout, n, what):
        """(reply, line, count) of each distinct JSON reply in a batch's
        output; a failed exit, a line that is no JSON and a count of replies
        other than n are faults."""
        seen = 0
        for line, count in counted_lines(stdout).items():
            if line.startswith("exit "):
                if line != "exit 0":
                    self.tally.fault("%s exit status %s (%d times)" % (what, line, count))
                continue
            seen += count
            try:
                reply = json.loads(line)
            except ValueError:
                self.tally.fault("%s answered %r (%d times)" % (what, line, count))
                continue
            yield reply, line, count
        if seen != n:
            self.tally.fault("%s: %d sent, %d replies" % (what, n, seen))

    def ended(self):
        """The reply of a guardian that ended by itself, else None."""
        raise NotImplementedError

    def escape(self):
        raise NotImplementedError

    def start(self):
        self.sim.start()
        self.work_dir = self.sim._work_dir
        self.baseline = set(self.processes())
        self.arm()

    def processes(self):
        """(pid, args) of the processes inside but the ps itself; and their
        (pid, stat) when zombies."""
        r = self.sim.run(["/bin/ps", "-eo", "pid=,stat=,args="])
        rows = [line.split(None, 2) for line in r.stdout.splitlines() if line.strip()]
        return [(row[0], row[2] if len(row) > 2 else "", row[1]) for row in rows
                if len(row) < 3 or not row[2].startswith("/bin/ps ")]

    def sample(self):
        with self.lock:
            if self.samples:
                self.samples[-1].take()

    def check_armed(self):
        """Counts an end of the arming (then arms again)."""
        with self.lock:
            reply = self.ended()
            if reply is None:
                return
            reason = reply.get("reason", "?")
            self.tally.add("%s ends: %s (unintended)" % (self.kind, reason))
            self.tally.fault("%s guardian ended with %s: %s" % (self.kind, reason, json.dumps(reply)))
            self.check_launches()
            self.sim.clear_calls("luna-send")
            self.launched = 0
            self.arm()

    def run(self):
        """Batches paced to the target until the deadline, from WORKERS
        threads."""
        self.start_s = now()
        workers = [threading.Thread(target=self.work) for _ in range(WORKERS)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    def work(self):
        span = self.deadline - self.start_s
        while now() < self.deadline:
            due = self.target * min(1.0, (now() - self.start_s) / span) if span > 0 else self.target
            with self.lock:
                n = int(min(100, self.target - self.done))
                ahead = n <= 0 or self.done > due + 100
                if not ahead:
                    self.done += n
            if ahead:
                time.sleep(0.2)
                self.check_armed()
                continue
            try:
                self.batch(n)
            except Exception as e:  # a timeout of a whole batch, a harness error
                self.tally.fault("%s batch failed: %r" % (self.kind, e))
            self.check_armed()

    def check_launches(self):
        """Every companion launch answered for, and no other call (before
        the end, which hands the UI back)."""
        companion = len(launches(self.sim, COMPANION))
        other = len(self.sim.luna_calls()) - companion
        if companion != self.launched or other:
            self.tally.fault("%s: %d replies that launched the companion, %d companion launches, %d other calls"
                             % (self.kind, self.launched, companion, other))

    def finish(self):
        """The intended end, and what it must leave behind."""
        self.check_launches()
        with self.lock:
            reply = self.escape()
            reason = reply.get("reason", "?") if reply else "none"
            self.tally.add("%s ends: %s (the final ESCAPE)" % (self.kind, reason))
            if reason != "escape" or reply.get("returnValue") is not True:
                self.tally.fault("%s final ESCAPE answered %r" % (self.kind, reply))
        self.leftovers_inside()

    def leftovers_inside(self):
        sim = self.sim
        # Temporary files of the atomic replacements, in every directory a
        # gate writes.
        for d in self.dirs:
            if not sim.exists(d):
                continue
            left = [n for n in os.listdir(sim.host_path(d)) if n.startswith(".")]
            if left:
                self.tally.fault("%s left temporary files in %s: %s" % (self.kind, d, left))
        # Processes: only the simulator's init (and the ps) may remain once
        # the stock launch that the end started has finished.
        deadline = now() + 10
        while True:
            rows = self.processes()
            rest = [row for row in rows if row[:2] not in {b[:2] for b in self.baseline}]
            if not rest or now() > deadline:
                break
            time.sleep(0.2)
        zombies = [row for row in rows if row[2].startswith("Z")]
        if zombies:
            self.tally.fault("%s zombies inside: %s" % (self.kind, zombies))
        if rest:
            self.tally.fault("%s processes left inside: %s" % (self.kind, rest))

    def stop(self):
        self.sim.stop()


class GateSide(Side):
    kind = "c1-gate"
    dirs = (tvsim.C1_STATE_DIR, tvsim.C1_RUN_DIR)

    def arm(self):
        self.token = self.sim.arm_c1()
        self.sim.make_checkpoint_dirs()
        GAPS.forget("c1-gate")
        # The PINGs are timed from the guardian's arming on.
        spawn = self.sim.spawn

        def timed_spawn(*args, **kwargs):
            process = spawn(*args, **kwargs)
            process.write_line = GAPS.wrap("c1-gate PING", process.write_line)
            return process
        self.sim.spawn = timed_spawn
        try:
            self.guard = Guardian(self.sim, self.token)
        finally:
            self.sim.spawn = spawn
        self.samples.append(Samples("c1-gate guardian", self.guard.process.pid))
        self.samples[-1].take()

    def batch(self, n):
        sim = self.sim
        r = sim.run(["/bin/sh", "-c", PRESS_LOOP, "press", str(n), FOREGROUND, PRELOAD, HOME_EXE],
                    timeout=600)
        redirected = 0
        for reply, line, count in self.replies(r.stdout, n, "c1-gate Home press"):
            key = (reply.get("reason"), reply.get("state"), reply.get("returnValue"), reply.get("token"))
            if key not in (("redirected", "armed", True, self.token), ("preload", "armed", True, self.token)):
                self.tally.fault("c1-gate Home press answered %s (%d times)" % (line, count))
            self.tally.add("c1-gate Home presses answered %s" % reply.get("reason"), count)
            if reply.get("reason") == "redirected":
                redirected += count
        with self.lock:
            self.launched += redirected

    def ended(self):
        if self.guard.process.alive():
            return None
        reply, _ = self.guard.final_reply()
        return reply

    def escape(self):
        self.guard.stop_pinging()
        if not self.guard.process.write_line("ESCAPE"):
            return None
        reply, _ = self.guard.final_reply(timeout=60)
        return reply

    def leftovers_inside(self):
        left = [t for t in mounted_targets(self.sim) if t in TARGETS]
        if left:
            self.tally.fault("c1-gate left mounts: %s" % left)
        super().leftovers_inside()


class KeyfilterSide(Side):
    kind = "c1-keyfilter"
    dirs = (tvsim.KF_STATE_DIR, tvsim.KF_RUN_DIR)

    def arm(self):
        self.token = arm_keyfilter(self.sim)
        GAPS.forget("c1-keyfilter")
        if not hasattr(self.sim, "untimed_run"):
            # The broker's leases are the --lease runs.
            self.sim.untimed_run = self.sim.run
            timed = GAPS.wrap("c1-keyfilter broker lease", self.sim.untimed_run)
            self.sim.run = lambda argv, *a, **k: (timed if "--lease" in argv else self.sim.untimed_run)(argv, *a, **k)
        self.guard = arm_guardian(self.sim, self.token)
        self.guard.input = GAPS.wrap("c1-keyfilter input line", self.guard.input)
        self.guard.controller = GAPS.wrap("c1-keyfilter controller line", self.guard.controller)
        self.samples.append(Samples("c1-keyfilter guardian", self.guard.process.pid))
        self.samples[-1].take()

    def batch(self, n):
        sim = self.sim
        r = sim.run(["/bin/sh", "-c", CALL_LOOP, "calls", str(n), tvsim.KEYFILTER, self.token], timeout=600)
        homes = 0
        for reply, line, count in self.replies(r.stdout, n, "c1-keyfilter call"):
            key = (reply.get("reason"), reply.get("state"), reply.get("returnValue"), reply.get("healthy"),
                   reply.get("token"))
            if key == ("home_launched", "armed", True, True, self.token):
                homes += count
                self.tally.add("c1-keyfilter --home answered home_launched", count)
            elif key == ("none", "armed", True, True, self.token):
                self.tally.add("c1-keyfilter --status answered armed", count)
            else:
                self.tally.fault("c1-keyfilter call answered %s (%d times)" % (line, count))
        with self.lock:
            self.launched += homes

    def ended(self):
        if self.guard.process.alive():
            return None
        reply = final_reply(self.guard)
        self.guard.close()
        return reply

    def escape(self):
        self.guard.stop_beating()
        if not self.guard.input("ESCAPE\n"):
            return None
        reply = final_reply(self.guard, timeout=60)
        self.guard.close()
        return reply


def sampler(sides, stop, every_s):
    while not stop.wait(every_s):
        for side in sides:
            side.sample()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("seconds", type=float, nargs="?", default=FULL_RUN_S)
    args = parser.parse_args()
    build_dir = os.environ.get("GATES_BUILD_DIR")
    if not build_dir:
        sys.exit("soak: GATES_BUILD_DIR is not set")
    if EMULATED:
        sys.exit("soak: needs a native build (under qemu-user a guardian's own start time is made up)")

    target = max(20, int(round(FULL_RUN_CALLS * args.seconds / FULL_RUN_S)))
    tally = Tally()
    deadline = now() + args.seconds
    sides = [GateSide(tally, build_dir, target, deadline), KeyfilterSide(tally, build_dir, target, deadline)]
    stop = threading.Event()
    started = []
    try:
        for side in sides:
            side.start()
            started.append(side)
        deadline = now() + args.seconds
        for side in sides:
            side.deadline = deadline
        every_s = max(1.0, min(10.0, args.seconds / 60))
        watch = threading.Thread(target=sampler, args=(sides, stop, every_s), daemon=True)
        watch.start()
        print("soak: %d s, up to %d Home presses and %d --status/--home calls, samples every %.0f s" %
              (args.seconds, target, target, every_s), flush=True)
        workers = [threading.Thread(target=side.run) for side in sides]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        stop.set()
        watch.join()
        for side in sides:
            side.sample()
            for samples in side.samples:
                g = samples.growth()
                if g:
                    tally.fault(g)
        for side in sides:
            side.finish()
    finally:
        stop.set()
        for side in started:
            side.stop()

    for side in started:
        if side.work_dir and os.path.exists(side.work_dir):
            tally.fault("%s: the simulator's files are left in %s" % (side.kind, side.work_dir))
    for side in sides:
        for s in side.samples:
            print("soak: " + s.summary())
    for name in sorted(GAPS.longest):
        print("soak: longest gap of the %s: %d ms" % (name, GAPS.longest[name] * 1000))
    for key in sorted(tally.counts):
        print("soak: %8d  %s" % (tally.counts[key], key))
    print("soak: Home presses %d of %d, --status/--home calls %d of %d" %
          (sides[0].done, target, sides[1].done, target))
    # The programs started inside are gone with the simulators; a child of
    # this process that was not waited for would show here.
    zombies = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/stat" % pid) as f:
                    text = f.read()
            except OSError:
                continue
            fields = text[text.rindex(")") + 2:].split()
            if fields[0] == "Z" and int(fields[1]) == os.getpid():
                zombies.append(int(pid))
    if zombies:
        tally.fault("zombie children of the soak: %s" % zombies)
    if tally.faults:
        print("soak: %d faults" % len(tally.faults))
        return 1
    print("soak: no unintended end, no wrong answer, no growth, no leftover")
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
