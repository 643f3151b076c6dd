// Directories only root can change, and advisory lock files in them.
#pragma once

#include <cstdint>

#include "gate/unique_fd.h"

// A gate's own directory under a shared one such as /tmp, opened so that
// every later access goes through what was checked: its ancestors pass
// path_parents_trusted, and the directory itself (a link is not followed)
// is owned by uid 0 with no permission bit for group or others. Invalid
// otherwise; a squatter's directory or link is never used.
UniqueFd open_private_dir(const char* path);

// The same as a yes or no, for callers that go on by path.
bool private_dir_ok(const char* path);

// Opens the lock file path read-write (created with mode 0600, never through
// a symbolic link, close-on-exec), or read-only when it exists but cannot be
// written (a read-only file system), and holds an exclusive flock on it. The
// file must be a regular file owned by uid 0 with no permission bit for group
// or others. While another holder keeps the lock the attempt is repeated
// every 5 ms until wait_ms have passed (0: one attempt). The directory is the
// caller's to judge first. On failure errno is EPERM (an untrusted file),
// EWOULDBLOCK (still held elsewhere) or the error of the failed call.
UniqueFd open_trusted_lock(const char* path, int64_t wait_ms);
