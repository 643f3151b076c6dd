#include "gate/change_watch.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "gate/profile.h"

namespace {

// Everything that changes an entry of a directory, or the directory itself.
// Opens and reads are left out: they change nothing and would wake us for
// our own reads.
constexpr uint32_t DIR_MASK = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
// A file's own inode: its mode, owner, times and link count, its contents,
// and its removal.
constexpr uint32_t FILE_MASK = IN_ATTRIB | IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
// The watch itself went away or moved: what it stood on must be found again.
constexpr uint32_t WATCH_GONE = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

constexpr size_t EVENT_BUFFER = 4096;  // holds at least one event of the longest name

bool copy_text(char* out, size_t capacity, const char* text, size_t length) {
    if (length >= capacity) return false;
    std::memcpy(out, text, length);
    out[length] = '\0';
    return true;
}

// The table entry of the directory at path (length bytes), added when new;
// -1 when it does not fit.
int dir_index(ChangeWatch& watch, const char* path, size_t length) {
    for (int i = 0; i < watch.dir_count; i++)
        if (std::strlen(watch.dirs[i].path) == length && std::memcmp(watch.dirs[i].path, path, length) == 0)
            return i;
    if (watch.dir_count == WATCH_DIRS_MAX) return -1;
    WatchedDir& dir = watch.dirs[watch.dir_count];
    if (!copy_text(dir.path, sizeof dir.path, path, length)) return -1;
    dir.entry_count = 0;
    dir.wd = -1;
    return watch.dir_count++;
}

bool add_entry(WatchedDir& dir, const char* name, size_t length, bool on_path) {
    for (int i = 0; i < dir.entry_count; i++) {
        WatchedEntry& entry = dir.entries[i];
        if (std::strlen(entry.name) == length && std::memcmp(entry.name, name, length) == 0) {
            entry.on_path = entry.on_path || on_path;
            return true;
        }
    }
    if (dir.entry_count == WATCH_NAMES_MAX) return false;
    WatchedEntry& entry = dir.entries[dir.entry_count];
    if (!copy_text(entry.name, sizeof entry.name, name, length)) return false;
    entry.on_path = on_path;
    dir.entry_count++;
    return true;
}

// Every directory above path (absolute, no trailing slash) with the entry
// that leads down to it, path's own entry in its parent included; path
// itself is not added.
bool add_ancestors(ChangeWatch& watch, const char* path) {
    const size_t length = strnlen(path, WATCH_PATH_CAPACITY);
    if (length == 0 || length >= WATCH_PATH_CAPACITY || path[0] != '/') return false;
    size_t parent_end = 1;  // "/" is the first parent
    for (size_t i = 1; i <= length; i++) {
        if (i < length && path[i] != '/') continue;
        const size_t start = parent_end == 1 ? 1 : parent_end + 1;
        const int parent = dir_index(watch, path, parent_end);
        if (parent < 0 || i == start || !add_entry(watch.dirs[parent], path + start, i - start, true))
            return false;
        parent_end = i;
    }
    return true;
}

int find_dir(const ChangeWatch& watch, int wd) {
    for (int i = 0; i < watch.dir_count; i++)
        if (watch.dirs[i].wd == wd) return i;
    return -1;
}

bool watches_file(const ChangeWatch& watch, int wd) {
    for (int i = 0; i < watch.file_count; i++)
        if (watch.files[i].wd == wd) return true;
    return false;
}

const WatchedEntry* find_entry(const WatchedDir& dir, const char* name) {
    for (int i = 0; i < dir.entry_count; i++)
        if (std::strcmp(dir.entries[i].name, name) == 0) return &dir.entries[i];
    return nullptr;
}

bool wd_in_use(const ChangeWatch& watch, int wd) { return find_dir(watch, wd) >= 0 || watches_file(watch, wd); }

// Places every watch by path, from the root down. A watch whose path now
// names another inode gets a new descriptor; the old one is given up, and
// whatever it still reports is ignored.
void place_watches(ChangeWatch& watch, int64_t now_ms) {
    watch.last_arm_ms = now_ms;
    watch.rearm = false;
    int old[WATCH_DIRS_MAX + WATCH_FILES_MAX];
    int old_count = 0;
    for (int i = 0; i < watch.dir_count; i++) old[old_count++] = watch.dirs[i].wd;
    for (int i = 0; i < watch.file_count; i++) old[old_count++] = watch.files[i].wd;

    bool complete = watch.tables_ok && watch.notify.valid() && watch.mounts.valid();
    const int fd = watch.notify.get();
    for (int i = 0; i < watch.dir_count; i++) {
        watch.dirs[i].wd = fd < 0 ? -1 : inotify_add_watch(fd, watch.dirs[i].path, DIR_MASK);
        complete = complete && watch.dirs[i].wd >= 0;
    }
    for (int i = 0; i < watch.file_count; i++) {
        watch.files[i].wd = fd < 0 ? -1 : inotify_add_watch(fd, watch.files[i].path, FILE_MASK);
        complete = complete && watch.files[i].wd >= 0;
    }
    for (int i = 0; i < old_count; i++)
        if (old[i] >= 0 && !wd_in_use(watch, old[i])) (void)inotify_rm_watch(fd, old[i]);
    watch.complete = complete;
}

// Whether one event concerns anything the full check reads. name is the
// entry's name (NUL-terminated within the event), "" for the watched inode
// itself.
bool event_matters(ChangeWatch& watch, const struct inotify_event& event, const char* name) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
        // Lost events may include the own renames still expected.
        watch.own_expected = 0;
        watch.own_cookie_seen = false;
        return true;
    }
    const int dir = find_dir(watch, event.wd);
    const bool file = dir < 0 && watches_file(watch, event.wd);
    // A watch given up when its path came to name another inode.
    if (dir < 0 && !file) return false;
    if ((event.mask & WATCH_GONE) != 0) {
        watch.rearm = true;
        return true;
    }
    // The file's own inode, or the directory's own mode, owner or times.
    if (file || name[0] == '\0') return true;

    if (dir == watch.own_dir) {
        if (std::strcmp(name, watch.own_temp) == 0) {
            if ((event.mask & IN_MOVED_FROM) != 0) {
                watch.own_cookie = event.cookie;
                watch.own_cookie_seen = true;
            }
            return false;
        }
        // The rename's two halves are queued one after the other.
        const bool own_rename = (event.mask & IN_MOVED_TO) != 0 && watch.own_cookie_seen &&
                                event.cookie == watch.own_cookie && watch.own_expected > 0 &&
                                std::strcmp(name, watch.own_name) == 0;
        watch.own_cookie_seen = false;
        if (own_rename) {
            watch.own_expected--;
            return false;
        }
    }
    const WatchedEntry* entry = find_entry(watch.dirs[dir], name);
    if (entry == nullptr) return false;
    if (entry->on_path) watch.rearm = true;
    return true;
}

// Reads every queued event; true when one of them matters.
bool drain_events(ChangeWatch& watch) {
    alignas(struct inotify_event) char buffer[EVENT_BUFFER];
    bool changed = false;
    for (;;) {
        const ssize_t n = read(watch.notify.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return changed;
        if (n <= 0) return true;
        const size_t end = static_cast<size_t>(n);
        // A read takes every queued event that fits; room left for the
        // longest one means none was left behind (and whatever comes later
        // is there for the next look).
        const bool all_read = end <= sizeof buffer - (sizeof(struct inotify_event) + NAME_MAX + 1);
        for (size_t at = 0; at + sizeof(struct inotify_event) <= end;) {
            struct inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const size_t next = at + sizeof event + event.len;
            if (next > end) return true;
            // The kernel pads a name with NULs within len.
            const char* name = event.len > 0 ? buffer + at + sizeof event : "";
            if (event.len > 0 && std::memchr(name, '\0', event.len) == nullptr) return true;
            changed = event_matters(watch, event, name) || changed;
            at = next;
        }
        if (all_read) return changed;
    }
}

}  // namespace

bool change_watch_dir(ChangeWatch& watch, const char* dir, const char* const* names, int name_count) {
    const size_t length = strnlen(dir, WATCH_PATH_CAPACITY);
    bool added = length > 0 && length < WATCH_PATH_CAPACITY;
    if (added && length > 1) added = add_ancestors(watch, dir);
    const int index = added ? dir_index(watch, dir, length) : -1;
    added = index >= 0;
    for (int i = 0; added && i < name_count; i++)
        added = add_entry(watch.dirs[index], names[i], std::strlen(names[i]), false);
    if (!added) watch.tables_ok = false;
    return added;
}

bool change_watch_state_dir(ChangeWatch& watch, const char* lock_name) {
    // The names the records are written under (gate/config.h, gate/files.h,
    // gate/stop_record.h); the outcome record is written, never read.
    const char* names[] = {"config", "active", "stopped", lock_name};
    return change_watch_dir(watch, gate_profile().state_dir, names, 4);
}

bool change_watch_file(ChangeWatch& watch, const char* path) {
    const size_t length = strnlen(path, WATCH_PATH_CAPACITY);
    bool added = length > 1 && length < WATCH_PATH_CAPACITY && watch.file_count < WATCH_FILES_MAX &&
                 add_ancestors(watch, path);
    if (added) {
        WatchedFile& file = watch.files[watch.file_count++];
        added = copy_text(file.path, sizeof file.path, path, length);
        file.wd = -1;
    }
    if (!added) watch.tables_ok = false;
    return added;
}

bool change_watch_entry(ChangeWatch& watch, const char* path) {
    const bool added = add_ancestors(watch, path);
    if (!added) watch.tables_ok = false;
    return added;
}

bool change_watch_own_record(ChangeWatch& watch, const char* dir, const char* temp_name, const char* name) {
    const char* names[] = {name};
    bool added = change_watch_dir(watch, dir, names, 1);
    watch.own_dir = added ? dir_index(watch, dir, std::strlen(dir)) : -1;
    added = added && copy_text(watch.own_temp, sizeof watch.own_temp, temp_name, std::strlen(temp_name)) &&
            copy_text(watch.own_name, sizeof watch.own_name, name, std::strlen(name));
    if (!added) {
        watch.own_dir = -1;
        watch.tables_ok = false;
    }
    return added;
}

void change_watch_start(ChangeWatch& watch, const char* mountinfo, int64_t backstop_ms, int64_t now_ms) {
    watch.notify.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    watch.mounts.reset(::open(mountinfo, O_RDONLY | O_CLOEXEC));
    watch.backstop_ms = backstop_ms;
    watch.last_full_ms = now_ms;
    watch.full_due = true;
    watch.own_expected = 0;
    watch.own_cookie_seen = false;
    place_watches(watch, now_ms);
}

bool change_watch_changed(ChangeWatch& watch, int64_t now_ms) {
    bool changed = !watch.notify.valid();
    if (!changed) {
        struct pollfd ready[2] = {{watch.notify.get(), POLLIN, 0}, {watch.mounts.get(), POLLPRI, 0}};
        const int polled = poll(ready, 2, 0);
        // An interrupted or failed look tells nothing: the full check runs.
        if (polled < 0) changed = true;
        if ((ready[1].revents & (POLLPRI | POLLERR)) != 0) {
            // A mount may now stand over any directory or file on a path.
            watch.rearm = true;
            changed = true;
        }
        if ((ready[0].revents & (POLLERR | POLLNVAL)) != 0) changed = true;
        if ((ready[0].revents & POLLIN) != 0) changed = drain_events(watch) || changed;
    }
    const bool arm_due = watch.rearm || (!watch.complete && now_ms - watch.last_arm_ms >= watch.backstop_ms);
    if (arm_due) place_watches(watch, now_ms);
    if (watch.full_due || !watch.complete || now_ms - watch.last_full_ms >= watch.backstop_ms ||
        now_ms < watch.last_full_ms)
        changed = true;
    if (changed) watch.last_full_ms = now_ms;
    watch.full_due = false;
    return changed;
}

void change_watch_expect_own(ChangeWatch& watch) {
    if (watch.own_dir >= 0) watch.own_expected++;
}
