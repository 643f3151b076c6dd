/*
 * Covers the Home launcher's paths with bind mounts. install_mounts first repeats the checks on
 * config, gate copy and mount table, then lets record_target plan each mount and its propagated
 * copies in active_record, writes that record out, and only then has mount_target make the mounts
 * one by one. The path lookups work on own_mounts as it stands and load nothing themselves, so a
 * topology check has to come before them. Failures that come from the shape of the mount table
 * also set unsupported_topology.
 */
#include "install.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include "active_record.h"
#include "gate/config.h"
#include "gate/dir_reader.h"
#include "gate/crash_step.h"
#include "gate/files.h"
#include "gate/lock_file.h"
#include "gate/process.h"
#include "gate/unique_fd.h"
#include "mountinfo.h"
#include "profile.h"
#include "topology.h"

namespace c1gate {

namespace {

bool format_path(char* out, const char* first, const char* second) {
    int n = std::snprintf(out, GATE_PATH_MAX, "%s%s", first, second);
    // snprintf returns the length it wanted to write, so a truncated path is refused here, and so
    // is an empty one.
    return n > 0 && n < static_cast<int>(GATE_PATH_MAX);
}

// The directory that holds the gate executable: trusted and private.
bool run_dir_is_private(const char* gate) {
    char dir[GATE_PATH_MAX];
    const char* slash = std::strrchr(gate, '/');
    // For "/a/gate" the directory is "/a"; for "/gate" the slash is the first character and the
    // directory would come out empty, so it is refused.
    if (slash == nullptr || slash == gate) return false;
    size_t length = static_cast<size_t>(slash - gate);
    if (length >= sizeof dir) return false;
    std::memcpy(dir, gate, length);
    dir[length] = '\0';
    return private_dir_ok(dir);
}

// Creates the empty directory that covers a checkpoint directory, or accepts
// an existing one when it is trusted and empty.
bool prepare_empty_source(const char* source) {
    // EEXIST says nothing about what exists there, so the checks below decide; O_NOFOLLOW keeps
    // the open from following a symbolic link.
    if (::mkdir(source, 0700) != 0 && errno != EEXIST) return false;
    if (!path_is_trusted(source, true)) return false;
    UniqueFd fd(::open(source, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return false;
    // One reader is shared by all calls, so this function must not run in two threads at once.
    static DirReader dir;
    dir_reader_start(&dir, fd.get());
    for (;;) {
        const char* name = dir_reader_next(&dir);
        // No further name means either the end or a read error; only a directory read to its end
        // without error counts as empty.
        if (name == nullptr) return !dir.failed;
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) return false;
    }
}

// The flag makes the guardian answer "unsupported_mount_topology" instead of "mount_refused"; the
// false lets a caller refuse in one statement.
bool refuse_topology() {
    unsupported_topology = true;
    return false;
}

// Records the copies that the kernel will make of a bind mount on target at
// every other member of the peer group of the containing mount a.
bool add_peer_copies(int target_index, const char* target, const char* root,
                     const struct stat& source_status, int a) {
    const MountInfoEntry& containing = own_mounts.entries[a];
    // The part of target below the containing mount: "/media/a/b" on "/media" leaves "/a/b". On
    // "/" the whole target stays, since cutting one character would lose the leading slash.
    const char* rest = std::strcmp(containing.mount_point, "/") == 0
                           ? target
                           : target + std::strlen(containing.mount_point);
    for (int p = 0; p < own_mounts.count; p++) {
        const MountInfoEntry& peer = own_mounts.entries[p];
        if (p == a || peer.shared_group != containing.shared_group) continue;
        // A copy elsewhere in the file system, or beneath a propagation we
        // do not model, could not be verified and undone.
        if (peer.has_other_tags || std::strcmp(peer.root, containing.root) != 0 ||
            peer.major != containing.major || peer.minor != containing.minor)
            return refuse_topology();
        // With the rest "/a/b", a peer on "/mnt" gives "/mnt/a/b"; the empty prefix for "/" avoids
        // "//a/b".
        const char* prefix = std::strcmp(peer.mount_point, "/") == 0 ? "" : peer.mount_point;
        char copy[GATE_PATH_MAX];
        if (!format_path(copy, prefix, rest)) return refuse_topology();
        if (!add_active_mount(target_index, 0, copy, root, source_status)) return refuse_topology();
    }
    return true;
}

// Journals the mount of index i and its peer copies in memory; a checkpoint
// directory that does not exist gets no mount.
bool record_target(int i) {
    const C1GatePaths& paths = c1_paths();
    const char* target = paths.home_targets[i];
    const char* source = paths.gate_paths[i];

    struct stat target_status;
    // Only a checkpoint directory (i > 0) may be absent; a missing Home executable, or any other
    // lstat error, refuses the installation.
    if (::lstat(target, &target_status) != 0) return i > 0 && errno == ENOENT;
    if (!path_is_trusted(target, i > 0) || !path_parents_trusted(target)) return false;
    if (i > 0 && !prepare_empty_source(source)) return false;
    if (mount_find_exact(source) != -1) return false;
    struct stat source_status;
    if (::stat(source, &source_status) != 0) return false;
    char root[GATE_PATH_MAX];
    if (!mount_root_path(source, root)) return false;
    int a = mount_containing(target);
    if (a < 0 || own_mounts.entries[a].has_other_tags) return refuse_topology();
    if (!add_active_mount(i, 1, target, root, source_status)) return false;
    // Group 0 stands for a mount without peers, where the primary entry is the whole record.
    if (own_mounts.entries[a].shared_group != 0)
        return add_peer_copies(i, target, root, source_status, a);
    return true;
}

// False for a checkpoint directory that record_target passed over as absent, which keeps
// install_mounts from mounting on it.
bool has_primary(int target_index) {
    for (int m = 0; m < active_record.mount_count; m++)
        if (active_record.mounts[m].target_index == target_index && active_record.mounts[m].primary == 1)
            return true;
    return false;
}

// Makes the bind mount of index i and confirms it and its copies in the record.
bool mount_target(int i) {
    const C1GatePaths& paths = c1_paths();
    bool mounted = false;
    // Looked at before each mount, so a stop signal prevents the remaining ones; arm looks again
    // after the last.
    if (stop_signal != 0) return false;
    if (!check_mount_topology(&mounted, true)) return false;
    GATE_CRASH_STEP("mount.before");
    if (::mount(paths.gate_paths[i], paths.home_targets[i], nullptr, MS_BIND, nullptr) != 0)
        return false;
    GATE_CRASH_STEP("mount.after");
    // Repeated after the mount because the ids read below belong to entries that did not exist
    // before it.
    if (!check_mount_topology(&mounted, true)) return false;
    for (int m = 0; m < active_record.mount_count; m++) {
        ActiveMount& mount = active_record.mounts[m];
        if (mount.target_index != i) continue;
        int r = mount_find_exact(mount.target);
        // An id of -1 means planned, 0 means looked for and not found. A missing copy is tolerated
        // with 0, but a missing primary returns before the write, so the file still shows -1 for
        // it.
        mount.mount_id = r >= 0 ? own_mounts.entries[r].mount_id : 0;
        if (r < 0 && mount.primary == 1) return false;
    }
    return write_active_record();
}

}  // namespace

// For "/media/a/b" with mounts on "/" and "/media", the latter wins as the longer match.
int mount_containing(const char* path) {
    int best = -1;
    size_t best_length = 0;
    for (int i = 0; i < own_mounts.count; i++) {
        const char* mount_point = own_mounts.entries[i].mount_point;
        if (!path_is_within(path, mount_point)) continue;
        size_t length = std::strlen(mount_point);
        if (best < 0 || length > best_length) {
            best = i;
            best_length = length;
        }
    }
    return best;
}

bool mount_root_path(const char* path, char* out) {
    int a = mount_containing(path);
    if (a < 0 || own_mounts.entries[a].has_other_tags) return refuse_topology();
    const MountInfoEntry& entry = own_mounts.entries[a];
    // A mount on "/var" whose root is "/data" turns "/var/gate/x" into "/data/gate/x". If path is
    // the mount point itself and the root is "/", both parts are empty and format_path refuses.
    const char* rest = std::strcmp(entry.mount_point, "/") == 0 ? path : path + std::strlen(entry.mount_point);
    const char* prefix = std::strcmp(entry.root, "/") == 0 ? "" : entry.root;
    char root[GATE_PATH_MAX];
    if (!format_path(root, prefix, rest) || !path_is_clean(root)) return false;
    std::memcpy(out, root, std::strlen(root) + 1);
    return true;
}

bool add_active_mount(int target_index, int primary, const char* target, const char* root,
                      const struct stat& source_status) {
    if (active_record.mount_count >= MAX_MOUNT_ENTRIES) return false;
    if (!path_is_clean(target) || !path_is_clean(root)) return false;
    if (mount_find_exact(target) != -1) return false;
    if (!path_is_trusted(target, target_index > 0) || !path_parents_trusted(target)) return false;
    for (int i = 0; i < active_record.mount_count; i++) {
        const char* recorded = active_record.mounts[i].target;
        // Tested in both directions: with "/a/b" recorded, "/a/b/c" and "/a" are both refused,
        // because one mount would lie beneath the other.
        if (path_is_within(target, recorded) || path_is_within(recorded, target)) return false;
    }
    struct stat covered;
    // The covered file's identity has to be taken now; once the mount is made, the same path shows
    // the source instead.
    if (::lstat(target, &covered) != 0) return false;

    ActiveMount& mount = active_record.mounts[active_record.mount_count];
    mount.mount_id = -1;
    mount.target_index = target_index;
    mount.primary = primary;
    mount.source_dev = source_status.st_dev;
    mount.source_ino = source_status.st_ino;
    mount.covered_dev = covered.st_dev;
    mount.covered_ino = covered.st_ino;
    std::memcpy(mount.root, root, std::strlen(root) + 1);
    std::memcpy(mount.target, target, std::strlen(target) + 1);
    // Raised last, after every check, so a refused target leaves the recorded entries as they
    // were.
    active_record.mount_count++;
    return true;
}

// Starts at 1 because index 0 is the Home executable, which stock_is_verified judges.
bool checkpoint_paths_trusted() {
    for (int i = 1; i < HOME_TARGET_COUNT; i++)
        if (!existing_path_trusted(c1_paths().home_targets[i], true)) return false;
    return true;
}

// Meaningful only while nothing covers the Home executable; under a mount of ours, lstat would
// describe the gate copy.
bool stock_is_verified() {
    const char* home = c1_paths().home_targets[0];
    struct stat status;
    return path_is_trusted(home, false) && ::lstat(home, &status) == 0 &&
           file_matches_identity(status, gate_config.identity);
}

bool gate_copy_usable() {
    const char* gate = c1_paths().gate_paths[0];
    return path_is_trusted(gate, false) && path_parents_trusted(gate) && ::access(gate, X_OK) == 0;
}

bool identity_names_gate_copy(const FileIdentity& identity) {
    struct stat status;
    // A failed lstat also gives false, so false does not show that a gate copy exists.
    return ::lstat(c1_paths().gate_paths[0], &status) == 0 && file_matches_identity(status, identity);
}

bool config_names_gate_copy() { return identity_names_gate_copy(gate_config.identity); }

bool install_mounts() {
    const C1GatePaths& paths = c1_paths();
    const char* gate = paths.gate_paths[0];
    bool mounted = false;

    if (!config_unchanged()) return false;
    // The guardian checked all of these before its journal; they are taken
    // again because anything may have changed while it waited for READY.
    if (!run_dir_is_private(gate)) return false;
    if (::access(gate, X_OK) != 0) return false;
    // Has to precede stock_is_verified, which needs the Home path uncovered.
    if (!check_mount_topology(&mounted, false) || mounted) return false;
    if (!stock_is_verified()) return false;
    if (!path_is_trusted(gate, false) || !path_parents_trusted(gate)) return false;

    // All targets are recorded before the first mount, so their identities and containing mounts
    // are read from the uncovered state.
    for (int i = 0; i < HOME_TARGET_COUNT; i++)
        if (!record_target(i)) return false;
    if (!scan_other_namespaces()) return false;
    // Every mount is in the journal, with mount id -1, before any is made.
    if (!write_active_record()) return false;

    for (int i = 0; i < HOME_TARGET_COUNT; i++) {
        if (!has_primary(i)) continue;
        if (!mount_target(i)) return false;
    }
    // The reverse of the check at the start: here mounted must have become true.
    return check_mount_topology(&mounted, false) && mounted;
}

}  // namespace c1gate
