#include "root_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "exit_status.h"
#include "handover.h"
#include "paths.h"
#include "trusted_dir.h"

namespace lifecycle {

namespace {

constexpr mode_t ROOT_LOCK_MODE = 0600;
constexpr int INSTALL_LOCK_FD = 4;
constexpr int WORKER_LOCK_FD = 5;

int status_of(RootLock result) { return result == RootLock::busy ? EXIT_LOCK_BUSY : EXIT_UNVERIFIED; }

bool is_root_lock_file(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == getuid() && st.st_nlink == 1 &&
           (st.st_mode & 07777) == ROOT_LOCK_MODE;
}

}  // namespace

bool lock_still_named(int dir, const char* name, int fd) {
    struct stat opened, named;
    if (fstat(fd, &opened) != 0 || fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

RootLock open_root_lock(int dir, const char* name, UniqueFd* ret_lock) {
    // O_NONBLOCK: a FIFO or device planted under the name must not stall the
    // open; the type check below refuses it.
    UniqueFd file(openat(dir, name, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) return RootLock::unverified;
    struct stat st;
    if (fstat(file.get(), &st) != 0 || !is_root_lock_file(st)) return RootLock::unverified;
    if (flock(file.get(), LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? RootLock::busy : RootLock::unverified;
    if (!lock_still_named(dir, name, file.get())) return RootLock::unverified;
    // The lock belongs to the open file description, so it survives closing
    // the first descriptor.
    UniqueFd parked(fcntl(file.get(), F_DUPFD_CLOEXEC, LOCK_FD_FLOOR));
    if (!parked.valid()) return RootLock::unverified;
    *ret_lock = std::move(parked);
    return RootLock::taken;
}

int root_lock(char* const program_argv[]) {
    UniqueFd dir = open_trusted_dir(INSTALLATION_DIR, INSTALLATION_DIR_MODE);
    if (!dir.valid()) return EXIT_UNVERIFIED;
    UniqueFd ownership;
    RootLock result = open_root_lock(dir.get(), OWNERSHIP_LOCK, &ownership);
    if (result != RootLock::taken) return status_of(result);
    exec_with_lock(std::move(dir), std::move(ownership), program_argv);
    return EXIT_UNVERIFIED;
}

int root_clean_lock(char* const program_argv[]) {
    UniqueFd dir = open_trusted_dir(INSTALLATION_DIR, INSTALLATION_DIR_MODE);
    if (!dir.valid()) return EXIT_UNVERIFIED;
    // Worker before ownership: the order every holder of both takes them in.
    UniqueFd worker, ownership, install;
    RootLock result = open_root_lock(dir.get(), WORKER_LOCK, &worker);
    if (result != RootLock::taken) return status_of(result);
    result = open_root_lock(dir.get(), OWNERSHIP_LOCK, &ownership);
    if (result != RootLock::taken) return status_of(result);

    // lstat, not stat: a link at the path counts as present and then fails
    // the walk.
    struct stat st;
    if (lstat(INSTALL_LOCK_DIR, &st) == 0) {
        UniqueFd python = open_trusted_dir(INSTALL_LOCK_DIR, INSTALL_LOCK_DIR_MODE);
        if (!python.valid()) return EXIT_UNVERIFIED;
        result = open_root_lock(python.get(), INSTALL_LOCK, &install);
        if (result != RootLock::taken) return status_of(result);
    } else if (errno != ENOENT) {
        return EXIT_UNVERIFIED;
    }
    dir.reset();

    // All three sit at LOCK_FD_FLOOR or above, so no dup2 overwrites another.
    if (dup2(ownership.get(), LOCK_FD) < 0 || dup2(worker.get(), WORKER_LOCK_FD) < 0) return EXIT_UNVERIFIED;
    bool install_taken = install.valid();
    if (install_taken && dup2(install.get(), INSTALL_LOCK_FD) < 0) return EXIT_UNVERIFIED;
    ownership.reset();
    worker.reset();
    if (install_taken) {
        install.reset();
    } else {
        // An inherited descriptor 4 must never pass for the install lock.
        close(INSTALL_LOCK_FD);
    }
    if (fcntl(LOCK_FD, F_SETFD, 0) != 0 || fcntl(WORKER_LOCK_FD, F_SETFD, 0) != 0) return EXIT_UNVERIFIED;
    if (install_taken && fcntl(INSTALL_LOCK_FD, F_SETFD, 0) != 0) return EXIT_UNVERIFIED;
    exec_program(program_argv);
    return EXIT_UNVERIFIED;
}

}  // namespace lifecycle
