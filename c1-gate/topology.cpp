#include "topology.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "active_record.h"
#include "gate/config.h"
#include "gate/dir_reader.h"
#include "gate/files.h"
#include "gate/number.h"
#include "gate/process.h"
#include "gate/unique_fd.h"
#include "profile.h"

namespace c1gate {

bool unsupported_topology = false;

namespace {

// Owns an open directory stream.
bool is_process_name(const char* name) {
    size_t length = std::strlen(name);
    if (length < 1 || length > 20 || (length > 1 && name[0] == '0')) return false;
    for (size_t i = 0; i < length; i++)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

// A path the gate protects, binds from, or has recorded a mount at.
bool covers_path_of_interest(const char* mount_point) {
    const C1GatePaths& paths = c1_paths();
    for (int i = 0; i < HOME_TARGET_COUNT; i++)
        if (path_is_within(paths.home_targets[i], mount_point) ||
            path_is_within(paths.gate_paths[i], mount_point))
            return true;
    for (int i = 0; i < active_record.mount_count; i++)
        if (path_is_within(active_record.mounts[i].target, mount_point)) return true;
    return false;
}

// UNSETTLED: the process was caught changing (its /proc entry being reaped,
// or its namespace switched before its root in unshare or pivot_root, which
// shows a mount table with no line in it): it is looked at again.
enum class Examined { CLEAR, CONFLICT, GONE, UNSETTLED, REFUSED };

bool vanished(int error) { return error == ENOENT || error == ESRCH; }

// The namespace a /proc ns link names, from the link's text ("mnt:[N]" for
// ns/mnt, "user:[N]" for ns/user: the prefix given), N being the inode number
// a stat through the link would show. Reading the
// link costs about half a stat through it, which makes the kernel set up
// the namespace's own inode and drop it again, once for every process.
// False with errno set (EINVAL for any other text).
bool namespace_inode(const char* link, uint64_t* inode, const char* prefix = "mnt:[") {
    const size_t prefix_length = std::strlen(prefix);
    char text[64];
    const ssize_t length = ::readlink(link, text, sizeof text);
    if (length < 0) return false;
    const auto size = static_cast<size_t>(length);
    if (size <= prefix_length + 1 || size == sizeof text || std::memcmp(text, prefix, prefix_length) != 0 ||
        text[size - 1] != ']' ||
        !parse_decimal_u64(text + prefix_length, size - prefix_length - 1, inode) || *inode == 0) {
        errno = EINVAL;
        return false;
    }
    return true;
}

// Namespaces left out of a scan, by inode: an open-addressed set that stops
// taking more when it is full (a namespace missing from it is only asked
// about again).
constexpr size_t LEFT_OUT_SLOTS = 4096;  // a power of two
constexpr size_t LEFT_OUT_LIMIT = LEFT_OUT_SLOTS / 4 * 3;

struct LeftOut {
    size_t count;
    uint64_t slots[LEFT_OUT_SLOTS];  // 0: empty; no namespace has inode 0
};

size_t left_out_slot(const LeftOut& set, uint64_t ino) {
    size_t slot = static_cast<size_t>((ino * 0x9E3779B97F4A7C15ull) >> 52) & (LEFT_OUT_SLOTS - 1);
    while (set.slots[slot] != 0 && set.slots[slot] != ino) slot = (slot + 1) & (LEFT_OUT_SLOTS - 1);
    return slot;
}

bool left_out_has(const LeftOut& set, uint64_t ino) { return set.slots[left_out_slot(set, ino)] == ino; }

void left_out_add(LeftOut& set, uint64_t ino) {
    if (set.count == LEFT_OUT_LIMIT) return;
    const size_t slot = left_out_slot(set, ino);
    if (set.slots[slot] == 0) {
        set.slots[slot] = ino;
        set.count++;
    }
}

// What a foreign namespace is judged against, and the namespaces seen so far.
struct Scan {
    uint64_t own_ns;
    // The initial user namespace; 0 when the owner of a namespace is not
    // asked (this process outside it, or a kernel that cannot answer).
    uint64_t initial_user_ns;
    PeerGroups groups;
    int seen_count;
    uint64_t seen[MAX_FOREIGN_NAMESPACES];
    LeftOut left_out;
};

// A mount namespace made inside a user namespace other than the initial one
// is less privileged: the kernel turned every shared mount it copied into a
// slave, so nothing mounted there can propagate here, and no process of root
// runs there. What it holds cannot cover a protected path for us, so it is
// neither counted nor read. Whenever the owner cannot be told (the link no
// longer opens, names another namespace by now, or the kernel predates 4.9)
// the namespace is examined as any other.
bool owned_by_another_user_namespace(const char* proc_name, const char* ns_path, uint64_t ino, Scan& scan) {
    if (scan.initial_user_ns == 0) return false;
    // A process of the initial user namespace has its namespace examined
    // without asking: only such a process's privilege could have put it into
    // a namespace owned by another, and asking (an open of the namespace and
    // of its owner, each of which the kernel must set up) would double the
    // cost of every system service's namespace. Reading its link costs little.
    char user_path[GATE_PATH_MAX];
    const int n = std::snprintf(user_path, sizeof user_path, "%s/%s/ns/user", c1_paths().proc_dir, proc_name);
    uint64_t user_ns = 0;
    if (n < 0 || static_cast<size_t>(n) >= sizeof user_path || !namespace_inode(user_path, &user_ns, "user:[") ||
        user_ns == scan.initial_user_ns)
        return false;
    UniqueFd ns(::open(ns_path, O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (!ns.valid() || ::fstat(ns.get(), &status) != 0 || status.st_ino != ino) return false;
    UniqueFd owner(::ioctl(ns.get(), NS_GET_USERNS));
    if (!owner.valid()) {
        if (errno == ENOTTY || errno == EINVAL) scan.initial_user_ns = 0;  // never asked again
        return false;
    }
    return ::fstat(owner.get(), &status) == 0 && status.st_ino != scan.initial_user_ns;
}

struct ForeignVerdict {
    const PeerGroups* groups;
    bool conflict;
};

void judge_foreign_line(const MountInfoLine& line, int, void* context) {
    auto* verdict = static_cast<ForeignVerdict*>(context);
    if (!verdict->conflict && foreign_line_conflicts(line, *verdict->groups)) verdict->conflict = true;
}

// One /proc entry: its namespace, unless own, seen or left out, read and
// judged.
Examined examine_process(const char* name, Scan& scan) {
    const C1GatePaths& paths = c1_paths();
    char ns_path[GATE_PATH_MAX];
    int n = std::snprintf(ns_path, sizeof ns_path, "%s/%s/ns/mnt", paths.proc_dir, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof ns_path) return Examined::REFUSED;
    uint64_t ino = 0;
    // A task reaped between the lookup of its entry and the read of the link
    // answers EACCES; looked at again, its entry is gone.
    if (!namespace_inode(ns_path, &ino)) return vanished(errno) ? Examined::GONE : Examined::UNSETTLED;
    if (ino == scan.own_ns) return Examined::CLEAR;
    for (int i = 0; i < scan.seen_count; i++)
        if (scan.seen[i] == ino) return Examined::CLEAR;
    if (left_out_has(scan.left_out, ino)) return Examined::CLEAR;
    // Asked before the namespace is counted: another user's namespaces,
    // however many, neither fill the table nor cost a read of their mounts.
    if (owned_by_another_user_namespace(name, ns_path, ino, scan)) {
        left_out_add(scan.left_out, ino);
        return Examined::CLEAR;
    }
    if (scan.seen_count == MAX_FOREIGN_NAMESPACES) return Examined::REFUSED;
    scan.seen[scan.seen_count++] = ino;

    char path[GATE_PATH_MAX];
    n = std::snprintf(path, sizeof path, "%s/%s/mountinfo", paths.proc_dir, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) return Examined::REFUSED;
    const int judged = foreign_mountinfo_conflicts(path, scan.groups);
    if (judged == 0) return Examined::CLEAR;
    if (judged == 1) return Examined::CONFLICT;
    const int error = errno;
    // Not judged: another process of the same namespace must still be read.
    scan.seen_count--;
    // A process that ends between the stat and the read leaves errors such as
    // EINVAL behind (a zombie has no namespace to show); its namespace link
    // is gone then as well. Anything else is read again.
    if (vanished(error) || (!namespace_inode(ns_path, &ino) && vanished(errno))) return Examined::GONE;
    return Examined::UNSETTLED;
}

// A process caught changing settles within microseconds; one that stays
// unreadable over several milliseconds is a refusal.
constexpr int EXAMINE_ATTEMPTS = 5;

Examined examine_settled(const char* name, Scan& scan) {
    int64_t pause_ms = 1;
    for (int attempt = 1;; attempt++) {
        const Examined result = examine_process(name, scan);
        if (result != Examined::UNSETTLED) return result;
        if (attempt == EXAMINE_ATTEMPTS) return Examined::REFUSED;
        sleep_ms(pause_ms);
        pause_ms *= 2;
    }
}

bool refuse() {
    unsupported_topology = true;
    return false;
}

}  // namespace

void gather_peer_groups(PeerGroups& out) {
    // The own peer groups whose mounts lie above a path of interest: a
    // foreign member of one of them would receive or send our mounts.
    out.count = 0;
    for (int i = 0; i < own_mounts.count; i++) {
        const MountInfoEntry& own = own_mounts.entries[i];
        if (own.shared_group != 0 && covers_path_of_interest(own.mount_point))
            out.groups[out.count++] = own.shared_group;
    }
}

bool foreign_line_conflicts(const MountInfoLine& line, const PeerGroups& groups) {
    if (line.has_other_tags) return true;
    const C1GatePaths& paths = c1_paths();
    for (int t = 0; t < HOME_TARGET_COUNT; t++)
        if (path_is_within(line.mount_point, paths.home_targets[t])) return true;
    if (line.shared_group == 0) return false;
    for (int g = 0; g < groups.count; g++)
        if (groups.groups[g] == line.shared_group) return true;
    return false;
}

int foreign_mountinfo_conflicts(const char* path, const PeerGroups& groups) {
    // Every line is read even after a conflict: the whole file must be valid,
    // and a process that vanishes mid-read is skipped, not judged.
    ForeignVerdict verdict = {&groups, false};
    int count = 0;
    if (!mountinfo_visit(path, judge_foreign_line, &verdict, &count)) return -1;
    return verdict.conflict ? 1 : 0;
}

bool scan_other_namespaces() {
    const C1GatePaths& paths = c1_paths();
    uint64_t own_ns = 0;
    if (!namespace_inode(paths.self_mount_ns, &own_ns)) return false;
    // The initial user namespace is the one init runs in. Only a gate that
    // runs there itself leaves namespaces out: from any other, a namespace of
    // another owner might be more privileged than its own.
    // The links are read, not followed: following init's needs more than
    // reading it where root lacks CAP_SYS_PTRACE (a container).
    uint64_t own_user = 0, init_user = 0;
    const bool initial = namespace_inode(paths.self_user_ns, &own_user, "user:[") &&
                         namespace_inode(paths.init_user_ns, &init_user, "user:[") && own_user == init_user;
    UniqueFd fd(::open(paths.proc_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return false;
    static DirReader proc;
    dir_reader_start(&proc, fd.get());

    bool verdict = true;
    // Static: the tables are too large for a guardian's stack to carry lightly.
    static Scan scan;
    scan.own_ns = own_ns;
    scan.initial_user_ns = initial ? own_user : 0;
    scan.seen_count = 0;
    scan.left_out.count = 0;
    std::memset(scan.left_out.slots, 0, sizeof scan.left_out.slots);
    gather_peer_groups(scan.groups);
    for (;;) {
        const char* name = dir_reader_next(&proc);
        if (name == nullptr) break;
        if (!verdict) return refuse();
        if (!is_process_name(name)) continue;
        switch (examine_settled(name, scan)) {
            case Examined::CLEAR:
            case Examined::GONE:
                break;
            case Examined::CONFLICT:
                verdict = false;
                break;
            case Examined::UNSETTLED:
            case Examined::REFUSED:
                return refuse();
        }
    }
    if (proc.failed || !verdict) return refuse();
    return true;
}

bool own_targets_mounted() {
    const C1GatePaths& paths = c1_paths();
    for (int m = 0; m < own_mounts.count; m++) {
        const char* mount_point = own_mounts.entries[m].mount_point;
        for (int t = 0; t < HOME_TARGET_COUNT; t++)
            if (std::strcmp(mount_point, paths.home_targets[t]) == 0) return true;
        for (int i = 0; i < active_record.mount_count; i++)
            if (std::strcmp(mount_point, active_record.mounts[i].target) == 0) return true;
    }
    return false;
}

bool own_mounts_match_record(bool* mounted, bool allow_unmounted) {
    *mounted = own_targets_mounted();
    // Another installation's record is judged like our own once its guardian
    // is gone (the next disarm or arming undoes it); while that guardian
    // lives, the layout is its own and not ours to vouch for.
    if (active_record.token[0] != '\0' &&
        std::strncmp(active_record.token, gate_config.token, sizeof active_record.token) != 0 &&
        recorded_guardian_alive())
        return false;

    const C1GatePaths& paths = c1_paths();
    for (int t = 0; t < HOME_TARGET_COUNT; t++) {
        int r = mount_find_exact(paths.home_targets[t]);
        if (r == -2) return false;
        if (r < 0) continue;
        bool recorded = false;
        for (int i = 0; i < active_record.mount_count; i++)
            if (std::strcmp(active_record.mounts[i].target, paths.home_targets[t]) == 0) recorded = true;
        if (!recorded) {
            *mounted = true;
            return false;
        }
    }

    for (int i = 0; i < active_record.mount_count; i++) {
        const ActiveMount& mount = active_record.mounts[i];
        int r = mount_find_exact(mount.target);
        if (r == -2) return false;
        if (r >= 0) {
            const MountInfoEntry& entry = own_mounts.entries[r];
            *mounted = true;
            if (mount.mount_id == 0) return false;
            if (mount.mount_id >= 1 && mount.mount_id != entry.mount_id) return false;
            if (!mount_is_source_of(entry, mount) || entry.has_other_tags) return false;
            if (!active_mount_path_shows(mount, true)) return false;
        } else {
            // Once its guardian is gone the path may have been made anew (a
            // boot recreates /tmp); with nothing mounted at or below it and
            // no copy left there is nothing of ours to undo.
            if (!active_mount_path_shows(mount, false) && recorded_guardian_alive()) return false;
            // A mount made in this boot cannot vanish by itself.
            if (!allow_unmounted && mount.mount_id >= 1 && same_boot) return false;
        }
    }

    // No copy of a gate source anywhere the record does not name.
    for (int m = 0; m < own_mounts.count; m++) {
        const MountInfoEntry& entry = own_mounts.entries[m];
        for (int i = 0; i < active_record.mount_count; i++) {
            if (!mount_is_source_of(entry, active_record.mounts[i])) continue;
            bool named = false;
            for (int j = 0; j < active_record.mount_count && !named; j++)
                named = std::strcmp(active_record.mounts[j].target, entry.mount_point) == 0;
            if (!named) return false;
        }
    }
    return true;
}

bool check_mount_topology(bool* mounted, bool allow_unmounted) {
    *mounted = false;
    unsupported_topology = false;
    int count = 0;
    if (!mountinfo_parse(c1_paths().self_mountinfo, own_mounts, &count)) return false;
    // What covers the protected paths is known before any verdict can end the check.
    *mounted = own_targets_mounted();
    if (!scan_other_namespaces()) return false;
    return own_mounts_match_record(mounted, allow_unmounted);
}

bool check_own_mount_topology(bool* mounted, bool allow_unmounted) {
    *mounted = false;
    unsupported_topology = false;
    int count = 0;
    if (!mountinfo_parse(c1_paths().self_mountinfo, own_mounts, &count)) return false;
    return own_mounts_match_record(mounted, allow_unmounted);
}

}  // namespace c1gate
