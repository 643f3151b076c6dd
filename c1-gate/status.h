// The replies of c1-gate: the status line, derived afresh from the records,
// the mounts and the processes, and the fixed line for an untrusted state.
#pragma once

#include "gate/stop_record.h"

namespace c1gate {

// What the status line is derived from, judged as --status judges it.
struct StatusView {
    int record;      // read_active_record's result
    int stop;        // read_stop_record's result
    char stop_reason[REASON_CAPACITY];
    bool topology;   // the mount topology check passed (and the records read)
    bool mounted;
    bool healthy;
    bool alive;      // the recorded guardian is a live process of this boot
    bool stock_verified;
    const char* state;
};

// Reads the records, the mounts and the processes; changes nothing. Needs
// the config loaded or cleared.
StatusView status_view();

// Prints the status line for a caller's verdict ok and ReasonCode reason
// (which may be replaced by what the report itself finds) and returns the
// exit status: 0 when the line says "returnValue":true, else 1. Needs the
// config loaded or cleared; reloads the ActiveRecord itself.
int report_status(bool ok, const char* reason);

// Loads the config token file; on failure clears the in-memory config, so
// that nothing of a rejected file reaches a reply (the token shows empty).
bool load_config_for_reply();

// Prints the fixed "blocked" line with ReasonCode reason, which reads no file
// and opens nothing, and returns the exit status 1.
int report_blocked(const char* reason);

// report_blocked("state_untrusted").
int report_state_untrusted();

}  // namespace c1gate
