#include "gate/runner.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gate/files.h"
#include "gate/json.h"
#include "gate/process.h"
#include "gate/profile.h"
#include "gate/unique_fd.h"

// The number is the same on every architecture (the common table of new
// calls); older kernel headers do not name it.
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace {

constexpr int POLL_SLICE_MS = 25;
constexpr long REAP_STEP_NS = 5L * 1000 * 1000;
constexpr long CLOSE_LIMIT_CAP = 65536;
constexpr size_t PAYLOAD_CAPACITY = 160;
constexpr int EXEC_FAILED = 127;

const char* const COMMAND_ENVIRONMENT[] = {"PATH=/usr/bin:/bin", "LANG=C", nullptr};

void set_detail(const char** detail_out, const char* detail) {
    if (detail_out != nullptr) *detail_out = detail;
}

long close_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > static_cast<rlim_t>(CLOSE_LIMIT_CAP))
        return CLOSE_LIMIT_CAP;
    return static_cast<long>(limit.rlim_cur);
}

bool open_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

// Wakes the wait when the command ends: SIGCHLD is held back while a command
// runs and read from a signalfd, so that the end of the command, not the end
// of a poll slice, ends the wait. Without a signalfd the slices still bound
// the wait. The caller's signal mask comes back when this goes.
class ChildExitWake {
public:
    ChildExitWake() {
        sigset_t child_exit;
        sigemptyset(&child_exit);
        sigaddset(&child_exit, SIGCHLD);
        if (sigprocmask(SIG_BLOCK, &child_exit, &previous_) != 0) return;
        blocked_ = true;
        fd_.reset(signalfd(-1, &child_exit, SFD_NONBLOCK | SFD_CLOEXEC));
    }
    ChildExitWake(const ChildExitWake&) = delete;
    ChildExitWake& operator=(const ChildExitWake&) = delete;
    ~ChildExitWake() {
        fd_.reset();
        if (blocked_) sigprocmask(SIG_SETMASK, &previous_, nullptr);
    }

    int fd() const { return fd_.get(); }
    // Takes the queued notices, so that the next poll waits for a new one.
    void clear() const {
        struct signalfd_siginfo info;
        while (fd_.valid() && read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
    }

private:
    sigset_t previous_;
    bool blocked_ = false;
    UniqueFd fd_;
};

// Between fork and exec: async-signal-safe calls only, and never a return.
[[noreturn]] void exec_child(const char* const argv[], int stdin_fd, int stdout_fd, int keep_fd,
                             long fd_limit, bool parent_death, pid_t gate_pid) {
    // The command starts with no signal held back, whatever mask the gate
    // itself was started with or holds while it waits.
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) _exit(EXEC_FAILED);
    if (parent_death && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != gate_pid))
        _exit(EXEC_FAILED);
    setpgid(0, 0);
    // Lift both pipe ends above 2 first: a gate started without standard
    // descriptors gets its pipes as 0 to 2, where one dup2 would clobber the other.
    const int in = fcntl(stdin_fd, F_DUPFD, 3);
    const int out = fcntl(stdout_fd, F_DUPFD, 3);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
        _exit(EXEC_FAILED);
    if (keep_fd >= 3) {
        const int flags = fcntl(keep_fd, F_GETFD);
        if (flags < 0 || fcntl(keep_fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) _exit(EXEC_FAILED);
    }
    close_descriptors_from(3, fd_limit, keep_fd);
    execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(COMMAND_ENVIRONMENT));
    _exit(EXEC_FAILED);
}

// Reads what the pipe holds now. False when the output reaches capacity bytes.
bool collect_output(int fd, char* output, size_t capacity, size_t& used, bool& at_end) {
    for (;;) {
        if (used >= capacity) return false;
        const ssize_t got = read(fd, output + used, capacity - used);
        if (got > 0) {
            used += static_cast<size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) at_end = true;
        return true;
    }
}

// Kills everything the command started, and gives the child a short grace to
// be reaped; a child that does not go in time is not waited for any longer.
void kill_command(pid_t child, bool reaped) {
    kill(-child, SIGKILL);
    if (reaped) return;
    const int64_t give_up = monotonic_ms() + RUNNER_REAP_GRACE_MS;
    for (;;) {
        int status = 0;
        const pid_t waited = waitpid(child, &status, WNOHANG);
        if (waited == child || (waited < 0 && errno != EINTR)) return;
        if (monotonic_ms() >= give_up) return;
        const struct timespec step = {0, REAP_STEP_NS};
        nanosleep(&step, nullptr);
    }
}

bool reply_says_not_running(const JsonDoc& doc) {
    const int code = json_find_member(doc, 0, "errorCode");
    const int text = json_find_member(doc, 0, "errorText");
    return (json_token_equals(doc, code, "40") &&
            json_token_equals(doc, text, "\"com.vorsel.root.preview is not running\"")) ||
           (json_token_equals(doc, code, "1") && json_token_equals(doc, text, "\"app is not running\""));
}

// close_range(first, ~0U) around keep_fd. False when the kernel lacks the
// call (ENOSYS before Linux 5.9) or refuses it; the caller then closes the
// whole range the old way, which passes over numbers already closed.
bool close_range_from(int first, int keep_fd) {
    constexpr unsigned int LAST = ~0U;
    const auto range = [](unsigned int from, unsigned int to) {
        return syscall(SYS_close_range, from, to, 0U) == 0;
    };
    if (first < 0) return false;
    if (keep_fd < first) return range(static_cast<unsigned int>(first), LAST);
    if (keep_fd > first && !range(static_cast<unsigned int>(first), static_cast<unsigned int>(keep_fd) - 1))
        return false;
    return range(static_cast<unsigned int>(keep_fd) + 1, LAST);
}

}  // namespace

void close_descriptors_from(int first, long limit, int keep_fd) {
    if (!close_range_from(first, keep_fd)) close_descriptors_polled(first, limit, keep_fd);
}

void close_descriptors_polled(int first, long limit, int keep_fd) {
    // poll may look at no more descriptors at once than the soft limit.
    constexpr long BATCH_MAX = 1024;
    struct rlimit rl;
    long batch_size = 64;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
        batch_size = rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > static_cast<rlim_t>(BATCH_MAX)
                         ? BATCH_MAX
                         : static_cast<long>(rl.rlim_cur);
    if (batch_size < 1) batch_size = 1;
    struct pollfd batch[BATCH_MAX];
    for (long start = first; start < limit; start += batch_size) {
        const long n = limit - start < batch_size ? limit - start : batch_size;
        for (long i = 0; i < n; i++) batch[i] = {static_cast<int>(start + i), 0, 0};
        const bool asked = poll(batch, static_cast<nfds_t>(n), 0) >= 0;
        for (long i = 0; i < n; i++) {
            const int fd = static_cast<int>(start + i);
            if (fd != keep_fd && (!asked || (batch[i].revents & POLLNVAL) == 0)) close(fd);
        }
    }
}

bool run_command(const char* const argv[], char* output, size_t capacity, int* exit_code_out,
                 int64_t timeout_ms, bool interruptible, const char** detail_out, int keep_fd) {
    set_detail(detail_out, DETAIL_COMMAND_FAILED);
    if (argv == nullptr || argv[0] == nullptr || output == nullptr || capacity == 0) return false;
    const char* program = argv[0];
    if (!path_is_trusted(program, false) || !path_parents_trusted(program) || access(program, X_OK) != 0)
        return false;

    UniqueFd out_read, out_write, in_read, in_write;
    if (!open_pipe(out_read, out_write) || !open_pipe(in_read, in_write)) return false;
    const bool parent_death = gate_profile().runner_parent_death;
    const long fd_limit = close_limit();
    const pid_t gate_pid = getpid();
    const ChildExitWake child_exit;

    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0)
        exec_child(argv, in_read.get(), out_write.get(), keep_fd, fd_limit, parent_death, gate_pid);

    // Both sides set the group, so that it exists before either goes on.
    setpgid(child, child);
    in_read.reset();
    out_write.reset();

    const int64_t deadline = monotonic_ms() + timeout_ms;
    size_t used = 0;
    int status = 0;
    bool reaped = false;
    bool at_end = false;
    const int flags = fcntl(out_read.get(), F_GETFL);
    bool failed = flags < 0 || fcntl(out_read.get(), F_SETFL, flags | O_NONBLOCK) != 0;
    while (!failed) {
        if (!reaped) {
            const int64_t now = monotonic_ms();
            const bool stopped = interruptible && stop_signal != 0;
            if (stopped || now < 0 || now >= deadline) {
                set_detail(detail_out, stopped ? DETAIL_INTERRUPTED : DETAIL_TIMEOUT);
                failed = true;
                break;
            }
            // After end of file the pipe stays readable: from then on only
            // the command's exit (or the slice) ends the wait.
            struct pollfd waits[2] = {{at_end ? -1 : out_read.get(), POLLIN, 0},
                                      {child_exit.fd(), POLLIN, 0}};
            if (poll(waits, 2, POLL_SLICE_MS) < 0 && errno != EINTR) {
                failed = true;
                break;
            }
            // Before the reap below: an exit after it queues a new notice.
            child_exit.clear();
        }
        if (!collect_output(out_read.get(), output, capacity, used, at_end)) {
            set_detail(detail_out, DETAIL_INVALID_REPLY);
            failed = true;
            break;
        }
        if (reaped) break;  // that was the final drain
        // A reply written just before the exit may arrive after the read
        // above: once reaped, the loop drains the pipe once more.
        const pid_t waited = waitpid(child, &status, WNOHANG);
        if (waited == child) {
            reaped = true;
        } else if (waited < 0 && errno != EINTR) {
            failed = true;
        }
    }
    if (failed) {
        kill_command(child, reaped);
        return false;
    }
    // The command is gone; this ends whatever it left running in its group.
    kill(-child, SIGKILL);
    in_write.reset();
    out_read.reset();

    if (!WIFEXITED(status)) return false;
    if (std::memchr(output, '\0', used) != nullptr) {
        set_detail(detail_out, DETAIL_INVALID_REPLY);
        return false;
    }
    output[used] = '\0';
    if (exit_code_out != nullptr) *exit_code_out = WEXITSTATUS(status);
    return true;
}

bool luna_call(const char* uri, const char* app_id, const char** detail_out, int keep_fd,
               bool interruptible) {
    set_detail(detail_out, DETAIL_COMMAND_FAILED);
    char payload[PAYLOAD_CAPACITY];
    const int length = std::snprintf(payload, sizeof payload, "{\"id\":\"%s\"}", app_id);
    // A cut payload would name another application.
    if (length < 0 || static_cast<size_t>(length) >= sizeof payload) return false;

    const char* const argv[] = {gate_profile().luna_send_path, "-n", "1", uri, payload, nullptr};
    char output[RUNNER_OUTPUT_CAPACITY];
    int exit_code = -1;
    if (!run_command(argv, output, sizeof output, &exit_code, LUNA_DEADLINE_MS, interruptible, detail_out, keep_fd) ||
        exit_code != 0)
        return false;

    set_detail(detail_out, DETAIL_INVALID_REPLY);
    JsonDoc doc;
    if (!json_parse_object(doc, output)) return false;
    const int value = json_find_member(doc, 0, "returnValue");
    if (json_token_equals(doc, value, "true")) return true;
    if (!json_token_equals(doc, value, "false")) return false;
    set_detail(detail_out, DETAIL_REJECTED);
    // Closing the companion is done when it is not running at all.
    return std::strcmp(uri, LUNA_CLOSE_URI) == 0 && std::strcmp(app_id, COMPANION_APP_ID) == 0 &&
           reply_says_not_running(doc);
}

bool luna_launch(const char* app_id) { return luna_call(LUNA_LAUNCH_URI, app_id, nullptr, -1); }
