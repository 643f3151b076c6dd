#!/usr/bin/env bash
# Runs the armv7 build's scenarios on a real ARM kernel: boots an emulated
# ARMv7 machine (qemu-system-arm, "virt" board, a TV-class cortex-a15 with 2
# CPUs, Debian's armmp kernel) whose root is a Debian armhf system built once
# from Debian's packages (mmdebstrap; cached as build/target/root.img), with
# this tree shared in at the same path, and runs the scenarios there natively:
# no qemu-user between the programs and the kernel.
#
# usage: scripts/test-target.sh [PYTEST-ARGUMENT...]
#   With no argument every scenario runs (tests/e2e). Arguments go to pytest
#   as they are, with paths relative to the tree: for example
#     scripts/test-target.sh tests/e2e/test_keyfilter_guardian.py -k escape
# environment:
#   TARGET_KERNEL=3.10   the scenarios run with Linux 3.10's system calls
#                        (TVSIM_KERNEL=3.10 inside; the launcher is built
#                        for ARM by the armv7 preset)
#   TARGET_TIMEOUT=SECS  the whole run's limit (default 5400)
# Needs root (the image's files keep their owners) and the armv7 build, which
# it makes when missing. First run: about 10 minutes to build the root on a
# two-core machine; later runs boot from the cached image in under a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$PWD
cache=build/target
say() { echo "test-target: $*" >&2; }

# What the root holds: the scenarios' tools, X and SDL2 for the pairing
# window, BusyBox, and the kernel with an initramfs that can find the root
# disk. A change to this list builds a new image.
packages=(
  python3 python3-pytest util-linux mount procps strace kmod
  xvfb xdotool x11-utils imagemagick python3-pil fonts-dejavu-core libsdl2-2.0-0
  busybox-static
  linux-image-armmp initramfs-tools
)
suite=bookworm

bash scripts/deps.sh mmdebstrap qemu-system-arm qemu-user-static binfmt-support e2fsprogs
if [ ! -x build/armv7/c1-gate/c1-gate ]; then
  say "building the armv7 preset"
  cmake --preset armv7 >/dev/null
  cmake --build --preset armv7
fi

mkdir -p "$cache"
stamp="$suite ${packages[*]} $(sha256sum scripts/target-init.sh | cut -d' ' -f1)"
if [ ! -f "$cache/root.img" ] || [ "$(cat "$cache/root.stamp" 2>/dev/null)" != "$stamp" ]; then
  say "building the armhf root from Debian's packages (once; cached in $cache)"
  # A build cut short leaves mmdebstrap's mounts (proc, sys, dev/pts,
  # dev/shm) in the root: undo them before anything below is removed.
  if [ -d "$cache/rootfs" ]; then
    root_abs=$(realpath "$cache/rootfs")
    awk -v r="$root_abs" '$2 == r || index($2, r "/") == 1 {print $2}' /proc/self/mounts | sort -r |
      while read -r m; do umount -l "$m"; done
  fi
  rm -rf --one-file-system "$cache/rootfs" "$cache/root.img" "$cache/root.stamp" "$cache/vmlinuz" "$cache/initrd.img"
  list=$(IFS=,; echo "${packages[*]}")
  mmdebstrap --mode=root --variant=apt --arch=armhf --include="$list" \
    --customize-hook='echo "MODULES=most" > "$1/etc/initramfs-tools/conf.d/target-modules"' \
    --customize-hook='printf "virtio_blk\nvirtio_mmio\n9pnet_virtio\n9p\next4\n" >> "$1/etc/initramfs-tools/modules"' \
    --customize-hook='chroot "$1" update-initramfs -u -k all' \
    "$suite" "$cache/rootfs"
  install -m 0755 scripts/target-init.sh "$cache/rootfs/sbin/target-init"
  cp "$(ls "$cache"/rootfs/boot/vmlinuz-* | sort -V | tail -n 1)" "$cache/vmlinuz"
  cp "$(ls "$cache"/rootfs/boot/initrd.img-* | sort -V | tail -n 1)" "$cache/initrd.img"
  say "writing the root image"
  mke2fs -q -t ext4 -L target -d "$cache/rootfs" "$cache/root.img" 4G
  rm -rf --one-file-system "$cache/rootfs"
  echo "$stamp" > "$cache/root.stamp"
fi

# The job the machine runs: pytest over the armv7 build, as ctest would run
# it, its output on the console and its status in job.rc.
job=$cache/job
rm -rf "$job"
mkdir -p "$job"
args=("$@")
[ ${#args[@]} -gt 0 ] || args=(tests/e2e)
{
  echo "cd $(printf %q "$tree")"
  echo "export GATES_BUILD_DIR=$(printf %q "$tree/build/armv7") PYTHONPATH=$(printf %q "$tree/tests/sim")"
  echo "export PYTHONDONTWRITEBYTECODE=1"
  [ "${TARGET_KERNEL:-}" = "3.10" ] && echo "export TVSIM_KERNEL=3.10"
  printf '/usr/bin/python3 -m pytest -q -p no:cacheprovider -rs'
  printf ' %q' "${args[@]}"
  echo
} > "$job/run.sh"

say "booting the ARM machine (root $cache/root.img, unchanged by the run)"
start=$(date +%s)
timeout "${TARGET_TIMEOUT:-5400}" qemu-system-arm \
  -M virt,highmem=off -cpu cortex-a15 -smp 2 -m 2048 \
  -nographic -no-reboot -monitor none -serial stdio \
  -kernel "$cache/vmlinuz" -initrd "$cache/initrd.img" \
  -append "root=/dev/vda rw console=ttyAMA0 panic=5 quiet init=/sbin/target-init target.tree=$tree" \
  -drive if=none,file="$cache/root.img",format=raw,id=root,snapshot=on \
  -device virtio-blk-device,drive=root \
  -fsdev local,id=tree,path="$tree",security_model=passthrough \
  -device virtio-9p-device,fsdev=tree,mount_tag=tree </dev/null || true
rc=$(cat "$job/rc" 2>/dev/null || echo "none")
say "the machine ran $(( $(date +%s) - start )) s; pytest's status: $rc"
[ "$rc" = 0 ]
