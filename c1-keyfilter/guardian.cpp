#include "guardian.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "active_record.h"
#include "gate/config.h"
#include "gate/crash_step.h"
#include "gate/files.h"
#include "gate/guard_line.h"
#include "gate/number.h"
#include "gate/process.h"
#include "gate/stop_record.h"
#include "gate/profile.h"
#include "home.h"
#include "liveness.h"
#include "locks.h"
#include "reply.h"
#include "run_record.h"
#include "shutdown.h"
#include "target.h"

namespace keyfilter {

namespace {

constexpr int CYCLE_POLL_MS = 20;
constexpr int64_t MS_PER_SECOND = 1000;
constexpr int DRAIN_PASSES_MAX = 128;

// A plain read-only descriptor shows none of these bits.
constexpr int ACCESS_BITS = O_ACCMODE | O_PATH;

constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};

// A release waits out a --home in flight, which holds the effect lock for
// its launch and its own release, with the ordinary wait on top for the
// record work between its calls: the release is refused only when it really
// could not run.
constexpr int64_t RELEASE_EFFECT_WAIT_MS = HOME_EFFECT_HOLD_MAX_MS + EFFECT_LOCK_WAIT_MS;

constexpr const char* NORMAL_SHUTDOWN = "normal_shutdown";
constexpr const char* UNVERIFIED_SHUTDOWN = "shutdown_input_unverified";

struct GuardianContext {
    const char* token;
    UniqueFd input_fd, controller_fd, output_fd;
    int64_t limit_ms;
    GuardOptions options;
    const char* announce_word;
    GuardChannel input, controller;
    bool announced;
    int pending;
    const char* phase_key;    // "" unless the guard ends with "input_expired"
    const char* phase_value;
};

// How a cycle or the end found the attempt on file.
enum class Ownership {
    OWN,        // config unchanged, the active record names this process
    ORPHANED,   // the config changed or vanished, the record still names us
    FOREIGN,    // another attempt's record, or none
};

bool is_pipe(int fd, struct stat& status) { return fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode); }

bool same_pipe(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool start_checks(const char* token, int input, int controller, int output) {
    if (start_refusal(token, input, controller, output) != nullptr) return false;
    // Both channels are read without blocking: a byte taken by another
    // reader between poll and read must not keep the guardian asleep.
    return ensure_run_dir() && make_channel_nonblocking(input) && make_channel_nonblocking(controller);
}

void install_stop_handlers() {
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = on_stop_signal;  // no SA_RESTART: a signal ends the poll
    for (int number : STOP_SIGNALS) sigaction(number, &action, nullptr);
    action.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &action, nullptr);
}

// This process's pid and start time, taken once at the start: neither
// changes while the process lives, and the ownership check needs them on
// every cycle.
ProcessIdentity own_identity;

bool names_this_process() {
    return active_record.pid == own_identity.pid && active_record.start_time == own_identity.start;
}

Ownership ownership() {
    const bool unchanged = config_unchanged();
    // The loaded config stays what this guardian was started for, so a
    // record of ours still reads valid after the file changed or vanished.
    if (read_active() != 1 || !names_this_process()) return Ownership::FOREIGN;
    return unchanged ? Ownership::OWN : Ownership::ORPHANED;
}

int pipe_waiting(int fd) {
    struct pollfd waiting = {fd, POLLIN, 0};
    return poll(&waiting, 1, 0);
}

// Hands the UI back under the effect lock; the state lock must not be held.
bool release_ui_locked() {
    const UniqueFd effect = take_effect_lock(RELEASE_EFFECT_WAIT_MS);
    return effect.valid() && release_ui(effect.get());
}

// The broker's lease of an earlier guardian must not count for this one.
bool remove_broker_record() {
    char path[GATE_PATH_MAX];
    const int n = std::snprintf(path, sizeof path, "%s/%s", gate_profile().run_dir, BROKER_RECORD);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return false;
    GATE_CRASH_STEP("broker_removal.before");
    const bool removed = unlink(path) == 0 || errno == ENOENT;
    GATE_CRASH_STEP("broker_removal.after");
    return removed;
}

bool write_health(int64_t input_ms, int64_t controller_ms, int code) {
    return write_run_record(HEALTH_RECORD, input_ms, controller_ms, code);
}

// The arming was rewritten or withdrawn under a running guardian: nobody
// guards the companion any more, so it goes, and so does our record, which
// would otherwise block every later arming. No stop record: the new
// arming's token is not ours to stop.
int abandon(GuardianContext& guard) {
    if (guard.announced) (void)release_ui_locked();
    UniqueFd lock = take_state_lock(GUARD_LOCK_WAIT_MS);
    if (!lock.valid()) return keyfilter_reply(false, false, "recovery_busy");
    if (read_active() == 1 && names_this_process()) (void)remove_active_record();
    return keyfilter_reply(false, true, "stale_attempt");
}

// A not-own check: only our own orphaned record is cleaned up, anything
// else is left alone. Entered with the state lock held.
int not_own(GuardianContext& guard, Ownership found, UniqueFd& lock) {
    if (found == Ownership::FOREIGN) return keyfilter_reply(false, true, "stale_attempt");
    lock.reset();
    return abandon(guard);
}

// The state lock could not be taken again at the end: nothing may be
// touched, but an announced guardian still takes the companion out of the
// user's way unless the system shuts down or a restore does it.
int lock_lost(const GuardianContext& guard, const char* reason) {
    char prior[REASON_CAPACITY];
    const bool explicit_off = read_stop_record(prior) == 1 && std::strcmp(prior, "explicit_off") == 0;
    if (guard.announced && !explicit_off && std::strcmp(reason, NORMAL_SHUTDOWN) != 0)
        (void)release_ui_locked();
    // Without the lock the records may be read all the same (each is
    // replaced whole): the reply tells what is left on file.
    return keyfilter_reply(false, true, "recovery_busy");
}

// Before the announcement and on the way to it.
bool announcement_due(const GuardianContext& guard, bool broker_valid, int64_t broker_t1) {
    return !guard.announced && guard.pending == 0 && guard.input.ready &&
           (guard.input.wait_ms == 0 || guard.options.boot_wait) && guard.controller.ready && broker_valid &&
           fresh(broker_t1);
}

const char* announce(GuardianContext& guard) {
    const int code = guard.input.wait_ms != 0 ? HEALTH_WAITING
                     : guard.input.extended   ? HEALTH_VERIFIED
                                              : HEALTH_READY;
    if (!write_health(guard.input.heartbeat_ms, guard.controller.heartbeat_ms, code)) return "ready_failed";
    GATE_CRASH_STEP("announce.before");
    if (!write_announcement(guard.output_fd.release(), guard.announce_word, guard.token)) return "ready_failed";
    guard.announced = true;
    GATE_CRASH_STEP("announce.after");
    return nullptr;
}

// The health record as a cycle found it: read is false when the cycle did
// not read it or found no valid record of this guardian there.
struct HealthOnFile {
    bool read;
    int64_t t1;
    int64_t t2;
    int code;
};

// The health code of a cycle that does not announce.
int cycle_health_code(const GuardianContext& guard, int64_t hold_until, HealthOnFile& on_file) {
    const int64_t now = monotonic_ms();
    const int computed = computed_health_code(guard.announced, guard.input, now);
    if (!guard.announced) return computed;
    on_file.read = read_run_record(HEALTH_RECORD, &on_file.t1, &on_file.t2, &on_file.code);
    const bool reconnecting = on_file.read && on_file.code == HEALTH_RECONNECTING;
    if (!reconnecting) return computed;
    const bool busy = guard.input.length != 0 || pipe_waiting(guard.input_fd.get()) != 0;
    return held_health_code(computed, true, hold_until, now, busy);
}

// One cycle under the state lock, after the read step. nullptr to go on.
const char* checked_cycle(GuardianContext& guard) {
    // CHECK consumption: a CHECK counts only once the input is quiet.
    guard.pending = 0;
    if (guard.input.check_ms != 0 || (guard.options.wait_input && !guard.announced && guard.input.ready)) {
        guard.pending = pipe_waiting(guard.input_fd.get());
        if (guard.pending < 0 && errno != EINTR) return "input_lost";
    }
    consume_check(guard.input, guard.pending != 0, monotonic_ms());

    int64_t b_t1 = 0, b_t2 = 0;
    int b_code = 0;
    const bool broker = read_run_record(BROKER_RECORD, &b_t1, &b_t2, &b_code);
    if (!broker) b_t1 = b_t2 = 0;

    LivenessFacts facts = {};
    facts.now = monotonic_ms();
    facts.activation_ms = active_record.activation_ms;
    facts.limit_ms = guard.limit_ms;
    facts.signalled = stop_signal != 0;
    char stop_reason[REASON_CAPACITY];
    facts.stop_record = read_stop_record(stop_reason);
    facts.target_intact = target_intact();
    facts.announced = guard.announced;
    facts.input = &guard.input;
    facts.controller = &guard.controller;
    facts.broker_valid = broker;
    facts.broker_t1 = b_t1;
    facts.broker_absent = !broker && run_record_absent(BROKER_RECORD);
    const LivenessVerdict verdict = apply_liveness_rules(facts);
    if (verdict.reason != nullptr) {
        if (verdict.phase_key != nullptr) {
            guard.phase_key = verdict.phase_key;
            guard.phase_value = verdict.phase_value;
        }
        return verdict.reason;
    }

    if (announcement_due(guard, broker, b_t1)) return announce(guard);
    HealthOnFile on_file = {};
    const int code = cycle_health_code(guard, b_t2, on_file);
    // A valid record of this guardian has one text for given values, so one
    // found under this very lock with the values of this cycle already is
    // the rewrite: replacing it by the same bytes would only cost a file
    // creation and a rename on every cycle between two heartbeats.
    const bool unchanged = on_file.read && on_file.t1 == guard.input.heartbeat_ms &&
                           on_file.t2 == guard.controller.heartbeat_ms && on_file.code == code;
    if (!unchanged && !write_health(guard.input.heartbeat_ms, guard.controller.heartbeat_ms, code))
        return "journal_failed";
    return nullptr;
}

// Loss reasons a resumable guardian checks against a system shutdown.
bool loss_reason(const GuardianContext& guard, const char* reason) {
    if (std::strcmp(reason, "signal") == 0 || std::strcmp(reason, "input_lost") == 0 ||
        std::strcmp(reason, "controller_lost") == 0)
        return true;
    return guard.input.wait_ms != 0 &&
           (std::strcmp(reason, "broker_expired") == 0 || std::strcmp(reason, "controller_expired") == 0);
}

// The system is shutting down: both channels may only show their closing.
const char* drain_channels(GuardianContext& guard) {
    for (int pass = 0; pass < DRAIN_PASSES_MAX; pass++) {
        struct pollfd channels[2] = {{guard.input_fd.get(), POLLIN, 0}, {guard.controller_fd.get(), POLLIN, 0}};
        if (poll(channels, 2, 0) < 0) return UNVERIFIED_SHUTDOWN;
        for (const pollfd& channel : channels)
            if ((channel.revents & (POLLERR | POLLNVAL)) != 0) return UNVERIFIED_SHUTDOWN;
        if ((channels[0].revents | channels[1].revents) == 0) return NORMAL_SHUTDOWN;
        GuardChannel* states[2] = {&guard.input, &guard.controller};
        for (int i = 0; i < 2; i++) {
            if (channels[i].revents == 0) continue;
            const char* found = feed_guard_channel(channels[i].fd, *states[i], i == 1);
            if (found == nullptr) continue;
            if (std::strcmp(found, "input_lost") == 0 || std::strcmp(found, "controller_lost") == 0) {
                // Expected. Only the end of the stream closes the channel (a
                // closed pipe stays readable); after a LOST line or a read
                // error whatever follows is drained too.
                if (states[i]->at_end) (i == 0 ? guard.input_fd : guard.controller_fd).reset();
                continue;
            }
            return found;
        }
        if (!guard.input_fd.valid() && !guard.controller_fd.valid()) return NORMAL_SHUTDOWN;
    }
    return UNVERIFIED_SHUTDOWN;
}

int finish(GuardianContext& guard, const char* reason, UniqueFd lock);

// Shutdown verification for a resumable guardian that lost its peers.
// Entered and left with the state lock held.
int verify_shutdown(GuardianContext& guard, const char* reason, UniqueFd lock) {
    GATE_CRASH_STEP("verification.before");
    if (!write_health(0, 0, HEALTH_STARTING)) return finish(guard, reason, std::move(lock));
    lock.reset();
    const bool shutting_down = system_shutting_down();
    if (shutting_down) {
        reason = drain_channels(guard);
        if (std::strcmp(reason, NORMAL_SHUTDOWN) == 0 && (guard.input.length != 0 || guard.controller.length != 0))
            reason = UNVERIFIED_SHUTDOWN;
    }
    GATE_CRASH_STEP("verification.after");
    lock = take_state_lock(GUARD_LOCK_WAIT_MS);
    if (!lock.valid()) return lock_lost(guard, reason);
    const Ownership found = ownership();
    if (found != Ownership::OWN) return not_own(guard, found, lock);
    return finish(guard, reason, std::move(lock));
}

// What the end leaves behind: the stop and outcome records, no active
// record, and (unless the system shuts down or a restore does it) the UI
// handed back to stock.
int finish(GuardianContext& guard, const char* reason, UniqueFd lock) {
    guard.input_fd.reset();
    guard.controller_fd.reset();
    char prior[REASON_CAPACITY];
    const bool explicit_off = read_stop_record(prior) == 1 && std::strcmp(prior, "explicit_off") == 0;
    const bool normal = std::strcmp(reason, NORMAL_SHUTDOWN) == 0;

    const bool recorded = record_stop(reason);
    // The config changed since the ownership check: as for one changed
    // earlier, our own record goes and nothing is recorded for the new arming.
    if (!recorded && !config_unchanged()) {
        lock.reset();
        return abandon(guard);
    }
    bool ok = recorded && remove_active_record();
    // A stop that could not be recorded, or a record that could not be
    // removed, still leaves no companion in front: only a shutdown or a
    // restore (which releases the UI itself) keep the UI as it is.
    if (explicit_off || (ok && normal) || (!ok && !guard.announced) || (!ok && normal))
        return keyfilter_reply(ok, true, reason, guard.phase_key, guard.phase_value);

    lock.reset();
    if (!release_ui_locked()) {
        ok = false;
        reason = "ui_release_failed";
    }
    lock = take_state_lock(STATE_LOCK_WAIT_MS);
    if (!lock.valid()) return keyfilter_reply(false, false, "recovery_busy");
    return keyfilter_reply(ok, true, reason, guard.phase_key, guard.phase_value);
}

int end_guard(GuardianContext& guard, const char* reason) {
    guard.output_fd.reset();
    UniqueFd lock = take_state_lock(GUARD_LOCK_WAIT_MS);
    if (!lock.valid()) return lock_lost(guard, reason);
    const Ownership found = ownership();
    if (found != Ownership::OWN) return not_own(guard, found, lock);
    if (guard.options.resumable && guard.announced && loss_reason(guard, reason))
        return verify_shutdown(guard, reason, std::move(lock));
    return finish(guard, reason, std::move(lock));
}

// Feeds what waits on one channel up to the end of its next line. A cycle
// that read one byte only would fall behind its peers whenever the cycles
// are slow (a busy machine, the state lock held by others) and, after any
// stall of the guardian, would judge their heartbeats before it had read a
// whole line of what waits in the pipes. One line a cycle keeps every line
// judged on its own, as it came. nullptr to go on.
const char* feed_waiting(int fd, GuardChannel& channel, bool is_controller) {
    for (int fed = 0; fed < GUARD_CHANNEL_LINE_CAPACITY; fed++) {
        const char* reason = feed_guard_channel(fd, channel, is_controller);
        if (reason != nullptr) return reason;
        // A line feed starts the next line; a read that found nothing leaves
        // the length as it was, and so does the poll below.
        if (channel.length == 0 || pipe_waiting(fd) <= 0) return nullptr;
    }
    return nullptr;
}

// Reads what waits on each channel, input first. nullptr to go on.
const char* read_step(GuardianContext& guard) {
    struct pollfd channels[2] = {{guard.input_fd.get(), POLLIN, 0}, {guard.controller_fd.get(), POLLIN, 0}};
    const int polled = poll(channels, 2, CYCLE_POLL_MS);
    if (polled < 0 && errno != EINTR) return "input_lost";
    if (polled <= 0) return nullptr;
    if (channels[0].revents != 0) {
        const char* reason = feed_waiting(guard.input_fd.get(), guard.input, false);
        if (reason != nullptr) return reason;
    }
    if (channels[1].revents != 0) return feed_waiting(guard.controller_fd.get(), guard.controller, true);
    return nullptr;
}

}  // namespace

namespace {

struct GuardForm {
    const char* option;
    GuardOptions options;  // resumable, reconnect, wait_input, boot_wait
};

constexpr GuardForm GUARD_FORMS[] = {
    {"--guard", {false, false, false, false}},
    {"--guard-resumable", {true, false, false, false}},
    {"--guard-reconnect", {false, true, false, false}},
    {"--guard-resumable-reconnect", {true, true, false, false}},
    {"--guard-wait-input", {false, false, true, false}},
    {"--guard-resumable-wait-input", {true, false, true, false}},
    {"--guard-boot-wait-input", {true, false, true, true}},
};

constexpr uint64_t GUARD_NUMBER_LIMIT = 2147483648ULL;  // descriptors and seconds stay below
constexpr uint64_t GUARD_MAX_SECONDS = 60;

bool guard_number(const char* text, uint64_t* value_out) {
    return parse_decimal_u64(text, std::strlen(text), value_out) && *value_out < GUARD_NUMBER_LIMIT;
}

}  // namespace

const GuardOptions* guard_form_options(const char* option) {
    for (const GuardForm& form : GUARD_FORMS)
        if (std::strcmp(option, form.option) == 0) return &form.options;
    return nullptr;
}

bool parse_guard_arguments(char* const args[5], const GuardOptions& options, GuardArguments* arguments) {
    uint64_t input = 0, controller = 0, output = 0, seconds = 0;
    const bool valid = guard_number(args[1], &input) && guard_number(args[2], &controller) &&
                       guard_number(args[3], &output) && guard_number(args[4], &seconds) &&
                       seconds <= GUARD_MAX_SECONDS && (!options.boot_wait || seconds == 0);
    if (!valid) return false;
    *arguments = {args[0],
                  static_cast<int>(input),
                  static_cast<int>(controller),
                  static_cast<int>(output),
                  static_cast<unsigned>(seconds),
                  options};
    return true;
}

// Two pipes we only read, one we can write, all above the standard streams
// and all different.
const char* descriptors_refusal(int input, int controller, int output, const GuardCheckVisitor* visitor) {
    const char* failed = nullptr;
    const GuardCheckVisitor* v = visitor;
    const bool distinct = input != controller && input != output && controller != output;
    if (!guard_check(v, GUARD_CHECK_SAME_DESCRIPTOR, distinct, &failed)) return failed;
    if (!guard_check(v, GUARD_CHECK_STANDARD_DESCRIPTOR, input >= 3 && controller >= 3 && output >= 3, &failed))
        return failed;
    if (input < 0 || controller < 0 || output < 0) return failed;
    struct stat in_status, ctl_status, out_status;
    const int in = input, ctl = controller, out = output;
    const bool pipes = is_pipe(in, in_status) && is_pipe(ctl, ctl_status) && is_pipe(out, out_status);
    if (!guard_check(v, GUARD_CHECK_NOT_PIPE, pipes, &failed) || !pipes) return failed;
    const int in_flags = fcntl(in, F_GETFL);
    const int ctl_flags = fcntl(ctl, F_GETFL);
    const int out_flags = fcntl(out, F_GETFL);
    const bool inputs_read_only = in_flags >= 0 && (in_flags & ACCESS_BITS) == O_RDONLY && ctl_flags >= 0 &&
                                  (ctl_flags & ACCESS_BITS) == O_RDONLY;
    if (!guard_check(v, GUARD_CHECK_INPUT_MODE, inputs_read_only, &failed)) return failed;
    const bool output_writable = out_flags >= 0 && (out_flags & O_PATH) == 0 && (out_flags & O_ACCMODE) != O_RDONLY;
    if (!guard_check(v, GUARD_CHECK_OUTPUT_MODE, output_writable, &failed)) return failed;
    const bool separate = !same_pipe(in_status, ctl_status) && !same_pipe(in_status, out_status) &&
                          !same_pipe(ctl_status, out_status);
    (void)guard_check(v, GUARD_CHECK_SAME_PIPE, separate, &failed);
    return failed;
}

const char* start_refusal(const char* token, int input, int controller, int output,
                          const GuardCheckVisitor* visitor) {
    const char* failed = nullptr;
    const GuardCheckVisitor* v = visitor;
    if (!guard_check(v, GUARD_CHECK_BOOT, same_boot, &failed)) return failed;
    const bool token_ok = token_is_valid(token) && std::strcmp(token, gate_config.token) == 0;
    if (!guard_check(v, GUARD_CHECK_TOKEN, token_ok, &failed)) return failed;
    const char* descriptors = descriptors_refusal(input, controller, output, visitor);
    if (descriptors != nullptr && failed == nullptr) failed = descriptors;
    if (failed != nullptr && visitor == nullptr) return failed;
    if (!guard_check(v, GUARD_CHECK_TARGET, target_intact(), &failed)) return failed;
    char reason[REASON_CAPACITY];
    if (!guard_check(v, GUARD_CHECK_STOPPED, read_stop_record(reason) == 0, &failed)) return failed;
    (void)guard_check(v, GUARD_CHECK_ACTIVE, read_active() == 0, &failed);
    return failed;
}

int run_guardian(const GuardArguments& arguments, UniqueFd state_lock) {
    const char* token = arguments.token;
    const GuardOptions& options = arguments.options;
    if (!start_checks(token, arguments.input_fd, arguments.controller_fd, arguments.output_fd))
        return keyfilter_reply(false, true, "guard_refused");

    active_record = ActiveRecord{};
    std::snprintf(active_record.token, sizeof active_record.token, "%s", gate_config.token);
    std::snprintf(active_record.boot_id, sizeof active_record.boot_id, "%s", gate_config.boot_id);
    own_identity.pid = static_cast<long>(getpid());
    own_identity.start = process_start_time(own_identity.pid);
    active_record.pid = own_identity.pid;
    active_record.start_time = own_identity.start;
    active_record.activation_ms = monotonic_ms();

    const bool broker_gone = remove_broker_record();
    const bool journal = broker_gone && active_record.start_time != 0 && active_record.activation_ms >= 0 &&
                         effect_lock_file_ready();
    GATE_CRASH_STEP("journal.before");
    const bool written = journal && write_active();
    if (written) GATE_CRASH_STEP("journal.after");
    if (!written || !write_health(0, 0, HEALTH_STARTING)) {
        (void)record_stop("journal_failed");
        // A record of a guardian that never ran would block the next arming.
        if (written) (void)remove_active_record();
        return keyfilter_reply(false, true, "journal_failed");
    }
    state_lock.reset();
    install_stop_handlers();

    GuardianContext guard = {};
    guard.token = token;
    guard.input_fd.reset(arguments.input_fd);
    guard.controller_fd.reset(arguments.controller_fd);
    guard.output_fd.reset(arguments.output_fd);
    guard.limit_ms = static_cast<int64_t>(arguments.seconds) * MS_PER_SECOND;
    guard.phase_key = guard.phase_value = "";
    guard.options = options;
    guard.announce_word = options.boot_wait ? GUARD_ANNOUNCE_SUPERVISED : GUARD_ANNOUNCE_ARMED;
    (void)make_channel_nonblocking(guard.output_fd.get());
    const bool unbounded = arguments.seconds == 0;
    guard.input.extended = unbounded && (options.wait_input || options.reconnect);
    guard.input.wait_enabled = unbounded && options.wait_input;
    guard.input.wait_before_ready = unbounded && options.boot_wait;

    for (;;) {
        const char* reason = read_step(guard);
        if (reason != nullptr) return end_guard(guard, reason);
        UniqueFd lock = take_state_lock(GUARD_LOCK_WAIT_MS);
        if (!lock.valid()) return end_guard(guard, "state_busy");
        const Ownership found = ownership();
        if (found != Ownership::OWN) return not_own(guard, found, lock);
        reason = checked_cycle(guard);
        lock.reset();
        if (reason != nullptr) return end_guard(guard, reason);
    }
}

}  // namespace keyfilter
