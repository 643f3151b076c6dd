// Every fixed path and parameter of c1-gate, in one place.
#pragma once

#include "gate/profile.h"

namespace c1gate {

constexpr int HOME_TARGET_COUNT = 3;

struct C1GatePaths {
    const char* home_targets[HOME_TARGET_COUNT];  // covered by the bind mounts
    const char* gate_paths[HOME_TARGET_COUNT];    // bind sources, by the same index
    const char* lock;                             // the state lock file
    const char* lease;                            // the guardian's lease
    const char* self_mountinfo;                   // the own mount table
    const char* self_mount_ns;                    // the own mount namespace
    const char* self_user_ns;                     // the own user namespace
    const char* init_user_ns;                     // init's, the initial one
    const char* proc_dir;                         // <proc_dir>/<pid>/{ns/mnt,mountinfo}
    const char* self_exe;                         // the running executable
    const char* dev_null;                         // standard streams of the detached launcher
};

extern const GateProfile C1_GATE_PROFILE;
extern const C1GatePaths C1_GATE_PATHS;

// The paths in use: C1_GATE_PATHS in the program, a temporary tree in tests.
const C1GatePaths& c1_paths();
void c1_set_paths(const C1GatePaths* paths);

}  // namespace c1gate
