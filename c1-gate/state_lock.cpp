#include "state_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "active_record.h"
#include "gate/config.h"
#include "gate/crash_step.h"
#include "gate/files.h"
#include "gate/lock_file.h"
#include "gate/process.h"
#include "gate/profile.h"
#include "profile.h"

namespace c1gate {

namespace {

constexpr int64_t LOCK_RETRY_MS = 5;
constexpr int64_t GUARDIAN_STOP_WAIT_MS = 3000;
constexpr size_t LEASE_CAPACITY = 160;

// True once budget_ms have passed since start; a clock that cannot be read
// counts as expired so that no wait can last for ever.
bool expired(int64_t start, int64_t budget_ms) {
    int64_t now = monotonic_ms();
    return start < 0 || now < 0 || now - start >= budget_ms;
}

// The RunDir that holds the lease, verified, and the lease's name in it.
// Every read and write of the lease goes through this descriptor, so a
// directory or link planted at the RunDir's path is never written into.
struct LeaseDir {
    int fd;  // the held RunDir's, or -1
    const char* name;
};

// Kept open: the guardian rewrites the lease on every heartbeat.
HeldDir held_run_dir;

LeaseDir lease_dir() {
    const char* lease = c1_paths().lease;
    const char* slash = std::strrchr(lease, '/');
    char dir[GATE_PATH_MAX];
    const size_t length = slash == nullptr ? 0 : static_cast<size_t>(slash - lease);
    if (length == 0 || length >= sizeof dir) return {-1, ""};
    std::memcpy(dir, lease, length);
    dir[length] = '\0';
    return {held_private_dir(held_run_dir, dir), slash + 1};
}

}  // namespace

bool run_dir_usable() { return lease_dir().fd >= 0; }

bool state_dir_trusted() {
    // The StateDir, its ancestors and its own mode must leave nobody but root
    // able to replace the lock file, which lies directly in the StateDir.
    return private_dir_and_parents_ok(gate_profile().state_dir, c1_paths().lock);
}

UniqueFd open_state_lock() {
    if (!state_dir_trusted()) {
        errno = EPERM;
        return UniqueFd();
    }
    return open_trusted_lock(c1_paths().lock, 0);
}

UniqueFd take_state_lock(int64_t budget_ms) {
    const int64_t start = monotonic_ms();
    for (;;) {
        UniqueFd fd = open_state_lock();
        if (fd.valid()) return fd;
        // Only a lock held elsewhere is worth waiting for; distrust is final.
        if (errno != EWOULDBLOCK && errno != EINTR) return fd;
        if (expired(start, budget_ms)) return fd;
        sleep_ms(LOCK_RETRY_MS);
    }
}

bool write_lease() {
    if (!config_unchanged() || std::strcmp(active_record.token, gate_config.token) != 0) return false;

    char line[LEASE_CAPACITY];
    int length = std::snprintf(line, sizeof line, "%s %ld %llu %lld\n", active_record.token,
                               active_record.guardian_pid,
                               static_cast<unsigned long long>(active_record.guardian_start),
                               static_cast<long long>(active_record.beat_ms));
    if (length < 0 || static_cast<size_t>(length) >= sizeof line) return false;

    const LeaseDir dir = lease_dir();
    if (dir.fd < 0) return false;
    char temp[GATE_PATH_MAX];
    if (!pid_temp_name("", dir.name, temp)) return false;

    // The lease lives on a volatile file system and means nothing after a
    // reboot, so it is replaced atomically but never synced.
    GATE_CRASH_STEP("lease.before");
    if (!replace_volatile_file_at(dir.fd, dir.name, temp, line)) return false;
    GATE_CRASH_STEP("lease.after");
    return true;
}

namespace {

// The beat of the recorded guardian's lease, while that guardian lives.
bool read_live_beat(long long* beat_out) {
    char text[LEASE_CAPACITY];
    const LeaseDir dir = lease_dir();
    if (dir.fd < 0) return false;
    long length = read_small_file_at(dir.fd, dir.name, text, sizeof text, true);
    if (length <= 0) return false;

    char token[33] = {};
    long pid = 0;
    unsigned long long start = 0;
    long long beat = 0;
    int consumed = 0;
    if (std::sscanf(text, "%32[a-f0-9] %ld %llu %lld\n%n", token, &pid, &start, &beat, &consumed) != 4 ||
        consumed != length)
        return false;

    if (std::strcmp(token, active_record.token) != 0 || pid != active_record.guardian_pid ||
        start != active_record.guardian_start)
        return false;
    if (!same_boot || !process_identity_live({active_record.guardian_pid, active_record.guardian_start}))
        return false;
    *beat_out = beat;
    return true;
}

bool beat_is_fresh(long long beat, int64_t now_ms) {
    // A beat in the future is not fresh; the difference is taken unsigned
    // because a forged beat far below zero would overflow a signed one.
    if (now_ms < 0 || beat > now_ms) return false;
    uint64_t age = static_cast<uint64_t>(now_ms) - static_cast<uint64_t>(beat);
    return age < static_cast<uint64_t>(HEARTBEAT_MS);
}

}  // namespace

bool lease_is_fresh_at(int64_t now_ms) {
    long long beat = 0;
    return read_live_beat(&beat) && beat_is_fresh(beat, now_ms);
}

bool lease_is_fresh() {
    // The clock is read after the lease: a reader without the state lock (a
    // Home press's reply) that is held up between the two reads while the
    // guardian renews would otherwise find a beat from its own future.
    long long beat = 0;
    return read_live_beat(&beat) && beat_is_fresh(beat, monotonic_ms());
}

// Every failure returns an invalid descriptor; the lock handed in is released
// with the parameter, or was already given up while the guardian ended.
UniqueFd stop_guardian(UniqueFd lock) {
    if (read_active_record() < 0) return UniqueFd();
    if (!config_unchanged()) return UniqueFd();
    // Another installation's record: the caller undoes it once its guardian
    // is gone; a live guardian of another token is not ours to stop.
    if (active_record.token[0] != '\0' && std::strcmp(active_record.token, gate_config.token) != 0)
        return recorded_guardian_alive() ? UniqueFd() : std::move(lock);

    // The identity is kept: reading the record again below replaces it.
    const long pid = active_record.guardian_pid;
    const uint64_t start = active_record.guardian_start;
    const ProcessIdentity guardian = {pid, start};
    if (!same_boot || pid == static_cast<long>(getpid()) || !process_identity_live(guardian)) return lock;

    (void)terminate_process(guardian);
    // The guardian takes the lock for its own restore; it must be free.
    flock(lock.get(), LOCK_UN);
    lock.reset();
    (void)wait_process_gone(guardian, GUARDIAN_STOP_WAIT_MS);

    UniqueFd relock = take_state_lock(STATE_LOCK_WAIT_MS);
    if (!relock.valid()) return relock;
    if (process_identity_live({pid, start})) return UniqueFd();
    if (!config_unchanged()) return UniqueFd();
    int rc = read_active_record();
    if (rc == 0) return relock;
    if (rc == 1 && std::strcmp(active_record.token, gate_config.token) == 0) return relock;
    return UniqueFd();
}

}  // namespace c1gate
