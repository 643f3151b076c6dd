#include "restore.h"

#include <cstdint>

#include "active_record.h"
#include "gate/config.h"
#include "gate/files.h"
#include "gate/process.h"
#include "gate/stop_record.h"
#include "home.h"
#include "locks.h"
#include "reply.h"

namespace {

constexpr int64_t GUARDIAN_GONE_WAIT_MS = 3000;
constexpr int64_t GUARDIAN_GONE_POLL_MS = 20;

// Waits until the process no longer shows the start time (gone, or the pid
// reused), for at most GUARDIAN_GONE_WAIT_MS.
void wait_until_gone(long pid, uint64_t start) {
    const int64_t begin = monotonic_ms();
    while (process_start_time(pid) == start) {
        const int64_t now = monotonic_ms();
        if (begin < 0 || now < 0 || now - begin >= GUARDIAN_GONE_WAIT_MS) return;
        sleep_ms(GUARDIAN_GONE_POLL_MS);
    }
}

}  // namespace

int restore_action(UniqueFd& state_lock, bool release_ui_too) {
    const bool stopped = record_stop("explicit_off");
    ActiveRecord earlier{};
    int active = read_active(&earlier);
    // A record an earlier arming left behind, whose process is gone, can no
    // longer be cleared by anyone else: it goes like an absent guardian's.
    const bool left_over = active < 0 && earlier.pid != 0 && !recorded_process_alive(earlier);
    if (!stopped || (active < 0 && !left_over)) return keyfilter_reply(false, true, "restore_blocked");

    if (active == 1 && guardian_alive()) {
        // The guardian sees the stop record on its next cycle and ends; it
        // needs the state lock for that.
        const long pid = active_record.pid;
        const uint64_t start = active_record.start_time;
        state_lock.reset();
        wait_until_gone(pid, start);
        state_lock = take_state_lock(STATE_LOCK_WAIT_MS);
        if (!state_lock.valid()) return keyfilter_reply(false, true, "recovery_busy");
        if (!config_unchanged() || process_start_time(pid) == start || (active = read_active()) < 0)
            return keyfilter_reply(false, true, "retirement_failed");
    }

    if (!config_unchanged() || (active == 1 && guardian_alive()) || !remove_active_record())
        return keyfilter_reply(false, true, "restore_blocked");

    state_lock.reset();
    bool ok = true;
    const char* reason = "explicit_off";
    UniqueFd effect_lock = take_effect_lock();
    if (!effect_lock.valid()) {
        ok = false;
        reason = "effect_busy";
    } else if (release_ui_too && !release_ui(effect_lock.get())) {
        ok = false;
        reason = "ui_release_failed";
    }
    effect_lock.reset();

    state_lock = take_state_lock(STATE_LOCK_WAIT_MS);
    if (!state_lock.valid()) return keyfilter_reply(false, false, "recovery_busy");
    return keyfilter_reply(ok, true, reason);
}
