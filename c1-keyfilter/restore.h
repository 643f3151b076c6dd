// --restore and --restore-routing: stop the gate for this arming, wait for a
// live guardian to go (and end it with SIGTERM when it outlives the wait, or
// at once when no stop record could be written), remove the active record
// and (for --restore) hand the UI back to stock whatever else failed: the
// release needs only the effect lock.
#pragma once

#include "gate/unique_fd.h"

namespace keyfilter {

// With the state lock held; release_ui_too is false for --restore-routing,
// which touches no application. Returns the exit status of its reply.
int restore_action(UniqueFd& state_lock, bool release_ui_too);

}  // namespace keyfilter
