// The guardian: the long-running form that supervises the input channel,
// the controller channel and the broker lease while the key filter is armed.
#pragma once

#include "gate/guard_check.h"
#include "gate/unique_fd.h"

namespace keyfilter {

struct GuardOptions {
    bool resumable;
    bool reconnect;
    bool wait_input;
    bool boot_wait;
};

struct GuardArguments {
    const char* token;
    int input_fd;
    int controller_fd;
    int output_fd;
    unsigned seconds;  // 0 .. 60; 0 is no bound
    GuardOptions options;
};

// The options of a guard form ("--guard", "--guard-resumable", ...), or
// nullptr for any other word.
const GuardOptions* guard_form_options(const char* option);

// TOKEN IN CONTROLLER OUT SECONDS (args[0] .. args[4]) of a guard form: the
// numbers by the decimal rule and below 2^31, SECONDS at most 60, and 0 for a
// boot wait. True fills arguments.
bool parse_guard_arguments(char* const args[5], const GuardOptions& options, GuardArguments* arguments);

// Entered with the state lock held; returns the exit status of its one reply.
int run_guardian(const GuardArguments& arguments, UniqueFd state_lock);

// The checks a guardian makes on its arguments and records before it writes
// anything, in its order: the name of the first that fails (a GUARD_CHECK_*
// word of gate/guard_check.h), or nullptr. Needs the config loaded and the
// state lock held; changes nothing. (The RunDir, which a guardian creates
// when missing, is checked after these.)
// A visitor sees every check instead of the first failure.
const char* start_refusal(const char* token, int input, int controller, int output,
                          const GuardCheckVisitor* visitor = nullptr);

// The descriptor part of those checks alone.
const char* descriptors_refusal(int input, int controller, int output, const GuardCheckVisitor* visitor = nullptr);

}  // namespace keyfilter
