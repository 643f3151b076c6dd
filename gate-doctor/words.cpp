/*
 * Turns the name of a guardian start check into text for a person: the condition that must hold,
 * and what to do when it does not. Both lookups search one constant table by name. A name the
 * table lacks still gets an answer: itself as the words and an empty string as the fix.
 */
#include "words.h"

#include <cstring>

#include "gate/guard_check.h"

namespace doctor {

namespace {

// A check without a row here is shown by its bare name and has no fix.
struct Words {
    const char* check;
    // Phrased as the rule that holds when the check passes, so the same text suits a pass and a
    // failure.
    const char* words;
    const char* fix;
};

// Every refusal of these answers guard_refused and keeps the token.
constexpr Words GUARD_WORDS[] = {
    {GUARD_CHECK_BOOT, "the config was written in this boot (boot id)",
     "write the config again with the running boot id and a new token"},
    {GUARD_CHECK_TOKEN, "TOKEN is the config's token", "pass the token the config holds"},
    {GUARD_CHECK_SAME_DESCRIPTOR, "every descriptor number is different", "open one pipe per channel"},
    {GUARD_CHECK_STANDARD_DESCRIPTOR, "no descriptor is 0, 1 or 2 (the standard streams)",
     "hand the pipes on descriptors 3 and above"},
    {GUARD_CHECK_DESCRIPTOR_RANGE, "every descriptor number fits an int", "pass open descriptor numbers"},
    {GUARD_CHECK_NOT_PIPE, "every descriptor is an open pipe (or FIFO)", "open the pipes before starting the guardian"},
    {GUARD_CHECK_INPUT_MODE, "every input is opened read-only (not read-write)",
     "open the guardian's input end with O_RDONLY (a shell: 3<fifo, not 3<>fifo)"},
    {GUARD_CHECK_OUTPUT_MODE, "the output is opened for writing", "open the output end with O_WRONLY"},
    {GUARD_CHECK_SAME_PIPE, "each descriptor is a pipe of its own", "use a separate pipe per channel"},
    {GUARD_CHECK_STOPPED, "no stop record for the token (a stopped token never arms again)",
     "arm again with a new token"},
    {GUARD_CHECK_ACTIVE, "no active record on file", "--restore (or --retire-boot TOKEN after a reboot)"},
    {GUARD_CHECK_TARGET, "the target executable is the file the config names, and safe",
     "write the config with the target's identity (see the identity facts)"},
    {GUARD_CHECK_RUN_DIR, "the RunDir is root's directory without permission bits for group or others",
     "chown 0:0 and chmod 0700 the RunDir"},
    {GUARD_CHECK_CHECKPOINT_PATHS, "whatever exists of the checkpoint paths under /tmp is root's",
     "remove what someone else made at /tmp/checkpoint"},
    {GUARD_CHECK_GATE_COPY, "the gate copy is a regular file of root's, executable, not writable by group or others",
     "copy c1-gate there as root: chown 0:0, chmod 0755"},
    {GUARD_CHECK_CONFIG_NAMES_GATE_COPY, "the config does not name the gate copy (an identity taken through our mount)",
     "write the config's identity lines as the doctor's stock identity shows them"},
};

// Compares text, not pointers, and the first match wins; check must not be null, since strcmp
// reads it.
const Words* find(const char* check) {
    for (const Words& entry : GUARD_WORDS)
        if (std::strcmp(entry.check, check) == 0) return &entry;
    return nullptr;
}

}  // namespace

const char* guard_check_words(const char* check) {
    const Words* entry = find(check);
    // For an unknown name the caller's own pointer comes back, so that result lives only as long
    // as the caller's string.
    return entry != nullptr ? entry->words : check;
}

const char* guard_check_fix(const char* check) {
    const Words* entry = find(check);
    // Empty rather than null, so the result can be printed as it is.
    return entry != nullptr ? entry->fix : "";
}

}  // namespace doctor
