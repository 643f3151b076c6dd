// lifecycle-gate: takes the product's advisory locks after verifying them and
// every directory on their paths, then becomes the given program, which
// inherits the locks. Silent on success; on failure one fixed line on
// standard error and exit status 74 (73 refused, 75 a busy root lock).
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "exit_status.h"
#include "gate/about.h"
#include "gate/std_streams.h"
#include "root_lock.h"
#include "transition.h"

namespace {

constexpr char UNVERIFIED_MESSAGE[] = "lifecycle-gate-unverified\n";

constexpr char SYNOPSIS[] =
    "usage: lifecycle-gate root-lock PROGRAM [ARG...]\n"
    "       lifecycle-gate root-clean-lock PROGRAM [ARG...]\n"
    "       lifecycle-gate LIFECYCLE_DIR TOKEN COMMAND [...]\n"
    "       lifecycle-gate --help | --version\n";

int fail_unverified() {
    // A standard error without a reader must not turn the refusal into a
    // death by SIGPIPE: the caller relies on the status. Nothing more can be
    // done when standard error is gone.
    (void)signal(SIGPIPE, SIG_IGN);
    ssize_t written = write(STDERR_FILENO, UNVERIFIED_MESSAGE, sizeof UNVERIFIED_MESSAGE - 1);
    (void)written;
    return lifecycle::EXIT_UNVERIFIED;
}

int finish(int status) { return status == lifecycle::EXIT_UNVERIFIED ? fail_unverified() : status; }

}  // namespace

// lifecycle-gate root-lock PROGRAM [ARG...]
// lifecycle-gate root-clean-lock PROGRAM [ARG...]
// lifecycle-gate LIFECYCLE_DIR TOKEN COMMAND [...]
int main(int argc, char** argv) {
    open_closed_standard_streams();
    const AboutForm about = about_form(argc, argv);
    if (about != AboutForm::NONE) return print_about(about, "lifecycle-gate", SYNOPSIS);
    if (argc < 3) return fail_unverified();
    if (std::strcmp(argv[1], "root-lock") == 0) return finish(lifecycle::root_lock(&argv[2]));
    if (std::strcmp(argv[1], "root-clean-lock") == 0) return finish(lifecycle::root_clean_lock(&argv[2]));
    return finish(lifecycle::lifecycle_transition(argc - 1, &argv[1]));
}
