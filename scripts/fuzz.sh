#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz: clang-14 with ASan and UBSan) and
# runs each one briefly (one per core at a time), starting from its seeds in
# fuzz/corpus/<target>/ but in a temporary working corpus, so the repository
# is never modified. Fails when any target finds a crash, a hang, a leak or
# a broken property; the reproducers are kept in <build>/artifacts/.
#
# Usage: scripts/fuzz.sh [seconds per target, default 10] [target...]
# (all fuzz/fuzz_*.cpp targets when none is named; docs/fuzzing.md tells how
# to run one for hours and keep what it finds).
# GATES_FUZZ_BUILD_DIR overrides the build directory (default build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-10}
shift $(( $# > 0 ? 1 : 0 ))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=()
  for source in fuzz/fuzz_*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi
build=${GATES_FUZZ_BUILD_DIR:-build/fuzz}

bash scripts/deps.sh
# Only fuzzing needs clang, so the normal build does not install it.
bash scripts/deps.sh clang-14 libclang-rt-14-dev

cmake --preset fuzz -B "$build"
cmake --build "$build" --target fuzzers -j2

# Longest input per target: a little past the parser's own limit where that
# is cheap to reach, else enough for several lines or records.
declare -A max_len=(
  [fuzz_json]=16400
  [fuzz_envelope]=4096
  [fuzz_mountinfo]=32768
  [fuzz_config]=600
  [fuzz_stop_line]=256
  [fuzz_stat_line]=4096
  [fuzz_status_uid]=1100
  [fuzz_active_record]=8192
  [fuzz_keyfilter_active]=300
  [fuzz_keyfilter_run_record]=300
  [fuzz_keyfilter_upstart_reply]=256
)

work=$(mktemp -d /tmp/gates-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
artifacts="$build/artifacts"
mkdir -p "$artifacts"

# One target a core at a time: each still has its own core for its seconds.
fuzz_one() {
  local name=$1 corpus="$work/$1" log="$work/$1.log"
  mkdir -p "$corpus"
  if [ -d "fuzz/corpus/$name" ]; then cp fuzz/corpus/"$name"/* "$corpus/"; fi
  if "$build/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -max_len="${max_len[$name]:-4096}" -artifact_prefix="$artifacts/$name-" \
      "$corpus" >"$log" 2>&1; then
    : >"$work/$name.passed"
  fi
}

for name in "${targets[@]}"; do
  if [ ! -f "fuzz/$name.cpp" ]; then echo "fuzz.sh: no target $name" >&2; exit 2; fi
done
lanes=$(nproc)
running=0
for name in "${targets[@]}"; do
  if [ "$running" -ge "$lanes" ]; then
    wait -n
    running=$((running - 1))
  fi
  echo "== fuzz $name for ${seconds}s"
  fuzz_one "$name" &
  running=$((running + 1))
done
wait

failed=()
for name in "${targets[@]}"; do
  log="$work/$name.log"
  if [ -f "$work/$name.passed" ]; then
    echo "$name: $(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" || tail -n 1 "$log")"
  else
    failed+=("$name")
    echo "== $name failed:"
    tail -n 60 "$log"
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz.sh: findings in ${failed[*]}; reproducers in $artifacts" >&2
  exit 1
fi
echo "fuzz.sh: every target ran ${seconds}s without a finding"
