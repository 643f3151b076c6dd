"""Runs the benchmarks of a bench build and prints their ratios as Markdown.

Parsers run on the host (bench_parsers). Whole invocations of c1-gate run
inside the TV simulator, armed as its arming party leaves it, each set
against a static no-op started in the same run: --selfcheck, --status, and
--status again with foreign mount namespaces that its topology check must
read. The same two are also timed on the host where that is harmless
(--selfcheck touches no file). Each figure is the median of repeated runs.

Usage: run_bench.py BUILD_DIR [--quick]
"""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "sim"))

import tvsim  # noqa: E402
from tvsim import arming  # noqa: E402

FOREIGN_COUNTS = (16, 64)


def medians(output):
    """{benchmark name: median real time in ns} from Google Benchmark's JSON."""
    figures = {}
    for b in json.loads(output)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            name = b["run_name"].removesuffix("/real_time")
            factor = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
            figures[name] = b["real_time"] * factor
    return figures


def bench_args(quick):
    return ["--benchmark_format=json", "--benchmark_repetitions=%d" % (3 if quick else 7),
            "--benchmark_report_aggregates_only=true",
            "--benchmark_min_time=%s" % ("0.1" if quick else "0.5")]


def show_time(ns):
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%.1f us" % (ns / 1e3)
    return "%.0f ns" % ns


def parser_rows(build_dir, quick):
    out = subprocess.run([os.path.join(build_dir, "bench", "bench_parsers")] + bench_args(quick),
                         check=True, capture_output=True, text=True).stdout
    figures = medians(out)
    rows = []
    for name in sorted({n.rsplit("/", 1)[0] for n in figures}):
        ours = figures[name + "/ours"]
        rows.append((name, show_time(ours),
                     "%s (x%.2f)" % (show_time(figures[name + "/floor"]), ours / figures[name + "/floor"]),
                     "%s (x%.2f)" % (show_time(figures[name + "/peer"]), ours / figures[name + "/peer"])))
    return rows


def spawn_figures(run, spawn, noop, gate, commands, quick):
    """Times noop and each (label, args) of commands with bench_spawn through run."""
    argv = [spawn] + bench_args(quick) + ["noop=" + noop]
    argv += ["%s=%s %s" % (label, gate, args) for label, args in commands]
    return medians(run(argv))


def invocation_rows(build_dir, quick):
    rows = []
    bench = os.path.join(build_dir, "bench")
    host = spawn_figures(
        lambda argv: subprocess.run(argv, check=True, capture_output=True, text=True).stdout,
        os.path.join(bench, "bench_spawn"), os.path.join(bench, "noop"),
        os.path.join(bench, "c1-gate-static"), [("selfcheck", "--selfcheck")], quick)
    rows.append(("host: c1-gate --selfcheck", host["spawn/selfcheck"], host["spawn/noop"]))

    with tvsim.Sim(build_dir) as sim:
        def run(argv):
            r = sim.run(argv, timeout=600)
            if r.returncode != 0:
                raise RuntimeError("bench_spawn failed in the simulator: " + r.stderr)
            return r.stdout

        arming.arm_c1(sim, gate=os.path.join(bench, "c1-gate-static"))
        spawn = sim.build_path("bench/bench_spawn")
        noop = sim.build_path("bench/noop")
        gate = arming.C1_GATE

        def check_status():
            # A refusal could end early: time only the full, accepted path.
            reply = sim.run([gate, "--status"]).stdout
            if '"returnValue":true' not in reply:
                raise RuntimeError("c1-gate --status refuses in the simulator: " + reply)

        check_status()

        figures = spawn_figures(run, spawn, noop, gate,
                                [("selfcheck", "--selfcheck"), ("status", "--status")], quick)
        rows.append(("simulator: c1-gate --selfcheck", figures["spawn/selfcheck"], figures["spawn/noop"]))
        rows.append(("simulator: c1-gate --status", figures["spawn/status"], figures["spawn/noop"]))
        foreign = []
        for count in FOREIGN_COUNTS:
            while len(foreign) < count:
                foreign.append(sim.foreign_namespace())
            check_status()
            figures = spawn_figures(run, spawn, noop, gate, [("status", "--status")], quick)
            rows.append(("simulator: c1-gate --status, %d foreign namespaces" % count,
                         figures["spawn/status"], figures["spawn/noop"]))
    return rows


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build_dir = os.path.abspath(sys.argv[1])
    quick = "--quick" in sys.argv[2:]

    print("## Parsers (median time per parse; ratio = ours / theirs)\n")
    print("| input | ours | floor | peer |")
    print("|---|---|---|---|")
    for row in parser_rows(build_dir, quick):
        print("| %s | %s | %s | %s |" % row)

    print("\n## Whole invocations (median wall time; ratio = command / static no-op, same run)\n")
    print("| command | time | no-op | ratio |")
    print("|---|---|---|---|")
    for label, ours, floor in invocation_rows(build_dir, quick):
        print("| %s | %s | %s | x%.2f |" % (label, show_time(ours), show_time(floor), ours / floor))


if __name__ == "__main__":
    main()
