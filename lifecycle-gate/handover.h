// Handing locks over to the program lifecycle-gate becomes.
#pragma once

#include "gate/unique_fd.h"

namespace lifecycle {

// The descriptor that carries the lock named by VRSL_LIFECYCLE_FD.
inline constexpr int LOCK_FD = 3;
inline constexpr char LIFECYCLE_FD_VARIABLE[] = "VRSL_LIFECYCLE_FD";
inline constexpr char LOCK_FD_TEXT[] = "3";

// execv of program_argv[0] by its path (no PATH search), with program_argv
// as the argument vector. Returns only when it could not.
void exec_program(char* const program_argv[]);

// Closes dir, moves lock to LOCK_FD for the program, announces it in
// VRSL_LIFECYCLE_FD and executes the program. Returns only on failure.
void exec_with_lock(UniqueFd dir, UniqueFd lock, char* const program_argv[]);

}  // namespace lifecycle
