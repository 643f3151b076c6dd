// Tells a guardian whether anything its full check reads may have changed
// since the last full check: the files it reads, the directories on their
// paths (whose trust it judges), the Home target's own inode and the mount
// table. The time rules need none of that and run on every cycle; the reads
// run only when this says so.
#pragma once

#include <cstdint>

#include "gate/unique_fd.h"

constexpr int WATCH_DIRS_MAX = 16;
constexpr int WATCH_NAMES_MAX = 8;
constexpr int WATCH_FILES_MAX = 2;
constexpr int WATCH_PATH_CAPACITY = 256;
constexpr int WATCH_NAME_CAPACITY = 64;

// One watched directory: the entries of it that matter. An entry that leads
// to another watched directory or file (on_path) is a step of a path: a
// change of it may have replaced what the next watch stands on.
struct WatchedEntry {
    char name[WATCH_NAME_CAPACITY];
    bool on_path;
};

struct WatchedDir {
    char path[WATCH_PATH_CAPACITY];
    WatchedEntry entries[WATCH_NAMES_MAX];
    int entry_count;
    int wd;  // -1 while not watched
};

struct WatchedFile {
    char path[WATCH_PATH_CAPACITY];
    int wd;
};

struct ChangeWatch {
    UniqueFd notify;  // inotify; when invalid, every question is answered with a change
    UniqueFd mounts;  // the own mount table, which signals any mount change
    WatchedDir dirs[WATCH_DIRS_MAX];
    int dir_count = 0;
    WatchedFile files[WATCH_FILES_MAX];
    int file_count = 0;
    bool tables_ok = true;  // every path fitted the tables
    bool complete = false;  // and every watch is in place
    bool rearm = false;     // a directory or file on a path may have been replaced
    bool full_due = true;   // no full check has followed the start yet
    int64_t backstop_ms = 0;
    int64_t last_full_ms = 0;
    int64_t last_arm_ms = 0;
    // The one record the guardian itself replaces by rename: its own renames
    // are told apart from anyone else's writes by the rename's cookie.
    int own_dir = -1;  // index into dirs, -1 when none
    char own_temp[WATCH_NAME_CAPACITY] = {};
    char own_name[WATCH_NAME_CAPACITY] = {};
    int own_expected = 0;     // own renames made and not yet seen
    uint32_t own_cookie = 0;  // of the last rename away from own_temp
    bool own_cookie_seen = false;
};

// The StateDir with what a guardian's check reads in it: the config, the
// active and stop records, and the lock file lock_name.
bool change_watch_state_dir(ChangeWatch& watch, const char* lock_name);

// Adds the directory dir (absolute) with the entries of it that matter, and
// every directory above it with the entry that leads down. False when the
// tables are full or a name does not fit: the watch then stays incomplete
// and answers "changed" every time.
bool change_watch_dir(ChangeWatch& watch, const char* dir, const char* const* names, int name_count);

// Adds only the entry path (absolute) in its parent and the directories
// above: for a directory whose own mode, owner and identity matter but not
// what is in it.
bool change_watch_entry(ChangeWatch& watch, const char* path);

// Adds a file (absolute) whose own inode is watched too (its link count,
// mode and contents change it without touching its directory's entry), and
// the directories above it.
bool change_watch_file(ChangeWatch& watch, const char* path);

// Names the record in dir that this process replaces through temp_name.
bool change_watch_own_record(ChangeWatch& watch, const char* dir, const char* temp_name, const char* name);

// Opens the watch and places every watch, from the root down, so that a
// replacement of any directory after its watch was placed shows in its
// parent's. mountinfo is the own mount table. A full check is due at the
// latest backstop_ms after the one before, and at the first question. A watch that cannot be opened
// (no inotify, no descriptor or watch left) leaves the guardian on the full
// check every time.
void change_watch_start(ChangeWatch& watch, const char* mountinfo, int64_t backstop_ms, int64_t now_ms);

// True when the full check must run now: an event on anything that
// matters, a lost event (queue overflow), a mount change, a watch that is
// not in place, or backstop_ms since the last true. Replaced directories are
// watched again before it returns, so that the full check that follows
// reads under watches already in place.
bool change_watch_changed(ChangeWatch& watch, int64_t now_ms);

// Called after each successful replacement of the own record.
void change_watch_expect_own(ChangeWatch& watch);
