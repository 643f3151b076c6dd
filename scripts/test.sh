#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the dev and asan presets
# and runs ctest on both. Needs root (the simulator uses namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

for preset in dev asan; do
  echo "== preset $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
