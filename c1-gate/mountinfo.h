// The kernel's mountinfo format, read strictly, and lookups in the own
// mount namespace's table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "active_record.h"

namespace c1gate {

constexpr int MOUNTINFO_MAX_ENTRIES = 512;
constexpr size_t MOUNTINFO_LINE_MAX = 16384;  // a line and its newline must fit with a NUL
constexpr size_t MOUNTINFO_MAX_BYTES = 1048576;
constexpr int MOUNTINFO_MAX_FIELDS = 64;

struct MountInfoEntry {
    int32_t mount_id;      // at least 1
    int32_t parent_id;
    int32_t shared_group;  // the "shared:N" peer group, 0 when none
    bool has_other_tags;   // any optional field but one well-formed peer group
    uint32_t major;
    uint32_t minor;
    const char* root;         // unescaped, begins with "/"; in the table's text
    const char* mount_point;  // unescaped, begins with "/"; in the table's text
};

// Root and mount point are at most 4095 bytes each (the reader refuses longer
// ones).
constexpr size_t MOUNTINFO_TEXT_MAX = 4096;

struct MountTable {
    int count;
    MountInfoEntry entries[MOUNTINFO_MAX_ENTRIES];
    // Every root and mount point, unescaped and NUL-terminated, one after the
    // other: a line's two texts never take more than the line itself, so
    // the whole file fits, and a short table touches a page or two of it.
    size_t text_used;
    char text[MOUNTINFO_MAX_BYTES];
};

// The own mount namespace as last read from /proc/self/mountinfo.
extern MountTable own_mounts;

// One accepted line as the reader hands it on. The texts lie in the reader's
// line buffer (unescaped in place) and last only until the visit returns.
struct MountInfoLine {
    int32_t mount_id;
    int32_t parent_id;
    int32_t shared_group;
    bool has_other_tags;
    uint32_t major;
    uint32_t minor;
    const char* root;
    const char* mount_point;
};

// Called for every accepted line, index counting from 0.
using MountInfoVisit = void (*)(const MountInfoLine& line, int index, void* context);

// Reads a mountinfo file with the same rules as mountinfo_parse, but hands
// each line to visit as it is accepted instead of keeping it: a reader that
// judges lines needs no table. True when the whole file was valid, with
// errno and count_out as for mountinfo_parse.
bool mountinfo_visit(const char* path, MountInfoVisit visit, void* context, int* count_out);

// Reads a mountinfo file into table. False on any deviation, with errno
// holding the failed call's error (ENOENT, ESRCH for a vanished process) or
// EINVAL. count_out is set only on success; the table is unusable after a
// failure.
bool mountinfo_parse(const char* path, MountTable& table, int* count_out);
// The same over text[0 .. length): the core that the file reader feeds.
bool mountinfo_parse_text(const char* text, size_t length, MountTable& table, int* count_out);
// Decodes the kernel's \ooo escapes in place; false for a bad escape.
bool mountinfo_unescape(char* text);

// Index in own_mounts of the single mount exactly at path; -1 when nothing is
// mounted at or below path; -2 when a mount lies below it or several sit at it.
int mount_find_exact(const char* path);
// base is "/", or path equals base, or path continues base with "/".
bool path_is_within(const char* path, const char* base);
// The entry is a bind mount of the mount's source: its device and root.
bool mount_is_source_of(const MountInfoEntry& entry, const ActiveMount& mount);
// The target (not followed) shows the source's identity when installed, the
// covered identity otherwise.
bool active_mount_path_shows(const ActiveMount& mount, bool installed);

}  // namespace c1gate
