// The guardian: keeps an armed installation alive on its caller's heartbeat
// and restores the stock Home launcher on every way out.
#pragma once

namespace c1gate {

// Journals the attempt, waits for READY, installs the bind mounts, answers
// "ARMED <token>", then expects a PING within every 2000 ms (seconds, 0 to
// 60, bounds the whole guard; 0: no bound). Every ending records its
// ReasonCode, restores and launches the stock Home launcher. Prints exactly
// one status line and returns the exit status. Called without the state
// lock; in_fd and out_fd are below 2^31, the rest is checked here.
int run_guardian(const char* token, long in_fd, long out_fd, long seconds);

}  // namespace c1gate
