// The stopped record's line on any text, against the format in words: a
// GateToken, a whitespace run (maybe empty), a ReasonCode of 1 to 63
// characters taken as far as it goes, a whitespace run, the end. The parser
// uses the formatted scan itself; this matcher says what that scan means.
#include <cctype>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "gate/stop_record.h"

namespace {

bool is_reason_char(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
bool is_token_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
// The formatted scan's white space in the C locale.
bool is_scan_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// true with the token and reason when text is a stopped record.
bool matches(const char* text, char* token, char* reason) {
    for (int i = 0; i < 32; i++)
        if (!is_token_char(text[i])) return false;
    std::memcpy(token, text, 32);
    token[32] = '\0';
    const char* p = text + 32;
    while (is_scan_space(*p)) p++;
    size_t n = 0;
    while (n < REASON_CAPACITY - 1 && is_reason_char(p[n])) n++;
    if (n == 0) return false;
    std::memcpy(reason, p, n);
    reason[n] = '\0';
    p += n;
    while (is_scan_space(*p)) p++;
    return *p == '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CString text(data, size);
    char token[33];
    char reason[REASON_CAPACITY];
    const bool parsed = parse_stop_line(text.get(), token, reason);
    char expected_token[33];
    char expected_reason[REASON_CAPACITY];
    const bool expected = matches(text.get(), expected_token, expected_reason);
    fuzz::require(parsed == expected, "the parser accepts exactly the format");
    if (parsed)
        fuzz::require(std::strcmp(token, expected_token) == 0 && std::strcmp(reason, expected_reason) == 0,
                      "the parser reads the token and the reason");
    return 0;
}
