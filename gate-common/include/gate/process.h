// Process identities, the monotonic clock and the stop-signal flag.
#pragma once

#include <csignal>
#include <cstddef>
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
// The real and effective user ids on the one "Uid:" line of the text of a
// /proc/<pid>/status file (four tab-separated ids and a line feed). False,
// with nothing stored, when there is no such line, more than one, or the line
// has another form.
bool parse_status_uids(const char* text, size_t length, uint32_t* ret_real, uint32_t* ret_effective);
// The recorded process still runs: pid and start time match, and it runs as
// root (real and effective user id 0). Anyone can start a process at a
// recorded pid and start time in another boot; only root's counts.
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
// Called first thing in main: the signal state a caller hands over survives
// exec and is put back to the defaults the gate relies on. With SIGCHLD
// ignored the kernel would reap every command the gate runs, so that no exit
// status could be collected and each success would count as a failure; with
// SIGTERM blocked a guardian would miss the stop a disarm or a shutdown
// sends it. The disposition of SIGCHLD goes back to the default and the
// signal mask is cleared.
void reset_inherited_signals();
