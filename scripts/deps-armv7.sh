#!/usr/bin/env bash
# What the armv7 build and its emulated tests need on top of scripts/deps.sh:
# the cross tool chain, GoogleTest for armhf, qemu-user with binfmt, and the
# armhf half of SDL2's configuration header for home-helper.
set -euo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
  apt-get update
fi

packages=(g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user-static
          binfmt-support libgtest-dev:armhf strace)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps-armv7.sh: installing ${missing[*]}" >&2
  apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}" ||
    { apt-get update && apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"; }
fi

# ARM binaries run through binfmt, also inside the simulator's sandbox (the
# interpreter is opened when it is registered).
if [ ! -e /proc/sys/fs/binfmt_misc/status ]; then
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
fi
if ! grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-arm 2>/dev/null; then
  update-binfmts --enable qemu-arm
fi

# Only the header is used: the program loads SDL2 at run time.
if [ ! -f /usr/include/arm-linux-gnueabihf/SDL2/_real_SDL_config.h ] &&
   [ ! -f build/sdl2-armhf/usr/include/arm-linux-gnueabihf/SDL2/_real_SDL_config.h ]; then
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download libsdl2-dev:armhf 2>/dev/null ||
     { apt-get update >/dev/null && apt-get download libsdl2-dev:armhf; })
  mkdir -p build/sdl2-armhf
  dpkg-deb -x "$tmp"/libsdl2-dev_*_armhf.deb build/sdl2-armhf
  rm -rf "$tmp"
fi
