// The launch envelope and the guardian's numeric arguments.
#pragma once

namespace c1gate {

enum class LaunchKind { FOREGROUND, PRELOAD, INVALID };

// Parses the single argument of a launch and tells a foreground launch from
// a preload; INVALID when it is no valid object or "preload"/"params" are bad.
LaunchKind classify_envelope(const char* argument);

// A guard argument: the decimal number rule and a value below 2^31.
bool parse_guard_number(const char* text, long* value_out);

constexpr long MAX_GUARD_SECONDS = 60;

// IN, OUT and SECONDS of --guard: each a guard number, SECONDS at most
// MAX_GUARD_SECONDS. The values are stored as far as they parsed.
bool parse_guard_arguments(const char* in, const char* out, const char* seconds, long* in_out, long* out_out,
                           long* seconds_out);

}  // namespace c1gate
