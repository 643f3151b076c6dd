// c1-keyfilter: the key-filter-routing Home gate. Every invocation prints
// exactly one JSON line on standard output and exits 0 exactly when it says
// "returnValue":true.
//
// The command forms (argc counts the program name):
//
//   --help, --version                    2  synopsis, version line; no lock, no file
//   --capabilities                       2  constant capabilities line; no lock, no file
//   --selfcheck                          2  built-in checks; no lock, no file
//   --status                             2  status line, ReasonCode "none"
//   --restore                            2  stop, retire the guardian, release the UI
//   --restore-routing                    2  the same without touching an application
//   --lease                              2  the broker renews its lease
//   --lease-reconnect TOKEN              3  the broker takes up a lapsed lease again
//   --home TOKEN                         3  open the companion as Home      (effect lock first)
//   --retire-boot TOKEN                  3  clear the previous boot's attempt (effect lock first)
//   GUARD TOKEN IN CONTROLLER OUT SECS   7  the guardian, GUARD one of GUARD_FORMS below
//   anything else                           "arguments_invalid"
//
// Locks come in one order: the effect lock (--home, --retire-boot) before the
// state lock; then the config token file is loaded; only then does a form run.
#include <csignal>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>
#include <utility>

#include "gate/about.h"
#include "gate/config.h"
#include "gate/number.h"
#include "gate/process.h"
#include "gate/profile.h"
#include "gate/std_streams.h"
#include "gate/unique_fd.h"
#include "guardian.h"
#include "home.h"
#include "lease.h"
#include "locks.h"
#include "profile.h"
#include "reply.h"
#include "restore.h"
#include "retire.h"

using namespace keyfilter;

namespace {

// Descriptors the busiest form holds at once beyond those it inherits (both
// locks, the records and a child's pipes), with a margin.
constexpr int FREE_DESCRIPTORS_NEEDED = 16;

enum class Action { STATUS, RESTORE, RESTORE_ROUTING, LEASE, LEASE_RECONNECT, HOME, RETIRE_BOOT, GUARD, INVALID };

struct CommandForm {
    const char* option;
    int argc;
    Action action;
};

constexpr CommandForm COMMAND_FORMS[] = {
    {"--status", 2, Action::STATUS},
    {"--restore", 2, Action::RESTORE},
    {"--restore-routing", 2, Action::RESTORE_ROUTING},
    {"--lease", 2, Action::LEASE},
    {"--lease-reconnect", 3, Action::LEASE_RECONNECT},
    {"--home", 3, Action::HOME},
    {"--retire-boot", 3, Action::RETIRE_BOOT},
};

constexpr int GUARD_ARGC = 7;

constexpr char SYNOPSIS[] =
    "usage: c1-keyfilter --status\n"
    "       c1-keyfilter --restore | --restore-routing\n"
    "       c1-keyfilter --lease | --lease-reconnect TOKEN\n"
    "       c1-keyfilter --home TOKEN\n"
    "       c1-keyfilter --retire-boot TOKEN\n"
    "       c1-keyfilter GUARD TOKEN IN_FD CONTROLLER_FD OUT_FD SECONDS\n"
    "         GUARD: --guard, --guard-resumable, --guard-reconnect, --guard-resumable-reconnect,\n"
    "                --guard-wait-input, --guard-resumable-wait-input, --guard-boot-wait-input\n"
    "       c1-keyfilter --capabilities | --selfcheck\n"
    "       c1-keyfilter --help | --version\n";

bool is(const char* argument, const char* word) { return std::strcmp(argument, word) == 0; }

Action action_of(int argc, char** argv, const GuardOptions** guard_out) {
    if (argc < 2) return Action::INVALID;
    for (const CommandForm& form : COMMAND_FORMS)
        if (argc == form.argc && is(argv[1], form.option)) return form.action;
    if (argc == GUARD_ARGC) {
        *guard_out = guard_form_options(argv[1]);
        if (*guard_out != nullptr) return Action::GUARD;
    }
    return Action::INVALID;
}

int guard_form(char** argv, const GuardOptions& options, UniqueFd state_lock) {
    GuardArguments arguments{};
    if (!parse_guard_arguments(&argv[2], options, &arguments)) {
        state_lock.reset();
        return keyfilter_reply(false, true, "arguments_invalid");
    }
    return run_guardian(arguments, std::move(state_lock));
}

// --home ends its waits on these; a broken pipe is no reason to stop.
void install_home_signals() {
    struct sigaction stop = {};
    stop.sa_handler = on_stop_signal;
    sigemptyset(&stop.sa_mask);
    constexpr int STOP_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
    for (int sig : STOP_SIGNALS) sigaction(sig, &stop, nullptr);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    open_closed_standard_streams();
    const AboutForm about = about_form(argc, argv);
    if (about != AboutForm::NONE) return print_about(about, "c1-keyfilter", SYNOPSIS);
    reset_inherited_signals();
    umask(077);
    gate_set_profile(&C1_KEYFILTER_PROFILE);

    if (argc == 2 && is(argv[1], "--capabilities")) return capabilities_reply();
    if (argc == 2 && is(argv[1], "--selfcheck")) return selfcheck_reply();

    // Refused before anything is touched rather than halfway through.
    if (!descriptors_available(FREE_DESCRIPTORS_NEEDED))
        return keyfilter_reply(false, false, "descriptors_exhausted");

    const GuardOptions* guard = nullptr;
    const Action action = action_of(argc, argv, &guard);

    UniqueFd effect_lock;
    if (action == Action::HOME) install_home_signals();
    if (action == Action::HOME || action == Action::RETIRE_BOOT) {
        effect_lock = take_effect_lock();
        if (!effect_lock.valid()) return keyfilter_reply(false, false, "effect_busy");
    }

    const bool restore = action == Action::RESTORE || action == Action::RESTORE_ROUTING;
    UniqueFd state_lock = take_state_lock(restore ? RESTORE_LOCK_WAIT_MS : STATE_LOCK_WAIT_MS);
    if (!state_lock.valid()) return keyfilter_reply(false, false, "state_untrusted");

    if (!config_load()) {
        // Nothing of a rejected file may reach the reply: the token shows empty.
        gate_config = GateConfig{};
        same_boot = false;
        state_lock.reset();
        return keyfilter_reply(false, false, "config_invalid");
    }

    switch (action) {
    case Action::STATUS: return keyfilter_reply(true, true, "none");
    case Action::RESTORE: return restore_action(state_lock, true);
    case Action::RESTORE_ROUTING: return restore_action(state_lock, false);
    case Action::LEASE: return lease_action(nullptr);
    case Action::LEASE_RECONNECT: return lease_action(argv[2]);
    case Action::HOME: return home_action(argv[2], state_lock, effect_lock);
    case Action::RETIRE_BOOT: return retire_boot_action(argv[2], state_lock);
    case Action::GUARD: return guard_form(argv, *guard, std::move(state_lock));
    case Action::INVALID: break;
    }
    return keyfilter_reply(false, true, "arguments_invalid");
}
