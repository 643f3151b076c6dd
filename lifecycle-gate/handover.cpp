/*
 * Keeps a lock held across execv by passing its descriptor on.
 */
#include "handover.h"

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace lifecycle {

void exec_program(char* const program_argv[]) { execv(program_argv[0], program_argv); }

void exec_with_lock(UniqueFd dir, UniqueFd lock, char* const program_argv[]) {
    // Must come first: dir may itself occupy LOCK_FD, and closing it after the dup2 would drop the
    // lock.
    dir.reset();
    if (lock.get() == LOCK_FD) {
        (void)lock.release();
    } else {
        if (dup2(lock.get(), LOCK_FD) < 0) return;
        lock.reset();
    }
    if (fcntl(LOCK_FD, F_SETFD, 0) != 0) return;
    if (setenv(LIFECYCLE_FD_VARIABLE, LOCK_FD_TEXT, 1) != 0) return;
    exec_program(program_argv);
}

}  // namespace lifecycle
