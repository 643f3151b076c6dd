// c1-keyfilter, looked at without changing anything.
#pragma once

#include "report.h"

namespace doctor {

// Every check c1-keyfilter makes on its StateDir, locks, config, boot,
// records, RunDir, target and guardian; the state as --status judges it with
// the call that clears a leftover; the target's identity as config lines.
void keyfilter_checks(Report& report);

// A guardian's start with the arguments of `c1-keyfilter GUARD TOKEN IN
// CONTROLLER OUT SECONDS` (args: GUARD TOKEN IN CONTROLLER OUT SECONDS),
// checked as c1-keyfilter checks them with the doctor's own inherited
// descriptors. Nothing is written.
void keyfilter_guard_dry_run(Report& report, char* const args[6]);

}  // namespace doctor
