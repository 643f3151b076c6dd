// The mountinfo reader on any bytes, twice: through the buffer parser and
// through the file reader (a memfd read in chunks), which must agree. An
// accepted table must hold what the lookups rely on.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz_support.h"
#include "gate/unique_fd.h"
#include "mountinfo.h"

using namespace c1gate;

namespace {

using fuzz::require;

// A second table, so that both readers' results exist at once for comparison. The buffer parser
// fills own_mounts, the table against which check_entry tests the index from mount_find_exact.
MountTable from_file;

// The strings are compared up to their terminators, so bytes left over behind them do not count.
bool same_entry(const MountInfoEntry& a, const MountInfoEntry& b) {
    return a.mount_id == b.mount_id && a.parent_id == b.parent_id &&
           a.shared_group == b.shared_group && a.has_other_tags == b.has_other_tags &&
           a.major == b.major && a.minor == b.minor && std::strcmp(a.root, b.root) == 0 &&
           std::strcmp(a.mount_point, b.mount_point) == 0;
}

// Opening the /proc/self/fd path gives a new file description at offset 0, so the memfd needs no
// rewind after the writes. fd must stay open until the parse returns, because the path names it.
bool parse_through_file(const uint8_t* data, size_t size, int* count_out) {
    UniqueFd fd(memfd_create("mountinfo", MFD_CLOEXEC));
    require(fd.valid(), "memfd_create");
    size_t done = 0;
    // A write may be short, hence the loop; an empty input skips it and leaves an empty file.
    while (done < size) {
        ssize_t n = write(fd.get(), data + done, size - done);
        require(n > 0, "write to the memfd");
        done += static_cast<size_t>(n);
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd.get());
    return mountinfo_parse(path, from_file, count_out);
}

void check_entry(int index) {
    const MountInfoEntry& e = own_mounts.entries[index];
    require(e.mount_id >= 1 && e.parent_id >= 0 && e.shared_group >= 0, "ids in range");
    require(e.root[0] == '/' && e.mount_point[0] == '/', "paths begin with /");
    require(std::strlen(e.root) < MOUNTINFO_TEXT_MAX && std::strlen(e.mount_point) < MOUNTINFO_TEXT_MAX,
            "paths fit");
    // Looking only at earlier entries is enough: the caller checks every index from 0 up, so each
    // pair is compared once.
    for (int j = 0; j < index; j++)
        require(own_mounts.entries[j].mount_id != e.mount_id, "mount ids are unique");
    // The entry's own mount point has a mount at or below it.
    const int found = mount_find_exact(e.mount_point);
    // The index found may differ from this entry's when several mounts share a mount point, so the
    // paths are compared instead. -2 is accepted as an answer too, but -1 is not.
    require(found == -2 || (found >= 0 && found < own_mounts.count &&
                            std::strcmp(own_mounts.entries[found].mount_point, e.mount_point) == 0),
            "mount_find_exact finds the entry's mount point");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // No accepted table can have this count, so a parser that writes a count and then fails is
    // noticed.
    int count = -1;
    const bool accepted = mountinfo_parse_text(reinterpret_cast<const char*>(data), size, own_mounts, &count);
    int file_count = -1;
    const bool file_accepted = parse_through_file(data, size, &file_count);
    // Compared before the early return, so that a text only one reader rejects is also caught.
    require(accepted == file_accepted, "the file reader and the buffer parser agree");
    if (!accepted) {
        require(count == -1 && file_count == -1, "no count after a failure");
        return 0;
    }
    // At least one entry is required, so an empty input must be rejected.
    require(count >= 1 && count <= MOUNTINFO_MAX_ENTRIES && count == own_mounts.count, "count");
    require(file_count == count && from_file.count == count, "the same count from the file");
    for (int i = 0; i < count; i++) {
        require(same_entry(own_mounts.entries[i], from_file.entries[i]), "the same entries from the file");
        check_entry(i);
    }
    return 0;
}
