// Header only, so that programs that link nothing of the gates can use it.
//
// A program started with descriptor 0, 1 or 2 closed would get its first
// opened file in that slot, and its replies or errors written into it (a lock
// file, say). Called first thing in main: each closed standard descriptor is
// filled with /dev/null, or, without /dev/null, with a path-only descriptor
// of "/" that no read or write can reach a file through.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

inline void open_closed_standard_streams() {
    for (int fd = 0; fd <= 2; fd++) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is taken: the slots below this one are open.
        int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) opened = ::open("/", O_PATH);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

// Whether `need` more descriptors can be opened now. The kernel hands out the
// lowest free numbers below the soft RLIMIT_NOFILE, so descriptors a caller
// left open count against the limit: the free numbers below it are counted,
// up to `need`. A program that checks this first can refuse at once and in
// its own words, instead of failing halfway through an open it cannot make.
inline bool descriptors_available(int need) {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    int free = 0;
    for (rlim_t fd = 0; fd < limit.rlim_cur && free < need; fd++)
        if (::fcntl(static_cast<int>(fd), F_GETFD) == -1 && errno == EBADF) free++;
    return free >= need;
}
