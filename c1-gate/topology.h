// The verdict on the mount topology: the own namespace against the active
// record, and every other mount namespace on the system.
#pragma once

#include "mountinfo.h"

namespace c1gate {

constexpr int MAX_FOREIGN_NAMESPACES = 1024;

// Set when the namespace scan, or an installation step, refused the layout;
// cleared by every check_mount_topology.
extern bool unsupported_topology;

// True when no other mount namespace can see a protected path or shares
// propagation with a mount above one. Uses own_mounts as last read.
bool scan_other_namespaces();

// Re-reads the own mount table, scans the other namespaces, and compares the
// protected paths and the recorded mounts with what is mounted. *mounted
// tells whether a mount sits at a protected path or a recorded target.
bool check_mount_topology(bool* mounted, bool allow_unmounted);

// The same without the scan of other namespaces, for undoing our own mounts:
// what other namespaces hold cannot make our unmounts unsafe, and must not
// keep the Home launcher covered here.
bool check_own_mount_topology(bool* mounted, bool allow_unmounted);

// The rules behind those verdicts (the tests drive them with fixtures):
// the own peer groups whose mounts lie above a protected path, a gate path
// or a recorded target, gathered once per scan;
struct PeerGroups {
    int count;
    int32_t groups[MOUNTINFO_MAX_ENTRIES];
};
void gather_peer_groups(PeerGroups& out);
// one line of a foreign namespace conflicts with them or the protected paths;
bool foreign_line_conflicts(const MountInfoLine& line, const PeerGroups& groups);
// a foreign mountinfo file, judged line by line as it is read: 1 for a
// conflict, 0 for none, -1 when it is not valid whole (errno as
// mountinfo_visit leaves it);
int foreign_mountinfo_conflicts(const char* path, const PeerGroups& groups);
// own_mounts agrees with the active record and the protected paths.
bool own_mounts_match_record(bool* mounted, bool allow_unmounted);
// A mount sits exactly at a protected path or a recorded target in own_mounts.
bool own_targets_mounted();

}  // namespace c1gate
