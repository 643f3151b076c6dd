// Opening the companion application as Home, and handing the UI back to
// stock. Every launch and close runs with the effect lock held; luna-send
// inherits it and so holds it until it ends.
#pragma once

#include <cstdint>

#include "gate/runner.h"
#include "gate/unique_fd.h"
#include "locks.h"

namespace keyfilter {

// The longest a --home holds the effect lock under its own bounds: the
// state lock taken three times (before the launch, after it and after a
// release), and four application manager calls (the launch, then the
// release's close, Home launch and second close), each to its deadline.
constexpr int64_t HOME_EFFECT_HOLD_MAX_MS = 3 * STATE_LOCK_WAIT_MS + 4 * LUNA_CALL_MAX_MS;

// Closes the companion and, with the C1 form, launches the stock Home
// launcher; close_again closes the companion once more afterwards (a launch
// that was cut off may still be carried out). Neither call is cut short by a
// stop signal; each keeps its own deadline. True when every call succeeded.
bool release_ui(int effect_fd, bool close_again = false);

// --home TOKEN, with the effect lock and the state lock held and the stop
// signal handlers installed. Returns the exit status of its reply.
int home_action(const char* token, UniqueFd& state_lock, UniqueFd& effect_lock);

}  // namespace keyfilter
