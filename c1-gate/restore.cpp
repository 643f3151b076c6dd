#include "restore.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "active_record.h"
#include "gate/config.h"
#include "gate/crash_step.h"
#include "gate/files.h"
#include "gate/process.h"
#include "gate/runner.h"
#include "gate/stop_record.h"
#include "install.h"
#include "mountinfo.h"
#include "profile.h"
#include "state_lock.h"
#include "topology.h"

namespace c1gate {

namespace {

constexpr int DETACHED_CLOSE_LIMIT = 65536;

// Unmounts a mount proven to be ours. A plain unmount first; one that
// somebody keeps busy (a process working in it, a descriptor pinning the
// path) is detached instead: the path shows what lies beneath at once, and
// the detached mount goes when its last user lets go.
bool unmount_verified(const char* target) {
    if (::umount2(target, 0) == 0) return true;
    return errno == EBUSY && ::umount2(target, MNT_DETACH | UMOUNT_NOFOLLOW) == 0;
}

// Undoes one recorded mount after proving it is still the one that was made,
// and journals that it is gone before anything else is touched. Only our own
// namespace is consulted: what other namespaces hold never keeps the Home
// launcher covered here.
bool undo_mount(ActiveMount& mount) {
    bool mounted = false;
    if (!check_own_mount_topology(&mounted, true)) return false;
    const int r = mount_find_exact(mount.target);
    if (r >= 0) {
        const MountInfoEntry& entry = own_mounts.entries[r];
        if (!active_mount_path_shows(mount, true) || !mount_is_source_of(entry, mount)) return false;
        if (mount.mount_id >= 1 && mount.mount_id != entry.mount_id) return false;
        GATE_CRASH_STEP("unmount.before");
        if (!unmount_verified(mount.target)) return false;
        GATE_CRASH_STEP("unmount.after");
    } else if (r == -1) {
        // Gone already, as a copy goes with its primary: the target must show
        // what it showed before the mount, unless its guardian is gone and
        // the path may have been made anew since.
        if (!active_mount_path_shows(mount, false) && recorded_guardian_alive()) return false;
    } else {
        return false;
    }
    mount.mount_id = 0;
    // The rewrite lets a restore that is cut short resume where it stopped.
    // A record that still lists the mount serves the next restore as well:
    // it finds nothing mounted there and the target as it was before. A
    // StateDir that is full or read-only must not keep the Home launcher
    // covered, so a failed rewrite does not stop the restore.
    (void)write_active_record();
    return check_own_mount_topology(&mounted, true);
}

// The record's mount of the Home executable itself, nullptr when it has none.
const ActiveMount* recorded_home_mount() {
    for (int m = 0; m < active_record.mount_count; m++) {
        const ActiveMount& mount = active_record.mounts[m];
        if (mount.target_index == 0 && mount.primary == 1) return &mount;
    }
    return nullptr;
}

}  // namespace

bool stock_restored() {
    if (stock_is_verified()) return true;
    const ActiveMount* home = recorded_home_mount();
    if (home == nullptr) return true;
    // The config may name another file than the one this record covered
    // (an arming party that took the identity while our mount covered the
    // path): the record's own journal says what was there.
    if (!active_record_adopted) return false;
    const char* path = c1_paths().home_targets[0];
    struct stat status;
    return path_is_trusted(path, false) && ::lstat(path, &status) == 0 && status.st_dev == home->covered_dev &&
           status.st_ino == home->covered_ino;
}

bool restore_mounts() {
    if (!active_record_adopted && !config_unchanged()) return false;
    bool mounted = false;
    const bool topology = check_own_mount_topology(&mounted, true);

    if (!same_boot) {
        // Mounts of an earlier boot cannot exist any more; the file keeps
        // them until the caller removes it.
        if (!topology || mounted) return false;
        for (int m = 0; m < active_record.mount_count; m++) active_record.mounts[m].mount_id = 0;
        return stock_restored();
    }
    if (!topology) return false;

    // Reverse order of installation; a primary before its copies, because
    // unmounting it takes the propagated copies with it.
    for (int index = HOME_TARGET_COUNT - 1; index >= 0; index--) {
        for (int primary = 1; primary >= 0; primary--) {
            for (int m = 0; m < active_record.mount_count; m++) {
                ActiveMount& mount = active_record.mounts[m];
                if (mount.target_index != index || mount.primary != primary || mount.mount_id == 0) continue;
                if (!undo_mount(mount)) return false;
            }
        }
    }
    if (!check_own_mount_topology(&mounted, true) || mounted) return false;
    return stock_restored();
}

DisarmResult disarm(const char* cause, UniqueFd lock) {
    DisarmResult result{};
    result.stop_recorded = record_stop(cause);
    result.lock = stop_guardian(std::move(lock));
    if (!result.lock.valid()) return result;
    // The guardian may have restored and removed the record meanwhile:
    // everything from here on works on the record as it is now. Another
    // installation's record whose guardian is gone is undone as well.
    result.restored = read_active_record() != -1 && adopt_foreign_record() && restore_mounts();
    if (result.restored) result.removed = remove_active_record();
    return result;
}

void launch_stock_home_detached() {
    // The parent neither waits nor reports: the reply does not depend on it.
    if (::fork() != 0) return;

    ::setsid();
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    stop_signal = 0;
    // Nothing of the caller's may stay open here: a captured standard output
    // would keep the caller waiting for as long as the launch takes.
    const int null = ::open(c1_paths().dev_null, O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2; fd++) {
        if (null < 0) {
            ::close(fd);
        } else if (null == fd) {
            ::fcntl(fd, F_SETFD, 0);
        } else {
            ::dup2(null, fd);
        }
    }
    close_descriptors_from(3, DETACHED_CLOSE_LIMIT, -1);
    luna_launch(STOCK_HOME_APP_ID);
    ::_exit(0);
}

void leave_home_mount(char* const argv[]) {
    const C1GatePaths& paths = c1_paths();
    const char* home = paths.home_targets[0];
    const char* gate = paths.gate_paths[0];

    char running[GATE_PATH_MAX];
    const ssize_t length = ::readlink(paths.self_exe, running, sizeof running);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof running) return;
    running[length] = '\0';
    if (std::strcmp(running, home) != 0) return;

    // Only the very file that runs, reached through its trusted bind source.
    struct stat own;
    struct stat source;
    if (::stat(paths.self_exe, &own) != 0 || ::lstat(gate, &source) != 0) return;
    if (own.st_dev != source.st_dev || own.st_ino != source.st_ino) return;
    if (!path_is_trusted(gate, false) || !path_parents_trusted(gate)) return;
    ::execv(gate, argv);
}

}  // namespace c1gate
