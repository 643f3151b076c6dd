#!/usr/bin/env bash
# Runs the tests that fit half an hour on a two-core machine (what CI runs),
# or, with --full, every test there is (about 70 minutes).
#
# usage: scripts/test.sh [--full]
#
# Both: install what is missing; build the dev and asan presets and run
# ctest on both (dev's scenarios with Linux 3.10's system calls); soak both
# armed gates for a minute (dev build); build the armv7 preset and run, under
# qemu-arm (a TV-class cortex-a9), its unit tests and the check of its
# programs' system calls; run the key-filter guardian's scenarios in an
# emulated ARM machine (scripts/test-target.sh) with Linux 3.10's system
# calls; fuzz every parser briefly; run the benchmarks once briefly (so that
# they keep working; no figure fails anything); and check that the release
# tarball is reproducible.
#
# --full also runs the armv7 build's scenarios under qemu-arm, and every
# scenario file in the ARM machine rather than the key-filter guardian's
# alone. Without it those are left out to fit the budget: in the ARM
# machine the same ARM programs run natively, so there they are checked
# more truly, but at about an hour for the whole suite.
#
# Needs root (the simulator uses namespaces, binfmt for ARM).
set -euo pipefail
cd "$(dirname "$0")/.."

full=0
case "${1:-}" in
  --full) full=1 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--full]" >&2; exit 2 ;;
esac

# Each phase's time, so that a slow run shows where its time went.
last=$SECONDS
took() { echo "== $1 took $((SECONDS - last)) s ($SECONDS s in all)"; last=$SECONDS; }

bash scripts/deps.sh
bash scripts/deps-armv7.sh
took "installing what is missing"

# The ARM machine's root is built from Debian's packages while the host's
# tests run: most of its time is the download. Its output is kept apart and
# shown if it fails.
mkdir -p build
root_log=build/target-root.log
TARGET_ROOT_ONLY=1 bash scripts/test-target.sh > "$root_log" 2>&1 &
root_job=$!
# A failure below ends the script only once the root's build has ended, so
# that no build is left running into the next run's.
trap 'wait "$root_job" 2>/dev/null || true' EXIT

for preset in dev asan armv7; do
  echo "== preset $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  took "building $preset"
  case "$preset" in
    dev)
      # The host's scenarios run as on Linux 3.10 (README.md). Four at a
      # time: many of them wait on the gates' timing windows, and two lanes
      # left the CPU idle much of the time (412 s with two, 281 s with four).
      TVSIM_KERNEL=3.10 ctest --preset dev -j4
      took "ctest dev"
      # A minute of the soak (docs/performance.md has a full run), so that
      # the script keeps working; it fails only on a wrong answer, an
      # unintended end, growth or a leftover, never on a figure.
      echo "== soak, one minute (dev)"
      bash scripts/soak.sh 60 build/dev
      took "soak"
      ;;
    asan)
      # Three at a time: the sanitizers keep the cores busier (709 s with
      # two lanes, 600 s with three, idle only near the end).
      ctest --preset asan -j3
      took "ctest asan"
      ;;
    armv7)
      if [ "$full" = 1 ]; then
        ctest --preset armv7
      else
        ctest --preset armv7 -E '^e2e\.'
        ctest --preset armv7 -R '^e2e\.test_syscalls_target$'
      fi
      took "ctest armv7"
      ;;
  esac
done

if ! wait "$root_job"; then
  cat "$root_log"
  echo "== the ARM machine's root could not be built (its output above)" >&2
  exit 1
fi
if [ "$full" = 1 ]; then
  echo "== ARM machine: every scenario file"
  TARGET_KERNEL=3.10 bash scripts/test-target.sh
else
  echo "== ARM machine: the key-filter guardian's scenarios"
  TARGET_KERNEL=3.10 TARGET_TIMEOUT=1500 bash scripts/test-target.sh tests/e2e/test_keyfilter_guardian.py
fi
took "the ARM machine"

bash scripts/fuzz.sh
took "fuzzing"

echo "== benchmarks, briefly"
bash scripts/bench.sh --quick
took "benchmarks"

echo "== release"
bash scripts/release.sh --verify
took "release"
