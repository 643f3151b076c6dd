#include "mountinfo.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gate/number.h"
#include "gate/unique_fd.h"

namespace c1gate {

MountTable own_mounts;

namespace {

constexpr int MANDATORY_FIELDS = 6;  // mount id .. mount options
constexpr int FIELDS_AFTER_SEPARATOR = 3;
constexpr char PEER_GROUP_TAG[] = "shared:";

// Twice the most lines a file may have, so that probes stay short.
constexpr uint32_t MOUNT_ID_SLOTS = 2 * MOUNTINFO_MAX_ENTRIES;
static_assert((MOUNT_ID_SLOTS & (MOUNT_ID_SLOTS - 1)) == 0, "a power of two, for the mask");

// Splits a byte stream into lines and hands each to accept_line; shared by
// the file reader and the buffer parser so that both apply the same limits.
struct LineReader {
    MountInfoVisit visit;
    void* context;
    int count;     // lines accepted so far
    size_t total;  // their bytes, newlines included
    size_t fill;   // bytes of the current line
    // The mount ids accepted so far, hashed (0 marks a free slot): a repeat is
    // found without comparing each id with every earlier one.
    int32_t ids[MOUNT_ID_SLOTS];
    char line[MOUNTINFO_LINE_MAX];
};

// False when the id was already seen; otherwise remembers it.
bool remember_mount_id(LineReader& reader, int32_t id) {
    uint32_t slot = (static_cast<uint32_t>(id) * 2654435761u) >> 22;  // top 10 bits
    static_assert(MOUNT_ID_SLOTS == 1u << 10, "the shift above picks one slot");
    while (reader.ids[slot] != 0) {
        if (reader.ids[slot] == id) return false;
        slot = (slot + 1) & (MOUNT_ID_SLOTS - 1);
    }
    reader.ids[slot] = id;
    return true;
}

bool fail_invalid() {
    errno = EINVAL;
    return false;
}

bool parse_id(const char* text, int32_t* out) {
    uint64_t value = 0;
    if (!parse_decimal_u64(text, std::strlen(text), &value) || value > INT32_MAX) return false;
    *out = static_cast<int32_t>(value);
    return true;
}

// An unsigned decimal number that fits 32 bits, digits only.
bool parse_u32(const char* text, size_t length, uint32_t* out) {
    if (length == 0 || length > 10) return false;
    uint64_t value = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (value > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

bool parse_device(const char* text, uint32_t* major_out, uint32_t* minor_out) {
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr) return false;
    return parse_u32(text, static_cast<size_t>(colon - text), major_out) &&
           parse_u32(colon + 1, std::strlen(colon + 1), minor_out);
}

bool parse_path_field(char* field) {
    if (std::strlen(field) >= MOUNTINFO_TEXT_MAX) return false;
    return mountinfo_unescape(field) && field[0] == '/';
}

// Reads the optional fields into the entry; false when the line must fail:
// a peer group of 0, or a second peer-group field.
bool parse_tags(char* const* fields, int first, int end, MountInfoLine& entry) {
    constexpr size_t TAG_LENGTH = sizeof PEER_GROUP_TAG - 1;
    entry.shared_group = 0;
    entry.has_other_tags = false;
    bool seen_group = false;
    for (int i = first; i < end; i++) {
        const char* field = fields[i];
        uint64_t group = 0;
        bool is_group = std::strncmp(field, PEER_GROUP_TAG, TAG_LENGTH) == 0 &&
                        parse_decimal_u64(field + TAG_LENGTH, std::strlen(field + TAG_LENGTH), &group);
        if (!is_group) {
            entry.has_other_tags = true;
            continue;
        }
        // A group number the entry cannot hold is refused like group 0.
        if (group < 1 || group > INT32_MAX || seen_group) return false;
        seen_group = true;
        entry.shared_group = static_cast<int32_t>(group);
    }
    return true;
}

// One complete line, newline included, NUL-terminated in reader.line.
bool accept_line(LineReader& reader) {
    reader.total += reader.fill;
    if (reader.total > MOUNTINFO_MAX_BYTES || reader.count >= MOUNTINFO_MAX_ENTRIES)
        return fail_invalid();

    // Fields are separated by runs of blanks; the line's only newline is its
    // last byte, which ends the last field.
    char* fields[MOUNTINFO_MAX_FIELDS];
    int field_count = 0;
    char* p = reader.line;
    char* const end = reader.line + reader.fill - 1;
    *end = '\0';
    while (p < end) {
        if (*p == ' ') {
            *p++ = '\0';
            continue;
        }
        if (field_count == MOUNTINFO_MAX_FIELDS) return fail_invalid();
        fields[field_count++] = p;
        char* blank = static_cast<char*>(std::memchr(p, ' ', static_cast<size_t>(end - p)));
        p = blank != nullptr ? blank : end;
    }
    if (field_count < MANDATORY_FIELDS + 1) return fail_invalid();
    int separator = -1;
    for (int i = MANDATORY_FIELDS; i < field_count && separator < 0; i++)
        if (std::strcmp(fields[i], "-") == 0) separator = i;
    if (separator < 0 || field_count - separator - 1 != FIELDS_AFTER_SEPARATOR) return fail_invalid();

    MountInfoLine entry;
    if (!parse_id(fields[0], &entry.mount_id) || !parse_id(fields[1], &entry.parent_id) ||
        entry.mount_id < 1)
        return fail_invalid();
    if (!parse_device(fields[2], &entry.major, &entry.minor)) return fail_invalid();
    if (!parse_path_field(fields[3]) || !parse_path_field(fields[4])) return fail_invalid();
    entry.root = fields[3];
    entry.mount_point = fields[4];
    if (!parse_tags(fields, MANDATORY_FIELDS, separator, entry)) return fail_invalid();
    if (!remember_mount_id(reader, entry.mount_id)) return fail_invalid();
    reader.visit(entry, reader.count, reader.context);
    reader.count++;
    return true;
}

bool feed(LineReader& reader, const char* data, size_t length) {
    while (length > 0) {
        const char* newline = static_cast<const char*>(std::memchr(data, '\n', length));
        const size_t take = newline != nullptr ? static_cast<size_t>(newline - data) + 1 : length;
        const size_t content = newline != nullptr ? take - 1 : take;
        if (std::memchr(data, '\0', content) != nullptr) return fail_invalid();
        // The buffer holds at most MOUNTINFO_LINE_MAX - 1 bytes and a NUL, so
        // a longer line, newline included, fails the whole file.
        if (reader.fill + content > MOUNTINFO_LINE_MAX - 2) return fail_invalid();
        std::memcpy(reader.line + reader.fill, data, take);
        reader.fill += take;
        data += take;
        length -= take;
        if (newline != nullptr) {
            reader.line[reader.fill] = '\0';
            if (!accept_line(reader)) return false;
            reader.fill = 0;
        }
    }
    return true;
}

bool finish(LineReader& reader, int* count_out) {
    if (reader.fill != 0 || reader.count == 0) return fail_invalid();
    *count_out = reader.count;
    return true;
}

void start(LineReader& reader, MountInfoVisit visit, void* context) {
    reader.visit = visit;
    reader.context = context;
    reader.count = 0;
    reader.total = 0;
    reader.fill = 0;
    std::memset(reader.ids, 0, sizeof reader.ids);
}

// Copies text into the table's text; nullptr when it would not fit, which
// the reader's limit on the whole file rules out.
const char* keep_text(MountTable& table, const char* text) {
    const size_t size = std::strlen(text) + 1;
    if (size > sizeof table.text - table.text_used) return nullptr;
    char* kept = table.text + table.text_used;
    std::memcpy(kept, text, size);
    table.text_used += size;
    return kept;
}

void keep_in_table(const MountInfoLine& line, int index, void* context) {
    MountTable& table = *static_cast<MountTable*>(context);
    if (index == 0) table.text_used = 0;
    MountInfoEntry& entry = table.entries[index];
    entry.mount_id = line.mount_id;
    entry.parent_id = line.parent_id;
    entry.shared_group = line.shared_group;
    entry.has_other_tags = line.has_other_tags;
    entry.major = line.major;
    entry.minor = line.minor;
    entry.root = keep_text(table, line.root);
    entry.mount_point = keep_text(table, line.mount_point);
}

// Every kept entry has both its texts.
bool table_complete(const MountTable& table, int count) {
    for (int i = 0; i < count; i++)
        if (table.entries[i].root == nullptr || table.entries[i].mount_point == nullptr) return fail_invalid();
    return true;
}

}  // namespace

bool mountinfo_visit(const char* path, MountInfoVisit visit, void* context, int* count_out) {
    errno = 0;
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    LineReader reader;
    start(reader, visit, context);
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (!feed(reader, chunk, static_cast<size_t>(n))) return false;
    }
    return finish(reader, count_out);
}

bool mountinfo_parse(const char* path, MountTable& table, int* count_out) {
    int count = 0;
    if (!mountinfo_visit(path, keep_in_table, &table, &count) || !table_complete(table, count)) return false;
    table.count = count;
    *count_out = count;
    return true;
}

bool mountinfo_parse_text(const char* text, size_t length, MountTable& table, int* count_out) {
    LineReader reader;
    start(reader, keep_in_table, &table);
    if (!feed(reader, text, length) || !finish(reader, count_out) || !table_complete(table, reader.count))
        return false;
    table.count = reader.count;
    return true;
}

bool mountinfo_unescape(char* text) {
    char* out = text;
    for (const char* in = text; *in != '\0'; in++) {
        if (*in != '\\') {
            *out++ = *in;
            continue;
        }
        int value = 0;
        for (int i = 1; i <= 3; i++) {
            if (in[i] < '0' || in[i] > '7') return false;  // also stops at the NUL
            value = value * 8 + (in[i] - '0');
        }
        if (value == 0 || value > 255) return false;
        *out++ = static_cast<char>(value);
        in += 3;
    }
    *out = '\0';
    return true;
}

int mount_find_exact(const char* path) {
    int found = -1;
    for (int i = 0; i < own_mounts.count; i++) {
        const char* mount_point = own_mounts.entries[i].mount_point;
        if (!path_is_within(mount_point, path)) continue;
        if (std::strcmp(mount_point, path) != 0 || found >= 0) return -2;
        found = i;
    }
    return found;
}

bool path_is_within(const char* path, const char* base) {
    if (std::strcmp(base, "/") == 0) return true;
    size_t length = std::strlen(base);
    return std::strncmp(path, base, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

namespace {
constexpr const char* DELETED_MARK = "//deleted";
}

bool mount_is_source_of(const MountInfoEntry& entry, const ActiveMount& mount) {
    // The C library's major() and minor() split of a 64-bit device number.
    uint64_t d = mount.source_dev;
    uint64_t major = ((d >> 8) & 0xfffu) | ((d >> 32) & 0xfffff000u);
    uint64_t minor = (d & 0xffu) | ((d >> 12) & 0xffffff00u);
    if (major != entry.major || minor != entry.minor) return false;
    if (std::strcmp(entry.root, mount.root) == 0) return true;
    // The source was unlinked since (the arming party placed a new gate):
    // the kernel marks the root, and the mount still shows the same file.
    const size_t length = std::strlen(mount.root);
    return std::strncmp(entry.root, mount.root, length) == 0 && std::strcmp(entry.root + length, DELETED_MARK) == 0;
}

bool active_mount_path_shows(const ActiveMount& mount, bool installed) {
    struct stat status;
    if (::lstat(mount.target, &status) != 0) return false;
    uint64_t dev = installed ? mount.source_dev : mount.covered_dev;
    uint64_t ino = installed ? mount.source_ino : mount.covered_ino;
    return static_cast<uint64_t>(status.st_dev) == dev && static_cast<uint64_t>(status.st_ino) == ino;
}

}  // namespace c1gate
