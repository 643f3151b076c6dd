/*
 * Judges one lifecycle directory and adds what it finds to the caller's Report. lifecycle_checks
 * opens the directory once and works from that descriptor afterwards: the lock file comes first,
 * then the listed names, which describe_entry sorts by their spelling. A directory that does not
 * open ends the run after its own failing check, since no file in it could be judged against a
 * trusted owner. Locks are tried without waiting and files are opened for reading only.
 */
#include "lifecycle.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gate/dir_reader.h"
#include "gate/unique_fd.h"
#include "shared_checks.h"
#include "lifecycle-gate/transition.h"
#include "lifecycle-gate/trusted_dir.h"

namespace doctor {

namespace {

constexpr const char* SECTION = "lifecycle";
constexpr const char* STATE_FILE_FIX =
    "the file must be a regular file of the directory's owner and group, one link, mode exactly 0640 "
    "(chown and chmod 0640 it)";

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The state file name in the directory, judged by lifecycle-gate's rule.
bool state_file_ok(const lifecycle::LifecycleDir& dir, const char* name) {
    // O_NONBLOCK keeps the open from waiting when the name is a FIFO, and O_NOFOLLOW makes a
    // symbolic link fail to open. The rule is asked of the open descriptor, so it judges the very
    // file that was opened even if the name is replaced meanwhile.
    const UniqueFd file(::openat(dir.fd.get(), name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    return file.valid() && lifecycle::check_state_file(dir, file.get());
}

void check_lock_file(Report& report, const lifecycle::LifecycleDir& dir) {
    const UniqueFd lock(::openat(dir.fd.get(), lifecycle::LIFECYCLE_LOCK, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    // Only ENOENT counts as absent and passes. Another error, such as ELOOP for a symbolic link,
    // goes on to the check below and fails there.
    if (!lock.valid() && errno == ENOENT) {
        add_check(report, SECTION, "lifecycle.lock_file", true, "",
                  "lifecycle.lock: absent; the first command makes it (as the directory's owner, mode 0640)");
        return;
    }
    const bool ok = lock.valid() && lifecycle::check_state_file(dir, lock.get());
    add_check(report, SECTION, "lifecycle.lock_file", ok, STATE_FILE_FIX,
              "lifecycle.lock: the lock every command takes; regular, the directory's owner and group, mode 0640");
    // Without a usable descriptor the flock below would fail too, and the lock would be shown as
    // held.
    if (!ok) return;
    // One try, released at once: who holds it runs a PROGRAM now.
    const bool free = ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
    // Added as a fact, not a check: a held lock is a normal state and must not turn the exit
    // status to failed.
    add_fact(report, SECTION, "lifecycle.lock",
             free ? "free: no command or PROGRAM of this directory runs"
                  : "held: a PROGRAM runs under it (run waits for it; run-shared and prepare-removal share it)");
}

// Exact names are compared first, then a prefix followed by a well-formed token. A name with the
// right prefix but a malformed token, such as "revoked-x", falls through to the last check.
void describe_entry(Report& report, const lifecycle::LifecycleDir& dir, const char* name) {
    if (std::strcmp(name, lifecycle::LIFECYCLE_LOCK) == 0) return;  // judged above
    const bool ok = state_file_ok(dir, name);
    if (std::strcmp(name, lifecycle::GATE_ESTABLISHED) == 0) {
        add_check(report, SECTION, "lifecycle.gate_established", ok, STATE_FILE_FIX,
                  "gate-established: the directory has been used through lifecycle-gate; from now on the lock file "
                  "is never made anew, so a missing lifecycle.lock blocks every token (74)");
        return;
    }
    if (std::strcmp(name, lifecycle::REMOVAL_OWNER) == 0) {
        lifecycle::LifecycleDir view;
        // The view closes its descriptor when it goes out of scope, so it gets a duplicate;
        // handing it the number that dir owns would close the directory under the caller.
        view.fd = UniqueFd(::fcntl(dir.fd.get(), F_DUPFD_CLOEXEC, 0));
        view.uid = dir.uid;
        view.gid = dir.gid;
        view.dev = dir.dev;
        view.ino = dir.ino;
        view.exclusive = false;  // a look never removes an empty claim
        const char* any = "00000000000000000000000000000000";
        const lifecycle::RemovalOwner owner = lifecycle::removal_owner_read(view, any);
        // At most 32 of the 40 zeroed bytes are filled, so the text ends in a NUL after a short
        // read as well, and an empty file leaves token[0] at NUL.
        char token[40] = {};
        const UniqueFd file(::openat(dir.fd.get(), name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (file.valid()) (void)!::read(file.get(), token, 32);
        add_check(report, SECTION, "lifecycle.removal_owner", owner != lifecycle::RemovalOwner::unverified,
                  "an empty claim is cleared by the next exclusive command; anything else: the claiming token runs "
                  "finish-removal",
                  "removal-owner: token %s claimed the removal; every other token's commands answer 73 (refused) "
                  "until it runs finish-removal",
                  token[0] != '\0' ? token : "(empty: a claim cut off before its token was written)");
        return;
    }
    // "revoked-" is 8 characters, so name + 8 is where the token begins. The prefix test must come
    // first: it proves that name + 8 still lies inside the string.
    if (starts_with(name, "revoked-") && lifecycle::is_lifecycle_token(name + 8)) {
        add_check(report, SECTION, "lifecycle.revoked", ok, STATE_FILE_FIX,
                  "%s: token %s is revoked: its run, run-shared, remove and prepare-removal answer 73 (refused), "
                  "for good",
                  name, name + 8);
        return;
    }
    if (starts_with(name, "completed-") && lifecycle::is_lifecycle_token(name + 10)) {
        add_check(report, SECTION, "lifecycle.completed", ok, STATE_FILE_FIX,
                  "%s: token %s finished a removal; its finish-removal answers 0 again; blocks no token", name,
                  name + 10);
        return;
    }
    add_check(report, SECTION, "lifecycle.unknown_file", true, "",
              "%s: not a file of lifecycle-gate; it blocks nothing", name);
}

}  // namespace

void lifecycle_checks(Report& report, const char* dir_path) {
    char seen[DETAIL_CAPACITY];
    describe_path(dir_path, seen, sizeof seen);
    add_check(report, SECTION, "lifecycle.path", lifecycle::is_trusted_dir_path(dir_path),
              "give an absolute path without empty components or a trailing slash",
              "%s is absolute, without \"//\" and without a trailing slash", dir_path);
    lifecycle::LifecycleDir dir;
    if (!lifecycle::open_lifecycle_dir(dir_path, &dir)) {
        add_check(report, SECTION, "lifecycle.dir", false,
                  "the directory must be mode exactly 0750, of the caller (or root, or 5999:5000 when root "
                  "calls), below directories not writable by others unless sticky and root's",
                  "every directory on the path is trusted and the last one is mode 0750 (%s); every token gets "
                  "74 while it is not",
                  seen);
        return;
    }
    add_check(report, SECTION, "lifecycle.dir", true, "", "trusted, mode 0750 (%s)", seen);
    check_lock_file(report, dir);

    // Opening "." through the held descriptor lists the directory that was judged, whatever its
    // path now names, and gives the listing a read position of its own.
    const UniqueFd listing(::openat(dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    static DirReader reader;
    if (!listing.valid()) return;
    dir_reader_start(&reader, listing.get());
    int entries = 0;
    for (const char* name = dir_reader_next(&reader); name != nullptr; name = dir_reader_next(&reader)) {
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        describe_entry(report, dir, name);
        // The lock file is counted too, although describe_entry adds nothing for it, so the fact
        // below needs a directory without any entry of its own.
        entries++;
    }
    if (reader.failed) add_check(report, SECTION, "lifecycle.listing", false, "", "the directory cannot be listed");
    if (entries == 0) add_fact(report, SECTION, "state files", "none: every token may run");
}

}  // namespace doctor
