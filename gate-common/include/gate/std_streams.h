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
