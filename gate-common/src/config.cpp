#include "gate/config.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "gate/files.h"
#include "gate/number.h"
#include "gate/profile.h"

GateConfig gate_config;
bool same_boot = false;

namespace {

constexpr size_t BOOT_ID_CAPACITY = 64;
constexpr size_t TOKEN_LENGTH = 32;
constexpr size_t BOOT_ID_LENGTH = 36;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool boot_id_is_valid(const char* text) {
    for (size_t i = 0; i < BOOT_ID_LENGTH; i++) {
        bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_place ? text[i] != '-' : !is_lower_hex(text[i])) return false;
    }
    return text[BOOT_ID_LENGTH] == '\0';
}

// Walks the config text; every step either advances or fails the load.
struct Cursor {
    const char* text;
    size_t pos;
    size_t length;
};

bool take_literal(Cursor& c, const char* literal) {
    size_t n = std::strlen(literal);
    if (c.length - c.pos < n || std::memcmp(c.text + c.pos, literal, n) != 0) return false;
    c.pos += n;
    return true;
}

// The magic line and "token ", in the profile's order; the match is the variant.
bool take_header(Cursor& c, int* variant_out) {
    const GateProfile& profile = gate_profile();
    for (int i = 0; i < profile.config_magic_count; i++) {
        Cursor attempt = c;
        if (take_literal(attempt, profile.config_magics[i]) && take_literal(attempt, "\n") &&
            take_literal(attempt, "token ")) {
            c = attempt;
            *variant_out = i;
            return true;
        }
    }
    return false;
}

// Copies exactly width bytes that end with a line feed, and moves past it.
bool take_fixed_line(Cursor& c, size_t width, char* out) {
    if (c.length - c.pos < width + 1 || c.text[c.pos + width] != '\n') return false;
    std::memcpy(out, c.text + c.pos, width);
    out[width] = '\0';
    c.pos += width + 1;
    return true;
}

bool take_number_line(Cursor& c, const char* label, uint64_t* value_out) {
    if (!take_literal(c, label)) return false;
    const void* end = std::memchr(c.text + c.pos, '\n', c.length - c.pos);
    if (end == nullptr) return false;
    size_t digits = static_cast<size_t>(static_cast<const char*>(end) - (c.text + c.pos));
    if (!parse_decimal_u64(c.text + c.pos, digits, value_out)) return false;
    c.pos += digits + 1;
    return true;
}

// The line the cursor is on, from 1, and whether that line ends with a
// carriage return before its line feed (a file written with CRLF line ends).
int line_at(const Cursor& c, size_t start) {
    int line = 1;
    for (size_t i = 0; i < start && i < c.length; i++)
        if (c.text[i] == '\n') line++;
    return line;
}

bool line_ends_with_cr(const Cursor& c, size_t start) {
    size_t begin = start;
    while (begin > 0 && c.text[begin - 1] != '\n') begin--;
    const void* end = std::memchr(c.text + begin, '\n', c.length - begin);
    const size_t stop = end == nullptr ? c.length : static_cast<size_t>(static_cast<const char*>(end) - c.text);
    return stop > begin && c.text[stop - 1] == '\r';
}

ConfigProblem problem_at(const Cursor& c, size_t start, const char* what) {
    return {line_at(c, start), line_ends_with_cr(c, start) ? "crlf" : what};
}

}  // namespace

ConfigProblem config_problem(const char* text, size_t length, GateConfig& out) {
    Cursor c{text, 0, length};
    if (!take_header(c, &out.variant)) {
        // The magic line alone may be right and the token line's label wrong.
        const GateProfile& profile = gate_profile();
        for (int i = 0; i < profile.config_magic_count; i++) {
            Cursor attempt = c;
            if (take_literal(attempt, profile.config_magics[i]) && take_literal(attempt, "\n"))
                return problem_at(c, attempt.pos, "token");
        }
        return problem_at(c, 0, "magic");
    }
    size_t start = c.pos;
    if (!take_fixed_line(c, TOKEN_LENGTH, out.token) || !token_is_valid(out.token))
        return problem_at(c, start, "token");
    start = c.pos;
    if (!take_literal(c, "boot ") || !take_fixed_line(c, BOOT_ID_LENGTH, out.boot_id) ||
        !boot_id_is_valid(out.boot_id))
        return problem_at(c, start, "boot");
    constexpr struct {
        const char* label;
        const char* what;
    } NUMBERS[] = {{"dev ", "dev"}, {"ino ", "ino"}, {"size ", "size"}, {"mtime_ns ", "mtime_ns"}};
    uint64_t* values[] = {&out.identity.dev, &out.identity.ino, &out.identity.size, &out.identity.mtime_ns};
    for (size_t i = 0; i < sizeof NUMBERS / sizeof NUMBERS[0]; i++) {
        start = c.pos;
        if (!take_number_line(c, NUMBERS[i].label, values[i])) return problem_at(c, start, NUMBERS[i].what);
    }
    if (c.pos != c.length) return problem_at(c, c.pos, "trailing");
    return {0, nullptr};
}

bool config_parse(const char* text, size_t length, GateConfig& out) {
    return config_problem(text, length, out).what == nullptr;
}

namespace {

// The boot id file that a load of this process has read whole, or "". The
// running kernel's boot id cannot change while the process lives, so the
// reloads that only ask whether the config still says the same (a guardian
// asks on every heartbeat) need not read it again.
char boot_id_read_from[256];

// The running kernel's boot id, without its line feed.
bool read_running_boot_id(char (&out)[BOOT_ID_CAPACITY]) {
    long n = read_small_file(gate_profile().boot_id_path, out, sizeof out, false);
    if (n != static_cast<long>(BOOT_ID_LENGTH + 1) || out[BOOT_ID_LENGTH] != '\n') return false;
    out[BOOT_ID_LENGTH] = '\0';
    return true;
}

// Kept open: a guardian reads the config again on every heartbeat.
HeldFile held_config;

bool load_config_file(GateConfig& out) {
    char path[GATE_PATH_MAX];
    if (!state_file_path("config", path)) return false;
    char text[CONFIG_TEXT_CAPACITY];
    long length = read_small_file_held(held_config, AT_FDCWD, path, text, sizeof text, true);
    if (length < 0) return false;
    return config_parse(text, static_cast<size_t>(length), out);
}

bool same_config(const GateConfig& a, const GateConfig& b) {
    return std::strcmp(a.token, b.token) == 0 && std::strcmp(a.boot_id, b.boot_id) == 0 &&
           a.identity.dev == b.identity.dev && a.identity.ino == b.identity.ino &&
           a.identity.size == b.identity.size && a.identity.mtime_ns == b.identity.mtime_ns &&
           (!gate_profile().config_compare_variant || a.variant == b.variant);
}

}  // namespace

long read_config_text(char (&text)[CONFIG_TEXT_CAPACITY], bool strict) {
    char path[GATE_PATH_MAX];
    if (!state_file_path("config", path)) return -1;
    return read_small_file(path, text, sizeof text, strict);
}

bool token_is_valid(const char* text) {
    for (size_t i = 0; i < TOKEN_LENGTH; i++)
        if (!is_lower_hex(text[i])) return false;
    return text[TOKEN_LENGTH] == '\0';
}

bool config_load() {
    if (!load_config_file(gate_config)) return false;

    const char* boot_id_path = gate_profile().boot_id_path;
    char running[BOOT_ID_CAPACITY];
    if (!read_running_boot_id(running)) {
        boot_id_read_from[0] = '\0';
        return false;
    }
    same_boot = std::strcmp(running, gate_config.boot_id) == 0;
    const int n = std::snprintf(boot_id_read_from, sizeof boot_id_read_from, "%s", boot_id_path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof boot_id_read_from) boot_id_read_from[0] = '\0';
    return true;
}

bool running_boot_id(char (&out)[37]) {
    char running[BOOT_ID_CAPACITY];
    if (!read_running_boot_id(running)) return false;
    std::memcpy(out, running, BOOT_ID_LENGTH + 1);
    return true;
}

bool config_unchanged() {
    // A load as config_load makes it, into a copy: the loaded record and
    // same_boot stay as they are whatever the outcome.
    GateConfig now{};
    if (!load_config_file(now)) return false;
    if (std::strcmp(boot_id_read_from, gate_profile().boot_id_path) != 0) {
        char running[BOOT_ID_CAPACITY];
        if (!read_running_boot_id(running)) return false;
    }
    return same_config(now, gate_config);
}

bool file_matches_identity(const struct stat& status, const FileIdentity& identity) {
    // A time before 1970 or beyond the 64-bit nanosecond range equals no
    // recorded value; modular arithmetic must not make it match one.
    if (status.st_mtim.tv_sec < 0 || status.st_mtim.tv_nsec < 0) return false;
    uint64_t mtime_ns = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(status.st_mtim.tv_sec), 1000000000ULL,
                               &mtime_ns) ||
        __builtin_add_overflow(mtime_ns, static_cast<uint64_t>(status.st_mtim.tv_nsec), &mtime_ns))
        return false;
    return static_cast<uint64_t>(status.st_dev) == identity.dev &&
           static_cast<uint64_t>(status.st_ino) == identity.ino &&
           static_cast<uint64_t>(status.st_size) == identity.size && mtime_ns == identity.mtime_ns;
}
