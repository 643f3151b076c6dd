// The journal of one guarded attempt: <StateDir>/active.
#pragma once

#include <cstddef>
#include <cstdint>

namespace c1gate {

constexpr int MAX_MOUNT_ENTRIES = 32;
constexpr long ACTIVE_RECORD_MAX_TEXT = 32L * 8448 + 1024;  // 271360, the read buffer

struct ActiveMount {
    int32_t mount_id;      // -1 journalled, >= 1 the kernel's mount id, 0 no mount
    int32_t target_index;  // 0 .. 2, index into the home targets
    int32_t primary;       // 1 the protected path itself, 0 a peer-group copy
    uint64_t source_dev;
    uint64_t source_ino;
    uint64_t covered_dev;
    uint64_t covered_ino;
    char root[4096];
    char target[4096];
};

struct ActiveRecord {
    char token[33];  // empty when no record is loaded
    long guardian_pid;
    uint64_t guardian_start;
    int64_t beat_ms;
    int32_t mount_count;
    ActiveMount mounts[MAX_MOUNT_ENTRIES];
};

// The process-wide in-memory copy of the file.
extern ActiveRecord active_record;

// 1 valid record loaded, 0 no file, -1 present but unreadable or invalid.
// The in-memory record is cleared first and stays cleared unless 1.
int read_active_record();
// The reader's core over text[0 .. length), which a NUL must follow: true
// loads a valid record; false leaves the in-memory record cleared.
bool parse_active_record(const char* text, size_t length);
// Writes the in-memory record atomically; refuses unless the config is
// unchanged and the record's token is the config token.
bool write_active_record();
// The clean-path rule for roots and targets.
bool path_is_clean(const char* path);
// Clears the in-memory record.
void clear_active_record();

// Set while the loaded record is undone under its own token rather than the
// config's: another installation's record whose guardian is gone, or a
// guardian's own record after its config changed or vanished. Cleared with
// the record (every read clears it).
extern bool active_record_adopted;
// The guardian the loaded record names is a live process of this boot (the
// caller itself included). A record of the loaded config from an earlier
// boot names nothing alive.
bool recorded_guardian_alive();
// Makes the loaded record one this process may undo: true for no record or
// one of the config's token; another token's record is adopted when its
// guardian is not alive, and refused (false) while it lives.
bool adopt_foreign_record();

}  // namespace c1gate
