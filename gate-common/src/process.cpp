#include "gate/process.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <signal.h>
#include <unistd.h>

#include "gate/files.h"
#include "gate/number.h"

volatile sig_atomic_t stop_signal = 0;

namespace {

constexpr size_t STAT_PATH_CAPACITY = 64;
constexpr size_t STAT_CAPACITY = 4096;
constexpr int SPACES_TO_START_TIME = 19;  // from field 3, the state, to field 22
constexpr int64_t GONE_POLL_MS = 20;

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
    char path[STAT_PATH_CAPACITY];
    int n = std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return 0;
    char text[STAT_CAPACITY];
    if (read_small_file(path, text, sizeof text, false) < 0) return 0;
    return parse_start_time(text);
}

bool process_identity_live(const ProcessIdentity& identity) {
    return identity.pid > 1 && identity.start != 0 &&
           process_start_time(identity.pid) == identity.start;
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
