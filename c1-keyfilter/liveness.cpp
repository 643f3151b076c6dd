/*
 * Turns one cycle's channel times and record states into a verdict and a health code, with no
 * reads or writes outside its arguments. consume_check alone changes its input, so it has to run
 * before the other functions see the channel if a CHECK is to count in the same cycle. A channel
 * that is not ready yet is timed from the activation. An extended input gains its longer silence
 * bound only once the guardian has announced.
 */
#include "liveness.h"

namespace keyfilter {

namespace {

constexpr const char* ACTIVATION_PHASE = "activation_timeout_phase";
constexpr const char* INPUT_PHASE = "input_timeout_phase";

LivenessVerdict ends(const char* reason) { return {reason, nullptr, nullptr}; }

LivenessVerdict input_expired(const char* key, const char* value) { return {"input_expired", key, value}; }

bool extended_after_announcement(const LivenessFacts& facts) {
    return facts.announced && facts.input->extended;
}

// Why the announcement did not come in time: the first missing piece.
const char* activation_phase(const LivenessFacts& facts) {
    const GuardChannel& input = *facts.input;
    const GuardChannel& controller = *facts.controller;
    if (!input.ready) return "waiting-for-ready";
    // A running WAIT stands in for the heartbeat, so its own start is what must be fresh.
    const int64_t input_time = input.wait_ms != 0 ? input.wait_ms : input.heartbeat_ms;
    if (!fresh_at(input_time, facts.now))
        return input.wait_ms != 0 ? "waiting-for-input-rescan" : "waiting-for-ping";
    if (!controller.ready || !fresh_at(controller.heartbeat_ms, facts.now)) return "waiting-for-controller";
    if (!facts.broker_valid || !fresh_at(facts.broker_t1, facts.now)) return "waiting-for-broker";
    // Every piece is there and fresh, yet the announcement was not made within the limit.
    return "activation-deadline";
}

}  // namespace

void consume_check(GuardChannel& input, bool input_waiting, int64_t now) {
    // While bytes still wait, the CHECK stays pending and keeps ageing.
    if (input.check_ms == 0 || input_waiting) return;
    // A CHECK at 10000 over a heartbeat of 9000 is promoted up to 10349. At 10350 it is dropped,
    // and the heartbeat and any WAIT stay as they were.
    if (input.check_ms > input.heartbeat_ms && now - input.check_ms <= CHECK_PROMOTE_MAX_AGE_MS) {
        // The heartbeat takes the CHECK's own time, not now, so the delay before promotion buys no
        // extra silence.
        input.heartbeat_ms = input.check_ms;
        input.wait_ms = 0;
    }
    input.check_ms = 0;
}

LivenessVerdict apply_liveness_rules(const LivenessFacts& facts) {
    const int64_t now = facts.now;
    const int64_t elapsed = now - facts.activation_ms;
    const GuardChannel& input = *facts.input;
    const GuardChannel& controller = *facts.controller;

    if (facts.signalled) return ends("signal");
    if (facts.stop_record != 0) return ends("external_stop");
    if (!facts.target_intact) return ends("home_changed");
    if (facts.limit_ms > 0 && elapsed >= facts.limit_ms) return ends("trial_expired");
    if (!facts.announced && elapsed >= ACTIVATION_LIMIT_MS)
        return input_expired(ACTIVATION_PHASE, activation_phase(facts));

    // During a WAIT only its own length is judged; the heartbeat may be older than its bound.
    if (input.wait_ms != 0) {
        if (now - input.wait_ms >= WAIT_LIMIT_MS) return input_expired(INPUT_PHASE, "waiting-for-input-rescan");
    } else {
        const int64_t base = input.ready ? input.heartbeat_ms : facts.activation_ms;
        // After the announcement an extended input may be silent for 61999 ms; otherwise 1999 ms
        // is the most that passes.
        const int64_t limit = extended_after_announcement(facts) ? CHECKED_INPUT_SILENCE_MS : INPUT_SILENCE_MS;
        if (now - base >= limit) return input_expired(INPUT_PHASE, "waiting-for-ping");
    }

    const int64_t controller_base = controller.ready ? controller.heartbeat_ms : facts.activation_ms;
    if (now - controller_base > CONTROLLER_SILENCE_MAX_MS) return ends("controller_expired");

    if (facts.broker_valid) {
        if (fresh_at(facts.broker_t1, now)) return ends(nullptr);
        // The code comes from this cycle's facts, not from the health record written earlier.
        const int grace_code = extended_after_announcement(facts) ? HEALTH_VERIFIED : HEALTH_STARTING;
        if (broker_grace_at(facts.broker_t1, grace_code, now)) return ends(nullptr);
        return ends("broker_expired");
    }
    // Only a missing broker file is excused before the announcement. One that exists but is not
    // valid ends the guardian at once.
    if (!facts.announced && facts.broker_absent && elapsed < ACTIVATION_LIMIT_MS) return ends(nullptr);
    return ends("broker_expired");
}

int computed_health_code(bool announced, const GuardChannel& input, int64_t now) {
    if (!announced) return HEALTH_STARTING;
    if (!input.extended) return HEALTH_READY;
    // The rules let an extended input be silent far longer than it counts as fresh; in between, it
    // shows as waiting.
    return input.wait_ms != 0 || !fresh_at(input.heartbeat_ms, now) ? HEALTH_WAITING : HEALTH_VERIFIED;
}

int held_health_code(int computed, bool health_is_reconnecting, int64_t hold_until, int64_t now,
                     bool input_busy) {
    // Input still arriving prolongs the code even past the hold time.
    if (health_is_reconnecting && (now < hold_until || input_busy)) return HEALTH_RECONNECTING;
    return computed;
}

}  // namespace keyfilter
