// The state lock that serialises every read-decide-write sequence of
// c1-gate processes, the guardian's lease, and the stop of a live guardian.
#pragma once

#include <cstdint>

#include "gate/unique_fd.h"

namespace c1gate {

constexpr int64_t STATE_LOCK_WAIT_MS = 1500;  // command forms
constexpr int64_t GUARD_LOCK_WAIT_MS = 500;   // inside the guardian
constexpr int64_t HEARTBEAT_MS = 2000;        // a lease this old is stale

// The StateDir and the directories above the lock file pass the trust rule
// every lock attempt starts with.
bool state_dir_trusted();

// One attempt: a descriptor holding the exclusive lock on <StateDir>/lock,
// or an invalid one with errno EPERM (untrusted directory or lock file),
// EWOULDBLOCK (held elsewhere) or the error of the failed open.
UniqueFd open_state_lock();

// Retries open_state_lock while the lock is held elsewhere, for at most
// about budget_ms; an untrusted directory or lock file fails at once.
UniqueFd take_state_lock(int64_t budget_ms);

// The RunDir that holds the lease is root's private directory (checked on an
// open descriptor, see open_private_dir).
bool run_dir_usable();

// Rewrites the lease from the in-memory ActiveRecord; refuses unless the
// config is unchanged and the record belongs to it.
bool write_lease();

// The lease names the live guardian of the loaded ActiveRecord and its
// heartbeat is younger than HEARTBEAT_MS.
bool lease_is_fresh();
// The same, judged at the monotonic reading now_ms (lets tests place the
// heartbeat exactly on the boundary).
bool lease_is_fresh_at(int64_t now_ms);

// Ends a live guardian of this installation and waits for it, giving up the
// lock meanwhile so that the guardian can restore. Returns a held lock (the
// given one or a new one) once no live guardian remains; an invalid one on
// failure, with the given lock released.
UniqueFd stop_guardian(UniqueFd lock);

}  // namespace c1gate
