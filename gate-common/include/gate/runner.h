// Running the platform's luna-send (and the few other trusted commands the
// gates need) as a contained child: trusted program only, fixed environment,
// standard descriptors only, own process group, hard deadline, and the whole
// group killed at the end.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char* LUNA_LAUNCH_URI = "luna://com.webos.applicationManager/launch";
constexpr const char* LUNA_CLOSE_URI = "luna://com.webos.applicationManager/closeByAppId";
constexpr const char* COMPANION_APP_ID = "com.vorsel.root.preview";
constexpr const char* STOCK_HOME_APP_ID = "com.webos.app.home";

constexpr size_t RUNNER_OUTPUT_CAPACITY = 16384;
constexpr int64_t LUNA_DEADLINE_MS = 2000;
// After a kill at the deadline, how long the reap of the group may take.
constexpr int64_t RUNNER_REAP_GRACE_MS = 250;
// The longest one application manager call runs.
constexpr int64_t LUNA_CALL_MAX_MS = LUNA_DEADLINE_MS + RUNNER_REAP_GRACE_MS;

// Detail codes: which kind of failure a run or call was. Words of their own,
// not ReasonCodes.
constexpr const char* DETAIL_COMMAND_FAILED = "launch-command-failed";
constexpr const char* DETAIL_TIMEOUT = "launch-timeout";
constexpr const char* DETAIL_INTERRUPTED = "interrupted";
constexpr const char* DETAIL_INVALID_REPLY = "launch-invalid-reply";
constexpr const char* DETAIL_REJECTED = "launch-rejected";

// Runs argv (argv[0] an absolute path, nullptr-terminated) with standard
// output and error captured. True when it exited (not by a signal) within
// timeout_ms having printed fewer than capacity bytes and no NUL byte: output
// then holds the text, terminated, and exit_code_out (when given) the status.
// interruptible: a set stop_signal ends the wait. detail_out (when given)
// receives a detail code; keep_fd (-1 for none) stays open in the command so
// that it holds that lock until it ends. Whether the child dies with its
// parent comes from the profile. Output written right before the command's
// exit is always taken: the pipe is drained once more after the reap.
bool run_command(const char* const argv[], char* output, size_t capacity, int* exit_code_out,
                 int64_t timeout_ms, bool interruptible, const char** detail_out, int keep_fd);

// Closes every descriptor from first on except keep_fd (-1: none): with
// close_range where the kernel has it (Linux 5.9; one or two calls, which
// also close anything above limit), else as close_descriptors_polled does
// below limit. Async-signal-safe: meant for a child between fork and exec.
void close_descriptors_from(int first, long limit, int keep_fd);

// The same for kernels without close_range, below limit only: poll tells
// which of a batch are open (POLLNVAL: not open), so that a limit of
// thousands costs a few calls instead of one close per number; when poll
// refuses a batch, each of its numbers is closed.
void close_descriptors_polled(int first, long limit, int keep_fd);

// Calls the application manager's method uri for app_id through the profile's
// luna-send; true when it accepted. A close of the companion that finds it not
// running counts as done. interruptible: a set stop_signal cuts the call.
bool luna_call(const char* uri, const char* app_id, const char** detail_out, int keep_fd,
               bool interruptible = true);

// A launch of app_id without detail and without a kept descriptor.
bool luna_launch(const char* app_id);
