// The installation-wide locks: tried once, never waited for, and handed to
// the executed program on fixed descriptors.
#pragma once

#include "gate/unique_fd.h"

namespace lifecycle {

// Root locks are parked at this number or above so that placing them on 3,
// 4 and 5 later never overwrites another of them.
inline constexpr int LOCK_FD_FLOOR = 10;

enum class RootLock { taken, busy, unverified };

// True when dir still names, without following links, the file open on fd;
// refuses a file moved over the name between the open and the lock.
bool lock_still_named(int dir, const char* name, int fd);

// Opens name in dir, verifies it and locks it exclusively without waiting.
// On taken, *ret_lock holds a close-on-exec descriptor >= LOCK_FD_FLOOR.
RootLock open_root_lock(int dir, const char* name, UniqueFd* ret_lock);

// The two command forms. Each executes program_argv[0] holding its locks and
// returns only with lifecycle-gate's own exit status.
int root_lock(char* const program_argv[]);
int root_clean_lock(char* const program_argv[]);

}  // namespace lifecycle
