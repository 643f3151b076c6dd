// Exit statuses of lifecycle-gate besides the executed program's own.
#pragma once

namespace lifecycle {

inline constexpr int EXIT_REFUSED = 73;     // revoked token, or another token owns the removal
inline constexpr int EXIT_UNVERIFIED = 74;  // any failed check or call
inline constexpr int EXIT_LOCK_BUSY = 75;   // a root lock is held by another process

}  // namespace lifecycle
