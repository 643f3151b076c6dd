#include "home.h"

#include <cstdio>
#include <cstring>

#include "active_record.h"
#include "gate/config.h"
#include "gate/crash_step.h"
#include "gate/files.h"
#include "gate/process.h"
#include "gate/runner.h"
#include "gate/stop_record.h"
#include "locks.h"
#include "reply.h"
#include "target.h"

namespace keyfilter {

namespace {

constexpr int C1_VARIANT = 0;
constexpr const char* HOME_FAILURE_RECORD = "home-failure";
constexpr size_t HOME_FAILURE_CAPACITY = 160;

// What a caller may rely on before the launch: this arming, this boot, a
// healthy guardian and no stop.
bool home_allowed(const char* token) {
    char reason[REASON_CAPACITY];
    return token_is_valid(token) && std::strcmp(token, gate_config.token) == 0 && same_boot &&
           read_active() == 1 && read_stop_record(reason) == 0 && target_intact() && keyfilter_healthy();
}

bool write_home_failure(const char* text) {
    char line[HOME_FAILURE_CAPACITY];
    const int n = std::snprintf(line, sizeof line, "%s %s %s\n", gate_config.token, gate_config.boot_id, text);
    return n > 0 && static_cast<size_t>(n) < sizeof line && write_state_file(HOME_FAILURE_RECORD, line);
}

// One application manager call, between the crash steps of a test build.
bool ui_call(const char* uri, const char* app_id, const char** detail_out, int effect_fd, bool interruptible) {
    GATE_CRASH_STEP("luna.before");
    const bool done = luna_call(uri, app_id, detail_out, effect_fd, interruptible);
    GATE_CRASH_STEP("luna.after");
    return done;
}

}  // namespace

bool release_ui(int effect_fd, bool close_again) {
    // A signal that ended the caller must not cut the way back to stock, and
    // neither may one that arrives meanwhile: the calls are not interruptible.
    stop_signal = 0;
    bool released = ui_call(LUNA_CLOSE_URI, COMPANION_APP_ID, nullptr, effect_fd, false);
    if (gate_config.variant == C1_VARIANT)
        released = ui_call(LUNA_LAUNCH_URI, STOCK_HOME_APP_ID, nullptr, effect_fd, false) && released;
    if (close_again) released = ui_call(LUNA_CLOSE_URI, COMPANION_APP_ID, nullptr, effect_fd, false) && released;
    return released;
}

int home_action(const char* token, UniqueFd& state_lock, UniqueFd& effect_lock) {
    if (!home_allowed(token)) return keyfilter_reply(false, true, "home_refused");

    // No state lock while luna-send runs.
    state_lock.reset();
    const char* failure = DETAIL_INTERRUPTED;
    bool attempted = false;
    bool launched = false;
    if (stop_signal == 0) {
        attempted = true;
        const char* detail = nullptr;
        launched = ui_call(LUNA_LAUNCH_URI, COMPANION_APP_ID, &detail, effect_lock.get(), true);
        if (detail != nullptr) failure = detail;
    }

    state_lock = take_state_lock(STATE_LOCK_WAIT_MS);
    if (!state_lock.valid()) {
        effect_lock.reset();
        return keyfilter_reply(false, false, "recovery_busy");
    }

    char reason[REASON_CAPACITY];
    const int stop = read_stop_record(reason);
    bool fresh_config = false;
    if (stop_signal == 0 && stop == 0) {
        fresh_config = config_unchanged();
        if (launched && fresh_config) {
            // A guardian that ended meanwhile is no longer alive to either test.
            if (keyfilter_healthy()) return keyfilter_reply(true, true, "home_launched");
            // Recovering: nothing is stopped.
            if (resume_pending()) return keyfilter_reply(false, true, "home_refused");
        }
    }

    // Failed. The records are written only for this arming with no earlier
    // stop; the UI goes back to stock whenever a launch was attempted, since
    // the companion may be in front with nobody guarding it.
    const char* text = launched ? (fresh_config ? "post-launch-unhealthy" : DETAIL_INTERRUPTED) : failure;
    const bool recorded = stop == 0 && config_unchanged() && record_stop("home_failed");
    if (recorded) write_home_failure(text);
    if (recorded || attempted) {
        const bool cut_off = attempted && !launched &&
                             (std::strcmp(failure, DETAIL_TIMEOUT) == 0 || std::strcmp(failure, DETAIL_INTERRUPTED) == 0);
        state_lock.reset();
        release_ui(effect_lock.get(), cut_off);
        state_lock = take_state_lock(STATE_LOCK_WAIT_MS);
        if (!state_lock.valid()) {
            effect_lock.reset();
            return keyfilter_reply(false, false, "recovery_busy");
        }
    }
    return keyfilter_reply(false, true, "home_failed");
}

}  // namespace keyfilter
