#include "active_record.h"

#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "gate/config.h"
#include "gate/crash_step.h"
#include "gate/files.h"
#include "gate/process.h"
#include "gate/profile.h"

namespace c1gate {

ActiveRecord active_record;
bool active_record_adopted = false;

namespace {

constexpr const char* ACTIVE_NAME = "active";
constexpr long MOUNT_LINE_TEXT = 8448;  // room the writer gives each mount line
constexpr long HEADER_TEXT = 1024;

// The header and mount-line patterns are the file format: their
// formatted-scan reading (white-space runs, optional signs) is what a valid
// record is, so the reader uses them as they stand.
constexpr const char* HEADER_SCAN = "VRSL-ACTIVE-2\n%32[a-f0-9]\n%ld %llu %lld\n%d\n%n";
constexpr const char* MOUNT_SCAN = "%d %d %d %llu %llu %llu %llu %4095s %4095s\n%n";
constexpr const char* HEADER_FORMAT = "VRSL-ACTIVE-2\n%s\n%ld %llu %lld\n%d\n";
constexpr const char* MOUNT_FORMAT = "%d %d %d %llu %llu %llu %llu %s %s\n";

bool active_path(char* out, size_t capacity) {
    int n = std::snprintf(out, capacity, "%s/%s", gate_profile().state_dir, ACTIVE_NAME);
    return n > 0 && static_cast<size_t>(n) < capacity;
}

// Checks mount i against the record's invariants and the mounts before it.
bool mount_is_valid(int index) {
    const ActiveMount& m = active_record.mounts[index];
    if (m.mount_id < -1) return false;
    if (m.target_index < 0 || m.target_index > 2) return false;
    if (m.primary != 0 && m.primary != 1) return false;
    if (m.source_ino == 0 || m.covered_ino == 0) return false;
    if (!path_is_clean(m.root) || !path_is_clean(m.target)) return false;
    for (int j = 0; j < index; j++)
        if (std::strcmp(active_record.mounts[j].target, m.target) == 0) return false;
    return true;
}

// Scans the text of a record into active_record; false on any deviation.
bool scan_record(const char* text, size_t length) {
    long pid = 0;
    unsigned long long start = 0;
    long long beat = 0;
    int count = 0;
    int used = 0;
    if (std::sscanf(text, HEADER_SCAN, active_record.token, &pid, &start, &beat, &count, &used) != 5)
        return false;
    if (!token_is_valid(active_record.token) || pid < 2 || beat < 0) return false;
    if (count < 0 || count > MAX_MOUNT_ENTRIES) return false;
    active_record.guardian_pid = pid;
    active_record.guardian_start = start;
    active_record.beat_ms = beat;
    active_record.mount_count = count;

    size_t pos = static_cast<size_t>(used);
    for (int i = 0; i < count; i++) {
        ActiveMount& m = active_record.mounts[i];
        unsigned long long source_dev = 0, source_ino = 0, covered_dev = 0, covered_ino = 0;
        used = 0;
        int n = std::sscanf(text + pos, MOUNT_SCAN, &m.mount_id, &m.target_index, &m.primary,
                            &source_dev, &source_ino, &covered_dev, &covered_ino, m.root,
                            m.target, &used);
        if (n != 9 || used == 0) return false;
        m.source_dev = source_dev;
        m.source_ino = source_ino;
        m.covered_dev = covered_dev;
        m.covered_ino = covered_ino;
        if (!mount_is_valid(i)) return false;
        pos += static_cast<size_t>(used);
    }
    return pos == length;
}

}  // namespace

void clear_active_record() {
    // Only the mounts that can hold anything: those counted, and the one an
    // append may have begun. The rest is zero already, and stays untouched.
    const int count = active_record.mount_count;
    const int used = count >= 0 && count < MAX_MOUNT_ENTRIES ? count + 1 : MAX_MOUNT_ENTRIES;
    std::memset(active_record.mounts, 0, static_cast<size_t>(used) * sizeof active_record.mounts[0]);
    std::memset(&active_record, 0, offsetof(ActiveRecord, mounts));
    active_record_adopted = false;
}

bool recorded_guardian_alive() {
    if (active_record.guardian_pid < 2 || active_record.guardian_start == 0) return false;
    if (!same_boot && std::strcmp(active_record.token, gate_config.token) == 0) return false;
    return process_identity_live({active_record.guardian_pid, active_record.guardian_start});
}

bool adopt_foreign_record() {
    if (active_record.token[0] == '\0' || std::strcmp(active_record.token, gate_config.token) == 0) return true;
    if (recorded_guardian_alive()) return false;
    active_record_adopted = true;
    return true;
}

int read_active_record() {
    // Static rather than allocated: a buffer this size would be mapped and
    // unmapped on every read, while only the pages a record fills are ever
    // touched here.
    static char buffer[ACTIVE_RECORD_MAX_TEXT];
    clear_active_record();
    char path[GATE_PATH_MAX];
    if (!active_path(path, sizeof path)) return -1;

    long length = read_small_file(path, buffer, sizeof buffer, true);
    if (length < 0) {
        struct stat status;
        if (::lstat(path, &status) == 0) return -1;
        return errno == ENOENT ? 0 : -1;
    }
    return parse_active_record(buffer, static_cast<size_t>(length)) ? 1 : -1;
}

bool parse_active_record(const char* text, size_t length) {
    clear_active_record();
    if (scan_record(text, length)) return true;
    clear_active_record();
    return false;
}

bool write_active_record() {
    // An adopted record is journalled under its own token while it is undone.
    if (!active_record_adopted) {
        if (!config_unchanged()) return false;
        if (std::strncmp(active_record.token, gate_config.token, sizeof active_record.token) != 0)
            return false;
    }
    // A count outside the record's range would index past the mounts.
    if (active_record.mount_count < 0 || active_record.mount_count > MAX_MOUNT_ENTRIES) return false;

    // Kept with the program rather than taken from the heap: a journal that
    // cannot be written for want of memory would burn the token.
    static char text[MAX_MOUNT_ENTRIES * MOUNT_LINE_TEXT + HEADER_TEXT];
    const size_t capacity = static_cast<size_t>(active_record.mount_count * MOUNT_LINE_TEXT + HEADER_TEXT);

    size_t used = 0;
    int n = std::snprintf(text, capacity, HEADER_FORMAT, active_record.token,
                          active_record.guardian_pid,
                          static_cast<unsigned long long>(active_record.guardian_start),
                          static_cast<long long>(active_record.beat_ms), active_record.mount_count);
    bool fits = n >= 0 && static_cast<size_t>(n) < capacity;
    if (fits) used = static_cast<size_t>(n);
    for (int i = 0; fits && i < active_record.mount_count; i++) {
        const ActiveMount& m = active_record.mounts[i];
        n = std::snprintf(text + used, capacity - used, MOUNT_FORMAT, m.mount_id, m.target_index,
                          m.primary, static_cast<unsigned long long>(m.source_dev),
                          static_cast<unsigned long long>(m.source_ino),
                          static_cast<unsigned long long>(m.covered_dev),
                          static_cast<unsigned long long>(m.covered_ino), m.root, m.target);
        fits = n >= 0 && static_cast<size_t>(n) < capacity - used;
        if (fits) used += static_cast<size_t>(n);
    }
    bool written = false;
    if (fits) {
        GATE_CRASH_STEP("journal.before");
        written = write_state_file(ACTIVE_NAME, text);
        if (written) GATE_CRASH_STEP("journal.after");
    }
    return written;
}

bool path_is_clean(const char* path) {
    static constexpr char ALLOWED[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./-";
    if (path[0] != '/') return false;
    size_t length = std::strlen(path);
    if (length >= GATE_PATH_MAX) return false;
    if (std::strstr(path, "//") != nullptr || std::strstr(path, "/../") != nullptr ||
        std::strstr(path, "/./") != nullptr)
        return false;
    if (length >= 3 && std::strcmp(path + length - 3, "/..") == 0) return false;
    if (length >= 2 && std::strcmp(path + length - 2, "/.") == 0) return false;
    for (size_t i = 0; i < length; i++)
        if (std::strchr(ALLOWED, path[i]) == nullptr) return false;
    return true;
}

}  // namespace c1gate
