// c1-keyfilter's active record on any bytes, against the format in words:
// the magic line, a GateToken line, a boot id line, then pid, start time and
// activation time as printf writes them, single spaces, a line feed, the
// end; pid above 1, start time not 0, activation time not negative.
#include <cstdint>
#include <cstring>

#include "active_record.h"
#include "fuzz_support.h"
#include "keyfilter_fuzz_support.h"

using namespace keyfilter;

namespace {

using fuzz::require;

constexpr const char MAGIC[] = "VRSL-KEYFILTER-ACTIVE-1\n";

bool matches(const char* text, ActiveRecord& out) {
    const size_t magic = sizeof MAGIC - 1;
    if (std::strncmp(text, MAGIC, magic) != 0) return false;
    const char* p = text + magic;
    for (int i = 0; i < 32; i++)
        if (!fuzz::is_lower_hex(p[i])) return false;
    if (p[32] != '\n') return false;
    std::memcpy(out.token, p, 32);
    out.token[32] = '\0';
    p += 33;
    for (int i = 0; i < 36; i++) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? p[i] != '-' : !fuzz::is_lower_hex(p[i])) return false;
    }
    if (p[36] != '\n') return false;
    std::memcpy(out.boot_id, p, 36);
    out.boot_id[36] = '\0';
    p += 37;
    unsigned long long pid, start, activation;
    bool pid_negative, start_negative, activation_negative;
    if (!fuzz::take_canonical(p, ' ', true, LONG_MIN, LONG_MAX, &pid, &pid_negative) ||
        !fuzz::take_canonical(p, ' ', false, 0, ULLONG_MAX, &start, &start_negative) ||
        !fuzz::take_canonical(p, '\n', false, 0, LLONG_MAX, &activation, &activation_negative) || *p != '\0')
        return false;
    if (pid_negative || pid <= 1 || start == 0) return false;
    out.pid = static_cast<long>(pid);
    out.start_time = start;
    out.activation_ms = static_cast<int64_t>(activation);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CString text(data, size);
    if (std::strlen(text.get()) != size) return 0;  // a file with a NUL byte never reaches the parser
    ActiveRecord parsed{}, expected{};
    const bool accepted = parse_active(text.get(), size, parsed);
    require(accepted == matches(text.get(), expected), "the parser agrees with the format");
    if (!accepted) return 0;
    require(std::strcmp(parsed.token, expected.token) == 0 && std::strcmp(parsed.boot_id, expected.boot_id) == 0 &&
                parsed.pid == expected.pid && parsed.start_time == expected.start_time &&
                parsed.activation_ms == expected.activation_ms,
            "and reads the same fields");
    return 0;
}
