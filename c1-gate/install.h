// Arming: the three bind mounts over the Home launcher's paths, each
// journalled in the active record before it is made and confirmed after.
#pragma once

#include <sys/stat.h>

#include "gate/config.h"

namespace c1gate {

// True when every present target is mounted as recorded and the topology
// check confirms it. Leaves whatever it did in place on failure; the
// guardian's end path undoes it.
bool install_mounts();

// Whatever exists of the checkpoint directories' paths is root's: a path
// under /tmp made by someone else would make every arming fail after its
// journal, so the guardian refuses it first.
bool checkpoint_paths_trusted();

// The Home launcher's executable is the stock file the config names.
bool stock_is_verified();

// What the guardian checks before it writes anything, so that a mistake of
// the arming party is refused with the token kept (gate-doctor names each):
// the gate copy is a regular file of root's, writable by neither group nor
// others, below trusted directories, and executable;
bool gate_copy_usable();
// the config's identity is the gate copy's own: it was taken from the Home
// executable's path while a mount of ours covered it, so it can never
// describe the stock file.
bool config_names_gate_copy();
// The same for any identity (gate-doctor asks it of the config it read).
bool identity_names_gate_copy(const FileIdentity& identity);

// Index in own_mounts of the longest mount point containing path (the
// earlier entry on equal length), -1 when none.
int mount_containing(const char* path);
// The root the kernel would show for a bind mount of path, into out (4096
// bytes, untouched on failure).
bool mount_root_path(const char* path, char* out);
// Appends a journalled (mount id -1) mount after checking its target.
bool add_active_mount(int target_index, int primary, const char* target, const char* root,
                      const struct stat& source_status);

}  // namespace c1gate
