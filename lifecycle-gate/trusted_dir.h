// Opening a directory only through directories we can trust: every step from
// "/" is opened without following links and checked on the open descriptor.
#pragma once

#include <sys/types.h>

#include "gate/unique_fd.h"

namespace lifecycle {

// An installer running as root may hand directories to this service account.
inline constexpr uid_t ALT_OWNER_UID = 5999;
inline constexpr gid_t ALT_OWNER_GID = 5000;

// Final mode of a directory shared by the owner's group (a lifecycle
// directory); 0 marks a directory on the way.
inline constexpr mode_t SHARED_DIR_MODE = 0750;

// Absolute, no empty component, no trailing slash.
bool is_trusted_dir_path(const char* path);

// Checks the directory open on fd against the caller's real ids.
bool check_dir_trust(int fd, mode_t final_mode);

// The descriptor of the last directory of path, or an invalid one.
UniqueFd open_trusted_dir(const char* path, mode_t final_mode);

}  // namespace lifecycle
