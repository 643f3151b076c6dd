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

}  // namespace

int report_status(bool ok, const char* reason) {
    const int record = read_active_record();
    bool mounted = false;
    bool topology = check_mount_topology(&mounted, false);
    char stop_reason[REASON_CAPACITY] = {};
    const int stop = read_stop_record(stop_reason);
    // Records that cannot be read leave nothing to vouch for the layout.
    if (stop < 0 || record < 0) topology = false;

    const bool healthy = topology && mounted && record >= 1 && lease_is_fresh() && stop == 0;
    const bool alive = same_boot && record >= 1 &&
                       process_identity_live({active_record.guardian_pid, active_record.guardian_start});

    const char* state = "blocked";
    bool stock_verified = false;
    if (!topology) {
        state = "blocked";
    } else if (!mounted && !alive) {
        // Only with nothing mounted and nobody alive can the executable be
        // the stock one; every other row reports it unverified.
        stock_verified = stock_is_verified();
        state = stop > 0 ? "stopped" : stock_verified ? "stock" : "blocked";
    } else if (mounted) {
        state = healthy ? "armed" : "blocked";
    } else {
        state = stop > 0 ? "stopped" : "blocked";
    }

    const char* shown = unsupported_topology ? "unsupported_mount_topology" : reason;
    if (stop > 0 && std::strcmp(shown, "none") == 0) shown = stop_reason;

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
    std::snprintf(line, sizeof line,
                  "{\"returnValue\":false,\"backend\":\"d1-edidiv-ided\",\"state\":\"blocked\",\"mounted\":false,"
                  "\"healthy\":false,\"token\":\"\",\"stock_verified\":false,\"profiles\":null,\"stopped\":true,"
                  "\"reason\":\"%s\",\"guardian_pid\":0}\n",
                  reason);
    return print_reply(line, false);
}

int report_state_untrusted() { return report_blocked("state_untrusted"); }

}  // namespace c1gate
