/*
 * Holds the fixed settings in constant tables and hands out the path table through one replaceable
 * pointer, so callers see a swapped table at their next c1_paths() call.
 */
#include "profile.h"

namespace c1gate {

// c1_set_paths does not reach this table: state_dir and run_dir stay as written here.
const GateProfile C1_GATE_PROFILE = {
    .state_dir = "/var/lib/vorsel-root/c1-gate",
    .run_dir = "/tmp/vorsel-root-gate",
    .strict_mode = StrictMode::NO_GROUP_OTHER,
    .config_magics = {"VRSL-C1-GATE-1", nullptr},
    .config_magic_count = 1,
    .config_compare_variant = false,
    .replaceable_stop_reason = nullptr,
    .boot_id_path = "/proc/sys/kernel/random/boot_id",
    .luna_send_path = "/usr/bin/luna-send",
    .runner_parent_death = false,
};

// The lock, lease and gate paths spell out state_dir and run_dir again, so a changed directory
// must be changed in both tables. Index 0 must stay the Home executable: restore_mounts undoes it
// last, and stock_restored and leave_home_mount look only there.
const C1GatePaths C1_GATE_PATHS = {
    .home_targets = {"/usr/bin/com.webos.app.home",
                     "/mnt/lg/cmn_data/checkpoint/com.webos.app.home",
                     "/tmp/checkpoint/com.webos.app.home"},
    .gate_paths = {"/tmp/vorsel-root-gate/gate", "/tmp/vorsel-root-gate/gate.empty1",
                   "/tmp/vorsel-root-gate/gate.empty2"},
    .lock = "/var/lib/vorsel-root/c1-gate/lock",
    .lease = "/tmp/vorsel-root-gate/gate.lease",
    .self_mountinfo = "/proc/self/mountinfo",
    .self_mount_ns = "/proc/self/ns/mnt",
    .self_user_ns = "/proc/self/ns/user",
    .init_user_ns = "/proc/1/ns/user",
    .proc_dir = "/proc",
    .self_exe = "/proc/self/exe",
    .dev_null = "/dev/null",
};

namespace {
const C1GatePaths* current_paths = &C1_GATE_PATHS;
}

const C1GatePaths& c1_paths() { return *current_paths; }
// Keeps the pointer, not a copy: the table must outlive its use and must not be null, since
// c1_paths() dereferences it.
void c1_set_paths(const C1GatePaths* paths) { current_paths = paths; }

}  // namespace c1gate
