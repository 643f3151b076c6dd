#include "transition.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "exit_status.h"
#include "handover.h"
#include "root_lock.h"
#include "trusted_dir.h"

namespace lifecycle {

namespace {

constexpr mode_t STATE_FILE_MODE = 0640;
constexpr mode_t TRANSITION_UMASK = 027;
constexpr char MARKER_CONTENT[] = "revoked\n";
constexpr size_t MARKER_CONTENT_LENGTH = sizeof MARKER_CONTENT - 1;
// "completed-" and a token with its terminating NUL need 43 bytes.
constexpr size_t MARKER_NAME_CAPACITY = 48;
constexpr int CREATE_FLAGS = O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

struct CommandWord {
    const char* word;
    Command command;
};

constexpr CommandWord COMMAND_WORDS[] = {
    {"run", Command::run},
    {"run-shared", Command::run_shared},
    {"revoke", Command::revoke},
    {"remove", Command::remove},
    {"prepare-removal", Command::prepare_removal},
    {"finish-removal", Command::finish_removal},
};

bool find_command(const char* word, Command* ret_command) {
    for (const CommandWord& entry : COMMAND_WORDS) {
        if (std::strcmp(entry.word, word) == 0) {
            *ret_command = entry.command;
            return true;
        }
    }
    return false;
}

bool claims_removal(Command command) {
    return command == Command::remove || command == Command::prepare_removal;
}

// Shared holders proceed together; only once the gate is established, since
// the first command must hold the directory alone while it sets it up.
bool wants_shared_lock(Command command) {
    return command == Command::run_shared || command == Command::prepare_removal;
}

bool format_marker_name(char (&name)[MARKER_NAME_CAPACITY], const char* prefix, const char* token) {
    int length = std::snprintf(name, sizeof name, "%s%s", prefix, token);
    return length > 0 && static_cast<size_t>(length) < sizeof name;
}

// 1 open and checked, 0 missing, -1 failure.
int open_state_file(const LifecycleDir& dir, const char* name, UniqueFd* ret_file) {
    UniqueFd file(openat(dir.fd.get(), name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) return errno == ENOENT ? 0 : -1;
    if (!check_state_file(dir, file.get())) return -1;
    *ret_file = std::move(file);
    return 1;
}

// Removes name and syncs the directory, so that the removal outlives a
// power cut.
bool unlink_synced(const LifecycleDir& dir, const char* name) {
    return unlinkat(dir.fd.get(), name, 0) == 0 && fsync(dir.fd.get()) == 0;
}

// Removes the state file open on fd, provided the name still refers to it.
bool remove_state_file(const LifecycleDir& dir, int fd, const char* name) {
    return lock_still_named(dir.fd.get(), name, fd) && unlink_synced(dir, name);
}

// Takes back a file this process created but could not complete: a
// half-made state file would refuse every later command of every token.
void discard_created(const LifecycleDir& dir, int fd, const char* name) {
    (void)remove_state_file(dir, fd, name);
}

// The file system ids files are created with. Both calls answer the previous
// value whether or not they took, so an invalid id (-1) reads the current one.
bool set_fs_ids(uid_t uid, gid_t gid) {
    (void)setfsgid(gid);
    (void)setfsuid(uid);
    return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == uid &&
           static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == gid;
}

// Creates name exclusively. As root the file is created with the
// directory's owner and group from the start, so that no crash can leave a
// file of root's that fails the owner check for good; the fchown then only
// confirms them. The file is checked before it is used; one that fails is
// removed again.
UniqueFd create_owned(const LifecycleDir& dir, const char* name, int access) {
    bool as_root = getuid() == 0;
    if (as_root && !set_fs_ids(dir.uid, dir.gid)) {
        (void)set_fs_ids(geteuid(), getegid());
        return UniqueFd();
    }
    UniqueFd file(openat(dir.fd.get(), name, access | CREATE_FLAGS, STATE_FILE_MODE));
    bool restored = !as_root || set_fs_ids(geteuid(), getegid());
    if (!file.valid()) return UniqueFd();
    bool confirmed = restored && (!as_root || fchown(file.get(), dir.uid, dir.gid) == 0);
    if (!confirmed || !check_state_file(dir, file.get())) {
        discard_created(dir, file.get(), name);
        return UniqueFd();
    }
    return file;
}

// Creates name holding content, written, synced and checked before it
// counts; removed again when any of that fails.
bool create_state_file(const LifecycleDir& dir, const char* name, const char* content, size_t length) {
    UniqueFd file = create_owned(dir, name, O_WRONLY);
    if (!file.valid()) return false;
    bool complete = write(file.get(), content, length) == static_cast<ssize_t>(length) &&
                    fsync(file.get()) == 0 && fsync(dir.fd.get()) == 0 && check_state_file(dir, file.get());
    if (!complete) discard_created(dir, file.get(), name);
    return complete;
}

// Present (1), absent (0) or failure (-1); creates the marker when asked.
int marker_operation(const LifecycleDir& dir, const char* name, bool create) {
    UniqueFd file;
    int found = open_state_file(dir, name, &file);
    if (found != 0 || !create) return found;
    return create_state_file(dir, name, MARKER_CONTENT, MARKER_CONTENT_LENGTH) ? 1 : -1;
}

RemovalOwner removal_owner_operation(const LifecycleDir& dir, const char* token, bool create) {
    UniqueFd file;
    int found = open_state_file(dir, REMOVAL_OWNER, &file);
    if (found < 0) return RemovalOwner::unverified;
    struct stat st;
    if (found == 1) {
        if (fstat(file.get(), &st) != 0) return RemovalOwner::unverified;
        if (st.st_size == 0 && dir.exclusive) {
            // Created, but its creator was stopped before it wrote the token
            // (the program runs only after the claim is synced): no removal
            // ever started.
            if (!remove_state_file(dir, file.get(), REMOVAL_OWNER)) return RemovalOwner::unverified;
            found = 0;
        }
    }
    if (found == 0) {
        if (!create) return RemovalOwner::none;
        return create_state_file(dir, REMOVAL_OWNER, token, LIFECYCLE_TOKEN_LENGTH) ? RemovalOwner::this_token
                                                                                  : RemovalOwner::unverified;
    }
    if (st.st_size != static_cast<off_t>(LIFECYCLE_TOKEN_LENGTH)) return RemovalOwner::unverified;
    char text[LIFECYCLE_TOKEN_LENGTH + 1] = {};
    if (read(file.get(), text, LIFECYCLE_TOKEN_LENGTH) != static_cast<ssize_t>(LIFECYCLE_TOKEN_LENGTH))
        return RemovalOwner::unverified;
    if (!is_lifecycle_token(text)) return RemovalOwner::unverified;
    return std::strcmp(text, token) == 0 ? RemovalOwner::this_token : RemovalOwner::other_token;
}

// Opens "lifecycle.lock"; only a directory not yet established may get it
// created. Once established, a missing lock file is never recreated.
UniqueFd open_lifecycle_lock(const LifecycleDir& dir, bool established) {
    UniqueFd lock(openat(dir.fd.get(), LIFECYCLE_LOCK, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (lock.valid() || errno != ENOENT || established) return lock;
    return create_owned(dir, LIFECYCLE_LOCK, O_RDWR);
}

bool path_still_names(const char* path, const LifecycleDir& dir) {
    LifecycleDir again;
    return open_lifecycle_dir(path, &again) && again.dev == dir.dev && again.ino == dir.ino;
}

// A program running under this directory's lock that calls lifecycle-gate on
// the same directory again (fork, no exec) passes the lock file on
// descriptor 3; its lock is never released while we wait, so waiting would
// wait for ourselves. Our own lock descriptor may be 3 when nothing was
// inherited there.
bool lock_held_by_caller(int lock_fd) {
    if (lock_fd == LOCK_FD) return false;
    struct stat held, ours;
    return fstat(LOCK_FD, &held) == 0 && fstat(lock_fd, &ours) == 0 && held.st_dev == ours.st_dev &&
           held.st_ino == ours.st_ino;
}

// Tries once without waiting; when the lock is busy and not our caller's,
// waits as long as it takes (a signal restarts the wait).
bool take_lifecycle_lock(int lock_fd, int operation) {
    if (flock(lock_fd, operation | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (lock_held_by_caller(lock_fd)) return false;
    while (flock(lock_fd, operation) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

int finish_removal(const LifecycleDir& dir, const char* token, RemovalOwner owner) {
    char completed[MARKER_NAME_CAPACITY];
    if (!format_marker_name(completed, "completed-", token)) return EXIT_UNVERIFIED;
    if (owner == RemovalOwner::this_token) {
        if (!marker_ensure(dir, completed)) return EXIT_UNVERIFIED;
        if (!unlink_synced(dir, REMOVAL_OWNER)) return EXIT_UNVERIFIED;
        return 0;
    }
    // Finished before: repeating it is fine; never owning a removal is not.
    return marker_exists(dir, completed) == 1 ? 0 : EXIT_UNVERIFIED;
}

}  // namespace

bool open_lifecycle_dir(const char* path, LifecycleDir* ret_dir) {
    UniqueFd fd = open_trusted_dir(path, SHARED_DIR_MODE);
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) return false;
    ret_dir->fd = std::move(fd);
    ret_dir->uid = st.st_uid;
    ret_dir->gid = st.st_gid;
    ret_dir->dev = st.st_dev;
    ret_dir->ino = st.st_ino;
    return true;
}

// The path must still name the directory whose lock we hold.
bool is_lifecycle_token(const char* text) {
    size_t length = std::strlen(text);
    return length == LIFECYCLE_TOKEN_LENGTH && std::strspn(text, "0123456789abcdef") == length;
}

bool parse_transition(int argc, char* const argv[], TransitionRequest* ret_request) {
    if (argc < 3 || !is_lifecycle_token(argv[1])) return false;
    TransitionRequest request;
    request.dir_path = argv[0];
    request.token = argv[1];
    if (!find_command(argv[2], &request.command)) return false;
    switch (request.command) {
    case Command::run:
    case Command::run_shared:
        if (argc < 4) return false;
        request.program_argv = &argv[3];
        break;
    case Command::revoke:
    case Command::finish_removal:
        if (argc != 3) return false;
        break;
    case Command::remove:
    case Command::prepare_removal:
        if (argc < 5 || !is_lifecycle_token(argv[3])) return false;
        request.other_token = argv[3];
        request.program_argv = &argv[4];
        break;
    }
    *ret_request = request;
    return true;
}

bool check_state_file(const LifecycleDir& dir, int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    return S_ISREG(st.st_mode) && st.st_uid == dir.uid && st.st_gid == dir.gid && st.st_nlink == 1 &&
           (st.st_mode & 07777) == STATE_FILE_MODE;
}

int marker_exists(const LifecycleDir& dir, const char* name) { return marker_operation(dir, name, false); }

bool marker_ensure(const LifecycleDir& dir, const char* name) { return marker_operation(dir, name, true) == 1; }

RemovalOwner removal_owner_read(const LifecycleDir& dir, const char* token) {
    return removal_owner_operation(dir, token, false);
}

RemovalOwner removal_owner_claim(const LifecycleDir& dir, const char* token) {
    return removal_owner_operation(dir, token, true);
}

bool lock_lifecycle_dir(const TransitionRequest& request, LifecycleDir* ret_dir, UniqueFd* ret_lock) {
    LifecycleDir dir;
    if (!open_lifecycle_dir(request.dir_path, &dir)) return false;
    int established = marker_exists(dir, GATE_ESTABLISHED);
    if (established < 0) return false;

    UniqueFd lock = open_lifecycle_lock(dir, established == 1);
    if (!lock.valid() || !check_state_file(dir, lock.get())) return false;
    dir.exclusive = established != 1 || !wants_shared_lock(request.command);
    if (!take_lifecycle_lock(lock.get(), dir.exclusive ? LOCK_EX : LOCK_SH)) return false;

    // While we waited the file may have been changed or replaced.
    if (!check_state_file(dir, lock.get()) || !lock_still_named(dir.fd.get(), LIFECYCLE_LOCK, lock.get()))
        return false;
    if (fsync(lock.get()) != 0 || fsync(dir.fd.get()) != 0) return false;
    if (!marker_ensure(dir, GATE_ESTABLISHED)) return false;
    if (!path_still_names(request.dir_path, dir)) return false;

    *ret_dir = std::move(dir);
    *ret_lock = std::move(lock);
    return true;
}

int settle_transition(const LifecycleDir& dir, const TransitionRequest& request) {
    RemovalOwner owner = removal_owner_read(dir, request.token);
    if (owner == RemovalOwner::unverified) return EXIT_UNVERIFIED;
    if (owner == RemovalOwner::other_token) return EXIT_REFUSED;
    if (request.command == Command::finish_removal) return finish_removal(dir, request.token, owner);

    char revoked[MARKER_NAME_CAPACITY];
    if (claims_removal(request.command)) {
        if (std::strcmp(request.other_token, request.token) == 0) return EXIT_UNVERIFIED;
        // Under a shared lock another token may have claimed the removal since
        // it was read above; its claim stands and this command is refused.
        RemovalOwner claim = removal_owner_claim(dir, request.token);
        if (claim == RemovalOwner::unverified) return EXIT_UNVERIFIED;
        if (claim == RemovalOwner::other_token) return EXIT_REFUSED;
        if (!format_marker_name(revoked, "revoked-", request.other_token) || !marker_ensure(dir, revoked))
            return EXIT_UNVERIFIED;
    }

    if (!format_marker_name(revoked, "revoked-", request.token)) return EXIT_UNVERIFIED;
    if (request.command == Command::revoke) return marker_ensure(dir, revoked) ? 0 : EXIT_UNVERIFIED;
    int is_revoked = marker_exists(dir, revoked);
    if (is_revoked < 0) return EXIT_UNVERIFIED;
    return is_revoked == 1 ? EXIT_REFUSED : TRANSITION_EXECUTE;
}

int lifecycle_transition(int argc, char* const argv[]) {
    TransitionRequest request;
    if (!parse_transition(argc, argv, &request)) return EXIT_UNVERIFIED;
    // Stays in force for PROGRAM too.
    umask(TRANSITION_UMASK);

    LifecycleDir dir;
    UniqueFd lock;
    if (!lock_lifecycle_dir(request, &dir, &lock)) return EXIT_UNVERIFIED;
    int status = settle_transition(dir, request);
    if (status != TRANSITION_EXECUTE) return status;
    exec_with_lock(std::move(dir.fd), std::move(lock), request.program_argv);
    return EXIT_UNVERIFIED;
}

}  // namespace lifecycle
