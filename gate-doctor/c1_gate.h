// c1-gate, looked at without changing anything.
#pragma once

#include "report.h"

namespace doctor {

// Every check c1-gate makes on its StateDir, lock, config, boot, records,
// RunDir, gate copy, checkpoint paths, lease and guardian; the state as
// --status judges it with the call that clears a leftover; the stock
// identity of the Home executable as config lines.
void c1_gate_checks(Report& report);

// A guardian's start with the arguments of `c1-gate --guard TOKEN IN OUT
// SECONDS` (args: TOKEN IN OUT SECONDS), checked as c1-gate checks them, the
// descriptors being the doctor's own inherited ones. Nothing is written.
void c1_guard_dry_run(Report& report, char* const args[4]);

}  // namespace doctor
