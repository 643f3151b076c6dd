#include "gate/lock_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "gate/files.h"
#include "gate/process.h"

namespace {

constexpr int64_t LOCK_RETRY_MS = 5;

}  // namespace

UniqueFd open_private_dir(const char* path) {
    if (!path_parents_trusted(path)) return UniqueFd();
    // O_NOFOLLOW refuses a link in the last component; the ancestors were
    // just checked to be root's own directories.
    UniqueFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return fd;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & 077) != 0)
        return UniqueFd();
    return fd;
}

bool private_dir_ok(const char* path) { return open_private_dir(path).valid(); }

UniqueFd open_trusted_lock(const char* path, int64_t wait_ms) {
    UniqueFd fd(::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    // flock needs no write access: a lock file that exists but can no longer
    // be written (its file system remounted read-only after a flash error)
    // still serialises every caller, which then answers for itself.
    if (!fd.valid() && (errno == EROFS || errno == EACCES || errno == EPERM))
        fd.reset(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return fd;
    struct stat status;
    if (::fstat(fd.get(), &status) != 0) return UniqueFd();
    if (!S_ISREG(status.st_mode) || status.st_uid != 0 || (status.st_mode & 077) != 0) {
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
