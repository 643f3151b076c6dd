// Every way out of an armed state: undoing the recorded bind mounts, the
// disarm of the command entry, and the detached start of the stock Home.
#pragma once

#include "gate/unique_fd.h"

namespace c1gate {

struct DisarmResult {
    UniqueFd lock;       // invalid when the guardian stop lost the lock
    bool stop_recorded;  // the stop record was written
    bool restored;       // the recorded mounts are undone and stock verified
    bool removed;        // the active record is gone (false when not restored)
};

// Unmounts the recorded mounts in reverse order, each verified first, and
// rewrites the record after each (a rewrite that fails does not stop it);
// true when nothing tracked remains mounted and stock_restored() holds.
bool restore_mounts();

// Nothing of ours is mounted any more; the Home executable is back as it was
// before the loaded record's attempt: the stock file the config names; or,
// for a record undone under its own token (its config gone, or naming
// another installation), the very file its mount covered; or anything, when
// the record never covered the executable (then nothing of ours was there to
// restore, and the status tells whether it matches the config).
bool stock_restored();

// Records the stop, ends a live guardian, restores and removes the record.
// Called with the state lock held; hands back the lock it ends with.
DisarmResult disarm(const char* cause, UniqueFd lock);

// Starts the stock Home launcher in a detached child of a new session and
// returns at once.
void launch_stock_home_detached();

// A gate started through the Home launcher's path runs from the bind mount it
// may have to undo, and a running executable keeps its mount busy. Replaces
// the process with the same file reached through its bind source, with the
// same arguments; returns only when it does not run from that mount or the
// source cannot be trusted to be that file.
void leave_home_mount(char* const argv[]);

}  // namespace c1gate
