// A lifecycle directory of lifecycle-gate, looked at without changing
// anything.
#pragma once

#include "report.h"

namespace doctor {

// The directory's trust, and each state file in it: what it means, which
// tokens it blocks and how, each judged as lifecycle-gate judges it.
void lifecycle_checks(Report& report, const char* dir_path);

}  // namespace doctor
