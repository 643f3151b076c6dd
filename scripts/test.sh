#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the dev and asan presets
# and runs ctest on both (dev's scenarios with Linux 3.10's system calls), then the armv7 preset whose tests run under qemu-arm
# (a TV-class cortex-a9), soaks both armed gates for a minute (dev build
# only), runs the key-filter guardian's scenarios in an emulated ARM machine
# (scripts/test-target.sh), fuzzes every parser briefly, runs the benchmarks
# once briefly (so that they keep working; no figure fails anything), and
# checks that the release tarball is reproducible. Needs root (the simulator uses namespaces, binfmt for ARM).
set -euo pipefail
cd "$(dirname "$0")/.."

# Each phase's time, so that a slow run shows where its time went.
last=$SECONDS
took() { echo "== $1 took $((SECONDS - last)) s ($SECONDS s in all)"; last=$SECONDS; }

bash scripts/deps.sh
bash scripts/deps-armv7.sh
took "installing what is missing"

for preset in dev asan armv7; do
  echo "== preset $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  took "building $preset"
  if [ "$preset" = dev ]; then
    # The host's scenarios run as on Linux 3.10 (README.md).
    TVSIM_KERNEL=3.10 ctest --preset "$preset"
    took "ctest $preset"
    # A minute of the soak (docs/performance.md has a full run), so that the
    # script keeps working; it fails only on a wrong answer, an unintended
    # end, growth or a leftover, never on a figure.
    echo "== soak, one minute (dev)"
    bash scripts/soak.sh 60 build/dev
    took "soak"
  else
    ctest --preset "$preset"
    took "ctest $preset"
  fi
done

# The key-filter guardian's scenarios as ARM code on a real ARM kernel, with
# Linux 3.10's system calls (an emulated ARMv7 machine; the whole suite
# there is one command, README.md, and takes about an hour).
echo "== ARM machine: the key-filter guardian's scenarios"
TARGET_KERNEL=3.10 TARGET_TIMEOUT=1500 bash scripts/test-target.sh tests/e2e/test_keyfilter_guardian.py
took "the ARM machine"

bash scripts/fuzz.sh
took "fuzzing"

echo "== benchmarks, briefly"
bash scripts/bench.sh --quick
took "benchmarks"

echo "== release"
bash scripts/release.sh --verify
took "release"
