// The names of the checks a guardian makes on its arguments and its state
// before it writes anything. A refusal by any of them answers
// "guard_refused" and keeps the token; the names say which one failed to
// whoever looks without starting a guardian (gate-doctor).
#pragma once

constexpr const char* GUARD_CHECK_BOOT = "guard.boot";                          // config of another boot
constexpr const char* GUARD_CHECK_TOKEN = "guard.token";                        // not the config's token
constexpr const char* GUARD_CHECK_SAME_DESCRIPTOR = "guard.same_descriptor";    // one number twice
constexpr const char* GUARD_CHECK_STANDARD_DESCRIPTOR = "guard.standard_descriptor";  // 0, 1 or 2
constexpr const char* GUARD_CHECK_DESCRIPTOR_RANGE = "guard.descriptor_range";  // beyond an int
constexpr const char* GUARD_CHECK_NOT_PIPE = "guard.not_pipe";                  // not an open pipe
constexpr const char* GUARD_CHECK_SAME_PIPE = "guard.same_pipe";                // two ends of one pipe
constexpr const char* GUARD_CHECK_INPUT_MODE = "guard.input_mode";              // an input not read-only
constexpr const char* GUARD_CHECK_OUTPUT_MODE = "guard.output_mode";            // an output not writable
constexpr const char* GUARD_CHECK_STOPPED = "guard.stopped";                    // a stop record for the token
constexpr const char* GUARD_CHECK_ACTIVE = "guard.active";                      // an active record on file
constexpr const char* GUARD_CHECK_TARGET = "guard.target";                      // target not the config's file
constexpr const char* GUARD_CHECK_RUN_DIR = "guard.run_dir";                    // RunDir not root's private
constexpr const char* GUARD_CHECK_CHECKPOINT_PATHS = "guard.checkpoint_paths";  // /tmp checkpoint path not root's
constexpr const char* GUARD_CHECK_GATE_COPY = "guard.gate_copy";                // gate copy missing or unsafe
constexpr const char* GUARD_CHECK_CONFIG_NAMES_GATE_COPY = "guard.config_names_gate_copy";  // identity of the copy

// Who looks at every check rather than stopping at the first failure: each
// check's name and verdict is handed to visit in the guardian's order. A
// check that depends on an earlier one (a descriptor's kind, once its number
// is out of range) is left out after that one failed.
struct GuardCheckVisitor {
    void (*visit)(void* context, const char* check, bool pass);
    void* context;
};

// Records the verdict of one check: true when the caller goes on to the next
// (it passed, or a visitor wants them all). The first failure is kept in
// *first_failure.
inline bool guard_check(const GuardCheckVisitor* visitor, const char* check, bool pass, const char** first_failure) {
    if (!pass && *first_failure == nullptr) *first_failure = check;
    if (visitor != nullptr) visitor->visit(visitor->context, check, pass);
    return pass || visitor != nullptr;
}
