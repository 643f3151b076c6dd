#!/usr/bin/env bash
# A scripted session in the TV simulator for an integrator: installs what is
# missing, builds the dev preset and shows each program's replies step by
# step, up to a whole arming session of c1-gate (the guardian armed, Home
# pressed, heartbeats, a lost heartbeat, the return to stock) with the mount
# table at each step, and a key-filter session of c1-keyfilter (its guardian
# armed, Home pressed, a lost lease, back to stock). Needs root (the
# simulator uses namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev >/dev/null

PYTHONPATH=tests/sim PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 tests/sim/demo.py build/dev
