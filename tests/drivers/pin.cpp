// Stand-in for a hostile local process: keeps paths open for as long as it
// lives, as an unprivileged user can.
//   pin PATH...               each opened with O_PATH (no permission on the
//                             path itself is needed, only search above it)
//   pin --shared-lock PATH... each opened read-only and locked with a shared
//                             flock, the way a reader holds a lock file
// Prints "pinned\n" once every path is held, or "failed PATH ERRNO\n" and
// exits 1; then waits until it is killed.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    int first = 1;
    bool shared_lock = false;
    if (argc > 1 && std::strcmp(argv[1], "--shared-lock") == 0) {
        shared_lock = true;
        first = 2;
    }
    for (int i = first; i < argc; i++) {
        const int fd = shared_lock ? open(argv[i], O_RDONLY | O_CLOEXEC) : open(argv[i], O_PATH | O_CLOEXEC);
        if (fd < 0 || (shared_lock && flock(fd, LOCK_SH | LOCK_NB) != 0)) {
            std::printf("failed %s %d\n", argv[i], errno);
            return 1;
        }
    }
    std::printf("pinned\n");
    std::fflush(stdout);
    for (;;) pause();
}
