#!/usr/bin/env bash
# Usage: scripts/soak.sh [SECONDS] [BUILD_DIR]
#
# An armed c1-gate and an armed c1-keyfilter for SECONDS (1800 by default),
# each in a simulated TV of its own, with their peers at the documented
# periods, while a load runs beside them: two CPU-bound loops per core and an
# fsync storm (tests/sim/soak.py says what the gates are given meanwhile).
# Prints the counts of Home presses, --status and --home calls, the arming
# ends by reason, and the first, last and largest samples of each guardian's
# resident memory and open descriptors. Exits non-zero only on an unintended
# end, a wrong answer, growth or a leftover (of the load too: a process, a
# zombie, a mount or a file). Needs root and a native build (dev preset by
# default).
#
# The simulator keeps the StateDir on its own tmpfs, where an fsync returns
# at once; the storm runs on the file system the build, the simulator's work
# files and every program's executable and libraries are read from, as a
# television's flash is shared by its logs and installs.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-1800}
build=$(realpath "${2:-build/dev}")
cores=$(nproc)
storm_dir=$(mktemp -d "$build/soak-storm.XXXXXX")
load_pgid=

stop_load() {
  if [ -n "$load_pgid" ]; then
    # A writer inside fsync takes the signal only once the call returns.
    kill -KILL -- "-$load_pgid" 2>/dev/null || true
    # Waited for by its leader's id, so that no zombie is left behind.
    wait "$load_pgid" 2>/dev/null || true
    for _ in $(seq 100); do
      pgrep -g "$load_pgid" >/dev/null 2>&1 || break
      sleep 0.1
    done
    load_pgid=
  fi
  rm -rf "$storm_dir"
}
trap stop_load EXIT
trap 'exit 1' INT TERM

# The load runs in a process group of its own, ended by its id.
setsid bash -c '
  for _ in $(seq $((2 * $1))); do (while :; do :; done) & done
  for w in 1 2; do
    (while :; do dd if=/dev/zero of="$2/storm.$w" bs=64k count=64 conv=fsync status=none; done) &
  done
  wait' soak-load "$cores" "$storm_dir" </dev/null >/dev/null 2>&1 &
load_pgid=$!
echo "soak.sh: load: $((2 * cores)) CPU loops and 2 fsync writers in $storm_dir (process group $load_pgid)"

status=0
GATES_BUILD_DIR=$build PYTHONPATH=tests/sim PYTHONDONTWRITEBYTECODE=1 \
  python3 tests/sim/soak.py "$seconds" || status=$?

group=$load_pgid
stop_load
# Nothing of the load may outlive the run.
if pgrep -g "$group" >/dev/null 2>&1; then
  echo "soak.sh: FAULT processes of the load are left: $(pgrep -g "$group" | tr '\n' ' ')"
  status=1
fi
if [ -e "$storm_dir" ]; then
  echo "soak.sh: FAULT the storm's directory is left: $storm_dir"
  status=1
fi
# The simulators' mounts live in namespaces that ended with them.
if grep -q tvsim- /proc/self/mountinfo; then
  echo "soak.sh: FAULT a simulator mount is left on the host"
  status=1
fi
exit "$status"
