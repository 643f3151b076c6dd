// What differs between the two gates, handed to the library once at start.
#pragma once

#include <sys/types.h>

enum class StrictMode {
    NO_GROUP_OTHER,  // no permission bit for group or others; owner bits free
    EXACT_0600,      // the nine permission bits are exactly 0600
};

struct GateProfile {
    const char* state_dir;          // persistent state, "/var/lib/vorsel-root/<gate>"
    const char* run_dir;            // volatile state under /tmp
    StrictMode strict_mode;
    const char* config_magics[2];   // accepted first lines; the index is the variant
    int config_magic_count;
    bool config_compare_variant;    // config_unchanged also compares the variant
    const char* replaceable_stop_reason;  // a recorded reason a later stop replaces, or nullptr
    const char* boot_id_path;       // the running kernel's boot id
    const char* luna_send_path;     // the platform's application manager client
    bool runner_parent_death;       // children die with the gate and check their parent
};

// The library reads its parameters from the profile set here; each gate sets
// its own first thing, tests set one that points at temporary directories.
void gate_set_profile(const GateProfile* profile);
const GateProfile& gate_profile();
