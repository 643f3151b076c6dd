// The fixed places of the installation-wide locks. The installer prepares
// them; lifecycle-gate never creates them, it only verifies and locks them.
#pragma once

#include <sys/types.h>

namespace lifecycle {

inline constexpr char INSTALLATION_DIR[] = "/var/lib/vorsel-installation";
inline constexpr mode_t INSTALLATION_DIR_MODE = 0700;

// Optional: an installation without it has no install lock.
inline constexpr char INSTALL_LOCK_DIR[] = "/var/lib/vorsel-python";
inline constexpr mode_t INSTALL_LOCK_DIR_MODE = 0755;

inline constexpr char OWNERSHIP_LOCK[] = "ownership.lock";
inline constexpr char WORKER_LOCK[] = "worker.lock";
inline constexpr char INSTALL_LOCK[] = ".install.lock";

}  // namespace lifecycle
