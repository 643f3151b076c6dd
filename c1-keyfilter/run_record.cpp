#include "run_record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "active_record.h"
#include "gate/config.h"
#include "gate/crash_step.h"
#include "gate/files.h"
#include "gate/lock_file.h"
#include "gate/process.h"
#include "gate/profile.h"
#include "gate/unique_fd.h"

namespace keyfilter {

namespace {

constexpr const char* RUN_SCAN = "%32[a-f0-9] %ld %llu %lld %lld %d";
constexpr const char* RUN_FORMAT = "%s %ld %llu %lld %lld %d\n";
constexpr int C1_VARIANT = 0;

int format_run_record(const RunRecord& r, char (&out)[RUN_RECORD_CAPACITY]) {
    return std::snprintf(out, sizeof out, RUN_FORMAT, r.token, r.pid,
                         static_cast<unsigned long long>(r.start_time), static_cast<long long>(r.t1),
                         static_cast<long long>(r.t2), r.code);
}

bool run_path(const char* name, char (&out)[GATE_PATH_MAX]) {
    const int n = std::snprintf(out, sizeof out, "%s/%s", gate_profile().run_dir, name);
    return n > 0 && static_cast<size_t>(n) < sizeof out;
}

// The last text of each record that parsed, and its fields: the guardian
// reads the broker's record on every cycle, and the same bytes always parse
// the same way.
struct ParsedRun {
    char text[RUN_RECORD_CAPACITY];
    size_t length;
    RunRecord record;
};
ParsedRun last_parsed[2];  // health, broker

bool parse_run_record_again(const char* text, size_t length, bool broker, RunRecord& out) {
    ParsedRun& last = last_parsed[broker ? 1 : 0];
    if (length == last.length && length > 0 && std::memcmp(text, last.text, length) == 0) {
        out = last.record;
        return true;
    }
    if (!parse_run_record(text, length, broker ? BROKER_CODE_MAX : HEALTH_CODE_MAX, out)) return false;
    std::memcpy(last.text, text, length);
    last.length = length;
    last.record = out;
    return true;
}

// The last record formatted, and its text: on most cycles the guardian
// writes the same values again.
struct FormattedRun {
    RunRecord record;
    char text[RUN_RECORD_CAPACITY];
};
FormattedRun last_formatted;

bool same_fields(const RunRecord& a, const RunRecord& b) {
    return std::strcmp(a.token, b.token) == 0 && a.pid == b.pid && a.start_time == b.start_time &&
           a.t1 == b.t1 && a.t2 == b.t2 && a.code == b.code;
}

// The record's text in the file format, or nullptr when it does not fit.
const char* formatted(const RunRecord& r) {
    if (last_formatted.text[0] != '\0' && same_fields(r, last_formatted.record)) return last_formatted.text;
    const int n = format_run_record(r, last_formatted.text);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof last_formatted.text) {
        last_formatted.text[0] = '\0';
        return nullptr;
    }
    last_formatted.record = r;
    return last_formatted.text;
}

// Kept open: the guardian reads and writes its records on every cycle.
HeldDir held_run_dir;
HeldFile held_broker;
HeldFile held_health;

// The checked RunDir's descriptor, or -1.
int run_dir() { return held_private_dir(held_run_dir, gate_profile().run_dir); }

// now - t below limit, for 0 < t <= now; taken unsigned so that no forged
// value can overflow the difference.
bool within(int64_t t, int64_t now, int64_t limit) {
    if (t <= 0 || now < 0 || t > now) return false;
    return static_cast<uint64_t>(now) - static_cast<uint64_t>(t) < static_cast<uint64_t>(limit);
}

}  // namespace

bool parse_run_record(const char* text, size_t length, int code_max, RunRecord& out) {
    RunRecord r{};
    unsigned long long start = 0;
    long long t1 = 0, t2 = 0;
    if (std::sscanf(text, RUN_SCAN, r.token, &r.pid, &start, &t1, &t2, &r.code) != 6) return false;
    r.start_time = start;
    r.t1 = t1;
    r.t2 = t2;
    if (!token_is_valid(r.token) || r.t1 < 0 || r.t2 < 0 || r.code < 0 || r.code > code_max) return false;
    char again[RUN_RECORD_CAPACITY];
    const int n = format_run_record(r, again);
    if (n <= 0 || static_cast<size_t>(n) != length || std::memcmp(again, text, length) != 0) return false;
    out = r;
    return true;
}

bool ensure_run_dir() {
    const char* run_dir = gate_profile().run_dir;
    if (::mkdir(run_dir, 0700) != 0 && errno != EEXIST) return false;
    return private_dir_ok(run_dir);
}

bool write_run_record(const char* name, int64_t t1, int64_t t2, int code) {
    // Written only through the checked directory, never by a path that could
    // have been replaced since.
    const int dir = run_dir();
    if (dir < 0) return false;
    char temp_name[GATE_PATH_MAX];
    if (!pid_temp_name(".", name, temp_name)) return false;

    RunRecord r{};
    std::memcpy(r.token, active_record.token, sizeof r.token);
    r.pid = active_record.pid;
    r.start_time = active_record.start_time;
    r.t1 = t1;
    r.t2 = t2;
    r.code = code;
    const char* text = formatted(r);
    if (text == nullptr) return false;

    [[maybe_unused]] const bool health = std::strcmp(name, HEALTH_RECORD) == 0;
    GATE_CRASH_STEP(health ? "health.before" : "broker.before");
    // Exclusive creation: a file of the temporary name is not ours to remove.
    if (!replace_volatile_file_at(dir, name, temp_name, text)) return false;
    GATE_CRASH_STEP(health ? "health.after" : "broker.after");
    return true;
}

bool read_run_record(const char* name, int64_t* t1, int64_t* t2, int* code) {
    const int dir = run_dir();
    if (dir < 0) return false;
    char text[RUN_RECORD_CAPACITY];
    const bool broker = std::strcmp(name, BROKER_RECORD) == 0;
    // Both are held between reads: the broker's record is replaced about
    // twice a second, the health record only when its values change.
    HeldFile& held = broker ? held_broker : held_health;
    const long length = read_small_file_held(held, dir, name, text, sizeof text, true);
    if (length < 0) return false;
    RunRecord r{};
    if (!parse_run_record_again(text, static_cast<size_t>(length), broker, r)) return false;
    if (std::strcmp(r.token, active_record.token) != 0) return false;
    const bool own = r.pid == active_record.pid && r.start_time == active_record.start_time;
    if (!own && !(broker && r.pid == 0 && r.start_time == 0)) return false;
    *t1 = r.t1;
    *t2 = r.t2;
    *code = r.code;
    return true;
}

bool run_record_absent(const char* name) {
    char path[GATE_PATH_MAX];
    if (!run_path(name, path)) return false;
    struct stat status;
    return ::lstat(path, &status) != 0 && errno == ENOENT;
}

bool fresh_at(int64_t t, int64_t now) { return within(t, now, FRESH_MS); }

bool fresh(int64_t t) { return fresh_at(t, monotonic_ms()); }

bool broker_grace_at(int64_t t, int code, int64_t now) {
    return gate_config.variant == C1_VARIANT && code >= HEALTH_WAITING && code <= HEALTH_RECONNECTING &&
           within(t, now, BROKER_GRACE_MS);
}

bool broker_grace(int64_t t, int code) { return broker_grace_at(t, code, monotonic_ms()); }

}  // namespace keyfilter
