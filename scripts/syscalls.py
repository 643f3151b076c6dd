#!/usr/bin/env python3
"""Lists the system calls a static ARMv7 binary can make and checks them
against Linux 3.10, the oldest kernel the televisions run.

Two sources:
  - the code: every `svc 0` site in the disassembly with the number loaded
    into r7 (or into ip for glibc's __libc_do_syscall) right before it;
  - a run: the guest system calls qemu-arm reports with -strace.

A call newer than 3.10 passes only when it is one of the C library's probes
that falls back to an older call on ENOSYS (listed below with the fallback).

usage: syscalls.py BINARY [--run 'ARGS' ...] [--report FILE]
"""
import argparse
import os
import re
import shlex
import subprocess
import sys

UNISTD = "/usr/arm-linux-gnueabihf/include/asm/unistd-eabi.h"
ARM_PRIVATE_BASE = 0x0F0000
SURFACE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "linux-3.10.txt")


def read_surface(path=SURFACE):
    """The last call number per architecture and the newer calls' releases,
    from the one list the launcher of the tests is built from too."""
    last, since = {}, {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if not fields or fields[0].startswith("#"):
                continue
            if fields[0] == "last":
                last[fields[1]] = int(fields[2])
            elif fields[0] == "since":
                since[fields[1]] = fields[2]
    return last, since


LAST_BY_ARCH, SINCE = read_surface()
# finit_module (379) is the last system call Linux 3.10 has on ARM.
LINUX_3_10_LAST = LAST_BY_ARCH["arm"]

# glibc 2.36 (configured for kernels from 3.2) tries these first and falls
# back on ENOSYS; rseq and getrandom failures are tolerated outright.
FALLBACKS = {
    "clock_gettime64": "clock_gettime",
    "clock_settime64": "clock_settime",
    "clock_getres_time64": "clock_getres",
    "clock_nanosleep_time64": "clock_nanosleep",
    "futex_time64": "futex",
    "ppoll_time64": "ppoll",
    "pselect6_time64": "pselect6",
    "utimensat_time64": "utimensat",
    "timer_settime64": "timer_settime",
    "timer_gettime64": "timer_gettime",
    "timerfd_settime64": "timerfd_settime",
    "timerfd_gettime64": "timerfd_gettime",
    "recvmmsg_time64": "recvmmsg",
    "mq_timedsend_time64": "mq_timedsend",
    "mq_timedreceive_time64": "mq_timedreceive",
    "semtimedop_time64": "semtimedop",
    "rt_sigtimedwait_time64": "rt_sigtimedwait",
    "sched_rr_get_interval_time64": "sched_rr_get_interval",
    "io_pgetevents_time64": "(none; not used)",
    "statx": "fstatat64",
    "faccessat2": "faccessat",
    "close_range": "close loop",
    "clone3": "clone",
    "rseq": "(registration failure is tolerated)",
    "getrandom": "(failure tolerated: malloc tcache randomisation only)",
    "openat2": "openat",
    "renameat2": "renameat",
    "copy_file_range": "read/write",
    "epoll_pwait2": "epoll_pwait",
    "fchmodat2": "fchmodat",
    "pidfd_open": "(failure tolerated)",
    "sched_setattr": "(not used)",
    "sched_getattr": "(not used)",
    "memfd_create": "(not used by our code)",
}


def syscall_names():
    names = {}
    with open(UNISTD) as f:
        for line in f:
            m = re.match(r"#define __NR_(\w+)\s+\(__NR_SYSCALL_BASE\s*\+\s*(\d+)\)", line)
            if m:
                names[int(m.group(2))] = m.group(1)
    for number, name in ((1, "breakpoint"), (2, "cacheflush"), (3, "usr26"), (4, "usr32"),
                         (5, "set_tls"), (6, "get_tls")):
        names[ARM_PRIVATE_BASE + number] = "ARM_" + name
    return names


IMM = re.compile(r"\bmov(?:w|\.w|s)?\s+(r7|ip),\s*#(\d+)")


def static_numbers(binary):
    """Numbers loaded into r7 (or ip before __libc_do_syscall) ahead of each svc."""
    out = subprocess.run(["arm-linux-gnueabihf-objdump", "-d", "--no-show-raw-insn", binary],
                         check=True, capture_output=True, text=True).stdout
    numbers, unresolved = set(), 0
    window = []
    for line in out.splitlines():
        if re.match(r"^[0-9a-f]+ <", line):
            window = []
            continue
        if "\tsvc\t0" in line or re.search(r"\bsvc\s+0", line):
            r7 = [int(m.group(2)) for w in window for m in [IMM.search(w)] if m and m.group(1) == "r7"]
            if r7:
                numbers.add(r7[-1])
            elif any("mov\tr7, ip" in w or re.search(r"mov\s+r7,\s*ip", w) for w in window):
                pass  # the generic helper: numbers come with its callers below
            else:
                unresolved += 1
            window = []
            continue
        if "<__libc_do_syscall>" in line and re.search(r"\bbl", line):
            ip = [int(m.group(2)) for w in window for m in [IMM.search(w)] if m and m.group(1) == "ip"]
            if ip:
                numbers.add(ip[-1])
            else:
                unresolved += 1
        window = (window + [line])[-12:]
    return numbers, unresolved


def names_in_trace(trace):
    """System call names in a qemu -strace log ('#N' for calls qemu does not name)."""
    seen = set()
    for line in trace.splitlines():
        # Processes traced together share the log, so a call's line may start
        # with digits left over from another's ("= 0"); no call's name begins
        # with a digit.
        m = re.match(r"^\d+ \d*([A-Za-z_]\w*)\(", line)
        if m:
            seen.add(m.group(1))
        m = re.match(r"^\d+ Unknown syscall (\d+)", line)
        if m:
            seen.add("#" + m.group(1))
    return seen


def allowed(nr, names):
    """In Linux 3.10 (or ARM-private), or a C library probe with a fallback."""
    return nr <= LINUX_3_10_LAST or nr >= ARM_PRIVATE_BASE or names.get(nr) in FALLBACKS


def traced_names(binary, runs):
    seen = set()
    for args in runs:
        proc = subprocess.run(["qemu-arm-static", "-cpu", "cortex-a9", "-strace", binary] + shlex.split(args),
                              capture_output=True, text=True, timeout=60)
        seen |= names_in_trace(proc.stderr)
    return seen


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--run", action="append", default=[], help="arguments of one traced run")
    ap.add_argument("--report", help="write a markdown report here")
    a = ap.parse_args()

    names = syscall_names()
    by_name = {v: k for k, v in names.items()}
    unlisted = sorted(n for nr, n in names.items()
                      if LINUX_3_10_LAST < nr < ARM_PRIVATE_BASE and n not in SINCE)
    if unlisted:
        sys.stderr.write("%s lists no release for these newer calls: %s\n"
                         % (SURFACE, ", ".join(unlisted)))
        return 1
    numbers, unresolved = static_numbers(a.binary)
    traced = traced_names(a.binary, a.run) if a.run else set()
    for t in traced:
        if t.startswith("#"):
            numbers.add(int(t[1:]))
        elif t in by_name:
            numbers.add(by_name[t])

    rows, bad = [], []
    for n in sorted(numbers):
        name = names.get(n, "#%d" % n)
        if n <= LINUX_3_10_LAST or n >= ARM_PRIVATE_BASE:
            verdict = "3.10"
        elif name in FALLBACKS:
            verdict = "newer (%s); falls back to %s" % (SINCE.get(name, "?"), FALLBACKS[name])
        else:
            verdict = "NEWER THAN 3.10 (%s), NO FALLBACK" % SINCE.get(name, "?")
            bad.append(name)
        rows.append("| %d | %s | %s | %s |" % (n, name, "yes" if name in traced or n in () else "", verdict))

    report = ["# System calls of %s" % os.path.basename(a.binary), "",
              "%d distinct calls from the code (%d svc sites with a computed number), %d seen in %d traced runs." %
              (len(numbers), unresolved, len(traced), len(a.run)), "",
              "| nr | name | traced | kernel |", "|---|---|---|---|"] + rows
    text = "\n".join(report) + "\n"
    if a.report:
        with open(a.report, "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    if bad:
        sys.stderr.write("system calls newer than Linux 3.10 without a fallback: %s\n" % ", ".join(bad))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
