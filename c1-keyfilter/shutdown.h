// Whether the system is shutting down right now, asked of the init system
// (systemd, else upstart), and the parsers of the init tools' answers.
#pragma once

#include <cstdint>

namespace keyfilter {

constexpr int64_t SHUTDOWN_PROBE_DEADLINE_MS = 500;

// systemd's answer: "is-system-running" exited with status 1 and printed
// exactly "stopping\n".
bool systemd_reply_stopping(int exit_code, const char* output);

// initctl's answer to "status JOB" (exit status 0): 1 when the job runs with
// a process id from 2 to 2147483647, 0 when it is stopped and waiting, -1
// for anything else.
int upstart_reply_state(const char* job, const char* output);

// Runs "initctl status JOB" (500 ms, not interruptible): 1 running, 0
// stopped, -1 when the state could not be determined.
int upstart_job_state(const char* job);

// True only when the init system says so. An init tool (the profile's
// paths) that is missing, unsafe or fails to answer means "not shutting down".
bool system_shutting_down();

}  // namespace keyfilter
