// c1-gate: the mount-routing Home gate. Every invocation prints exactly one
// JSON line on standard output and exits 0 exactly when it says
// "returnValue":true.
//
// The table of command forms:
//
//   --help, --version            synopsis, version line; no lock, no file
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
#include "gate/about.h"
#include "gate/config.h"
#include "gate/process.h"
#include "gate/runner.h"
#include "gate/std_streams.h"
#include "gate/stop_record.h"
#include "gate/unique_fd.h"
#include "guardian.h"
#include "profile.h"
#include "restore.h"
#include "selfcheck.h"
#include "state_lock.h"
#include "status.h"
#include "topology.h"

using namespace c1gate;

namespace {

constexpr char SYNOPSIS[] =
    "usage: c1-gate --status\n"
    "       c1-gate --restore\n"
    "       c1-gate --guard TOKEN IN_FD OUT_FD SECONDS\n"
    "       c1-gate --selfcheck\n"
    "       c1-gate --help | --version\n"
    "       c1-gate 'JSON'    a launch envelope; any other command line disarms\n";

// Descriptors the busiest form holds at once beyond those it inherits (the
// Home press's namespace scan under the lock, or a guardian's end with its
// launch), with a margin.
constexpr int FREE_DESCRIPTORS_NEEDED = 12;

// Set at start when fewer than FREE_DESCRIPTORS_NEEDED numbers are free.
bool short_of_descriptors = false;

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

// The three disarm paths share the disarm itself and differ in their replies.
// Each reply is printed before the lock that the disarm hands back is released.

int restore_form(UniqueFd lock) {
    const DisarmResult done = disarm("explicit_off", std::move(lock));
    if (!done.lock.valid()) return report_status(false, "recovery_busy");
    if (!done.restored || !done.removed) return report_status(false, "restore_blocked");
    return report_status(done.stop_recorded, "explicit_off");
}

// Never launches anything, and never answers true.
int invalid_envelope_form(UniqueFd lock) {
    const DisarmResult done = disarm("envelope_invalid", std::move(lock));
    if (!done.lock.valid()) return report_status(false, "recovery_busy");
    if (!done.stop_recorded || !done.restored) return report_status(false, "restore_blocked");
    return report_status(false, "envelope_invalid");
}

int stock_fallback(const char* cause, LaunchKind kind, UniqueFd lock) {
    const DisarmResult done = disarm(cause, std::move(lock));
    if (!done.lock.valid()) return report_status(false, "recovery_busy");
    // Nothing covers the Home launcher any more: the user gets it even when
    // the active record could not be removed (the reply says so).
    if (done.restored && kind == LaunchKind::FOREGROUND) launch_stock_home_detached();
    if (!done.restored || !done.removed) return report_status(false, "restore_blocked");
    return report_status(true, "stock_fallback");
}

// A redirect needs the installation of this boot mounted exactly as recorded,
// its guardian alive with a fresh lease, and no stop of it on record.
bool installation_healthy(int record) {
    bool mounted = false;
    const bool topology = check_mount_topology(&mounted, false);
    char stop_reason[REASON_CAPACITY];
    return same_boot && record == 1 && std::strcmp(active_record.token, gate_config.token) == 0 &&
           topology && mounted && lease_is_fresh() && read_stop_record(stop_reason) == 0;
}

int guard_form(char** argv, UniqueFd lock) {
    long in_fd = 0, out_fd = 0, seconds = 0;
    const bool valid = parse_guard_arguments(argv[3], argv[4], argv[5], &in_fd, &out_fd, &seconds);
    // The guardian takes the lock itself; every reply here comes after release.
    lock.reset();
    if (!valid) return report_status(false, "arguments_invalid");
    return run_guardian(argv[2], in_fd, out_fd, seconds);
}

int envelope_form(char** argv, int record, UniqueFd lock) {
    const LaunchKind kind = classify_envelope(argv[1]);
    // Short of descriptors, the installation cannot be verified healthy.
    const bool healthy =
        kind != LaunchKind::INVALID && !short_of_descriptors && installation_healthy(record);
    // A disarm must be able to unmount the executable, which a gate started
    // through the Home launcher's path keeps busy: such a gate starts over
    // from its own path, and the lock goes with the exec. A healthy press
    // never pays for that program start.
    if (!healthy) leave_home_mount(argv);
    if (kind == LaunchKind::INVALID) return invalid_envelope_form(std::move(lock));
    if (!healthy) return stock_fallback("guardian_unhealthy", kind, std::move(lock));

    // No lock is held while luna-send runs.
    lock.reset();
    if (kind == LaunchKind::PRELOAD) return report_status(true, "preload");
    if (luna_launch(COMPANION_APP_ID)) return report_status(true, "redirected");

    // Starting over here would launch the companion once more: the disarm
    // detaches the busy mount of the executable instead, once verified.
    lock = take_state_lock(STATE_LOCK_WAIT_MS);
    if (!lock.valid()) return report_status(false, "recovery_busy");
    read_active_record();
    return stock_fallback("launch_failed", kind, std::move(lock));
}

}  // namespace

int main(int argc, char** argv) {
    open_closed_standard_streams();
    // Before the rule that any other argument is an envelope: asking an armed
    // television what this program is must not disarm it.
    const AboutForm about = about_form(argc, argv);
    if (about != AboutForm::NONE) return print_about(about, "c1-gate", SYNOPSIS);
    reset_inherited_signals();
    umask(077);
    gate_set_profile(&C1_GATE_PROFILE);

    if (argc == 2 && is(argv[1], "--selfcheck")) return selfcheck_form();

    const Form form = form_of(argc, argv);
    // A launch short of descriptors still falls back to stock, which needs
    // the fewest; every other form refuses before it touches anything.
    short_of_descriptors = !descriptors_available(FREE_DESCRIPTORS_NEEDED);
    if (short_of_descriptors && form != Form::ENVELOPE && form != Form::INVALID_ENVELOPE)
        return report_blocked("descriptors_exhausted");
    // These forms always disarm, and must be able to unmount the executable.
    if (form == Form::RESTORE || form == Form::INVALID_ENVELOPE) leave_home_mount(argv);

    // The guardian must not queue behind another process: one attempt only.
    UniqueFd lock = form == Form::GUARD ? open_state_lock() : take_state_lock(STATE_LOCK_WAIT_MS);
    if (!lock.valid()) return report_state_untrusted();

    if (!load_config_for_reply()) return report_status(false, "config_invalid");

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
            return envelope_form(argv, record, std::move(lock));
    }
    return report_status(false, "none");
}
