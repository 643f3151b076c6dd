/*
 * Walks an absolute path from "/" one name at a time, opening each directory relative to the
 * descriptor that has just passed the owner and mode checks. Directories on the way are checked
 * with mode 0, the last one with the caller's final mode. The first failure ends the walk with an
 * invalid descriptor.
 */
#include "trusted_dir.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace lifecycle {

namespace {

constexpr size_t PATH_CAPACITY = 4096;
constexpr int DIR_OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool owner_allowed(const struct stat& st, uid_t uid) {
    if (st.st_uid == 0 || st.st_uid == uid) return true;
    // Root alone accepts the alternative owner, and only with its group too.
    return uid == 0 && st.st_uid == ALT_OWNER_UID && st.st_gid == ALT_OWNER_GID;
}

bool final_mode_matches(const struct stat& st, mode_t final_mode, uid_t uid, gid_t gid) {
    // 07777 keeps the setuid, setgid and sticky bits in the comparison, so 02750 does not match
    // 0750.
    mode_t permissions = st.st_mode & 07777;
    if (final_mode == SHARED_DIR_MODE) {
        bool owner_ok = st.st_uid == uid || (uid == 0 && st.st_uid == ALT_OWNER_UID);
        bool group_ok = st.st_gid == gid || (uid == 0 && st.st_gid == ALT_OWNER_GID);
        return owner_ok && group_ok && permissions == SHARED_DIR_MODE;
    }
    return st.st_uid == uid && permissions == final_mode;
}

}  // namespace

bool is_trusted_dir_path(const char* path) {
    if (path[0] != '/') return false;
    // "/" itself is refused as ending in a slash; an empty path has already failed the first test,
    // so the index cannot wrap.
    return std::strstr(path, "//") == nullptr && path[std::strlen(path) - 1] != '/';
}

bool check_dir_trust(int fd, mode_t final_mode) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    uid_t uid = getuid();
    if (!owner_allowed(st, uid)) return false;
    // Writable by others is tolerated only where the sticky bit keeps them
    // from replacing root's entries, as in /tmp.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ((st.st_mode & S_ISVTX) == 0 || st.st_uid != 0))
        return false;
    if (final_mode == 0) return true;
    return final_mode_matches(st, final_mode, uid, getgid());
}

UniqueFd open_trusted_dir(const char* path, mode_t final_mode) {
    if (!is_trusted_dir_path(path)) return UniqueFd();
    char copy[PATH_CAPACITY];
    int length = std::snprintf(copy, sizeof copy, "%s", path);
    // snprintf returns the untruncated length: 4096 or more means the copy was cut and would name
    // another directory.
    if (length < 0 || static_cast<size_t>(length) >= sizeof copy) return UniqueFd();

    UniqueFd dir(open("/", DIR_OPEN_FLAGS));
    if (!dir.valid() || !check_dir_trust(dir.get(), 0)) return UniqueFd();

    char* rest = copy + 1;
    while (rest != nullptr) {
        char* slash = std::strchr(rest, '/');
        if (slash != nullptr) *slash = '\0';
        const char* name = rest;
        // For "/a/b" the names are "a", then "b"; rest is null only at "b", which selects
        // final_mode below.
        rest = slash != nullptr ? slash + 1 : nullptr;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return UniqueFd();
        // O_NOFOLLOW and O_DIRECTORY: a link or a file under the name fails.
        UniqueFd next(openat(dir.get(), name, DIR_OPEN_FLAGS));
        if (!next.valid() || !check_dir_trust(next.get(), rest != nullptr ? 0 : final_mode))
            return UniqueFd();
        dir = std::move(next);
    }
    return dir;
}

}  // namespace lifecycle
