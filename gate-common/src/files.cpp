#include "gate/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gate/crash_step.h"
#include "gate/profile.h"
#include "gate/unique_fd.h"

namespace {

bool mode_passes_strict_rule(mode_t mode) {
    switch (gate_profile().strict_mode) {
    case StrictMode::NO_GROUP_OTHER: return (mode & 077) == 0;
    case StrictMode::EXACT_0600: return (mode & 0777) == 0600;
    }
    return false;
}

// Appends text to the string of *length bytes in out; false when the result
// and its terminator would not fit. Paths are joined this way, without the
// formatted print, because a guardian builds several on every cycle.
bool append(char (&out)[GATE_PATH_MAX], size_t* length, const char* text) {
    const size_t n = strnlen(text, GATE_PATH_MAX);
    if (n >= GATE_PATH_MAX - *length) return false;
    std::memcpy(out + *length, text, n + 1);
    *length += n;
    return true;
}

// <StateDir>/<name>, or false when it does not fit.
bool state_path(char (&out)[GATE_PATH_MAX], const char* name) {
    size_t length = 0;
    out[0] = '\0';
    return append(out, &length, gate_profile().state_dir) && append(out, &length, "/") &&
           append(out, &length, name);
}

// Makes the directory entries of the StateDir durable.
bool sync_state_dir() {
    UniqueFd dir(::open(gate_profile().state_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return false;
    return ::fsync(dir.get()) == 0;
}

bool write_all(int fd, const char* text, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::write(fd, text + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One read at the file position, or at offset from the start (positional),
// repeated when a signal interrupts it.
ssize_t read_some(int fd, char* buffer, size_t count, bool positional, size_t offset) {
    for (;;) {
        ssize_t n = positional ? ::pread(fd, buffer, count, static_cast<off_t>(offset))
                               : ::read(fd, buffer, count);
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool status_passes(const struct stat& st, bool strict) { return !strict || strict_file_problem(st) == nullptr; }

// The whole file, from its start (positional) or from the position of a
// file just opened: bytes read, NUL after them, or -1. st is the file's
// status taken right before: a regular file is at its end once the size
// that status gave has been read, which spares the read that would only
// return nothing (the files read many times a second are replaced by
// rename, never written in place). Other files (/proc gives sizes of 0)
// are read until a read returns nothing.
long read_whole(int fd, char* buffer, size_t capacity, bool positional, const struct stat& st) {
    const bool sized = S_ISREG(st.st_mode) && st.st_size > 0;
    size_t length = 0;
    while (length < capacity - 1) {
        ssize_t n = read_some(fd, buffer + length, capacity - 1 - length, positional, length);
        if (n < 0) return -1;
        if (n == 0) break;
        length += static_cast<size_t>(n);
        if (sized && length == static_cast<size_t>(st.st_size) && length < capacity - 1) break;
    }
    if (length == capacity - 1) {
        char scratch;
        // Too large, or an error.
        if (read_some(fd, &scratch, 1, positional, length) != 0) return -1;
    }
    if (std::memchr(buffer, '\0', length) != nullptr) return -1;
    buffer[length] = '\0';
    return static_cast<long>(length);
}

// What read_small_file checks and reads once the file is open; *st receives
// its status.
long read_open_file(const UniqueFd& fd, char* buffer, size_t capacity, bool strict, struct stat* st) {
    if (!fd.valid()) return -1;
    if (::fstat(fd.get(), st) != 0 || !status_passes(*st, strict)) return -1;
    return read_whole(fd.get(), buffer, capacity, false, *st);
}

// A temporary file of our own name and pid is what a writer killed between
// creating it and renaming it left behind; pids repeat, so it would fail
// this writer for good. No live writer can own it: the name carries our pid,
// and writers of a state file also hold the gate's lock. Only a regular file
// of ours is removed; anything else at that name stays and the write fails.
bool remove_stale_temporary(int dir_fd, const char* temp_name) {
    struct stat st;
    if (::fstatat(dir_fd, temp_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
        return false;
    return ::unlinkat(dir_fd, temp_name, 0) == 0;
}

// Creates a temporary file of our pid's name, clearing one that a killed
// writer of the same pid left there.
int create_temporary_at(int dir_fd, const char* temp_name) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir_fd, temp_name, flags, 0600);
    if (fd < 0 && errno == EEXIST && remove_stale_temporary(dir_fd, temp_name))
        fd = ::openat(dir_fd, temp_name, flags, 0600);
    return fd;
}

}  // namespace

const char* strict_file_problem(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return "not_regular";
    if (st.st_uid != 0) return "not_root";
    if (!mode_passes_strict_rule(st.st_mode)) return "mode";
    return nullptr;
}

bool state_file_path(const char* name, char (&out)[GATE_PATH_MAX]) {
    return state_path(out, name);
}

long read_small_file(const char* path, char* buffer, size_t capacity, bool strict) {
    return read_small_file_at(AT_FDCWD, path, buffer, capacity, strict);
}

long read_small_file_at(int dir_fd, const char* name, char* buffer, size_t capacity, bool strict) {
    if (capacity == 0) return -1;
    const UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    return read_open_file(fd, buffer, capacity, strict, &st);
}

int held_file_status(HeldFile& held, int dir_fd, const char* name, int flags, struct stat* st) {
    // With nothing held there is nothing to compare: the name is opened.
    if (held.fd.valid()) {
        if (::fstatat(dir_fd, name, st, AT_SYMLINK_NOFOLLOW) != 0) {
            held.fd.reset();
            return -1;
        }
        if (st->st_dev == held.dev && st->st_ino == held.ino) return held.fd.get();
    }
    held.fd.reset(::openat(dir_fd, name, flags | O_NOFOLLOW | O_CLOEXEC));
    if (!held.fd.valid() || ::fstat(held.fd.get(), st) != 0) {
        held.fd.reset();
        return -1;
    }
    held.dev = st->st_dev;
    held.ino = st->st_ino;
    return held.fd.get();
}

long read_small_file_held(HeldFile& held, int dir_fd, const char* name, char* buffer, size_t capacity,
                          bool strict) {
    if (capacity == 0) return -1;
    struct stat st;
    const int fd = held_file_status(held, dir_fd, name, O_RDONLY, &st);
    const long length = fd >= 0 && status_passes(st, strict) ? read_whole(fd, buffer, capacity, true, st) : -1;
    if (length < 0) held.fd.reset();
    return length;
}

bool pid_temp_name(const char* prefix, const char* name, char (&out)[GATE_PATH_MAX]) {
    // The pid's decimal digits, written backwards from the end.
    char digits[24];
    size_t at = sizeof digits - 1;
    digits[at] = '\0';
    for (unsigned long pid = static_cast<unsigned long>(::getpid()); at > 0;) {
        digits[--at] = static_cast<char>('0' + pid % 10);
        pid /= 10;
        if (pid == 0) break;
    }
    size_t length = 0;
    out[0] = '\0';
    return append(out, &length, prefix) && append(out, &length, name) && append(out, &length, ".") &&
           append(out, &length, digits + at);
}

bool write_state_file(const char* name, const char* text) {
    char final_path[GATE_PATH_MAX];
    char temp_name[GATE_PATH_MAX];
    char temp_path[GATE_PATH_MAX];
    if (!state_path(final_path, name) || !pid_temp_name(".", name, temp_name) ||
        !state_path(temp_path, temp_name))
        return false;

    UniqueFd fd(create_temporary_at(AT_FDCWD, temp_path));
    if (!fd.valid()) return false;

    if (!write_all(fd.get(), text, std::strlen(text))) {
        fd.reset();
        ::unlink(temp_path);
        return false;
    }
    bool flushed = ::fsync(fd.get()) == 0;
    fd.reset();
    bool renamed = flushed && ::rename(temp_path, final_path) == 0;
    if (!renamed) ::unlink(temp_path);
    // Synced even after a failure, so that the removal of the temporary file
    // is as durable as a successful replacement would have been.
    bool dir_synced = sync_state_dir();
    return renamed && dir_synced;
}

bool remove_active_record() {
    char path[GATE_PATH_MAX];
    if (!state_path(path, "active")) return false;
    GATE_CRASH_STEP("record_removal.before");
    if (::unlink(path) != 0 && errno != ENOENT) return false;
    if (!sync_state_dir()) return false;
    GATE_CRASH_STEP("record_removal.after");
    return true;
}

namespace {

// The ancestor directories of an absolute path, root and the last component
// not examined, are root's and not writable by others unless sticky. With
// missing_ends_walk, a missing ancestor ends the walk successfully and sets
// *missing; otherwise it fails.
bool ancestors_trusted(const char* path, bool missing_ends_walk, bool* missing) {
    size_t length = strnlen(path, GATE_PATH_MAX);
    if (length >= GATE_PATH_MAX || path[0] != '/') return false;
    char prefix[GATE_PATH_MAX];
    for (size_t i = 1; i < length; i++) {
        if (path[i] != '/') continue;
        std::memcpy(prefix, path, i);
        prefix[i] = '\0';
        struct stat st;
        if (::lstat(prefix, &st) != 0) {
            if (!missing_ends_walk || errno != ENOENT) return false;
            *missing = true;
            return true;
        }
        if (!S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return false;
    }
    return true;
}

}  // namespace

bool path_parents_trusted(const char* path) {
    bool missing = false;
    return ancestors_trusted(path, false, &missing);
}

bool path_is_trusted(const char* path, bool want_directory) {
    struct stat st;
    if (::lstat(path, &st) != 0) return false;
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    return want_directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

bool existing_path_trusted(const char* path, bool want_directory) {
    bool missing = false;
    if (!ancestors_trusted(path, true, &missing)) return false;
    if (missing) return true;
    struct stat st;
    if (::lstat(path, &st) != 0) return errno == ENOENT;
    return path_is_trusted(path, want_directory);
}

bool replace_volatile_file_at(int dir_fd, const char* name, const char* temp_name,
                              const char* text) {
    UniqueFd fd(create_temporary_at(dir_fd, temp_name));
    if (!fd.valid()) return false;
    const size_t length = std::strlen(text);
    const ssize_t written = ::write(fd.get(), text, length);
    fd.reset();
    if (written == static_cast<ssize_t>(length) && ::renameat(dir_fd, temp_name, dir_fd, name) == 0)
        return true;
    ::unlinkat(dir_fd, temp_name, 0);
    return false;
}
