"""Pid 1 of the simulator's fresh mount and pid namespaces (started by
unshare with private propagation). Builds a TV-shaped root on a tmpfs with
direct system calls (a process per step would cost more than the rest of the
start together), pivots into it, prints "ready" and becomes a shell that
reaps orphans until it is killed. Its arguments are one JSON object."""

import ctypes
import json
import os
import platform
import shutil
import sys

MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 1, 2, 4, 8
MS_REMOUNT, MS_BIND = 32, 4096
MNT_DETACH = 2
SYS_PIVOT_ROOT = {"x86_64": 155, "aarch64": 41, "armv7l": 218, "armv6l": 218,
                  "i686": 217, "i386": 217}

libc = ctypes.CDLL(None, use_errno=True)


def fail(what, path):
    err = ctypes.get_errno()
    raise OSError(err, "%s: %s" % (what, os.strerror(err)), path)


def mount(source, target, fstype, flags, data=None):
    enc = (lambda s: s.encode() if s is not None else None)
    if libc.mount(enc(source), enc(target), enc(fstype), ctypes.c_ulong(flags), enc(data)) != 0:
        fail("mount", target)


def bind(source, target, read_only=False):
    mount(source, target, None, MS_BIND)
    if read_only:
        mount(None, target, None, MS_BIND | MS_REMOUNT | MS_RDONLY)


def main():
    cfg = json.loads(sys.argv[1])
    root = cfg["root"]
    mount("tvsim", root, "tmpfs", 0, "mode=0755,size=256m")
    os.chdir(root)
    # Real root-owned directories: the programs check every ancestor of their
    # paths, so none of these may be a symbolic link.
    for d in ("bin", "sbin", "usr/bin", "usr/sbin", "var/lib", "tmp", "dev", "proc",
              "etc", "opt", "mnt/lg/cmn_data", ".tvsim", ".oldroot"):
        os.makedirs(d, 0o755, exist_ok=True)
    os.chmod("tmp", 0o1777)

    # Host libraries, read-only: a symbolic link stays a link, a directory is
    # bound onto a directory of the same name.
    for lib in cfg["libs"]:
        if os.path.islink(lib):
            os.symlink(os.readlink(lib), "." + lib)
        elif os.path.isdir(lib):
            os.makedirs("." + lib, 0o755, exist_ok=True)
            bind(lib, "." + lib, read_only=True)
    if os.path.isfile("/etc/ld.so.cache"):
        shutil.copyfile("/etc/ld.so.cache", "etc/ld.so.cache")
    with open("etc/passwd", "w") as f:
        f.write("root:x:0:0:root:/:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/sh\n")
    with open("etc/group", "w") as f:
        f.write("root:x:0:\nnogroup:x:65534:\n")

    for node in ("null", "zero", "urandom", "random"):
        open("dev/" + node, "w").close()
        bind("/dev/" + node, "dev/" + node)
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
        os.symlink(target, "dev/" + name)

    # Host tools as plain copies (a bind would add a mount per tool).
    for source, target in cfg["tools"]:
        shutil.copyfile(source, "." + target)
        os.chmod("." + target, 0o755)

    if cfg["build"]:
        os.makedirs("opt/build", 0o755)
        bind(cfg["build"], "opt/build", read_only=True)

    mount("proc", "proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    with open(".tvsim/boot_id", "w") as f:
        f.write(cfg["boot"] + "\n")
    os.chmod(".tvsim/boot_id", 0o444)
    bind(".tvsim/boot_id", "proc/sys/kernel/random/boot_id")

    number = SYS_PIVOT_ROOT[platform.machine()]
    if libc.syscall(number, b".", b".oldroot") != 0:
        fail("pivot_root", root)
    os.chdir("/")
    if libc.umount2(b"/.oldroot", MNT_DETACH) != 0:
        fail("umount", "/.oldroot")
    os.rmdir("/.oldroot")

    sys.stdout.write("ready\n")
    sys.stdout.flush()
    null = os.open("/dev/null", os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    os.close(null)
    # Processes whose parents end are re-parented to us; the wait builtin
    # reaps them, so no zombie outlives its process.
    os.execve("/bin/sh", ["tvsim-init", "-c", "while :; do sleep 3600 & wait; done"],
              {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})


if __name__ == "__main__":
    main()
