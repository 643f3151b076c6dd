// The target executable the key filter stands in front of (the Home
// launcher's for the C1 form, the compositor's for the QML form), and the
// predicates that judge the gate: healthy, or recovering.
#pragma once

#include <sys/stat.h>

namespace keyfilter {

constexpr unsigned long SQUASHFS_MAGIC_NUMBER = 0x73717368;
constexpr long long TARGET_MIN_SIZE = 52;
constexpr long long TARGET_MAX_SIZE = 16777216;

// The status of an opened target passes the file rules: an execute bit, a
// regular file without set-id or sticky bit and not writable by group or
// others, exactly one link, 52 to 16777216 bytes.
bool target_status_ok(const struct stat& status);

// The config's target executable is the one the config names and is safe.
bool target_intact();

// A live guardian vouches with fresh heartbeats and a fresh broker lease, and
// no reconnect hold runs.
bool keyfilter_healthy();

// A live guardian recovers: its input is waiting, or the broker is within its
// reconnect grace or hold.
bool resume_pending();

// A guardian of this arming within its first 2000 ms, not yet announced.
bool in_start_window();

}  // namespace keyfilter
