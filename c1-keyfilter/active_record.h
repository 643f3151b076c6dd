// The key-filter gate's active record: which guardian process guards the
// armed key filter now. <StateDir>/active, read and written under the state
// lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace keyfilter {

struct ActiveRecord {
    char token[33];
    char boot_id[37];
    long pid;
    uint64_t start_time;
    int64_t activation_ms;
};

// The process-wide in-memory copy.
extern ActiveRecord active_record;

constexpr size_t ACTIVE_CAPACITY = 256;

// The file format: text[0 .. length) (a NUL after it) is a record exactly as
// the writer formats it, with a valid token and boot id, a pid above 1, a
// start time and a non-negative activation time. Fills out only on true.
bool parse_active(const char* text, size_t length, ActiveRecord& out);

// 1 a valid record of this arming (loaded into active_record), 0 absent,
// -1 present but unreadable, malformed or of another arming. The in-memory
// copy is cleared first. When the record is well-formed but names another
// token or boot id, earlier_out (when given) receives it.
int read_active(ActiveRecord* earlier_out = nullptr);

// Writes the in-memory copy with the atomic state-file replacement.
bool write_active();

// The recorded guardian is this boot's live process.
bool guardian_alive();

// A well-formed record's process still runs: its boot is the running one and
// the pid shows the recorded start time.
bool recorded_process_alive(const ActiveRecord& record);

}  // namespace keyfilter
