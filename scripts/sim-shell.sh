#!/usr/bin/env bash
# An interactive shell inside the TV simulator with all four programs
# installed, the platform stand-ins logging every call, and helpers to arm
# each gate (see the banner), so that an integrator can drive the real
# programs with an arming party of their own. Needs root (namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j2 >/dev/null

PYTHONPATH=tests/sim PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 tests/sim/shell.py build/dev
