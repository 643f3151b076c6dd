#!/usr/bin/env bash
# Builds the bench preset and prints the benchmarks' ratios as Markdown (see
# bench/baseline.md for what this machine gave). Not part of the tests: the
# figures depend on the machine and its load, and nothing here fails on a
# time. Needs root (the invocation figures come from the simulator).
#
# Usage: scripts/bench.sh [--quick]
# GATES_BENCH_BUILD_DIR overrides the build directory (default build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${GATES_BENCH_BUILD_DIR:-build/bench}

bash scripts/deps.sh
# Google Benchmark and the peers the parsers are measured against.
bash scripts/deps.sh libbenchmark-dev libjson-c-dev libmount-dev

cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" --target benchmarks -j2 >/dev/null
/usr/bin/python3 bench/run_bench.py "$build" "$@"
