#!/usr/bin/env bash
# A scripted session in the TV simulator for an integrator: installs what is
# missing, builds the dev preset and shows each program's replies step by
# step, up to a whole arming session of c1-gate by the reference arming
# party (examples/c1-gate-arm.sh under BusyBox ash: the guardian armed, Home
# pressed, heartbeats, the party killed, the return to stock) with the mount
# table at each step, and a key-filter session of c1-keyfilter by its
# reference party, broker and Home caller. Needs root (the simulator uses
# namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."

echo "demo: checking the Debian packages (scripts/deps.sh)..." >&2
bash scripts/deps.sh
echo "demo: configuring and building the dev preset (a first build takes a few minutes)..." >&2
cmake --preset dev >/dev/null
cmake --build --preset dev -j2 | awk '/Building|Linking/ { n++; if (n % 25 == 0) { printf "demo: build %s\n", $1; fflush() } }' >&2
echo "demo: built; starting the simulator" >&2

PYTHONPATH=tests/sim PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 tests/sim/demo.py build/dev
