// --retire-boot TOKEN: after a reboot, clears the previous boot's attempt.
#pragma once

#include "gate/unique_fd.h"

namespace keyfilter {

// With the effect lock and the state lock held; returns the exit status of
// its reply.
int retire_boot_action(const char* token, UniqueFd& state_lock);

}  // namespace keyfilter
