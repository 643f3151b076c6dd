#!/bin/sh
# The init of scripts/test-target.sh's ARM machine: mounts what the
# scenarios need, the tree shared from the host at its host path (given as
# target.tree= on the kernel command line), runs build/target/job/run.sh
# there, leaves its status in build/target/job/rc and powers off.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH LANG=C.UTF-8 HOME=/root

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=0755 tmpfs /run
mount -o remount,rw / 2>/dev/null
echo target > /proc/sys/kernel/hostname
ip link set lo up 2>/dev/null || true

tree=
for word in $(cat /proc/cmdline); do
  case "$word" in target.tree=*) tree=${word#target.tree=} ;; esac
done
modprobe 9pnet_virtio 2>/dev/null
modprobe 9p 2>/dev/null
if [ -n "$tree" ] && mkdir -p "$tree" &&
   mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288,cache=loose tree "$tree"; then
  echo "target: $(uname -srm), $(nproc) CPUs; running the job"
  sh "$tree/build/target/job/run.sh"
  echo $? > "$tree/build/target/job/rc"
else
  echo "target: cannot mount the shared tree at '$tree'"
fi
sync
echo o > /proc/sysrq-trigger
sleep 10
