#include "active_record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "gate/config.h"
#include "gate/files.h"
#include "gate/process.h"

namespace keyfilter {

ActiveRecord active_record;

namespace {

// The scan reads the fields; the text must then equal the writer's format of
// them byte for byte, which refuses signs, leading zeroes, extra white space
// and trailing bytes that the formatted scan would let pass.
constexpr const char* ACTIVE_SCAN = "VRSL-KEYFILTER-ACTIVE-1\n%32[a-f0-9]\n%36[a-f0-9-]\n%ld %llu %lld";
constexpr const char* ACTIVE_FORMAT = "VRSL-KEYFILTER-ACTIVE-1\n%s\n%s\n%ld %llu %lld\n";

bool boot_id_form(const char* id) {
    if (std::strlen(id) != 36) return false;
    for (size_t i = 0; i < 36; i++) {
        const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = id[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (hyphen_place ? c != '-' : !hex) return false;
    }
    return true;
}

int format_active(const ActiveRecord& r, char (&out)[ACTIVE_CAPACITY]) {
    return std::snprintf(out, sizeof out, ACTIVE_FORMAT, r.token, r.boot_id, r.pid,
                         static_cast<unsigned long long>(r.start_time),
                         static_cast<long long>(r.activation_ms));
}

// The last text that parsed, and its record: a guardian reads the same
// record on every cycle, and the same bytes always parse the same way.
struct ParsedActive {
    char text[ACTIVE_CAPACITY];
    size_t length;
    ActiveRecord record;
};
ParsedActive last_parsed;

// Kept open: the guardian reads the record on every cycle.
HeldFile held_active;

bool parse_active_again(const char* text, size_t length, ActiveRecord& out) {
    if (length == last_parsed.length && length > 0 && std::memcmp(text, last_parsed.text, length) == 0) {
        out = last_parsed.record;
        return true;
    }
    if (!parse_active(text, length, out)) return false;
    std::memcpy(last_parsed.text, text, length);
    last_parsed.length = length;
    last_parsed.record = out;
    return true;
}

}  // namespace

bool parse_active(const char* text, size_t length, ActiveRecord& out) {
    ActiveRecord r{};
    unsigned long long start = 0;
    long long activation = 0;
    if (std::sscanf(text, ACTIVE_SCAN, r.token, r.boot_id, &r.pid, &start, &activation) != 5)
        return false;
    r.start_time = start;
    r.activation_ms = activation;
    if (!token_is_valid(r.token) || !boot_id_form(r.boot_id)) return false;
    if (r.pid <= 1 || r.start_time == 0 || r.activation_ms < 0) return false;
    char again[ACTIVE_CAPACITY];
    const int n = format_active(r, again);
    if (n <= 0 || static_cast<size_t>(n) != length || std::memcmp(again, text, length) != 0) return false;
    out = r;
    return true;
}

int read_active(ActiveRecord* earlier_out) {
    active_record = ActiveRecord{};
    char path[GATE_PATH_MAX];
    if (!state_file_path("active", path)) return -1;
    char text[ACTIVE_CAPACITY];
    const long length = read_small_file_held(held_active, AT_FDCWD, path, text, sizeof text, true);
    if (length < 0) {
        struct stat status;
        return ::lstat(path, &status) != 0 && errno == ENOENT ? 0 : -1;
    }
    ActiveRecord r{};
    if (!parse_active_again(text, static_cast<size_t>(length), r)) return -1;
    if (std::strcmp(r.token, gate_config.token) != 0 || std::strcmp(r.boot_id, gate_config.boot_id) != 0) {
        if (earlier_out != nullptr) *earlier_out = r;
        return -1;
    }
    active_record = r;
    return 1;
}

bool write_active() {
    char text[ACTIVE_CAPACITY];
    const int n = format_active(active_record, text);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof text) return false;
    return write_state_file("active", text);
}

bool guardian_alive() {
    return same_boot && process_identity_live({active_record.pid, active_record.start_time});
}

bool recorded_process_alive(const ActiveRecord& record) {
    char running[37];
    if (!running_boot_id(running)) return true;  // cannot tell: assume it lives
    return std::strcmp(running, record.boot_id) == 0 &&
           process_identity_live(ProcessIdentity{record.pid, record.start_time});
}

}  // namespace keyfilter
