// Test-only driver of c1-gate's mount installation, run inside the simulator
// with the real paths; never installed. It journals an attempt as the
// guardian does and installs the mounts, or reports the topology verdict.
//
//   install_driver install [--stop-first]   prints "installed" or the refusal
//   install_driver check [--allow-unmounted] prints the record and topology verdicts
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "active_record.h"
#include "gate/config.h"
#include "gate/process.h"
#include "install.h"
#include "profile.h"
#include "topology.h"

using namespace c1gate;

namespace {

int reply(const char* word, int status) {
    std::printf("%s\n", word);
    std::fflush(stdout);
    return status;
}

int install(bool stop_first) {
    clear_active_record();
    std::snprintf(active_record.token, sizeof active_record.token, "%s", gate_config.token);
    active_record.guardian_pid = ::getpid();
    active_record.guardian_start = process_start_time(::getpid());
    active_record.beat_ms = monotonic_ms();
    if (active_record.guardian_start == 0 || !write_active_record()) return reply("journal_failed", 1);
    // Stands for a termination signal that arrives during the installation.
    if (stop_first) stop_signal = SIGTERM;
    if (install_mounts()) return reply("installed", 0);
    return reply(unsupported_topology ? "unsupported_mount_topology" : "mount_refused", 1);
}

int check(bool allow_unmounted) {
    int record = read_active_record();
    bool mounted = false;
    bool ok = check_mount_topology(&mounted, allow_unmounted);
    std::printf("record=%d topology=%d mounted=%d unsupported=%d stock=%d\n", record, ok ? 1 : 0,
                mounted ? 1 : 0, unsupported_topology ? 1 : 0, stock_is_verified() ? 1 : 0);
    std::fflush(stdout);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    ::umask(077);
    gate_set_profile(&C1_GATE_PROFILE);
    if (!config_load()) return reply("config_invalid", 1);
    if (argc == 2 && std::strcmp(argv[1], "install") == 0) return install(false);
    if (argc == 3 && std::strcmp(argv[1], "install") == 0 && std::strcmp(argv[2], "--stop-first") == 0)
        return install(true);
    if (argc == 2 && std::strcmp(argv[1], "check") == 0) return check(false);
    if (argc == 3 && std::strcmp(argv[1], "check") == 0 && std::strcmp(argv[2], "--allow-unmounted") == 0)
        return check(true);
    return reply("usage", 2);
}
