// The guardian's liveness rules: on every cycle, in a fixed order, whether
// the gate is still safe, and if not, the ReasonCode (and for a silent
// input the phase) the guardian ends with; otherwise the cycle's health
// code. Pure decisions over a plain record and one clock reading.
#pragma once

#include <cstdint>

#include "gate/guard_line.h"
#include "run_record.h"

namespace keyfilter {

constexpr int64_t ACTIVATION_LIMIT_MS = 2000;
constexpr int64_t INPUT_SILENCE_MS = 2000;
constexpr int64_t CHECKED_INPUT_SILENCE_MS = 62000;
constexpr int64_t WAIT_LIMIT_MS = 2000;
constexpr int64_t CHECK_PROMOTE_MAX_AGE_MS = 349;
constexpr int64_t CONTROLLER_SILENCE_MAX_MS = 1999;

// What one cycle knows when it applies the rules. Whether the broker's
// grace exists at all comes from the loaded config's form.
struct LivenessFacts {
    int64_t now;
    int64_t activation_ms;
    int64_t limit_ms;  // the caller's bound; 0 = none
    bool signalled;    // a stop signal arrived
    int stop_record;   // read_stop_record(): 1, 0 or -1
    bool target_intact;
    bool announced;
    const GuardChannel* input;
    const GuardChannel* controller;
    bool broker_valid;  // a valid broker record of this guardian (or pid 0)
    int64_t broker_t1;
    bool broker_absent;  // the broker file does not exist
};

struct LivenessVerdict {
    const char* reason;       // nullptr when every rule passed
    const char* phase_key;    // set with "input_expired" only
    const char* phase_value;
};

// Promotes a CHECK that waited for a quiet input: when the input holds no
// more waiting bytes, a CHECK later than the heartbeat and at most 349 ms
// old becomes the heartbeat and ends a WAIT. The check is consumed either
// way once the input is quiet.
void consume_check(GuardChannel& input, bool input_waiting, int64_t now);

// The rules in their order; the first that fails decides.
LivenessVerdict apply_liveness_rules(const LivenessFacts& facts);

// The health code computed for a cycle whose rules passed and which does
// not announce.
int computed_health_code(bool announced, const GuardChannel& input, int64_t now);

// A code 4 set by a lease after a lapse holds while the broker's hold-until
// time lies ahead or input is still arriving; then the computed code is back.
int held_health_code(int computed, bool health_is_reconnecting, int64_t hold_until, int64_t now,
                     bool input_busy);

}  // namespace keyfilter
