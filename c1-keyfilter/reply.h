// c1-keyfilter's replies: the status line every action ends with, the
// constant capabilities line and the self-check line.
#pragma once

namespace keyfilter {

struct Verdict {
    const char* state;
    bool healthy;
    bool stock;
};

// The state the status line reports: trusted when the active record (active,
// read_active's result) and the stop record (stop) could be read. Reads the
// liveness records and the target; changes nothing.
Verdict judge(bool trusted, int active, int stop);

// Prints the status line and returns the exit status (0 exactly when it says
// "returnValue":true). consult: the active and stop records are read again
// (under the state lock the caller holds) and the state is derived from them;
// otherwise the line reports "blocked". phase_key and phase_value, when
// given, add one member after "profiles".
int keyfilter_reply(bool ok, bool consult, const char* reason, const char* phase_key = "",
                    const char* phase_value = "");

int capabilities_reply();

// The built-in checks; no file is read.
bool run_selfcheck();
int selfcheck_reply();

}  // namespace keyfilter
