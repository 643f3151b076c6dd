#!/bin/sh
# tvsim-reboot: the simulated television restarts as after a power cut.
# Every process but the init and this command's own callers is killed with
# SIGKILL, every mount made since the simulator started is detached, /tmp
# is emptied and the boot id changes; /var/lib and the rest of the root
# (persistent storage) are kept, and so are the stand-ins' rules and
# records. The harness's own view of it is Sim.reboot(full=True).
keep=" 1 "
p=$$
while [ "$p" -gt 1 ]; do
    keep="$keep$p "
    p=$(sed -n 's/^PPid:[[:space:]]*//p' "/proc/$p/status" 2>/dev/null)
    [ -n "$p" ] || break
done
# Twice: a process forked while the first pass ran is caught by the second.
for pass in 1 2; do
    for d in /proc/[0-9]*; do
        p=${d#/proc/}
        case $keep in *" $p "*) continue ;; esac
        kill -KILL "$p" 2>/dev/null
    done
done
# Mounts made since the start, newest first.
awk 'NR == FNR { boot[$1] = 1; next } !($1 in boot) { print $5 }' \
    /.tvsim/boot-mounts /proc/self/mountinfo | sed '1!G;h;$!d' |
    while read -r point; do umount -l "$point" 2>/dev/null; done
find /tmp -mindepth 1 -maxdepth 1 -exec rm -rf {} +
cat /proc/sys/kernel/random/uuid >/.tvsim/boot_id
echo "rebooted: boot id $(cat /.tvsim/boot_id)"
