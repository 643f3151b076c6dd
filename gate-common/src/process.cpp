#include "gate/process.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "gate/files.h"
#include "gate/number.h"
#include "gate/unique_fd.h"

volatile sig_atomic_t stop_signal = 0;

namespace {

constexpr size_t STAT_PATH_CAPACITY = 64;
constexpr size_t STAT_CAPACITY = 4096;
constexpr int SPACES_TO_START_TIME = 19;  // from field 3, the state, to field 22
// The Uid line comes ninth, a few hundred bytes in; later lines (groups,
// CPU and memory masks) can make the whole file longer than any fixed buffer.
constexpr size_t STATUS_HEAD_CAPACITY = 1024;
constexpr int UID_FIELDS = 4;  // real, effective, saved, file system

// One tab and a user id; *p moves past them.
bool take_uid(const char*& p, const char* end, uint32_t* uid) {
    if (p == end || *p != '\t') return false;
    p++;
    size_t digits = 0;
    while (p + digits != end && p[digits] >= '0' && p[digits] <= '9') digits++;
    uint64_t value = 0;
    if (!parse_decimal_u64(p, digits, &value) || value > UINT32_MAX) return false;
    *uid = static_cast<uint32_t>(value);
    p += digits;
    return true;
}

// Up to capacity - 1 bytes from the start of name in dir_fd, NUL after them;
// -1 when it cannot be opened or read.
long read_head_at(int dir_fd, const char* name, char* buffer, size_t capacity) {
    const UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return -1;
    size_t length = 0;
    while (length < capacity - 1) {
        const ssize_t n = ::read(fd.get(), buffer + length, capacity - 1 - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        length += static_cast<size_t>(n);
    }
    buffer[length] = '\0';
    return static_cast<long>(length);
}
constexpr int64_t GONE_POLL_MS = 20;

// The process's directory under /proc. Its files are read relative to it,
// never by a path of their own: every reader then sees the kernel's own
// values (an emulator that answers a process's reads of its own stat path
// with made-up ones does not catch a read relative to the directory).
UniqueFd open_process_dir(long pid) {
    char path[STAT_PATH_CAPACITY];
    const int n = std::snprintf(path, sizeof path, "/proc/%ld", pid);
    if (pid <= 0 || n <= 0 || static_cast<size_t>(n) >= sizeof path) return UniqueFd();
    return UniqueFd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The start time in the stat file of a process directory; 0 when unreadable.
uint64_t start_time_at(int dir_fd) {
    char text[STAT_CAPACITY];
    if (read_small_file_at(dir_fd, "stat", text, sizeof text, false) < 0) return 0;
    return parse_start_time(text);
}

}  // namespace

uint64_t parse_start_time(const char* stat_text) {
    // The command name may hold spaces and parentheses; only the last ')'
    // closes it.
    const char* p = std::strrchr(stat_text, ')');
    if (p == nullptr || p[1] != ' ' || p[2] == '\0' || p[3] != ' ') return 0;
    p += 2;
    if (*p == 'X' || *p == 'x' || *p == 'Z') return 0;
    for (int i = 0; i < SPACES_TO_START_TIME; i++) {
        p = std::strchr(p, ' ');
        if (p == nullptr) return 0;
        p++;
    }
    size_t digits = 0;
    while (p[digits] >= '0' && p[digits] <= '9') digits++;
    char after = p[digits];
    if (after != '\0' && after != ' ' && after != '\n') return 0;
    uint64_t value = 0;
    if (!parse_decimal_u64(p, digits, &value)) return 0;
    return value;
}

uint64_t process_start_time(long pid) {
    const UniqueFd dir = open_process_dir(pid);
    return dir.valid() ? start_time_at(dir.get()) : 0;
}

bool parse_status_uids(const char* text, size_t length, uint32_t* ret_real, uint32_t* ret_effective) {
    static constexpr char KEY[] = "Uid:";
    constexpr size_t KEY_LENGTH = sizeof KEY - 1;
    const char* const end = text + length;
    bool found = false;
    uint32_t uids[UID_FIELDS] = {};
    for (const char* line = text; line < end;) {
        const char* next = static_cast<const char*>(std::memchr(line, '\n', static_cast<size_t>(end - line)));
        // A line cut off by the end of the buffer is not judged.
        if (next == nullptr) break;
        if (static_cast<size_t>(next - line) >= KEY_LENGTH && std::memcmp(line, KEY, KEY_LENGTH) == 0) {
            // Two lines would mean the text is not the kernel's alone.
            if (found) return false;
            const char* p = line + KEY_LENGTH;
            for (uint32_t& uid : uids)
                if (!take_uid(p, next, &uid)) return false;
            if (p != next) return false;
            found = true;
        }
        line = next + 1;
    }
    if (!found) return false;
    *ret_real = uids[0];
    *ret_effective = uids[1];
    return true;
}

bool process_identity_live(const ProcessIdentity& identity) {
    if (identity.pid <= 1 || identity.start == 0) return false;
    // Both files are read through one descriptor of the process's directory,
    // which stops answering once that process is gone: a pid given to a new
    // process between the two reads cannot lend it its user ids.
    const UniqueFd dir = open_process_dir(identity.pid);
    if (!dir.valid() || start_time_at(dir.get()) != identity.start) return false;
    // The owner of /proc/<pid> is no test: any process can make it root's by
    // making itself non-dumpable.
    char status[STATUS_HEAD_CAPACITY];
    const long length = read_head_at(dir.get(), "status", status, sizeof status);
    uint32_t real = 0, effective = 0;
    return length >= 0 && parse_status_uids(status, static_cast<size_t>(length), &real, &effective) &&
           real == 0 && effective == 0;
}

bool terminate_process(const ProcessIdentity& identity) {
    if (identity.pid == static_cast<long>(getpid()) || !process_identity_live(identity)) return false;
    return kill(static_cast<pid_t>(identity.pid), SIGTERM) == 0;
}

bool wait_process_gone(const ProcessIdentity& identity, int64_t wait_ms) {
    const int64_t begin = monotonic_ms();
    while (process_identity_live(identity)) {
        const int64_t now = monotonic_ms();
        if (begin < 0 || now < 0 || now - begin >= wait_ms) return false;
        sleep_ms(GONE_POLL_MS);
    }
    return true;
}

int64_t monotonic_ms() {
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return -1;
    return static_cast<int64_t>(now.tv_sec) * 1000 + static_cast<int64_t>(now.tv_nsec) / 1000000;
}

void sleep_ms(int64_t ms) {
    if (ms <= 0) return;
    struct timespec pause = {static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    nanosleep(&pause, nullptr);
}

void on_stop_signal(int signal_number) { stop_signal = signal_number; }

void reset_inherited_signals() {
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(SIGCHLD, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}
