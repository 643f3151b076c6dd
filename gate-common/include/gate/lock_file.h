// Directories only root can change, and advisory lock files in them.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "gate/unique_fd.h"

// A gate's own directory under a shared one such as /tmp, opened so that
// every later access goes through what was checked: its ancestors pass
// path_parents_trusted, and the directory itself (a link is not followed)
// is owned by uid 0 with no permission bit for group or others. Invalid
// otherwise; a squatter's directory or link is never used.
UniqueFd open_private_dir(const char* path);

// The same as a yes or no, for callers that go on by path (judged by lstat:
// nothing is opened).
bool private_dir_ok(const char* path);

// private_dir_ok(dir), and every ancestor of file trusted as
// path_parents_trusted says. For a file directly in dir the first check has
// already judged each of those ancestors, so they are not looked at twice.
bool private_dir_and_parents_ok(const char* dir, const char* file);

// A private directory kept open across uses, for a process that reaches it
// many times a second (a guardian's RunDir).
struct HeldDir {
    UniqueFd fd;
    dev_t dev = 0;
    ino_t ino = 0;
};

// The descriptor of the private directory at path, judged at every call as
// open_private_dir judges it, ancestors included, or -1. While the path
// still names the held directory (same device and inode; holding it keeps
// the inode number from being given to another) the held descriptor is used
// again, otherwise the path is opened anew. Valid until the next call with
// the same held or until held goes away.
int held_private_dir(HeldDir& held, const char* path);

// Opens the lock file path read-write (created with mode 0600, never through
// a symbolic link, close-on-exec), or read-only when it exists but cannot be
// written (a read-only file system), and holds an exclusive flock on it. The
// file must be a regular file owned by uid 0 with no permission bit for group
// or others. While another holder keeps the lock the attempt is repeated
// every 5 ms until wait_ms have passed (0: one attempt). The directory is the
// caller's to judge first. On failure errno is EPERM (an untrusted file),
// EWOULDBLOCK (still held elsewhere) or the error of the failed call.
UniqueFd open_trusted_lock(const char* path, int64_t wait_ms);

// One try of the exclusive flock on an existing lock file, judged as
// open_trusted_lock judges it, opened read-only and never created: for a
// look that must change nothing. The caller releases it at once. On failure
// errno is ENOENT (no file), EPERM (an untrusted file), EWOULDBLOCK (held
// elsewhere) or the error of the failed call.
UniqueFd try_existing_lock(const char* path);
