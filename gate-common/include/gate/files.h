// Bounded reads and atomic replacement of the small files in a gate's
// StateDir, and the trust checks on paths.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

#include "gate/unique_fd.h"

constexpr size_t GATE_PATH_MAX = 4096;

// Bytes read (0 .. capacity - 1, NUL stored after them) or -1. Never follows
// a symbolic link in the last component. In strict mode the file must be a
// regular file owned by uid 0 whose mode passes the profile's strict rule.
long read_small_file(const char* path, char* buffer, size_t capacity, bool strict);

// Which part of the strict rule a file's status breaks, or nullptr when it
// passes: "not_regular", "not_root" (owner other than uid 0) or "mode" (the
// profile's rule on the permission bits).
const char* strict_file_problem(const struct stat& st);

// read_small_file of the entry name in the directory dir_fd.
long read_small_file_at(int dir_fd, const char* name, char* buffer, size_t capacity, bool strict);

// A small file kept open between reads, for a process that reads the same
// file many times a second (a guardian's config and records).
struct HeldFile {
    UniqueFd fd;
    dev_t dev = 0;
    ino_t ino = 0;
};

// The status of the file at name in dir_fd (AT_FDCWD: a path), opened with
// flags (O_NOFOLLOW and O_CLOEXEC are added) and judged by that open file:
// while the name, looked up without following a link, still names the held
// file (holding it keeps its inode number from being given to another
// file), that status is the open file's and nothing is opened; otherwise
// the name is opened anew and held. The held descriptor, or -1 when the
// name cannot be opened.
int held_file_status(HeldFile& held, int dir_fd, const char* name, int flags, struct stat* st);

// read_small_file_at (dir_fd may be AT_FDCWD for a path) with the same
// result, for a file read again and again: while the name, looked up without
// following a link, still names the held file (holding it keeps its inode
// number from being given to another file), that status is judged as the
// open file's would be and the held descriptor is read from its start;
// otherwise the name is opened anew and held.
long read_small_file_held(HeldFile& held, int dir_fd, const char* name, char* buffer, size_t capacity,
                          bool strict);

// <StateDir>/<name>; false when it does not fit.
bool state_file_path(const char* name, char (&out)[GATE_PATH_MAX]);

// The name of a writer's temporary file: <prefix><name>.<pid of this
// process>; false when it does not fit.
bool pid_temp_name(const char* prefix, const char* name, char (&out)[GATE_PATH_MAX]);

// Replaces <StateDir>/<name> with text through <StateDir>/.<name>.<pid>;
// true when file and directory entry are on stable storage.
bool write_state_file(const char* name, const char* text);

// True when <StateDir>/active is gone and the StateDir has been synced.
bool remove_active_record();

// Every ancestor directory of an absolute path is root-owned and not
// writable by group or others unless sticky.
bool path_parents_trusted(const char* path);

// The path itself (not followed) is a root-owned regular file (or directory)
// writable by neither group nor others.
bool path_is_trusted(const char* path, bool want_directory);

// For a path that need not exist: whatever exists of it passes the two
// checks above (a missing ancestor or a missing path is fine, anything else
// that fails them is not).
bool existing_path_trusted(const char* path, bool want_directory);

// Replaces the entry name in dir_fd with text through the entry temp_name:
// created exclusively with mode 0600 (a regular file of ours left at
// temp_name by a killed writer is removed first), one write, renamed over
// name; the temporary entry is removed on every failure after its creation. Not
// synced: for volatile files whose meaning ends with the boot.
bool replace_volatile_file_at(int dir_fd, const char* name, const char* temp_name,
                              const char* text);
