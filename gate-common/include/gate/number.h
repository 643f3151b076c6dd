// The decimal number rule shared by every text field the gates read.
#pragma once

#include <cstddef>
#include <cstdint>

// 1 to 20 digits, no sign, no leading zero unless the text is "0", and no
// overflow of the unsigned 64-bit conversion. text[0 .. length) holds exactly
// the digits; true stores the value.
bool parse_decimal_u64(const char* text, size_t length, uint64_t* value_out);
