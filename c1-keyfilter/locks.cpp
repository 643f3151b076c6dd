/*
 * Opens the StateDir's lock files, each time only after the directory checks have passed. A lock
 * lasts as long as the returned descriptor stays open.
 */
#include "locks.h"

#include <cerrno>
#include <sys/stat.h>

#include "gate/files.h"
#include "gate/lock_file.h"
#include "gate/profile.h"

namespace keyfilter {

bool state_dir_trusted() {
    char config[GATE_PATH_MAX];
    return state_file_path("config", config) && private_dir_and_parents_ok(gate_profile().state_dir, config);
}

UniqueFd open_state_lock(const char* name, int64_t wait_ms) {
    char path[GATE_PATH_MAX];
    // The directory is checked before the open, which may create the file. A refusal here sets
    // EPERM.
    if (!state_dir_trusted() || !state_file_path(name, path)) {
        errno = EPERM;
        return UniqueFd();
    }
    return open_trusted_lock(path, wait_ms);
}

UniqueFd take_state_lock(int64_t wait_ms) { return open_state_lock(STATE_LOCK_NAME, wait_ms); }

UniqueFd take_effect_lock(int64_t wait_ms) { return open_state_lock(EFFECT_LOCK_NAME, wait_ms); }

bool effect_lock_file_ready() {
    // The open creates the file; a lock held by someone else shows it there.
    if (open_state_lock(EFFECT_LOCK_NAME, 0).valid()) return true;
    char path[GATE_PATH_MAX];
    struct stat status;
    // lstat does not follow links, so a symbolic link does not count as the file.
    return state_file_path(EFFECT_LOCK_NAME, path) && ::lstat(path, &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace keyfilter
