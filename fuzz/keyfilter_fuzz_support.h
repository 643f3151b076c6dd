// What the key-filter record targets share: the records' number fields in
// words, as printf writes them, to check the parsers (a formatted scan
// followed by a byte-for-byte comparison with the writer's format) against.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace fuzz {

// A decimal number as printf writes it, ended by the byte end: an optional
// minus (signed only, never before 0), then 0 or a digit 1-9 and more digits,
// within [min, max]. Moves p past the digits and the end byte.
inline bool take_canonical(const char*& p, char end, bool is_signed, long long min, unsigned long long max,
                           unsigned long long* magnitude, bool* negative) {
    const char* q = p;
    *negative = false;
    if (is_signed && *q == '-') {
        *negative = true;
        q++;
    }
    const char* digits = q;
    if (*q == '0') {
        q++;
    } else if (*q >= '1' && *q <= '9') {
        while (*q >= '0' && *q <= '9') q++;
    } else {
        return false;
    }
    if (*q != end || q - digits > 20) return false;
    if (*negative && *digits == '0') return false;
    char buffer[24];
    std::memcpy(buffer, digits, static_cast<size_t>(q - digits));
    buffer[q - digits] = '\0';
    errno = 0;
    *magnitude = std::strtoull(buffer, nullptr, 10);
    if (errno != 0) return false;
    if (*negative ? *magnitude > static_cast<unsigned long long>(-(min + 1)) + 1 : *magnitude > max) return false;
    p = q + 1;
    return true;
}

inline bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace fuzz
