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

namespace keyfilter {

namespace {

constexpr int64_t GUARDIAN_GONE_WAIT_MS = 3000;

// A restore that ends before its own release. A guardian that ends on its
// stop record leaves the UI to the restore, and one that ended without it
// may not have reached its own release, so --restore hands the UI back all
// the same before it replies. locked: the state
// lock is held on entry (and taken again for the reply).
int end_unreleased(UniqueFd& state_lock, bool release_ui_too, const char* reason, bool locked) {
    if (release_ui_too) {
        state_lock.reset();
        {
            const UniqueFd effect_lock = take_effect_lock();
            if (effect_lock.valid()) (void)release_ui(effect_lock.get());
        }
        if (locked) {
            state_lock = take_state_lock(STATE_LOCK_WAIT_MS);
            if (!state_lock.valid()) return keyfilter_reply(false, false, "recovery_busy");
        }
    }
    return keyfilter_reply(false, true, reason);
}

// The stop record could not be written (a full or read-only StateDir): no
// guardian will see it, and the way back to stock must not wait for storage.
// A verified live guardian of this arming is told to end (SIGTERM, identity
// checked) and given the usual time; its end hands the UI back, and so, for
// --restore, does this restore. The reply stays "restore_blocked": nothing
// is on record, and the next restore on writable storage finishes the work.
int end_unrecorded(UniqueFd& state_lock, bool release_ui_too, int active) {
    if (active == 1 && guardian_alive() && config_unchanged()) {
        const ProcessIdentity guardian = {active_record.pid, active_record.start_time};
        state_lock.reset();
        if (terminate_process(guardian)) (void)wait_process_gone(guardian, GUARDIAN_GONE_WAIT_MS);
        state_lock = take_state_lock(STATE_LOCK_WAIT_MS);
        if (!state_lock.valid()) return end_unreleased(state_lock, release_ui_too, "recovery_busy", false);
    }
    return end_unreleased(state_lock, release_ui_too, "restore_blocked", true);
}

}  // namespace

int restore_action(UniqueFd& state_lock, bool release_ui_too) {
    const bool stopped = record_stop("explicit_off");
    ActiveRecord earlier{};
    int active = read_active(&earlier);
    // A record an earlier arming left behind, whose process is gone, can no
    // longer be cleared by anyone else: it goes like an absent guardian's.
    const bool left_over = active < 0 && earlier.pid != 0 && !recorded_process_alive(earlier);
    if (!stopped) return end_unrecorded(state_lock, release_ui_too, active);
    if (active < 0 && !left_over) return end_unreleased(state_lock, release_ui_too, "restore_blocked", true);

    if (active == 1 && guardian_alive()) {
        // The guardian sees the stop record on its next cycle and ends; it
        // needs the state lock for that. One that does not (a peer may hold
        // it up) is told to end, and given the same time again.
        const ProcessIdentity guardian = {active_record.pid, active_record.start_time};
        state_lock.reset();
        if (!wait_process_gone(guardian, GUARDIAN_GONE_WAIT_MS) && terminate_process(guardian))
            (void)wait_process_gone(guardian, GUARDIAN_GONE_WAIT_MS);
        state_lock = take_state_lock(STATE_LOCK_WAIT_MS);
        if (!state_lock.valid()) return end_unreleased(state_lock, release_ui_too, "recovery_busy", false);
        if (!config_unchanged() || process_identity_live(guardian) || (active = read_active()) < 0)
            return end_unreleased(state_lock, release_ui_too, "retirement_failed", true);
    }

    if (!config_unchanged() || (active == 1 && guardian_alive()) || !remove_active_record())
        return end_unreleased(state_lock, release_ui_too, "restore_blocked", true);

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

}  // namespace keyfilter
