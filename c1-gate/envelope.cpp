/*
 * Turns launch text into a LaunchKind and the --guard arguments into longs. classify_envelope
 * looks for a preload mark at the top level, then inside "params", then in "launchMode"; the first
 * place that settles the matter returns, and an object without a mark is a FOREGROUND launch. The
 * guard number functions are independent of it.
 */
#include "envelope.h"

#include <cstring>

#include "gate/json.h"
#include "gate/number.h"

namespace c1gate {

namespace {

// -1 malformed, 0 not a preload, 1 a preload.
int preload_value(const JsonDoc& doc, int index) {
    // Tokens are compared with their quotes, so a bare true counts while the string "true" is
    // malformed.
    if (json_token_equals(doc, index, "true") || json_token_equals(doc, index, "\"full\""))
        return 1;
    if (json_token_equals(doc, index, "false")) return 0;
    return -1;
}

}  // namespace

LaunchKind classify_envelope(const char* argument) {
    JsonDoc doc;
    if (!json_parse_object(doc, argument)) return LaunchKind::INVALID;

    // Each step that does not decide a preload hands over to the next one.
    int preload = json_find_member(doc, 0, "preload");
    if (preload >= 0) {
        int v = preload_value(doc, preload);
        if (v < 0) return LaunchKind::INVALID;
        if (v > 0) return LaunchKind::PRELOAD;
    }
    int params = json_find_member(doc, 0, "params");
    if (params >= 0) {
        if (doc.tokens[params].kind != '{') return LaunchKind::INVALID;
        int inner = json_find_member(doc, params, "preload");
        if (inner >= 0) {
            int v = preload_value(doc, inner);
            if (v < 0) return LaunchKind::INVALID;
            if (v > 0) return LaunchKind::PRELOAD;
        }
    }
    int mode = json_find_member(doc, 0, "launchMode");
    // Unlike "preload", an unexpected launchMode is not malformed: it leaves a foreground launch.
    if (json_token_equals(doc, mode, "\"preload\"")) return LaunchKind::PRELOAD;
    return LaunchKind::FOREGROUND;
}

bool parse_guard_number(const char* text, long* value_out) {
    uint64_t value = 0;
    if (!parse_decimal_u64(text, std::strlen(text), &value)) return false;
    // 2147483647 passes and 2147483648 does not, so the cast fits even a 32-bit long.
    if (value >= 2147483648ULL) return false;
    *value_out = static_cast<long>(value);
    return true;
}

bool parse_guard_arguments(const char* in, const char* out, const char* seconds, long* in_out, long* out_out,
                           long* seconds_out) {
    // The && order matters: *seconds_out is read only after it was stored. With 3, 4 and 61 all
    // three are stored, yet the result is false.
    return parse_guard_number(in, in_out) && parse_guard_number(out, out_out) &&
           parse_guard_number(seconds, seconds_out) && *seconds_out <= MAX_GUARD_SECONDS;
}

}  // namespace c1gate
