// The active record's text on any bytes. A record the reader accepts must
// hold its invariants, must be refused with a further line that is not white
// space, and the writer's text for it (the canonical form) must be
// accepted again and read back as the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "active_record.h"
#include "fuzz_support.h"
#include "gate/config.h"

using namespace c1gate;

namespace {

using fuzz::require;

// Copy of the record from the first parse, needed because each later parse works on the same
// global active_record.
ActiveRecord first;

// The file format as the writer produces it.
size_t format_record(const ActiveRecord& r, char* out, size_t capacity) {
    // The header is four lines, ending with the mount count, and one line per mount follows.
    // snprintf returns the length it wanted to write, so a result at or above capacity means the
    // text was cut.
    int n = std::snprintf(out, capacity, "VRSL-ACTIVE-2\n%s\n%ld %llu %lld\n%d\n", r.token,
                          r.guardian_pid, static_cast<unsigned long long>(r.guardian_start),
                          static_cast<long long>(r.beat_ms), r.mount_count);
    require(n > 0 && static_cast<size_t>(n) < capacity, "the header fits");
    size_t used = static_cast<size_t>(n);
    for (int i = 0; i < r.mount_count; i++) {
        const ActiveMount& m = r.mounts[i];
        // used is below capacity here, because each earlier write was required to fit with room
        // for its NUL, so the unsigned subtraction cannot wrap.
        n = std::snprintf(out + used, capacity - used, "%d %d %d %llu %llu %llu %llu %s %s\n",
                          m.mount_id, m.target_index, m.primary,
                          static_cast<unsigned long long>(m.source_dev),
                          static_cast<unsigned long long>(m.source_ino),
                          static_cast<unsigned long long>(m.covered_dev),
                          static_cast<unsigned long long>(m.covered_ino), m.root, m.target);
        require(n > 0 && static_cast<size_t>(n) < capacity - used, "a mount line fits");
        used += static_cast<size_t>(n);
    }
    return used;
}

// Compares field by field instead of by memory, so bytes after a string's NUL, padding and mount
// slots past mount_count do not matter. The counts are compared before the loop, which makes one
// bound valid for both records.
bool same_record(const ActiveRecord& a, const ActiveRecord& b) {
    if (std::strcmp(a.token, b.token) != 0 || a.guardian_pid != b.guardian_pid ||
        a.guardian_start != b.guardian_start || a.beat_ms != b.beat_ms ||
        a.mount_count != b.mount_count)
        return false;
    for (int i = 0; i < a.mount_count; i++) {
        const ActiveMount& x = a.mounts[i];
        const ActiveMount& y = b.mounts[i];
        if (x.mount_id != y.mount_id || x.target_index != y.target_index || x.primary != y.primary ||
            x.source_dev != y.source_dev || x.source_ino != y.source_ino ||
            x.covered_dev != y.covered_dev || x.covered_ino != y.covered_ino ||
            std::strcmp(x.root, y.root) != 0 || std::strcmp(x.target, y.target) != 0)
            return false;
    }
    return true;
}

void check_invariants(const ActiveRecord& r) {
    require(token_is_valid(r.token), "a valid token");
    require(r.guardian_pid >= 2 && r.beat_ms >= 0, "guardian and beat in range");
    // This must precede the loop, which uses mount_count to index mounts.
    require(r.mount_count >= 0 && r.mount_count <= MAX_MOUNT_ENTRIES, "mount count in range");
    for (int i = 0; i < r.mount_count; i++) {
        const ActiveMount& m = r.mounts[i];
        // A mount_id of -1 is accepted, while an inode number of 0 is not.
        require(m.mount_id >= -1 && m.target_index >= 0 && m.target_index <= 2 &&
                    (m.primary == 0 || m.primary == 1) && m.source_ino != 0 && m.covered_ino != 0,
                "mount fields in range");
        require(path_is_clean(m.root) && path_is_clean(m.target), "clean paths");
        // Comparing each entry with the earlier ones covers every pair once: three mounts take 0 +
        // 1 + 2 = 3 comparisons.
        for (int j = 0; j < i; j++)
            require(std::strcmp(r.mounts[j].target, m.target) != 0, "targets are unique");
    }
}

}  // namespace

// Up to three parses run per input: the raw bytes, the same bytes with a tail that must be
// refused, and the canonical text. An input refused at the first parse ends the run early and
// still returns 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CString text(data, size);
    if (!parse_active_record(text.get(), size)) {
        // The comparison spans the whole struct, unused mount slots included, so a field left
        // behind by a parse that failed halfway is caught.
        static const ActiveRecord zero{};
        require(std::memcmp(&active_record, &zero, sizeof zero) == 0, "a refused record stays cleared");
        return 0;
    }
    check_invariants(active_record);
    // Must happen before the next parse, which is expected to be refused and so to leave
    // active_record cleared.
    std::memcpy(&first, &active_record, sizeof first);

    // A line feed first, so that the byte cannot continue the last field.
    char* longer = static_cast<char*>(std::malloc(size + 3));
    require(longer != nullptr, "memory for the longer text");
    std::memcpy(longer, data, size);
    // Three bytes are copied, the NUL included, but the parser is told size + 2: an input of 100
    // bytes gets a 103-byte buffer and is parsed as 102.
    std::memcpy(longer + size, "\nx", 3);
    const bool refused = !parse_active_record(longer, size + 2);
    std::free(longer);
    require(refused, "nothing may follow the last line");

    // The buffer size is itself a check: format_record fails if an accepted record's canonical
    // text and its NUL do not fit in ACTIVE_RECORD_MAX_TEXT bytes.
    const size_t capacity = static_cast<size_t>(ACTIVE_RECORD_MAX_TEXT);
    char* canonical = static_cast<char*>(std::malloc(capacity));
    require(canonical != nullptr, "memory for the canonical text");
    const size_t length = format_record(first, canonical, capacity);
    const bool again = parse_active_record(canonical, length);
    std::free(canonical);
    require(again, "the writer's text for an accepted record is accepted");
    // active_record now holds the result of parsing the canonical text, so this compares two
    // separate parses.
    require(same_record(first, active_record), "and reads back the same record");
    return 0;
}
