/*
 * Counts how often this process reaches named steps and, when the environment selects a step and
 * occurrence, kills or stops the process there. Both entry points share one table of counts, so a
 * name used by both has a single sequence. Everything here is compiled only with GATE_CRASH_STEPS
 * defined.
 */
#include "gate/crash_step.h"

#ifdef GATE_CRASH_STEPS

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "gate/unique_fd.h"

namespace {

constexpr int MAX_STEP_NAMES = 32;

struct Reached {
    // The pointer is kept, not a copy, so the text must stay valid for later comparisons.
    const char* step;
    long count;
};

Reached reached[MAX_STEP_NAMES];
int reached_names = 0;

// How many times this process has now reached the step, this time included.
long count_step(const char* step) {
    for (int i = 0; i < reached_names; i++) {
        if (std::strcmp(reached[i].step, step) == 0) return ++reached[i].count;
    }
    // A 33rd distinct name is not stored and counts as 0, while names already stored go on
    // counting.
    if (reached_names == MAX_STEP_NAMES) return 0;
    reached[reached_names] = {step, 1};
    reached_names++;
    return 1;
}

void trace(const char* path, const char* step, long count) {
    char line[128];
    const int n = std::snprintf(line, sizeof line, "%ld %s %ld\n", static_cast<long>(::getpid()), step, count);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof line) return;
    UniqueFd fd(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return;
    const ssize_t written = ::write(fd.get(), line, static_cast<size_t>(n));
    (void)written;
}

// "<step>:<n>" names this step at its n-th occurrence.
bool selected(const char* selection, const char* step, long count) {
    const size_t length = std::strlen(step);
    // For step "a" at count 2, "a:2" matches; the colon test rejects "ab:2", and the end tests
    // reject "a:" and "a:2x".
    if (std::strncmp(selection, step, length) != 0 || selection[length] != ':') return false;
    char* end = nullptr;
    const long wanted = std::strtol(selection + length + 1, &end, 10);
    return end != selection + length + 1 && *end == '\0' && wanted == count;
}

void pause_if_selected(const char* step, long count) {
    const char* selection = std::getenv("GATE_PAUSE_AT");
    if (selection != nullptr && selected(selection, step, count)) ::kill(::getpid(), SIGSTOP);
}

}  // namespace

void gate_crash_step(const char* step) {
    const long count = count_step(step);
    const char* path = std::getenv("GATE_CRASH_TRACE");
    // Traced before the kill, since SIGKILL leaves no chance to write afterwards.
    if (path != nullptr) trace(path, step, count);
    const char* selection = std::getenv("GATE_CRASH_AT");
    if (selection != nullptr && selected(selection, step, count)) ::kill(::getpid(), SIGKILL);
    pause_if_selected(step, count);
}

void gate_pause_point(const char* point) { pause_if_selected(point, count_step(point)); }

#endif
