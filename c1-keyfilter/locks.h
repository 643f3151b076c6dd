// c1-keyfilter's two lock files in the StateDir. The effect lock is always
// taken before the state lock, and no process holds the state lock while it
// waits for another process or for luna-send.
#pragma once

#include <cstdint>

#include "gate/unique_fd.h"

namespace keyfilter {

constexpr int64_t STATE_LOCK_WAIT_MS = 1000;    // every action
constexpr int64_t RESTORE_LOCK_WAIT_MS = 4000;  // --restore and --restore-routing, first take
constexpr int64_t GUARD_LOCK_WAIT_MS = 3000;    // inside the guardian
constexpr int64_t EFFECT_LOCK_WAIT_MS = 3000;   // around application launches and closes

constexpr const char* STATE_LOCK_NAME = "lock";
constexpr const char* EFFECT_LOCK_NAME = "effect.lock";

// The StateDir is private to root and the config's directory chain trusted:
// the rule every lock attempt starts with.
bool state_dir_trusted();

// A descriptor holding an exclusive flock on <StateDir>/<name>, or an
// invalid one. The StateDir must be private to root and the config's
// directory chain trusted.
UniqueFd open_state_lock(const char* name, int64_t wait_ms);

UniqueFd take_state_lock(int64_t wait_ms);
UniqueFd take_effect_lock(int64_t wait_ms = EFFECT_LOCK_WAIT_MS);

// True when the effect lock's file exists (created now when it did not):
// a guardian makes sure of it before it arms, so that its way back to stock
// never waits for a file that a full or read-only StateDir would not let it
// create. Only tries the lock, never waits for it.
bool effect_lock_file_ready();

}  // namespace keyfilter
