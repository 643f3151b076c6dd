#!/usr/bin/env bash
# An interactive shell (BusyBox ash) inside the TV simulator with all four
# programs installed, the reference parties of examples/ beside them, the
# platform stand-ins logging every call and the simulator's helpers (see
# the banner and docs/simulator.md), so that an integrator can drive the
# real programs with an arming party of their own. Needs root (namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."

echo "sim-shell: checking the Debian packages (scripts/deps.sh)..." >&2
bash scripts/deps.sh
echo "sim-shell: configuring and building the dev preset (a first build takes a few minutes)..." >&2
cmake --preset dev >/dev/null
cmake --build --preset dev -j2 | awk '/Building|Linking/ { n++; if (n % 25 == 0) { printf "sim-shell: build %s\n", $1; fflush() } }' >&2

PYTHONPATH=tests/sim PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 tests/sim/shell.py build/dev
