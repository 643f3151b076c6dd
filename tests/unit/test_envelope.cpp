/*
 * Runs tables of launch argument texts through classify_envelope and of number texts through
 * parse_guard_number, two parsers that are called directly and need no set-up.
 */
#include <gtest/gtest.h>

#include <string>

#include "envelope.h"

using namespace c1gate;

namespace {

// A true or "full" preload at either level decides at once, so a params of 5 beside it goes
// unnoticed. A false one lets the search go on to launchMode, which counts at the top level and
// not inside params. The escaped spelling decodes to preload yet stays FOREGROUND, so launchMode
// is compared undecoded.
TEST(Envelope, Classification) {
    struct Case {
        const char* text;
        LaunchKind kind;
    } cases[] = {
        {"{\"preload\":\"full\"}", LaunchKind::PRELOAD},
        {"{\"preload\":true,\"params\":5}", LaunchKind::PRELOAD},
        {"{\"preload\":false,\"launchMode\":\"preload\"}", LaunchKind::PRELOAD},
        {"{\"params\":{\"preload\":false},\"launchMode\":\"preload\"}", LaunchKind::PRELOAD},
        {"{\"params\":{\"preload\":true}}", LaunchKind::PRELOAD},
        {"{\"params\":{\"preload\":\"full\"}}", LaunchKind::PRELOAD},
        {"{\"launchMode\":\"normal\"}", LaunchKind::FOREGROUND},
        {"{}", LaunchKind::FOREGROUND},
        {"{\"params\":{\"launchMode\":\"preload\"}}", LaunchKind::FOREGROUND},
        {"{\"preload\":false}", LaunchKind::FOREGROUND},
        {"{\"launchMode\":\"pre\\u006coad\"}", LaunchKind::FOREGROUND},
        {"{\"preload\":\"yes\"}", LaunchKind::INVALID},
        {"{\"preload\":1}", LaunchKind::INVALID},
        {"{\"params\":[]}", LaunchKind::INVALID},
        {"{\"params\":{\"preload\":null}}", LaunchKind::INVALID},
        {"{\"preload\":false,\"params\":\"x\"}", LaunchKind::INVALID},
        {"[]", LaunchKind::INVALID},
        {"{\"a\":1,\"a\":2}", LaunchKind::INVALID},
        {"--guard", LaunchKind::INVALID},
        {"", LaunchKind::INVALID},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_envelope(c.text), c.kind) << c.text;
}

// The text is well-formed JSON of 16392 bytes, so its length is what makes it INVALID.
TEST(Envelope, OversizedArgumentIsInvalidWhateverItHolds) {
    std::string text = "{\"a\":\"" + std::string(16384, 'x') + "\"}";
    EXPECT_EQ(classify_envelope(text.c_str()), LaunchKind::INVALID);
}

// Accepted are plain decimals from 0 to 2147483647 without sign, padding or leading zero.
// 18446744073709551616 is 2 to the 64th and would wrap to 0 in unsigned 64-bit arithmetic.
TEST(Envelope, GuardNumbers) {
    struct Case {
        const char* text;
        bool ok;
        long value;
    } cases[] = {
        {"0", true, 0},           {"60", true, 60},        {"2147483647", true, 2147483647L},
        {"007", false, 0},        {"+3", false, 0},        {"3 ", false, 0},
        {"", false, 0},           {"2147483648", false, 0}, {"-1", false, 0},
        {"123456789012345678901", false, 0}, {"18446744073709551616", false, 0},
    };
    for (const Case& c : cases) {
        // A start value that no row expects shows a success that stored nothing.
        long value = -7;
        EXPECT_EQ(parse_guard_number(c.text, &value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

}  // namespace
