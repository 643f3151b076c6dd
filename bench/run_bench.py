"""Runs every benchmark of a bench build and prints the ratios as Markdown.

- Parsers on the host (bench_parsers, Google Benchmark): ours against a floor
  and peers, medians of repeated runs.
- Whole invocations inside the TV simulator (bench_pairs): each command
  against its floor (bench/floor.cpp), both static, started alternately in
  the same run; the figure is the median of the per-pair ratios. luna-send is
  bench/luna_reply, a static program that prints the acceptance.
    Home press, armed and healthy: the covered executable with '{}' against
      a program that runs that luna-send as the gate does;
    Home press, stock fallback: the gate with '{}' once the guardian is gone
      against a program that runs luna-send in a detached child;
    --status at 0 and more foreign mount namespaces of 30 mounts against a
      program that reads the own mountinfo, reads every namespace link and
      reads each new namespace's mountinfo once, without parsing.
- Instructions (valgrind --tool=callgrind, fixed environment, argv and working
  directory: the same count run after run) of a Home press and of a --status
  at the largest count of namespaces but one.
- The guardian's idle cost: on-CPU time from /proc/PID/schedstat over a
  window, fed a PING every 1000 ms, against a loop polling its pipe in the
  same 50 ms slices, fed alike.
- The stripped sizes of the static armv7 programs (limit 512 KiB each), when
  an armv7 build directory is given.

Usage: run_bench.py BUILD_DIR [--quick] [--armv7 ARMV7_BUILD_DIR] [--guardians]
  --guardians: only the two guardians' idle costs (about a minute; the bench
  build's floor and static gates must be built)
"""

import glob
import json
import os
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "sim"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import tvsim  # noqa: E402
from tvsim import arming  # noqa: E402
from tvsim.keyfilter_guard import KeyfilterGuardian  # noqa: E402

SIZE_LIMIT = 512 * 1024
# The static programs (home-helper is linked dynamically against the C library).
ARMV7_PROGRAMS = ("c1-gate/c1-gate", "c1-keyfilter/c1-keyfilter", "lifecycle-gate/lifecycle-gate")
MOUNTS_PER_NAMESPACE = 30
LUNA = "/usr/bin/luna-send"
FLOOR = tvsim.BUILD_MOUNT + "/bench/floor"
VALGRIND_LIB = "/usr/libexec/valgrind"


class Settings:
    def __init__(self, quick):
        self.quick = quick
        self.pairs = 5 if quick else 60
        self.namespace_counts = (0, 4, 8) if quick else (0, 100, 500)
        self.idle_seconds = 2 if quick else 30
        # Repetitions of all benchmarks interleaved at random, so that a change
        # of the machine's load falls on ours, the floors and the peers alike.
        self.parser_args = ["--benchmark_enable_random_interleaving=true",
                            "--benchmark_repetitions=%d" % (3 if quick else 15),
                            "--benchmark_min_time=%s" % ("0.02" if quick else "0.1")]


def show_time(ns):
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%.1f us" % (ns / 1e3)
    return "%.0f ns" % ns


# -- parsers ------------------------------------------------------------------

def parser_rows(build_dir, settings):
    out = subprocess.run([os.path.join(build_dir, "bench", "bench_parsers"), "--benchmark_format=json",
                          "--benchmark_report_aggregates_only=true"] + settings.parser_args,
                         check=True, capture_output=True, text=True).stdout
    figures = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            factor = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
            figures[b["run_name"]] = b["real_time"] * factor
    rows = []
    for name in sorted({n.rsplit("/", 1)[0] for n in figures}, key=lambda n: (n.split("/")[0], n)):
        ours = figures[name + "/ours"]
        cells = [name, show_time(ours)]
        for other in ("floor", "peer", "peer2"):
            theirs = figures.get(name + "/" + other)
            cells.append("%s (x%.2f)" % (show_time(theirs), ours / theirs) if theirs else "")
        rows.append(cells)
    return rows


# -- the simulator ------------------------------------------------------------

def pairs(sim, settings, ours, floor):
    r = sim.run([sim.build_path("bench/bench_pairs"), str(settings.pairs), ours, floor], timeout=1200)
    if r.returncode != 0:
        raise RuntimeError("bench_pairs failed: %s %s" % (r.stdout, r.stderr))
    return json.loads(r.stdout)


def expect_reply(sim, argv, reason):
    """The command's reply must carry reason: time only the path meant."""
    out = sim.run(argv).stdout
    if '"reason":"%s"' % reason not in out:
        raise RuntimeError("%s did not answer %s: %s" % (" ".join(argv), reason, out))


def install_valgrind(sim):
    # The launcher itself (the Debian wrapper script only sets variables).
    sim.install("/usr/bin/valgrind.bin", "/usr/bin/valgrind")
    sim.mkdir(VALGRIND_LIB, 0o755)
    for name in ("callgrind-amd64-linux", "vgpreload_core-amd64-linux.so", "default.supp"):
        host = os.path.join(VALGRIND_LIB, name)
        if os.path.exists(host):
            sim.install(host, VALGRIND_LIB + "/" + name)


def instructions(sim, argv):
    """Instructions of one run of argv (and its children up to their exec)."""
    sim.run(["/bin/sh", "-c", "rm -rf /tmp/callgrind; mkdir /tmp/callgrind"])
    r = sim.run(["/bin/env", "-i", "/usr/bin/valgrind", "--tool=callgrind",
                 "--callgrind-out-file=/tmp/callgrind/%p"] + argv, timeout=300)
    if r.returncode not in (0, 1):
        raise RuntimeError("callgrind failed: " + r.stderr)
    total = 0
    for path in glob.glob(sim.host_path("/tmp/callgrind") + "/*"):
        with open(path) as f:
            for line in f:
                if line.startswith("summary:") or line.startswith("totals:"):
                    total += int(line.split()[1])
                    break
    return total


class Pinger:
    """Writes PING to every guardian it holds once a second, from a thread."""

    def __init__(self):
        self.guardians = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(1.0):
            for g in list(self.guardians):
                g.process.write_line("PING")

    def close(self):
        self._stop.set()
        self._thread.join()


class Guardian:
    """A guardian in the simulator (the gate's or the floor's), armed and
    then fed by the pinger."""

    def __init__(self, sim, argv, armed_line, pinger):
        self.process = sim.spawn(argv)
        self.process.write_line("READY")
        line = self.process.read_line(timeout=10)
        if line is None or not line.startswith(armed_line):
            raise RuntimeError("the guardian did not arm: %r %s" % (line, self.process.stderr))
        pinger.guardians.append(self)


def cpu_ns(process):
    """Nanoseconds on a CPU so far (the first field of schedstat)."""
    with open("/proc/%d/schedstat" % process.pid) as f:
        return int(f.read().split()[0])


def idle_cost(guardians, seconds):
    """On-CPU nanoseconds of each guardian over the same window."""
    time.sleep(1.5)  # past the start and the first PINGs
    before = [cpu_ns(g.process) for g in guardians]
    start = time.monotonic()
    time.sleep(seconds)
    after = [cpu_ns(g.process) for g in guardians]
    window = time.monotonic() - start
    return [(a - b, window) for a, b in zip(after, before)]


def add_namespaces(sim, count):
    """count processes, each holding a mount namespace of its own with
    MOUNTS_PER_NAMESPACE mounts (the simulator's plus tmpfs mounts)."""
    if count <= 0:
        return
    extra = MOUNTS_PER_NAMESPACE - len(sim.mounts())
    script = """
mkdir -p /tmp/bench-ns
i=0
while [ $i -lt %d ]; do
  unshare --mount --propagation private /bin/sh -c '
    j=0
    while [ $j -lt %d ]; do mkdir -p /tmp/bench-ns/m$j; mount -t tmpfs none /tmp/bench-ns/m$j; j=$((j+1)); done
    exec sleep infinity' </dev/null >/dev/null 2>&1 &
  i=$((i+1))
done
""" % (count, extra)
    before = len(ready_namespaces(sim))
    sim.run(["/bin/sh", "-c", script], timeout=600)
    deadline = time.monotonic() + 600
    while len(ready_namespaces(sim)) < before + count:
        if time.monotonic() > deadline:
            raise RuntimeError("the foreign namespaces did not start")
        time.sleep(0.2)


def ready_namespaces(sim):
    # The holders run sleep in a namespace not the simulator's.
    own = os.stat(sim.host_path("/proc/1/ns/mnt")).st_ino
    found = set()
    for pid in os.listdir(sim.host_path("/proc")):
        if pid.isdigit():
            try:
                ino = os.stat(sim.host_path("/proc/%s/ns/mnt" % pid)).st_ino
                with open(sim.host_path("/proc/%s/comm" % pid)) as f:
                    comm = f.read().strip()
            except OSError:
                continue
            if ino != own and comm == "sleep":
                found.add(ino)
    return found


def c1_guardian_idle(sim, settings, guardian, pinger):
    """The armed c1-gate guardian's idle cost beside the floor's loop; ends
    both and the pinger."""
    floor_guardian = Guardian(sim, [FLOOR, "guardian", "3", "4"], "ARMED floor", pinger)
    (ours_ns, window), (floor_ns, _) = idle_cost([guardian, floor_guardian], settings.idle_seconds)
    pinger.close()
    floor_guardian.process.close()
    guardian.process.close()
    return ours_ns, floor_ns, window


def start_keyfilter_guardians(sim, bench):
    """An armed c1-keyfilter guardian (its peers beating, its broker leasing)
    and the floor's loop beside it, fed alike; None without the program."""
    keyfilter = os.path.join(bench, "c1-keyfilter-static")
    if not os.path.exists(keyfilter):
        return None
    arming.install_keyfilter(sim, keyfilter)
    token = sim.arm_keyfilter()
    guardians = [KeyfilterGuardian(sim, token),
                 KeyfilterGuardian(sim, "f" * 32, form="kf-guardian", program=FLOOR)]
    try:
        for g in guardians:
            if not g.ready():
                raise RuntimeError("a key-filter guardian did not start")
        guardians[0].start_broker()
        for g in guardians:
            g.keep_beating()
            if not (g.announcement() or "").startswith("ARMED "):
                raise RuntimeError("a key-filter guardian did not arm: " + g.process.stdout)
    except BaseException:
        for g in guardians:
            g.close()
        raise
    return guardians


def keyfilter_guardian_idle(settings, guardians):
    (ours_ns, window), (floor_ns, _) = idle_cost(guardians, settings.idle_seconds)
    return ours_ns, floor_ns, window


def guardian_rows(build_dir, settings):
    """Only the two guardians' idle costs, each in a simulator of its own."""
    bench = os.path.join(build_dir, "bench")
    with tvsim.Sim(build_dir) as sim:
        token = sim.arm_c1(gate=os.path.join(bench, "c1-gate-static"))
        sim.make_checkpoint_dirs()
        pinger = Pinger()
        guardian = Guardian(sim, [tvsim.C1_GATE, "--guard", token, "3", "4", "0"], "ARMED " + token, pinger)
        idle = c1_guardian_idle(sim, settings, guardian, pinger)
    kf_idle = None
    with tvsim.Sim(build_dir) as sim:
        guardians = start_keyfilter_guardians(sim, bench)
        if guardians:
            try:
                kf_idle = keyfilter_guardian_idle(settings, guardians)
            finally:
                for g in guardians:
                    g.close()
    return idle, kf_idle


def simulator_rows(build_dir, settings):
    bench = os.path.join(build_dir, "bench")
    rows, counts = [], []
    with tvsim.Sim(build_dir) as sim:
        sim.install(os.path.join(bench, "luna_reply"), LUNA)
        install_valgrind(sim)

        # Armed: the Home press through the covered executable.
        token = sim.arm_c1(gate=os.path.join(bench, "c1-gate-static"))
        sim.make_checkpoint_dirs()
        pinger = Pinger()
        guardian = Guardian(sim, [tvsim.C1_GATE, "--guard", token, "3", "4", "0"], "ARMED " + token, pinger)
        expect_reply(sim, [tvsim.HOME_EXE, "{}"], "redirected")
        p = pairs(sim, settings, tvsim.HOME_EXE + " {}", FLOOR + " home " + LUNA)
        rows.append(("Home press, armed and healthy", p))
        counts.append(("Home press, armed and healthy", instructions(sim, [tvsim.HOME_EXE, "{}"]),
                       instructions(sim, [FLOOR, "home", LUNA])))
        expect_reply(sim, [tvsim.HOME_EXE, "{}"], "redirected")  # armed all along

        idle = c1_guardian_idle(sim, settings, guardian, pinger)

        # Stock fallback: the gate itself once nothing is armed any more.
        expect_reply(sim, [tvsim.C1_GATE, "{}"], "stock_fallback")
        p = pairs(sim, settings, tvsim.C1_GATE + " {}", FLOOR + " stock " + LUNA)
        rows.append(("Home press, stock fallback", p))

        # c1-keyfilter: --home with a real guardian, its peers beating and
        # its broker leasing, and that guardian's idle cost.
        kf_idle = None
        guardians = start_keyfilter_guardians(sim, bench)
        if guardians:
            try:
                home = [tvsim.KEYFILTER, "--home", guardians[0].token]
                expect_reply(sim, home, "home_launched")
                p = pairs(sim, settings, " ".join(home), FLOOR + " home " + LUNA)
                expect_reply(sim, home, "home_launched")
                rows.append(("c1-keyfilter --home, armed and healthy", p))
                counts.append(("c1-keyfilter --home, armed and healthy", instructions(sim, home),
                               instructions(sim, [FLOOR, "home", LUNA])))
                kf_idle = keyfilter_guardian_idle(settings, guardians)
            finally:
                for g in guardians:
                    g.close()

        # --status at growing numbers of foreign namespaces.
        present = 0
        for i, count in enumerate(settings.namespace_counts):
            add_namespaces(sim, count - present)
            present = count
            expect_reply(sim, [tvsim.C1_GATE, "--status"], "guardian_unhealthy")
            p = pairs(sim, settings, tvsim.C1_GATE + " --status", FLOOR + " status")
            expect_reply(sim, [tvsim.C1_GATE, "--status"], "guardian_unhealthy")
            rows.append(("--status, %d foreign namespaces" % count, p))
            if i == 1:
                label = "--status, %d foreign namespaces" % count
                counts.append((label, instructions(sim, [tvsim.C1_GATE, "--status"]),
                               instructions(sim, [FLOOR, "status"])))
    return rows, counts, idle, kf_idle


# -- sizes --------------------------------------------------------------------

def size_rows(armv7_dir):
    strip = shutil.which("arm-linux-gnueabihf-strip")
    rows = []
    for relative in ARMV7_PROGRAMS:
        path = os.path.join(armv7_dir, relative)
        if not os.path.exists(path):
            continue
        stripped = "/tmp/bench-stripped-" + os.path.basename(path)
        subprocess.run([strip, "-o", stripped, path], check=True)
        size = os.path.getsize(stripped)
        os.unlink(stripped)
        rows.append((os.path.basename(path), size))
    return rows


def print_guardian_rows(idle, kf_idle):
    print("\n## Guardians idle (on-CPU time from schedstat over the same window as the floor)\n")
    print("| guardian | window | ours | floor | ratio |")
    print("|---|---|---|---|---|")
    for label, figures in (("c1-gate, PING every 1000 ms; floor polls the pipe in 50 ms slices", idle),
                           ("c1-keyfilter, both peers every 500 ms, broker leasing; floor polls both "
                            "pipes in 20 ms slices", kf_idle)):
        if figures is None:
            continue
        ours_ns, floor_ns, window = figures
        print("| %s | %.0f s | %.3f %% of a core | %.3f %% | x%.2f |" % (
            label, window, ours_ns / window / 1e7, floor_ns / window / 1e7, ours_ns / max(floor_ns, 1)))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build_dir = os.path.abspath(sys.argv[1])
    settings = Settings("--quick" in sys.argv[2:])
    armv7_dir = None
    if "--armv7" in sys.argv:
        armv7_dir = os.path.abspath(sys.argv[sys.argv.index("--armv7") + 1])

    if "--guardians" in sys.argv[2:]:
        print_guardian_rows(*guardian_rows(build_dir, settings))
        return

    print("## Parsers (median time per parse; ratio = ours / theirs)\n")
    print("| input | ours | floor | peer (json-c, libmount) | peer 2 (jsmn) |")
    print("|---|---|---|---|---|")
    for cells in parser_rows(build_dir, settings):
        print("| %s |" % " | ".join(cells))
    sys.stdout.flush()

    rows, counts, idle, kf_idle = simulator_rows(build_dir, settings)
    print("\n## Whole invocations in the simulator (%d alternating pairs; medians)\n" % settings.pairs)
    print("| command | ours | floor | ratio (median of per-pair ratios) | page faults, ours / floor |")
    print("|---|---|---|---|---|")
    for label, p in rows:
        print("| %s | %s | %s | x%.2f | %d / %d |" % (label, show_time(p["ours_ns"]), show_time(p["floor_ns"]),
                                                    p["ratio"], p["ours_faults"], p["floor_faults"]))

    print("\n## Instructions (callgrind; the same count run after run)\n")
    print("| command | ours | floor | ratio |")
    print("|---|---|---|---|")
    for label, ours, floor in counts:
        print("| %s | %d | %d | x%.2f |" % (label, ours, floor, ours / floor))

    print_guardian_rows(idle, kf_idle)

    if armv7_dir:
        print("\n## Stripped static armv7 programs (limit 512 KiB each)\n")
        print("| program | bytes | KiB | within |")
        print("|---|---|---|---|")
        for name, size in size_rows(armv7_dir):
            print("| %s | %d | %.0f | %s |" % (name, size, size / 1024, "yes" if size <= SIZE_LIMIT else "NO"))


if __name__ == "__main__":
    main()
