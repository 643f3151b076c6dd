// The guardian: keeps an armed installation alive on its caller's heartbeat
// and restores the stock Home launcher on every way out.
#pragma once

#include "gate/guard_check.h"

namespace c1gate {

// Journals the attempt, waits for READY, installs the bind mounts, answers
// "ARMED <token>", then expects a PING within every 2000 ms (seconds, 0 to
// 60, bounds the whole guard; 0: no bound). Every ending records its
// ReasonCode, restores and launches the stock Home launcher. Prints exactly
// one status line and returns the exit status. Called without the state
// lock; in_fd and out_fd are below 2^31, the rest is checked here.
int run_guardian(const char* token, long in_fd, long out_fd, long seconds);

// The checks a guardian makes before it writes anything, in its order: the
// name of the first that fails (one of the GUARD_CHECK_* words of
// gate/guard_check.h), or nullptr when all pass. Needs the config loaded;
// reads the stop record and looks at the RunDir and the checkpoint paths;
// changes nothing. A visitor sees every check instead of the first failure.
const char* guard_refusal(const char* token, long in_fd, long out_fd, const GuardCheckVisitor* visitor = nullptr);

}  // namespace c1gate
