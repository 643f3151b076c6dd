// The checks both gates make in the same words: the StateDir, a lock file,
// the config token file line by line, the boot, the stop record. Each is the
// library's own rule, asked through the library; the doctor only names
// which part failed. Every function needs the gate's profile set.
#pragma once

#include "gate/config.h"
#include "gate/guard_check.h"
#include "report.h"

namespace doctor {

// The StateDir, its ancestors and the rule every lock attempt starts with
// (trusted: the gate's own verdict on it).
void check_state_dir(Report& report, const char* section, bool trusted);

// One try of the lock file at path (never created, released at once).
// required: a missing file fails (the gate would not create it).
void check_lock(Report& report, const char* section, const char* id, const char* path, bool required);

// A guardian's take of the state lock, tried once: "guard.lock" when it is
// free (or absent: the gate makes it), else "lock.held" or "lock.file".
void check_guard_lock(Report& report, const char* section, const char* path, const char* words);

// The config token file: the file rule, each line, then a load as the gate
// makes it. Fills config with what the lines say (as far as they parse);
// true when the gate would load it. *lines_ok: every line parsed.
bool check_config(Report& report, const char* section, GateConfig& config, bool* lines_ok);

// The config's boot against the running kernel's.
void check_boot(Report& report, const char* section, const GateConfig& config, bool loaded);

// The stop record of the config's token; the value read_stop_record gives.
int check_stop_record(Report& report, const char* section, const char* fix_text);

// Where a guardian's start checks go: each one becomes a check of section,
// with the words and fix of words.h.
struct GuardReport {
    Report* report;
    const char* section;
};
GuardCheckVisitor guard_visitor(GuardReport& target);

// "0755 root:root" style words for whatever is at path (not followed).
void describe_path(const char* path, char* out, size_t capacity);

}  // namespace doctor
