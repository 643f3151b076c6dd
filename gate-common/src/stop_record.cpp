#include "gate/stop_record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "gate/config.h"
#include "gate/crash_step.h"
#include "gate/files.h"
#include "gate/profile.h"

namespace {

constexpr size_t STOP_RECORD_CAPACITY = 160;

bool reason_is_valid(const char* text) {
    size_t n = 0;
    for (; text[n] != '\0'; n++)
        if (!((text[n] >= 'a' && text[n] <= 'z') || text[n] == '_')) return false;
    return n >= 1 && n < static_cast<size_t>(REASON_CAPACITY);
}

}  // namespace

bool parse_stop_line(const char* text, char* token_out, char* reason_out) {
    char token[33];
    char reason[REASON_CAPACITY];
    int matched = -1;
    // The formatted scan is the definition of the record: whitespace runs of
    // any length (none included) between the fields and at the end.
    if (std::sscanf(text, "%32[a-f0-9] %63[a-z_]\n%n", token, reason, &matched) != 2) return false;
    if (matched < 0 || static_cast<size_t>(matched) != std::strlen(text)) return false;
    if (!token_is_valid(token)) return false;
    std::memcpy(token_out, token, sizeof token);
    std::memcpy(reason_out, reason, std::strlen(reason) + 1);
    return true;
}

int read_stop_record(char* reason_out) {
    char path[GATE_PATH_MAX];
    if (!state_file_path("stopped", path)) return -1;

    // Absent is the usual answer (a guardian asks on every heartbeat), and
    // it is the answer a failed read would come to by the same look.
    struct stat st;
    if (::lstat(path, &st) != 0 && errno == ENOENT) return 0;
    char text[STOP_RECORD_CAPACITY];
    if (read_small_file(path, text, sizeof text, true) < 0) {
        if (::lstat(path, &st) != 0 && errno == ENOENT) return 0;
        return -1;
    }
    char token[33];
    char reason[REASON_CAPACITY];
    if (!parse_stop_line(text, token, reason)) return -1;
    if (std::strcmp(token, gate_config.token) != 0) return 0;
    std::memcpy(reason_out, reason, std::strlen(reason) + 1);
    return 1;
}

bool record_stop(const char* reason) {
    // A reason the reader would refuse must not make the record unreadable.
    if (!reason_is_valid(reason)) return false;
    // Before the config is judged: a test build may pause here while the
    // arming party rewrites it.
    GATE_CRASH_STEP("stop_record.before");
    if (!config_unchanged()) return false;

    char recorded[REASON_CAPACITY];
    int rc = read_stop_record(recorded);
    if (rc < 0) return false;
    const char* chosen = reason;
    const char* replaceable = gate_profile().replaceable_stop_reason;
    if (rc == 1 && (replaceable == nullptr || std::strcmp(recorded, replaceable) != 0))
        chosen = recorded;

    char line[STOP_RECORD_CAPACITY];
    int n = std::snprintf(line, sizeof line, "%s %s\n", gate_config.token, chosen);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof line) return false;
    if (!write_state_file("stopped", line)) return false;
    if (!write_state_file("outcome", line)) return false;
    GATE_CRASH_STEP("stop_record.after");
    return true;
}
