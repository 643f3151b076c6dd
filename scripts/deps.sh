#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need (or,
# given package names, those instead), skipping those already present.
set -euo pipefail

packages=(
  cmake make g++ pkg-config
  googletest libgtest-dev
  python3 python3-pytest
  util-linux mount procps strace busybox-static
  libsdl2-dev libsdl2-2.0-0 xvfb xdotool x11-utils imagemagick python3-pil fonts-dejavu-core
)
[ $# -eq 0 ] || packages=("$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "deps.sh: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
if ! "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"; then
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
