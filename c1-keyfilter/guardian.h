// The guardian: the long-running form that supervises the input channel,
// the controller channel and the broker lease while the key filter is armed.
#pragma once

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

// Entered with the state lock held; returns the exit status of its one reply.
int run_guardian(const GuardArguments& arguments, UniqueFd state_lock);

}  // namespace keyfilter
