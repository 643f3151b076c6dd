// gate-doctor: explains, without changing anything, what the gates would
// make of this system: every check they make, each with pass or fail, the
// state, the call that clears each leftover, and the stock identity an
// arming party must write. It never writes a file, never mounts outside a
// private namespace of a child of its own, and takes no lock longer than one
// try. Text for a person by default, one JSON document with --json.
//
// The table of command forms (an optional --json first):
//
//   (nothing)                                       both gates
//   c1-gate                                         c1-gate
//   c1-keyfilter                                    c1-keyfilter
//   c1-gate --guard TOKEN IN OUT SECONDS            dry run of c1-gate's guardian start
//   c1-keyfilter GUARD TOKEN IN CONTROLLER OUT SECONDS
//                                                   dry run of c1-keyfilter's guardian start
//   lifecycle DIR                                   a lifecycle directory of lifecycle-gate
//   --help, --version                               the synopsis, the version line
//
// Exit status: 0 every check passed, 1 some check failed, 2 usage.
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "c1_gate.h"
#include "gate/about.h"
#include "gate/process.h"
#include "gate/std_streams.h"
#include "keyfilter.h"
#include "lifecycle.h"
#include "report.h"

namespace {

constexpr int EXIT_ALL_PASS = 0;
constexpr int EXIT_CHECK_FAILED = 1;
constexpr int EXIT_USAGE = 2;

constexpr const char SYNOPSIS[] =
    "usage: gate-doctor [--json] [c1-gate | c1-keyfilter]\n"
    "       gate-doctor [--json] c1-gate --guard TOKEN IN OUT SECONDS\n"
    "       gate-doctor [--json] c1-keyfilter GUARD TOKEN IN CONTROLLER OUT SECONDS\n"
    "       gate-doctor [--json] lifecycle DIR\n"
    "       gate-doctor --help | --version\n"
    "Read-only: every check the gates make, pass or fail, the state, the call that clears each\n"
    "leftover and the stock identity lines for a config. Exit status 0 all pass, 1 some check\n"
    "failed, 2 usage. See docs/gate-doctor.md.\n";

bool is(const char* argument, const char* word) { return std::strcmp(argument, word) == 0; }

// The synopsis on standard error, for a usage error.
int usage_error() {
    std::fputs(SYNOPSIS, stderr);
    std::fflush(stderr);
    return EXIT_USAGE;
}

// Large: kept out of the stack.
doctor::Report report;

}  // namespace

int main(int argc, char** argv) {
    open_closed_standard_streams();
    reset_inherited_signals();
    umask(077);

    const AboutForm about = about_form(argc, argv);
    if (about != AboutForm::NONE) return print_about(about, "gate-doctor", SYNOPSIS);
    int first = 1;
    const bool json = argc > 1 && is(argv[1], "--json");
    if (json) first++;
    const int count = argc - first;
    char** args = argv + first;

    if (count == 0) {
        doctor::c1_gate_checks(report);
        doctor::keyfilter_checks(report);
    } else if (count == 1 && is(args[0], "c1-gate")) {
        doctor::c1_gate_checks(report);
    } else if (count == 1 && is(args[0], "c1-keyfilter")) {
        doctor::keyfilter_checks(report);
    } else if (count == 6 && is(args[0], "c1-gate") && is(args[1], "--guard")) {
        doctor::c1_guard_dry_run(report, &args[2]);
    } else if (count == 7 && is(args[0], "c1-keyfilter")) {
        doctor::keyfilter_guard_dry_run(report, &args[1]);
    } else if (count == 2 && is(args[0], "lifecycle")) {
        doctor::lifecycle_checks(report, args[1]);
    } else {
        return usage_error();
    }

    const bool printed = json ? doctor::print_json(report) : doctor::print_text(report);
    return printed && doctor::report_passed(report) ? EXIT_ALL_PASS : EXIT_CHECK_FAILED;
}
