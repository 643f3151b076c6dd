/*
 * Turns a run of decimal digits into an unsigned 64-bit value, refusing empty input, signs,
 * spaces, leading zeros and overflow; on failure the output stays untouched.
 */
#include "gate/number.h"

#include <cstdint>

bool parse_decimal_u64(const char* text, size_t length, uint64_t* value_out) {
    if (length < 1 || length > 20) return false;
    if (length > 1 && text[0] == '0') return false;
    uint64_t value = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;  // would overflow
        value = value * 10 + digit;
    }
    *value_out = value;
    return true;
}
