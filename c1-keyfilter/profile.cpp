/*
 * Holds the program's fixed paths and parameters, and a switchable pointer to the path set that
 * kf_paths hands out.
 */
#include "profile.h"

namespace keyfilter {

const GateProfile C1_KEYFILTER_PROFILE = {
    .state_dir = "/var/lib/vorsel-root/c1-keyfilter",
    .run_dir = "/tmp/vorsel-root-keyfilter",
    .strict_mode = StrictMode::EXACT_0600,
    .config_magics = {"VRSL-C1-KEYFILTER-1", "VRSL-QML-KEYFILTER-1"},
    .config_magic_count = 2,
    .config_compare_variant = true,
    .replaceable_stop_reason = "normal_shutdown",
    .boot_id_path = "/proc/sys/kernel/random/boot_id",
    .luna_send_path = "/usr/bin/luna-send",
    // A command, and the effect lock it inherits, must not outlive the gate.
    .runner_parent_death = true,
};

// The order of targets matters: index 0 is the C1 form, index 1 the QML form.
const KeyfilterPaths C1_KEYFILTER_PATHS = {
    .targets = {"/usr/bin/com.webos.app.home", "/usr/bin/surface-manager-starfish"},
    .systemctl = "/bin/systemctl",
    .initctl = "/sbin/initctl",
};

namespace {
const KeyfilterPaths* current_paths = &C1_KEYFILTER_PATHS;
}

const KeyfilterPaths& kf_paths() { return *current_paths; }
// Only the pointer is kept, so the caller's structure must outlive its use. The GateProfile is not
// affected.
void kf_set_paths(const KeyfilterPaths* paths) { current_paths = paths; }

}  // namespace keyfilter
