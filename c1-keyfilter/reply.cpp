/*
 * Builds the JSON line of each reply, prints it and turns its returnValue into the exit status.
 * keyfilter_reply reads the active and stop records afresh, has judge derive the state from them,
 * and only then formats. The capabilities and selfcheck replies read no records, which lets them
 * run without a lock.
 */
#include "reply.h"

#include <cstdio>
#include <cstring>

#include "active_record.h"
#include "gate/config.h"
#include "gate/process.h"
#include "gate/reply.h"
#include "gate/stop_record.h"
#include "target.h"

namespace keyfilter {

namespace {

constexpr size_t REPLY_CAPACITY = 768;

int print_reply(const char* line, bool return_value) {
    std::fputs(line, stdout);
    std::fflush(stdout);
    return reply_exit_status(return_value);
}

}  // namespace

Verdict judge(bool trusted, int active, int stop) {
    // "blocked" is the answer whenever nothing below proves a better state.
    Verdict v{"blocked", false, false};
    if (!trusted) return v;
    v.healthy = active == 1 && stop == 0 && keyfilter_healthy();
    const bool alive = active == 1 && guardian_alive();
    // Stock needs both an intact target and no living guardian, whatever the stop record says.
    v.stock = target_intact() && !alive;
    // The order decides: a stop hides a pending resume, and a resume hides stock. A guardian alive
    // in its start window gives state "stock" with stock_verified false, as nothing is routed as
    // armed yet.
    if (v.healthy) {
        v.state = "armed";
    } else if (stop == 1) {
        v.state = "stopped";
    } else if (active == 0) {
        v.state = v.stock ? "stock" : "blocked";
    } else if (resume_pending()) {
        v.state = "reconnecting";
    } else if (v.stock || in_start_window()) {
        v.state = "stock";
    }
    return v;
}

int keyfilter_reply(bool ok, bool consult, const char* reason, const char* phase_key,
                    const char* phase_value) {
    // -1 means unknown. Without consult both stay so, which makes returnValue false even for ok,
    // the state "blocked" and "stopped" true.
    int active = -1;
    int stop = -1;
    char stop_reason[REASON_CAPACITY] = {};
    if (consult) {
        active = read_active();
        stop = read_stop_record(stop_reason);
    }
    const bool trusted = consult && active >= 0 && stop >= 0;
    const Verdict v = judge(trusted, active, stop);
    const bool return_value = ok && trusted;
    // A recorded stop's reason replaces only "none"; a specific reason from the caller is kept.
    const char* shown = stop == 1 && std::strcmp(reason, "none") == 0 ? stop_reason : reason;
    // Without a phase all five trailing pieces are empty, so phase_key may be null. With one they
    // add, for example, ,"input_timeout_phase":"waiting-for-ping" after the profiles.
    const bool phase = phase_value != nullptr && phase_value[0] != '\0';

    char line[REPLY_CAPACITY];
    std::snprintf(line, sizeof line,
                  "{\"returnValue\":%s,\"backend\":\"%s\",\"routing\":\"compositor-keyfilter-v1\","
                  "\"state\":\"%s\",\"mounted\":false,\"healthy\":%s,\"stock_verified\":%s,\"stopped\":%s,"
                  "\"token\":\"%s\",\"guardian_pid\":%ld,\"reason\":\"%s\",\"profiles\":null%s%s%s%s%s}\n",
                  json_bool(return_value), GATE_BACKEND, v.state, json_bool(v.healthy), json_bool(v.stock),
                  json_bool(stop != 0), gate_config.token, active == 1 ? active_record.pid : 0L, shown,
                  phase ? ",\"" : "", phase ? phase_key : "", phase ? "\":\"" : "", phase ? phase_value : "",
                  phase ? "\"" : "");
    return print_reply(line, return_value);
}

int capabilities_reply() {
    return print_reply(
        "{\"returnValue\":true,\"backend\":\"d1-edidiv-ided\",\"routing\":\"compositor-keyfilter-v1\","
        "\"protocol\":1,\"resumable_guard\":true,\"boot_retirement\":true,"
        "\"shutdown_probes\":[\"systemd-is-system-running-v1\",\"upstart-shutdown-jobs-v1\"]}\n",
        true);
}

bool run_selfcheck() {
    if (!token_is_valid("5796948976cedbae5876643675ffbcba")) return false;
    // The start time is field 22 of a /proc stat line: after the pid, the name and S come 18
    // numbers, then 12345.
    return parse_start_time("42 (guardian) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 12345 0\n") == 12345;
}

int selfcheck_reply() {
    const bool passed = run_selfcheck();
    // The outcome is in returnValue and the exit status; "selfcheck" is the same either way.
    char line[160];
    std::snprintf(line, sizeof line,
                  "{\"returnValue\":%s,\"backend\":\"%s\",\"routing\":\"compositor-keyfilter-v1\","
                  "\"selfcheck\":true}\n",
                  json_bool(passed), GATE_BACKEND);
    return print_reply(line, passed);
}

}  // namespace keyfilter
