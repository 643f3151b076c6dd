// The verdict on the mount topology: the own namespace against the active
// record, and every other mount namespace on the system.
#pragma once

#include "mountinfo.h"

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

// The two rules behind those verdicts, on tables already read (the tests
// drive them with fixture tables):
// a foreign namespace's table conflicts with the own one and the record;
bool foreign_mounts_conflict(const MountTable& foreign);
// own_mounts agrees with the active record and the protected paths.
bool own_mounts_match_record(bool* mounted, bool allow_unmounted);
// A mount sits exactly at a protected path or a recorded target in own_mounts.
bool own_targets_mounted();
