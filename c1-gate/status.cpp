/*
 * Builds the gate's one-line JSON replies and turns each verdict into an exit status. status_view
 * loads the ActiveRecord into shared globals, then judges the mounts, the lease and the guardian
 * process against it; report_status formats that snapshot. The config must be loaded or cleared
 * beforehand, since its token feeds both the judgement and the reply. report_blocked bypasses all
 * of this and prints constants around the given reason.
 */
#include "status.h"

#include <cstdio>
#include <cstring>

#include "active_record.h"
#include "gate/config.h"
#include "gate/process.h"
#include "gate/reply.h"
#include "gate/stop_record.h"
#include "install.h"
#include "state_lock.h"
#include "topology.h"

namespace c1gate {

namespace {

int print_reply(const char* line, bool return_value) {
    std::fputs(line, stdout);
    std::fflush(stdout);
    return reply_exit_status(return_value);
}

// What keeps a "blocked" state from being stock, armed or stopped, for a
// reply that has no reason of its own to show (--status says "none").
const char* blocked_cause(int record, int stop, bool topology, bool mounted, bool alive) {
    // Unreadable records come first: status_view also clears topology for them, so testing
    // topology earlier would report them as "mounts_unexpected".
    if (stop < 0) return "stop_record_invalid";
    if (record < 0) return "active_record_invalid";
    if (!topology) return "mounts_unexpected";
    if (mounted) return "guardian_unhealthy";
    if (alive) return "existing_attempt";
    return "stock_unverified";
}

}  // namespace

StatusView status_view() {
    StatusView v{};
    v.record = read_active_record();
    // Must follow read_active_record, because the mounts are compared with the loaded record. With
    // false, a recorded mount of this boot that has gone missing fails the check.
    v.topology = check_mount_topology(&v.mounted, false);
    v.stop = read_stop_record(v.stop_reason);
    // Records that cannot be read leave nothing to vouch for the layout.
    if (v.stop < 0 || v.record < 0) v.topology = false;

    v.healthy = v.topology && v.mounted && v.record >= 1 && lease_is_fresh() && v.stop == 0;
    // After a reboot, an unrelated process could match a recorded pid and start time, so same_boot
    // is required.
    v.alive = same_boot && v.record >= 1 &&
              process_identity_live({active_record.guardian_pid, active_record.guardian_start});

    v.state = "blocked";
    if (!v.topology) {
        v.state = "blocked";
    } else if (!v.mounted && !v.alive) {
        // Only with nothing mounted and nobody alive can the executable be
        // the stock one; every other row reports it unverified.
        v.stock_verified = stock_is_verified();
        v.state = v.stop > 0 ? "stopped" : v.stock_verified ? "stock" : "blocked";
    } else if (v.mounted) {
        // A stop record does not give "stopped" while mounts remain: stop 1 makes healthy false,
        // hence "blocked".
        v.state = v.healthy ? "armed" : "blocked";
    } else {
        v.state = v.stop > 0 ? "stopped" : "blocked";
    }
    return v;
}

int report_status(bool ok, const char* reason) {
    const StatusView v = status_view();
    const bool topology = v.topology, mounted = v.mounted, healthy = v.healthy, stock_verified = v.stock_verified;
    const int stop = v.stop, record = v.record;
    const char* state = v.state;
    const char* stop_reason = v.stop_reason;

    // Read only after status_view, whose topology check resets and sets this flag. It outranks the
    // caller's reason.
    const char* shown = unsupported_topology ? "unsupported_mount_topology" : reason;
    if (stop > 0 && std::strcmp(shown, "none") == 0) shown = stop_reason;
    if (std::strcmp(state, "blocked") == 0 && std::strcmp(shown, "none") == 0)
        shown = blocked_cause(record, stop, topology, mounted, v.alive);

    // Follows topology, not state: a mounted gate with a stale lease shows "blocked" yet still
    // returns true when ok is set.
    const bool return_value = ok && topology;
    char line[512];
    std::snprintf(line, sizeof line,
                  "{\"returnValue\":%s,\"backend\":\"d1-edidiv-ided\",\"state\":\"%s\",\"mounted\":%s,"
                  "\"healthy\":%s,\"token\":\"%s\",\"stock_verified\":%s,\"profiles\":null,"
                  "\"stopped\":%s,\"reason\":\"%s\",\"guardian_pid\":%ld}\n",
                  json_bool(return_value), state, json_bool(mounted), json_bool(healthy), gate_config.token,
                  json_bool(stock_verified), json_bool(stop > 0), shown,
                  record > 0 ? active_record.guardian_pid : 0L);
    return print_reply(line, return_value);
}

bool load_config_for_reply() {
    if (config_load()) return true;
    gate_config = GateConfig{};
    same_boot = false;
    return false;
}

int report_blocked(const char* reason) {
    char line[512];
    // Only the reason varies; "mounted":false here is a constant, not a finding about the mounts.
    std::snprintf(line, sizeof line,
                  "{\"returnValue\":false,\"backend\":\"d1-edidiv-ided\",\"state\":\"blocked\",\"mounted\":false,"
                  "\"healthy\":false,\"token\":\"\",\"stock_verified\":false,\"profiles\":null,\"stopped\":true,"
                  "\"reason\":\"%s\",\"guardian_pid\":0}\n",
                  reason);
    return print_reply(line, false);
}

int report_state_untrusted() { return report_blocked("state_untrusted"); }

}  // namespace c1gate
