// Runs a program as Linux 3.10 would, as far as system calls go: a seccomp
// filter makes every call that 3.10 lacks fail with ENOSYS, and the ioctl
// families it did not know fail with ENOTTY, as 3.10 answered them. The
// filter is inherited by everything the program starts. Test builds only.
//
// Usage: as_linux_3_10 PROGRAM [ARG...] (PROGRAM found through PATH).
// Exit status 127 when the filter cannot be installed or PROGRAM not started.
//
// The numbers come from scripts/linux-3.10.txt through the build:
// SURFACE_LAST (the last call number 3.10 has on this architecture) and
// SURFACE_IOCTL_TYPES (the unknown ioctl types, comma-separated).
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define SURFACE_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__arm__)
#define SURFACE_AUDIT_ARCH AUDIT_ARCH_ARM
#elif defined(__i386__)
#define SURFACE_AUDIT_ARCH AUDIT_ARCH_I386
#else
#error "no Linux 3.10 surface for this architecture"
#endif

namespace {

constexpr unsigned kIoctlTypes[] = {SURFACE_IOCTL_TYPES};
constexpr unsigned kIoctlTypeCount = sizeof(kIoctlTypes) / sizeof(kIoctlTypes[0]);

// Offsets into struct seccomp_data; the low word of an argument comes first
// on the little-endian machines this runs on.
constexpr unsigned kNr = offsetof(seccomp_data, nr);
constexpr unsigned kArch = offsetof(seccomp_data, arch);
constexpr unsigned kArg1Low = offsetof(seccomp_data, args) + sizeof(__u64);

constexpr sock_filter stmt(unsigned short code, unsigned k) {
    return sock_filter{code, 0, 0, k};
}
constexpr sock_filter jump(unsigned short code, unsigned k, unsigned char jt, unsigned char jf) {
    return sock_filter{code, jt, jf, k};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: as_linux_3_10 PROGRAM [ARG...]\n");
        return 127;
    }
    constexpr unsigned kAllow = SECCOMP_RET_ALLOW;
    constexpr unsigned kNoSys = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
    constexpr unsigned kNoTty = SECCOMP_RET_ERRNO | (ENOTTY & SECCOMP_RET_DATA);

    sock_filter program[16 + 2 * kIoctlTypeCount];
    unsigned n = 0;
    // Another architecture's calls (a 32-bit entry on a 64-bit kernel) pass
    // unfiltered: nothing here makes them.
    program[n++] = stmt(BPF_LD | BPF_W | BPF_ABS, kArch);
    program[n++] = jump(BPF_JMP | BPF_JEQ | BPF_K, SURFACE_AUDIT_ARCH, 1, 0);
    program[n++] = stmt(BPF_RET | BPF_K, kAllow);
    program[n++] = stmt(BPF_LD | BPF_W | BPF_ABS, kNr);
#if defined(__x86_64__)
    // The x32 numbers did not reach these kernels' users either.
    program[n++] = jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1);
    program[n++] = stmt(BPF_RET | BPF_K, kNoSys);
#elif defined(__arm__)
    // ARM's private calls (cacheflush, set_tls) are old.
    program[n++] = jump(BPF_JMP | BPF_JGE | BPF_K, 0x0f0000u, 0, 1);
    program[n++] = stmt(BPF_RET | BPF_K, kAllow);
#endif
    program[n++] = jump(BPF_JMP | BPF_JGT | BPF_K, SURFACE_LAST, 0, 1);
    program[n++] = stmt(BPF_RET | BPF_K, kNoSys);
    program[n++] = jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 1, 0);
    program[n++] = stmt(BPF_RET | BPF_K, kAllow);
    // ioctl: the request's type is bits 8 to 15.
    program[n++] = stmt(BPF_LD | BPF_W | BPF_ABS, kArg1Low);
    program[n++] = stmt(BPF_ALU | BPF_RSH | BPF_K, 8);
    program[n++] = stmt(BPF_ALU | BPF_AND | BPF_K, 0xff);
    for (unsigned i = 0; i < kIoctlTypeCount; ++i) {
        program[n++] = jump(BPF_JMP | BPF_JEQ | BPF_K, kIoctlTypes[i], 0, 1);
        program[n++] = stmt(BPF_RET | BPF_K, kNoTty);
    }
    program[n++] = stmt(BPF_RET | BPF_K, kAllow);

    sock_fprog fprog{};
    fprog.len = static_cast<unsigned short>(n);
    fprog.filter = program;
    // Root needs no no_new_privs for this, and leaving it unset keeps exec
    // as it is on the television.
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
        std::fprintf(stderr, "as_linux_3_10: cannot install the filter: %s\n", std::strerror(errno));
        return 127;
    }
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "as_linux_3_10: cannot start %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
