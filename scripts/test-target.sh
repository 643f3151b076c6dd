#!/usr/bin/env bash
# Runs the armv7 build's scenarios on a real ARM kernel: boots an emulated
# ARMv7 machine (qemu-system-arm, "virt" board, a TV-class cortex-a15 with 2
# CPUs, Debian's armmp kernel) whose root is a Debian armhf system built once
# from Debian's packages (mmdebstrap; cached as build/target/root.img), with
# this tree shared in at the same path, and runs the scenarios there natively:
# no qemu-user between the programs and the kernel.
#
# usage: scripts/test-target.sh [PYTEST-ARGUMENT...]
#   With no argument every scenario file runs, each as a pytest of its own,
#   two at a time (TARGET_LANES); build/target/job/summary lists them as
#   they end, build/target/job/<file>.log holds each file's output.
#   Arguments go to one pytest as they are, paths relative to the tree:
#     scripts/test-target.sh tests/e2e/test_keyfilter_guardian.py -k escape
# environment:
#   TARGET_KERNEL=3.10   the scenarios run with Linux 3.10's system calls
#                        (TVSIM_KERNEL=3.10 inside; the launcher is built
#                        for ARM by the armv7 preset)
#   TARGET_TIMEOUT=SECS  the whole run's limit (default 5400)
#   TARGET_FILES="FILE..." with no argument, only these scenario files run,
#                        in lanes as the whole suite does (to run again the
#                        files a whole run failed)
#   TARGET_ROOT_ONLY=1   only builds the root image when it is missing or
#                        out of date, then ends (scripts/test.sh does this
#                        while the host's tests run)
# Needs root (the image's files keep their owners). The armv7 preset is
# built (configured when missing) before every run, so the machine never
# runs binaries older than the sources. First run: about 3 minutes to
# build the root (most of it the download); later runs boot from the cached
# image in under a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$PWD
cache=build/target
say() { echo "test-target: $*" >&2; }

# What the root holds: the scenarios' tools, X and SDL2 for the pairing
# window, BusyBox, and the kernel. A change to this list builds a new image.
packages=(
  base-files base-passwd bash dash coreutils debianutils util-linux mount
  procps findutils grep sed mawk diffutils tar gzip libc-bin kmod iproute2
  python3 python3-pytest strace
  xvfb xauth xdotool x11-utils imagemagick python3-pil libsdl2-2.0-0
  busybox-static
  linux-image-armmp
)
suite=bookworm

bash scripts/deps.sh mmdebstrap qemu-system-arm qemu-user-static binfmt-support e2fsprogs cpio
mkdir -p "$cache"
# Raise image_revision when the way the image is built changes.
image_revision=2
stamp="$image_revision $suite ${packages[*]} $(sha256sum scripts/target-init.sh | cut -d' ' -f1)"
if [ ! -f "$cache/root.img" ] || [ "$(cat "$cache/root.stamp" 2>/dev/null)" != "$stamp" ]; then
  say "building the armhf root from Debian's packages (once; cached in $cache)"
  # A build cut short may leave mounts in the root: undo them before anything
  # below is removed.
  if [ -d "$cache/rootfs" ]; then
    root_abs=$(realpath "$cache/rootfs")
    awk -v r="$root_abs" '$2 == r || index($2, r "/") == 1 {print $2}' /proc/self/mounts | sort -r |
      while read -r m; do umount -l "$m"; done
  fi
  rm -rf --one-file-system "$cache/rootfs" "$cache/initramfs" "$cache/root.img" "$cache/root.stamp" \
    "$cache/vmlinuz" "$cache/initrd.img"
  # The packages are unpacked, not configured: running every maintainer
  # script of an armhf system under qemu-user takes most of an hour on two
  # cores. What those scripts would do that the scenarios need is done
  # here: the users and groups, the commands chosen by alternatives, the
  # library cache and the module index (the last two by the root's own
  # armhf programs, under qemu-user).
  list=$(IFS=,; echo "${packages[*]}")
  mmdebstrap --mode=root --variant=extract --arch=armhf --include="$list" "$suite" "$cache/rootfs"
  root=$cache/rootfs
  cp "$root/usr/share/base-passwd/passwd.master" "$root/etc/passwd"
  cp "$root/usr/share/base-passwd/group.master" "$root/etc/group"
  printf '127.0.0.1 localhost target\n' > "$root/etc/hosts"
  ln -sf mawk "$root/usr/bin/awk"
  ln -sf import-im6.q16 "$root/usr/bin/import"
  chroot "$root" /sbin/ldconfig
  version=$(ls "$root/lib/modules" | sort -V | tail -n 1)
  chroot "$root" /sbin/depmod "$version"
  install -m 0755 scripts/target-init.sh "$root/sbin/target-init"
  cp "$root/boot/vmlinuz-$version" "$cache/vmlinuz"

  # The initramfs: BusyBox and the modules that find the root disk, then the
  # root's own init (scripts/target-init.sh).
  say "writing the initramfs for $version"
  ramfs=$cache/initramfs
  mkdir -p "$ramfs/bin" "$ramfs/dev" "$ramfs/proc" "$ramfs/root" "$ramfs/modules"
  cp "$root/bin/busybox" "$ramfs/bin/busybox"
  for applet in sh mount umount insmod sleep switch_root poweroff; do ln -s busybox "$ramfs/bin/$applet"; done
  for m in virtio_mmio virtio_blk ext4; do
    chroot "$root" /sbin/modprobe -S "$version" --show-depends "$m" | awk '$1 == "insmod" {print $2}'
  done | awk '!seen[$0]++' | while read -r ko; do
    cp "$root$ko" "$ramfs/modules/"
    echo "${ko##*/}" >> "$ramfs/modules/order"
  done
  cat > "$ramfs/init" <<'INIT'
#!/bin/sh
mount -t proc proc /proc
mount -t devtmpfs devtmpfs /dev
# A module the core cannot use (crc32-arm-ce needs ARMv8) fails; the
# generic one after it serves.
while read -r ko; do insmod "/modules/$ko" 2>/dev/null; done < /modules/order
i=0
while [ ! -b /dev/vda ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
if ! mount -t ext4 /dev/vda /root; then
  echo "initramfs: the root disk /dev/vda does not mount"
  poweroff -f
fi
umount /proc
mount --move /dev /root/dev
exec switch_root /root /sbin/target-init
INIT
  chmod 0755 "$ramfs/init"
  (cd "$ramfs" && find . | cpio --quiet -o -H newc | gzip -1) > "$cache/initrd.img"
  rm -rf --one-file-system "$ramfs"

  say "writing the root image"
  mke2fs -q -t ext4 -L target -d "$root" "$cache/root.img" 4G
  rm -rf --one-file-system "$root"
  echo "$stamp" > "$cache/root.stamp"
fi
if [ "${TARGET_ROOT_ONLY:-}" = 1 ]; then
  say "the root is ready ($cache/root.img)"
  exit 0
fi

say "building the armv7 preset"
[ -f build/armv7/CMakeCache.txt ] || cmake --preset armv7 >/dev/null
cmake --build --preset armv7 >/dev/null

# The job the machine runs: pytest over the armv7 build, as ctest would run
# it, its status in job/rc. With no argument, every scenario file runs as a
# pytest of its own, TARGET_LANES (default 2) at a time; each file's output
# is in job/<file>.log as soon as it ends and job/summary says which passed.
# With arguments, one pytest runs them and prints on the console.
job=$cache/job
rm -rf "$job"
mkdir -p "$job"
pytest_cmd="/usr/bin/python3 -m pytest -q -p no:cacheprovider --color=no -rs"
{
  echo "cd $(printf %q "$tree")"
  echo "export GATES_BUILD_DIR=$(printf %q "$tree/build/armv7") PYTHONPATH=$(printf %q "$tree/tests/sim")"
  echo "export PYTHONDONTWRITEBYTECODE=1"
  [ "${TARGET_KERNEL:-}" = "3.10" ] && echo "export TVSIM_KERNEL=3.10"
  if [ $# -gt 0 ]; then
    printf '%s' "$pytest_cmd"
    printf ' %q' "$@"
    echo
  else
    if [ -n "${TARGET_FILES:-}" ]; then
      files="echo $TARGET_FILES"
    else
      files="ls tests/e2e/test_*.py"
    fi
    cat <<LANES
$files | xargs -P "${TARGET_LANES:-2}" -n 1 sh -c '
  name=\$(basename "\$1" .py); start=\$(date +%s)
  if $pytest_cmd "\$1" > "$job/\$name.log" 2>&1; then word=passed; else word=FAILED; fi
  echo "\$word \$name \$(( \$(date +%s) - start )) s \$(tail -n 1 "$job/\$name.log")" | tee -a "$job/summary"' lane
! grep -q '^FAILED' "$job/summary"
LANES
  fi
} > "$job/run.sh"

say "booting the ARM machine (root $cache/root.img, unchanged by the run)"
start=$(date +%s)
timeout "${TARGET_TIMEOUT:-5400}" qemu-system-arm \
  -M virt,highmem=off -cpu cortex-a15 -smp 2 -m 2048 \
  -nographic -no-reboot -monitor none -serial stdio -nic none \
  -kernel "$cache/vmlinuz" -initrd "$cache/initrd.img" \
  -append "console=ttyAMA0 panic=5 quiet target.tree=$tree" \
  -drive if=none,file="$cache/root.img",format=raw,id=root,snapshot=on \
  -device virtio-blk-device,drive=root \
  -fsdev local,id=tree,path="$tree",security_model=passthrough \
  -device virtio-9p-device,fsdev=tree,mount_tag=tree </dev/null || true
rc=$(cat "$job/rc" 2>/dev/null || echo "none")
say "the machine ran $(( $(date +%s) - start )) s; pytest's status: $rc"
[ "$rc" = 0 ]
