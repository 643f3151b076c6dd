#include "gate/lock_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <utility>

#include "gate/files.h"
#include "gate/process.h"

namespace {

constexpr int64_t LOCK_RETRY_MS = 5;

bool private_dir_status(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0;
}

// The directory at path once its ancestors are judged; *st describes it.
UniqueFd open_checked_dir(const char* path, struct stat* st) {
    // O_NOFOLLOW refuses a link in the last component; the ancestors were
    // checked to be root's own directories.
    UniqueFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return fd;
    if (::fstat(fd.get(), st) != 0 || !private_dir_status(*st)) return UniqueFd();
    return fd;
}

bool lock_file_status_ok(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0;
}

// The lock file open on fd, judged by its status, then locked exclusively,
// the attempt repeated every 5 ms while another holder keeps it until
// wait_ms have passed (0: one attempt).
UniqueFd lock_opened(UniqueFd fd, int64_t wait_ms) {
    if (!fd.valid()) return fd;
    struct stat status;
    if (::fstat(fd.get(), &status) != 0) return UniqueFd();
    if (!lock_file_status_ok(status)) {
        fd.reset();
        errno = EPERM;
        return UniqueFd();
    }
    // A clock that cannot be read allows the one attempt only.
    const int64_t start = monotonic_ms();
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) return UniqueFd();
        const int64_t now = monotonic_ms();
        if (start < 0 || now < 0 || now - start >= wait_ms) {
            errno = EWOULDBLOCK;
            return UniqueFd();
        }
        sleep_ms(LOCK_RETRY_MS);
    }
}

}  // namespace

UniqueFd try_existing_lock(const char* path) {
    // Read-only and never created: a look at the lock leaves no trace.
    return lock_opened(UniqueFd(::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)), 0);
}

UniqueFd open_private_dir(const char* path) {
    if (!path_parents_trusted(path)) return UniqueFd();
    struct stat st;
    return open_checked_dir(path, &st);
}

bool private_dir_ok(const char* path) {
    struct stat st;
    return path_parents_trusted(path) && ::lstat(path, &st) == 0 && private_dir_status(st);
}

bool private_dir_and_parents_ok(const char* dir, const char* file) {
    if (!private_dir_ok(dir)) return false;
    const size_t length = strnlen(dir, GATE_PATH_MAX);
    const bool directly_in_dir = std::strncmp(file, dir, length) == 0 && file[length] == '/' &&
                                 std::strchr(file + length + 1, '/') == nullptr;
    return directly_in_dir || path_parents_trusted(file);
}

int held_private_dir(HeldDir& held, const char* path) {
    struct stat st;
    if (!path_parents_trusted(path) || ::lstat(path, &st) != 0 || !private_dir_status(st)) return -1;
    if (held.fd.valid() && st.st_dev == held.dev && st.st_ino == held.ino) return held.fd.get();
    held.fd = open_checked_dir(path, &st);
    if (!held.fd.valid()) return -1;
    held.dev = st.st_dev;
    held.ino = st.st_ino;
    return held.fd.get();
}

UniqueFd open_trusted_lock(const char* path, int64_t wait_ms) {
    // Opened as it is first: a creating open locks the directory even when
    // the file exists, which it does but the first time.
    UniqueFd fd(::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT) fd.reset(::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    // flock needs no write access: a lock file that exists but can no longer
    // be written (its file system remounted read-only after a flash error)
    // still serialises every caller, which then answers for itself.
    if (!fd.valid() && (errno == EROFS || errno == EACCES || errno == EPERM))
        fd.reset(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return lock_opened(std::move(fd), wait_ms);
}
