#include "gate/number.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

bool parse_decimal_u64(const char* text, size_t length, uint64_t* value_out) {
    if (length < 1 || length > 20) return false;
    for (size_t i = 0; i < length; i++)
        if (text[i] < '0' || text[i] > '9') return false;
    if (length > 1 && text[0] == '0') return false;
    char digits[21];
    std::memcpy(digits, text, length);
    digits[length] = '\0';
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(digits, &end, 10);
    if (errno != 0 || end != digits + length) return false;
    *value_out = value;
    return true;
}
