#include "guardian.h"

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "active_record.h"
#include "gate/config.h"
#include "gate/files.h"
#include "gate/guard_line.h"
#include "gate/process.h"
#include "gate/stop_record.h"
#include "gate/unique_fd.h"
#include "install.h"
#include "restore.h"
#include "state_lock.h"
#include "status.h"
#include "topology.h"

namespace c1gate {

namespace {

constexpr int64_t READY_WAIT_MS = 2000;
// The mounts must be in place within the heartbeat period that READY opened.
constexpr int64_t INSTALL_MAX_MS = GUARD_HEARTBEAT_MS - 1;
constexpr int64_t RECOVERY_LOCK_MS = 2000;
constexpr int64_t RECOVERY_RETRY_MS = 10;
constexpr int64_t MS_PER_SECOND = 1000;
constexpr int64_t NO_END = INT64_MAX;

// A plain read-only descriptor shows none of these bits.
constexpr int ACCESS_BITS = O_ACCMODE | O_PATH;

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

struct Guard {
    const char* token;
    UniqueFd in;
    int64_t end_ms;  // the optional bound on the whole guard
    char line[GUARD_LINE_CAPACITY];
    int length;  // a partial line survives between reads
    bool armed;  // the ARMED line went out
};

void sleep_ms(int64_t ms) {
    struct timespec pause = {static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    nanosleep(&pause, nullptr);  // a signal only shortens the pause
}

bool is_pipe(int fd) {
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
}

// Every check before anything is written; the input is then read without
// blocking: a byte taken by another reader between poll and read must not
// keep the guardian asleep.
bool guard_acceptable(const char* token, long in_fd, long out_fd) {
    return guard_refusal(token, in_fd, out_fd) == nullptr && make_channel_nonblocking(static_cast<int>(in_fd));
}

// Names this process as the owner of the attempt before anything changes.
bool write_journal(const char* token) {
    clear_active_record();
    std::snprintf(active_record.token, sizeof active_record.token, "%s", token);
    active_record.guardian_pid = static_cast<long>(getpid());
    active_record.guardian_start = process_start_time(active_record.guardian_pid);
    active_record.beat_ms = monotonic_ms();
    return active_record.guardian_start != 0 && write_active_record() && write_lease();
}

void install_stop_handlers() {
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_stop_signal;
    for (int number : STOP_SIGNALS) sigaction(number, &action, nullptr);
    // A caller that stops reading must not kill us before we restore.
    action.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &action, nullptr);
}

// READY, the mounts and the ARMED line. nullptr once armed, otherwise the
// ReasonCode the arming was given up with. The lock is released on return.
const char* arm(Guard& guard, int64_t t0, UniqueFd out) {
    const GuardLineResult result = read_guard_line(guard.in.get(), guard.line, guard.length, t0 + READY_WAIT_MS);
    if (result != LINE_OK || std::strcmp(guard.line, GUARD_READY_LINE) != 0) return "input_not_ready";

    active_record.beat_ms = monotonic_ms();
    const UniqueFd lock = take_state_lock(GUARD_LOCK_WAIT_MS);
    char stop_reason[REASON_CAPACITY];
    if (!lock.valid() || read_stop_record(stop_reason) != 0 || !write_lease() || !install_mounts() ||
        monotonic_ms() - active_record.beat_ms > INSTALL_MAX_MS || stop_signal != 0)
        return unsupported_topology ? "unsupported_mount_topology" : "mount_refused";

    if (!write_announcement(out.release(), GUARD_ANNOUNCE_ARMED, guard.token)) return "ready_failed";
    return nullptr;
}

// One heartbeat: a stop written by another process ends the guard, else the
// lease is renewed. nullptr to go on.
const char* renew(int64_t now) {
    active_record.beat_ms = now;
    UniqueFd lock = take_state_lock(GUARD_LOCK_WAIT_MS);
    if (!lock.valid()) return "state_busy";
    char stop_reason[REASON_CAPACITY];
    const int stop = read_stop_record(stop_reason);
    if (stop > 0) return "external_stop";
    if (stop < 0) return "journal_failed";
    const bool leased = write_lease();
    lock.reset();
    return leased ? nullptr : "journal_failed";
}

// Armed: a PING within every heartbeat period, until anything else happens.
const char* keep_guard(Guard& guard) {
    for (;;) {
        const int64_t heartbeat_end = active_record.beat_ms + GUARD_HEARTBEAT_MS;
        const int64_t deadline = guard.end_ms < heartbeat_end ? guard.end_ms : heartbeat_end;
        const GuardLineResult result = read_guard_line(guard.in.get(), guard.line, guard.length, deadline);
        if (result != LINE_OK) return guard_read_failure_reason(result, monotonic_ms(), guard.end_ms);
        if (std::strcmp(guard.line, GUARD_PING_LINE) != 0) return guard_line_end_reason(guard.line);
        const int64_t now = monotonic_ms();
        // A heartbeat read from a backlog past the bound renews nothing.
        if (now >= guard.end_ms) return "trial_expired";
        const char* failure = renew(now);
        if (failure != nullptr) return failure;
    }
}

// The lock for the restore, tried for at most RECOVERY_LOCK_MS: a disarm
// that stops us gives it up while it waits for our exit.
UniqueFd take_recovery_lock() {
    const int64_t begin = monotonic_ms();
    for (;;) {
        const int64_t now = monotonic_ms();
        const int64_t left = begin < 0 || now < 0 ? 0 : RECOVERY_LOCK_MS - (now - begin);
        UniqueFd lock = take_state_lock(left < GUARD_LOCK_WAIT_MS ? left : GUARD_LOCK_WAIT_MS);
        if (lock.valid() || left <= RECOVERY_RETRY_MS) return lock;
        sleep_ms(RECOVERY_RETRY_MS);
    }
}

// The attempt on file is still this process's own: nobody took it over or
// removed it meanwhile.
bool attempt_is_own(const char* token) {
    if (read_active_record() != 1) return false;
    const long pid = static_cast<long>(getpid());
    return std::strcmp(active_record.token, token) == 0 && active_record.guardian_pid == pid &&
           active_record.guardian_start == process_start_time(pid);
}

// The arming party wrote a new token or removed the config under us. Our own
// mounts are still ours to undo, under our own token; nothing is recorded
// for the installation that now holds the config. The user still gets the
// stock Home launcher, as at every ending that undid the mounts.
int end_reassigned() {
    active_record_adopted = true;
    const bool restored = restore_mounts();
    const bool removed = restored && remove_active_record();
    if (restored) launch_stock_home_detached();
    if (removed) clear_active_record();
    // The reply describes the config as it is now.
    load_config_for_reply();
    return report_status(false, removed ? "stale_attempt" : "restore_blocked");
}

// Every ending after the journal: record why, undo the mounts, give the
// user the stock Home launcher, and reply.
int end_guard(Guard& guard, const char* reason) {
    guard.in.reset();
    const UniqueFd lock = take_recovery_lock();
    // The mounts stay for a later disarm, which finds them in the record.
    if (!lock.valid()) return report_status(false, "recovery_busy");
    if (!attempt_is_own(guard.token)) return report_status(false, "stale_attempt");
    if (!config_unchanged()) return end_reassigned();

    const bool stop_recorded = record_stop(reason);
    // The record is only removed once nothing it describes is left mounted.
    const bool restored = restore_mounts();
    const bool removed = restored && remove_active_record();
    // Once nothing covers the Home launcher the user gets it, even when the
    // StateDir keeps the record (full, read-only or failing): the record
    // names this guardian, which is gone once the reply is out, and the next
    // disarm or arming removes it.
    if (restored) launch_stock_home_detached();
    if (!removed) return report_status(false, "restore_blocked");
    clear_active_record();
    return report_status(guard.armed && stop_recorded, reason);
}

}  // namespace

// The caller's side must be two distinct pipes beyond the standard streams,
// one we only read and one we can write, for the armed token of this boot,
// the installation must not have been stopped already, and the paths under
// /tmp must not have been taken by anyone else.
const char* guard_refusal(const char* token, long in_fd, long out_fd, const GuardCheckVisitor* visitor) {
    const char* failed = nullptr;
    const GuardCheckVisitor* v = visitor;
    if (!guard_check(v, GUARD_CHECK_BOOT, same_boot, &failed)) return failed;
    const bool token_valid = token_is_valid(token);
    if (!guard_check(v, GUARD_CHECK_TOKEN, token_valid && std::strcmp(token, gate_config.token) == 0, &failed))
        return failed;
    if (!guard_check(v, GUARD_CHECK_SAME_DESCRIPTOR, in_fd != out_fd, &failed)) return failed;
    if (!guard_check(v, GUARD_CHECK_STANDARD_DESCRIPTOR, in_fd >= 3 && out_fd >= 3, &failed)) return failed;
    const bool in_range = in_fd <= INT_MAX && out_fd <= INT_MAX;
    if (!guard_check(v, GUARD_CHECK_DESCRIPTOR_RANGE, in_range, &failed)) return failed;
    if (in_range && in_fd >= 0 && out_fd >= 0) {
        const int in = static_cast<int>(in_fd);
        const int out = static_cast<int>(out_fd);
        const bool pipes = is_pipe(in) && is_pipe(out);
        if (!guard_check(v, GUARD_CHECK_NOT_PIPE, pipes, &failed)) return failed;
        if (pipes) {
            const int in_flags = fcntl(in, F_GETFL);
            if (!guard_check(v, GUARD_CHECK_INPUT_MODE, in_flags >= 0 && (in_flags & ACCESS_BITS) == 0, &failed))
                return failed;
            const int out_flags = fcntl(out, F_GETFL);
            if (!guard_check(v, GUARD_CHECK_OUTPUT_MODE, out_flags >= 0 && (out_flags & ACCESS_BITS) != 0, &failed))
                return failed;
        }
    }
    char reason[REASON_CAPACITY];
    if (!guard_check(v, GUARD_CHECK_STOPPED, read_stop_record(reason) == 0, &failed)) return failed;
    // Everything the journal and the arming will write or cover under /tmp
    // must be root's before anything is written.
    if (!guard_check(v, GUARD_CHECK_RUN_DIR, run_dir_usable(), &failed)) return failed;
    if (!guard_check(v, GUARD_CHECK_CHECKPOINT_PATHS, checkpoint_paths_trusted(), &failed)) return failed;
    // The gate copy is what the arming will mount, and the config must name
    // the stock file, not that copy as a covered path shows it.
    if (!guard_check(v, GUARD_CHECK_GATE_COPY, gate_copy_usable(), &failed)) return failed;
    if (!guard_check(v, GUARD_CHECK_CONFIG_NAMES_GATE_COPY, !config_names_gate_copy(), &failed)) return failed;
    return failed;
}

int run_guardian(const char* token, long in_fd, long out_fd, long seconds) {
    UniqueFd lock = open_state_lock();
    if (!lock.valid()) return report_status(false, "busy");

    if (!guard_acceptable(token, in_fd, out_fd)) {
        lock.reset();
        return report_status(false, "guard_refused");
    }

    bool mounted = false;
    int record = read_active_record();
    if (record == 1 && adopt_foreign_record() && active_record_adopted) {
        // An earlier installation's leftover whose guardian is gone.
        if (restore_mounts() && remove_active_record()) record = 0;
        clear_active_record();
    }
    if (record != 0 || !check_mount_topology(&mounted, false) || mounted) {
        const char* reason = unsupported_topology ? "unsupported_mount_topology" : "existing_attempt";
        (void)record_stop(reason);
        lock.reset();
        return report_status(false, reason);
    }
    // Nothing of ours covers the Home executable now, so its identity can be
    // compared with the config's: a mismatch would refuse the installation
    // after READY and use up the token for a mistake in the config.
    if (!stock_is_verified()) {
        lock.reset();
        return report_status(false, "guard_refused");
    }

    if (!write_journal(token)) {
        // The record may be on file already, the lease failing after it: an
        // attempt that never started leaves no record behind.
        (void)remove_active_record();
        (void)record_stop("journal_failed");
        lock.reset();
        return report_status(false, "journal_failed");
    }
    lock.reset();
    install_stop_handlers();

    Guard guard = {};
    guard.token = token;
    guard.in = UniqueFd(static_cast<int>(in_fd));
    const int64_t t0 = monotonic_ms();
    guard.end_ms = seconds == 0 ? NO_END : t0 + seconds * MS_PER_SECOND;

    const char* reason = arm(guard, t0, UniqueFd(static_cast<int>(out_fd)));
    if (reason == nullptr) {
        guard.armed = true;
        reason = keep_guard(guard);
    }
    return end_guard(guard, reason);
}

}  // namespace c1gate
