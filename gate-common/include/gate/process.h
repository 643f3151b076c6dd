// Process identities, the monotonic clock and the stop-signal flag.
#pragma once

#include <csignal>
#include <cstdint>
#include <sys/types.h>

struct ProcessIdentity {
    long pid;
    uint64_t start;  // field 22 of /proc/<pid>/stat; 0 means missing or gone
};

// Number of the last stop signal caught, 0 when none.
extern volatile sig_atomic_t stop_signal;

uint64_t parse_start_time(const char* stat_text);
uint64_t process_start_time(long pid);
bool process_identity_live(const ProcessIdentity& identity);
// Sends SIGTERM to the process when it still shows the identity and is not
// this process. True when the signal went out.
bool terminate_process(const ProcessIdentity& identity);
// Waits until the identity is no longer live (the process gone or its pid
// reused), looking every 20 ms for at most wait_ms. True once it is gone; a
// clock that cannot be read ends the wait.
bool wait_process_gone(const ProcessIdentity& identity, int64_t wait_ms);
int64_t monotonic_ms();
// Sleeps about ms milliseconds; a signal only shortens the pause.
void sleep_ms(int64_t ms);
void on_stop_signal(int signal_number);
