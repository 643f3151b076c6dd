// --help and --version, the same for every program. Header only, so that
// the programs that link nothing of the gates share it too.
//
// Each is recognised only as the sole argument, and is answered before
// anything else: no lock is taken, no file read, nothing changed. Finding
// out what a program is must never set anything in motion (for c1-gate this
// comes before the rule that any other argument is a launch envelope).
#pragma once

#include <cstdio>
#include <cstring>

#include "gate/build_info.h"

enum class AboutForm { NONE, HELP, VERSION };

inline AboutForm about_form(int argc, char* const argv[]) {
    if (argc != 2) return AboutForm::NONE;
    if (std::strcmp(argv[1], "--help") == 0) return AboutForm::HELP;
    if (std::strcmp(argv[1], "--version") == 0) return AboutForm::VERSION;
    return AboutForm::NONE;
}

// The one line --version prints: the program, VERSION and the commit built.
// False when it does not fit out.
inline bool format_version_line(const char* program, char* out, size_t capacity) {
    const int n = std::snprintf(out, capacity,
                                "{\"returnValue\":true,\"program\":\"%s\",\"version\":\"%s\",\"commit\":\"%s\"}\n",
                                program, GATES_VERSION, GATES_COMMIT);
    return n > 0 && static_cast<size_t>(n) < capacity;
}

// Prints the synopsis (HELP) or the version line (VERSION) on standard
// output. The exit status: 0 once it is written, 1 when it could not be.
inline int print_about(AboutForm form, const char* program, const char* synopsis) {
    char line[256];
    if (form == AboutForm::VERSION && !format_version_line(program, line, sizeof line)) return 1;
    const char* text = form == AboutForm::HELP ? synopsis : line;
    return std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
}
