/*
 * Asks the init system whether a shutdown is under way. Whatever sits at the systemctl path
 * settles the answer; initctl is tried when nothing is there. Replies are matched against exact
 * text, so a failed run or unexpected wording ends as false or -1.
 */
#include "shutdown.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "gate/files.h"
#include "gate/number.h"
#include "gate/runner.h"
#include "profile.h"

namespace keyfilter {

namespace {

constexpr size_t SYSTEMCTL_OUTPUT_CAPACITY = 63;
constexpr size_t INITCTL_OUTPUT_CAPACITY = 127;
constexpr size_t UPSTART_PREFIX_CAPACITY = 64;
constexpr uint64_t JOB_PID_MIN = 2;
constexpr uint64_t JOB_PID_MAX = 2147483647;

}  // namespace

bool systemd_reply_stopping(int exit_code, const char* output) {
    return exit_code == 1 && std::strcmp(output, "stopping\n") == 0;
}

int upstart_reply_state(const char* job, const char* output) {
    const size_t job_length = std::strlen(job);
    // A match of the first job_length bytes proves that output is at least that long, so output +
    // job_length stays inside the string.
    if (std::strncmp(output, job, job_length) == 0 && std::strcmp(output + job_length, " stop/waiting\n") == 0)
        return 0;

    char expected[UPSTART_PREFIX_CAPACITY];
    const int length = std::snprintf(expected, sizeof expected, "%s start/running, process ", job);
    // A job name too long for the prefix can never be recognised.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof expected) return -1;
    const size_t prefix = static_cast<size_t>(length);
    if (std::strncmp(output, expected, prefix) != 0) return -1;
    const char* digits = output + prefix;
    const size_t rest = std::strlen(digits);
    // The length test needs one character before the line feed and keeps digits[rest - 1] in
    // bounds. For "reboot start/running, process 123\n" the prefix is 30 bytes, rest is 4 and
    // three digits are parsed.
    if (rest < 2 || digits[rest - 1] != '\n') return -1;
    uint64_t pid = 0;
    if (!parse_decimal_u64(digits, rest - 1, &pid)) return -1;
    return pid >= JOB_PID_MIN && pid <= JOB_PID_MAX ? 1 : -1;
}

int upstart_job_state(const char* job) {
    const char* const argv[] = {kf_paths().initctl, "status", job, nullptr};
    char output[INITCTL_OUTPUT_CAPACITY];
    int exit_code = -1;
    if (!run_command(argv, output, sizeof output, &exit_code, SHUTDOWN_PROBE_DEADLINE_MS, false, nullptr, -1) ||
        exit_code != 0)
        return -1;
    return upstart_reply_state(job, output);
}

bool system_shutting_down() {
    const KeyfilterPaths& paths = kf_paths();
    struct stat status;
    // lstat does not follow links, so even a dangling symlink counts as present and rules out
    // initctl.
    if (lstat(paths.systemctl, &status) == 0) {
        // Whatever is there decides, even when the runner refuses to run it.
        const char* const argv[] = {paths.systemctl, "is-system-running", nullptr};
        char output[SYSTEMCTL_OUTPUT_CAPACITY];
        int exit_code = -1;
        return run_command(argv, output, sizeof output, &exit_code, SHUTDOWN_PROBE_DEADLINE_MS, false, nullptr,
                           -1) &&
               systemd_reply_stopping(exit_code, output);
    }
    if (errno != ENOENT) return false;

    if (!path_parents_trusted(paths.initctl) || !path_is_trusted(paths.initctl, false) ||
        access(paths.initctl, X_OK) != 0)
        return false;
    const int shutdown = upstart_job_state("shutdown");
    // The reboot job is asked about only when shutdown is known to be stopped; an undetermined
    // state (-1) already ends as false.
    if (shutdown != 0) return shutdown == 1;
    return upstart_job_state("reboot") == 1;
}

}  // namespace keyfilter
