// c1-gate: the mount-routing Home gate. Every invocation prints exactly one
// JSON line on standard output and exits 0 exactly when it says
// "returnValue":true.
//
// The table of command forms:
//
//   --selfcheck                  built-in checks, no lock, no file
//   --status                     status line, ReasonCode "none"
//   --restore                    disarm with cause "explicit_off"
//   --guard TOKEN IN OUT SECONDS the guardian of an armed installation
//   one other argument           a launch envelope: redirect or fall back
//   anything else                an invalid envelope: disarm
//
// Every form but the self-check first takes the state lock, then loads the
// config token file and the active record, and only then dispatches.
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <utility>

#include "active_record.h"
#include "envelope.h"
#include "gate/config.h"
#include "gate/unique_fd.h"
#include "profile.h"
#include "selfcheck.h"
#include "state_lock.h"
#include "status.h"

namespace {

constexpr long MAX_GUARD_SECONDS = 60;

enum class Form { STATUS, RESTORE, GUARD, ENVELOPE, INVALID_ENVELOPE };

bool is(const char* argument, const char* word) { return std::strcmp(argument, word) == 0; }

// The words are only recognised as the sole argument; a lone "--guard" is an
// envelope that fails to parse.
Form form_of(int argc, char** argv) {
    if (argc == 6 && is(argv[1], "--guard")) return Form::GUARD;
    if (argc != 2) return Form::INVALID_ENVELOPE;
    if (is(argv[1], "--status")) return Form::STATUS;
    if (is(argv[1], "--restore")) return Form::RESTORE;
    return Form::ENVELOPE;
}

int selfcheck_form() {
    const bool passed = run_selfcheck();
    std::fputs(passed ? "{\"returnValue\":true,\"backend\":\"d1-edidiv-ided\",\"selfcheck\":true}\n"
                      : "{\"returnValue\":false,\"backend\":\"d1-edidiv-ided\",\"selfcheck\":true}\n",
               stdout);
    std::fflush(stdout);
    return passed ? 0 : 1;
}

// The disarm, the guardian and the launch through luna-send are not part of
// this build yet: their forms answer false with the state as it is.
int not_built() { return report_status(false, "unavailable"); }

int invalid_envelope_form(UniqueFd lock) {
    (void)lock;
    return not_built();
}

int restore_form(UniqueFd lock) {
    (void)lock;
    return not_built();
}

int guard_form(char** argv, UniqueFd lock) {
    long in_fd = 0, out_fd = 0, seconds = 0;
    const bool valid = parse_guard_number(argv[3], &in_fd) && parse_guard_number(argv[4], &out_fd) &&
                       parse_guard_number(argv[5], &seconds);
    // The guardian takes the lock itself; every reply here comes after release.
    lock.reset();
    if (!valid || seconds > MAX_GUARD_SECONDS) return report_status(false, "arguments_invalid");
    return not_built();
}

int envelope_form(const char* argument, UniqueFd lock) {
    if (classify_envelope(argument) == LaunchKind::INVALID) return invalid_envelope_form(std::move(lock));
    return not_built();
}

}  // namespace

int main(int argc, char** argv) {
    umask(077);
    gate_set_profile(&C1_GATE_PROFILE);

    if (argc == 2 && is(argv[1], "--selfcheck")) return selfcheck_form();

    const Form form = form_of(argc, argv);

    // The guardian must not queue behind another process: one attempt only.
    UniqueFd lock = form == Form::GUARD ? open_state_lock() : take_state_lock(STATE_LOCK_WAIT_MS);
    if (!lock.valid()) return report_state_untrusted();

    if (!config_load()) {
        // Nothing of a rejected file may reach the reply: the token shows empty.
        gate_config = GateConfig{};
        same_boot = false;
        return report_status(false, "config_invalid");
    }

    const int record = read_active_record();

    switch (form) {
        case Form::STATUS:
            return report_status(record >= 0, "none");
        case Form::GUARD:
            return guard_form(argv, std::move(lock));
        case Form::INVALID_ENVELOPE:
            return invalid_envelope_form(std::move(lock));
        case Form::RESTORE:
            return restore_form(std::move(lock));
        case Form::ENVELOPE:
            return envelope_form(argv[1], std::move(lock));
    }
    return report_status(false, "none");
}
