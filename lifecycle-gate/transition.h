// Transitions of a lifecycle directory: participants named by tokens run
// programs under the directory's "lifecycle.lock", revoke each other and
// claim and finish removals, recorded durably as marker files.
#pragma once

#include <sys/types.h>

#include "gate/unique_fd.h"

namespace lifecycle {

inline constexpr char LIFECYCLE_LOCK[] = "lifecycle.lock";
inline constexpr char GATE_ESTABLISHED[] = "gate-established";
inline constexpr char REMOVAL_OWNER[] = "removal-owner";
inline constexpr size_t LIFECYCLE_TOKEN_LENGTH = 32;

enum class Command { run, run_shared, revoke, remove, prepare_removal, finish_removal };

struct TransitionRequest {
    const char* dir_path = nullptr;
    const char* token = nullptr;
    Command command = Command::run;
    const char* other_token = nullptr;        // "remove" and "prepare-removal"
    char* const* program_argv = nullptr;      // PROGRAM [ARG...], null-terminated
};

// The directory, open and trusted, with the identity its files must match.
struct LifecycleDir {
    UniqueFd fd;
    uid_t uid = 0;
    gid_t gid = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    // The lock held on "lifecycle.lock" excludes every other holder: no
    // other command can be half-way through creating a file.
    bool exclusive = false;
};

bool is_lifecycle_token(const char* text);

// Opens the directory at path through trusted directories only (mode 0750
// at the end, see open_trusted_dir) and takes its owner, group and identity.
bool open_lifecycle_dir(const char* path, LifecycleDir* ret_dir);

// argv is LIFECYCLE_DIR TOKEN COMMAND [...] with argc entries. Checks the
// whole command line before anything touches the disk.
bool parse_transition(int argc, char* const argv[], TransitionRequest* ret_request);

// A state file of dir: regular, owned by the directory's owner and group,
// one link, mode exactly 0640.
bool check_state_file(const LifecycleDir& dir, int fd);

// 1 present, 0 absent, -1 failure.
int marker_exists(const LifecycleDir& dir, const char* name);
// True once the marker is present, created complete and synced if needed.
bool marker_ensure(const LifecycleDir& dir, const char* name);

enum class RemovalOwner { none, this_token, other_token, unverified };

// An empty "removal-owner" is a claim whose creator was stopped before it
// wrote the token, so its PROGRAM never ran: under an exclusive lock it is
// removed and counts as absent; under a shared lock another holder may still
// be writing it, and it is unverified like any other wrong size.
RemovalOwner removal_owner_read(const LifecycleDir& dir, const char* token);
// Creates "removal-owner" with token when missing; an existing file is read
// and verified as by removal_owner_read. none is never returned.
RemovalOwner removal_owner_claim(const LifecycleDir& dir, const char* token);

// Opens and verifies the directory, locks "lifecycle.lock" (waiting as long
// as it takes, unless descriptor 3 already holds it: a program running under
// the lock that calls lifecycle-gate on its own directory would wait for
// itself), re-checks what the lock guards and establishes the gate.
bool lock_lifecycle_dir(const TransitionRequest& request, LifecycleDir* ret_dir, UniqueFd* ret_lock);

// Returned by settle_transition when PROGRAM is to run holding the lock.
inline constexpr int TRANSITION_EXECUTE = -1;

// With the lock held: records what the command records and decides. Returns
// an exit status, or TRANSITION_EXECUTE.
int settle_transition(const LifecycleDir& dir, const TransitionRequest& request);

// The whole transition for argv = LIFECYCLE_DIR TOKEN COMMAND [...]. Returns
// only with lifecycle-gate's own exit status.
int lifecycle_transition(int argc, char* const argv[]);

}  // namespace lifecycle
