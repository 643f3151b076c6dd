#include "guardian.h"

#include "reply.h"

// Not yet part of this build: every guard form is refused without touching
// a record, so that a caller falls back to stock at once.
int run_guardian(const GuardArguments&, UniqueFd state_lock) {
    state_lock.reset();
    return keyfilter_reply(false, true, "guard_refused");
}
