// c1-keyfilter's health and broker records on any bytes, against the format
// in words: a GateToken, then pid, start time, t1, t2 and code as printf
// writes them, separated by single spaces, a line feed, the end; times and
// code not negative and the code within the record's range.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "keyfilter_fuzz_support.h"
#include "run_record.h"

using namespace keyfilter;

namespace {

using fuzz::require;

bool matches(const char* text, int code_max, RunRecord& out) {
    for (int i = 0; i < 32; i++)
        if (!fuzz::is_lower_hex(text[i])) return false;
    if (text[32] != ' ') return false;
    const char* p = text + 33;
    unsigned long long pid, start, t1, t2, code;
    bool pid_negative, start_negative, t1_negative, t2_negative, code_negative;
    if (!fuzz::take_canonical(p, ' ', true, LONG_MIN, LONG_MAX, &pid, &pid_negative) ||
        !fuzz::take_canonical(p, ' ', false, 0, ULLONG_MAX, &start, &start_negative) ||
        !fuzz::take_canonical(p, ' ', false, 0, LLONG_MAX, &t1, &t1_negative) ||
        !fuzz::take_canonical(p, ' ', false, 0, LLONG_MAX, &t2, &t2_negative) ||
        !fuzz::take_canonical(p, '\n', false, 0, static_cast<unsigned long long>(code_max), &code, &code_negative) ||
        *p != '\0')
        return false;
    std::memcpy(out.token, text, 32);
    out.token[32] = '\0';
    out.pid = pid_negative ? static_cast<long>(-static_cast<long long>(pid - 1) - 1) : static_cast<long>(pid);
    out.start_time = start;
    out.t1 = static_cast<int64_t>(t1);
    out.t2 = static_cast<int64_t>(t2);
    out.code = static_cast<int>(code);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CString text(data, size);
    if (std::strlen(text.get()) != size) return 0;  // a file with a NUL byte never reaches the parser
    constexpr int CODE_MAXIMA[] = {HEALTH_CODE_MAX, BROKER_CODE_MAX};
    for (int code_max : CODE_MAXIMA) {
        RunRecord parsed{}, expected{};
        const bool accepted = parse_run_record(text.get(), size, code_max, parsed);
        require(accepted == matches(text.get(), code_max, expected), "the parser agrees with the format");
        if (!accepted) continue;
        require(std::strcmp(parsed.token, expected.token) == 0 && parsed.pid == expected.pid &&
                    parsed.start_time == expected.start_time && parsed.t1 == expected.t1 &&
                    parsed.t2 == expected.t2 && parsed.code == expected.code,
                "and reads the same fields");
    }
    return 0;
}
