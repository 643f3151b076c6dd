#!/usr/bin/env bash
# Builds the bench preset (and the armv7 programs, for their sizes) and prints
# every benchmark's ratio against a floor measured in the same run, as
# Markdown: parsers against floors and peers, whole invocations in the
# simulator against floor programs, instruction counts, the guardian's idle
# cost and the stripped armv7 sizes. docs/performance.md explains each row.
# Not part of the tests: nothing here fails on a time. Needs root (the
# invocation figures come from the simulator).
#
# Usage: scripts/bench.sh [--quick]   (--quick: a brief run, as CI does, so
#                                       that the benchmarks keep working)
# GATES_BENCH_BUILD_DIR and GATES_ARMV7_BUILD_DIR override the build
# directories (default build/bench and build/armv7).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${GATES_BENCH_BUILD_DIR:-build/bench}
armv7=${GATES_ARMV7_BUILD_DIR:-build/armv7}

bash scripts/deps.sh
# Google Benchmark, the peers the parsers are measured against, valgrind.
bash scripts/deps.sh libbenchmark-dev libjson-c-dev libmount-dev libjsmn-dev valgrind
bash scripts/deps-armv7.sh

cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" --target benchmarks -j2 >/dev/null
cmake --preset armv7 -B "$armv7" >/dev/null
programs=(c1-gate lifecycle-gate)
[ -d c1-keyfilter ] && programs+=(c1-keyfilter)
cmake --build "$armv7" --target "${programs[@]}" -j2 >/dev/null
/usr/bin/python3 bench/run_bench.py "$build" --armv7 "$armv7" "$@"
