#!/usr/bin/env bash
# Screenshots of the pairing window in each state, English and Russian, with
# the shipped bitmaps, so that the window can be seen without a TV:
# docs/images/home-helper-<language>-<state>.png (960 x 540, the logical size).
#
#   scripts/home-helper-screenshots.sh [BUILD_DIR [OUT_DIR]]
#     (default build/dev and docs/images; a scenario takes the pictures of
#     the build under test into a directory of its own and compares them
#     with docs/images, pixel by pixel)
#
# Runs the real program under a private Xvfb; needs scripts/deps.sh's packages.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath "${1:-build/dev}")
program=$build/home-helper/home-helper
out=$(realpath "${2:-$root/docs/images}")

if [ ! -x "$program" ]; then
  cmake --preset dev -B "$build" >/dev/null
  cmake --build "$build" --target home-helper -j2 >/dev/null
fi
mkdir -p "$out"

work=$(mktemp -d)
xvfb_pid=
helper_pid=
cleanup() {
  [ -n "$helper_pid" ] && kill "$helper_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# -displayfd: Xvfb picks a free display number and writes it when ready.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")" SDL_VIDEODRIVER=x11

for language in en ru; do
  args=()
  [ "$language" = ru ] && args=(ru)
  # The program looks its bitmaps up in the working directory.
  coproc HELPER { cd "$root/home-helper/assets" && exec "$program" "${args[@]}"; }
  helper_pid=$HELPER_PID
  read -r -t 20 line <&"${HELPER[0]}" || true
  [ "${line:-}" = visible ] || { echo "home-helper did not become visible" >&2; exit 1; }
  for state in c r w d f; do
    printf %s "$state" >&"${HELPER[1]}"
    sleep 1  # a pass of the loop takes 16 ms; leave room on a busy machine
    # Halving the 1920 x 1080 window gives back the bitmap's own pixels.
    import -window root -filter box -resize 50% -define png:exclude-chunks=date,time \
      "$out/home-helper-$language-$state.png"
    echo "$out/home-helper-$language-$state.png"
  done
  printf x >&"${HELPER[1]}"
  wait "$helper_pid" || { echo "home-helper ended with status $?" >&2; exit 1; }
  helper_pid=
done
