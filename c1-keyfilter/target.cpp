/*
 * Judges the gate from the target file's status and the two liveness records. Each gate predicate
 * first requires a live guardian and an intact target, then reads both records once and tests
 * their codes and ages. Records are accepted only against the in-memory active record, so that
 * must be loaded first.
 */
#include "target.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include "active_record.h"
#include "gate/config.h"
#include "gate/files.h"
#include "gate/process.h"
#include "gate/unique_fd.h"
#include "profile.h"
#include "run_record.h"

namespace keyfilter {

namespace {

// Held open between checks: the guardian makes this one on every cycle.
HeldFile held_target;

}  // namespace

bool target_status_ok(const struct stat& status) {
    if ((status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return false;
    // One masked comparison checks the type and the forbidden bits together: mode 0100755 leaves
    // 0100000 and passes, 0100775 leaves 0100020 and fails.
    const mode_t judged = S_IFMT | S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH;
    if ((status.st_mode & judged) != S_IFREG) return false;
    // This also refuses a file that was unlinked while its descriptor stayed open, since its link
    // count is then 0.
    if (status.st_nlink != 1) return false;
    return status.st_size >= TARGET_MIN_SIZE && status.st_size <= TARGET_MAX_SIZE;
}

namespace {

bool held_target_intact(const char* path) {
    if (!path_parents_trusted(path)) return false;
    struct stat status;
    // O_NONBLOCK keeps the open from waiting on a FIFO, because the file type is judged only
    // afterwards.
    const int fd = held_file_status(held_target, AT_FDCWD, path, O_RDONLY | O_NONBLOCK, &status);
    if (fd < 0 || !target_status_ok(status)) return false;
    if (status.st_uid != 0) {
        // Only a read-only squashfs keeps a file of another owner unchanged.
        struct statfs fs;
        if (::fstatfs(fd, &fs) != 0) return false;
        if (static_cast<unsigned long>(fs.f_type) != SQUASHFS_MAGIC_NUMBER || (fs.f_flags & ST_RDONLY) == 0)
            return false;
    }
    return file_matches_identity(status, gate_config.identity);
}

}  // namespace

bool target_intact() {
    if (gate_config.variant < 0 || gate_config.variant >= KEYFILTER_VARIANT_COUNT) return false;
    if (held_target_intact(kf_paths().targets[gate_config.variant])) return true;
    // Only the file that passed stays open: whatever else is at the path
    // now (another file, one mounted over it) is let go at once.
    held_target.fd.reset();
    return false;
}

namespace {

struct Liveness {
    bool health;
    int64_t h_t1, h_t2;
    int h_code;
    bool broker;
    int64_t b_t1, b_t2;
    int b_code;
};

// A failed read leaves its times at 0, which fresh() rejects, but a code of 0 equals
// HEALTH_STARTING, so callers must test the health flag first.
Liveness read_liveness() {
    Liveness l{};
    l.health = read_run_record(HEALTH_RECORD, &l.h_t1, &l.h_t2, &l.h_code);
    l.broker = read_run_record(BROKER_RECORD, &l.b_t1, &l.b_t2, &l.b_code);
    return l;
}

}  // namespace

bool keyfilter_healthy() {
    if (!guardian_alive() || !target_intact()) return false;
    const Liveness l = read_liveness();
    if (!l.health || (l.h_code != HEALTH_READY && l.h_code != HEALTH_VERIFIED)) return false;
    if (!fresh(l.h_t1) || !fresh(l.h_t2)) return false;
    return l.broker && fresh(l.b_t1) && monotonic_ms() >= l.b_t2;
}

bool resume_pending() {
    if (!guardian_alive() || !target_intact()) return false;
    const Liveness l = read_liveness();
    if (!l.health || l.h_code < HEALTH_WAITING || !fresh(l.h_t2)) return false;
    if (!l.broker) return false;
    const bool broker_fresh = fresh(l.b_t1);
    if (!broker_fresh && !broker_grace(l.b_t1, l.h_code)) return false;
    if (l.h_code != HEALTH_VERIFIED) return true;
    // With h_t2 already fresh, this negates what keyfilter_healthy still asks of a verified
    // guardian, so the same values cannot be both healthy and pending.
    return !(fresh(l.h_t1) && broker_fresh && monotonic_ms() >= l.b_t2);
}

bool in_start_window() {
    if (!guardian_alive() || !target_intact()) return false;
    const int64_t now = monotonic_ms();
    // With activation at 10000 the window covers 10000 to 11999.
    if (now < 0 || now < active_record.activation_ms || now - active_record.activation_ms >= FRESH_MS)
        return false;
    const Liveness l = read_liveness();
    if (!l.health || l.h_code != HEALTH_STARTING) return false;
    if ((l.h_t1 != 0 && !fresh(l.h_t1)) || (l.h_t2 != 0 && !fresh(l.h_t2))) return false;
    // A broker record that exists but is stale or does not validate fails both halves; only a
    // fresh or a missing one passes.
    return (l.broker && fresh(l.b_t1)) || run_record_absent(BROKER_RECORD);
}

}  // namespace keyfilter
