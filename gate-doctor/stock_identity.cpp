#include "stock_identity.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "c1-gate/active_record.h"
#include "gate/unique_fd.h"
#include "c1-gate/install.h"
#include "c1-gate/mountinfo.h"
#include "c1-gate/profile.h"

namespace doctor {

namespace {

// More mounts of ours stacked on the Home path than this is not a layout a
// gate makes; the child gives up rather than loop.
constexpr int MAX_DETACH = 8;

void set_problem(StockIdentity& out, const char* what) {
    std::snprintf(out.problem, sizeof out.problem, "%s (%s)", what, std::strerror(errno));
}

StockIdentity identity_of(const char* path) {
    StockIdentity out{};
    struct stat status;
    if (::lstat(path, &status) != 0) {
        set_problem(out, "the Home executable cannot be looked at");
        return out;
    }
    out.identity.dev = static_cast<uint64_t>(status.st_dev);
    out.identity.ino = static_cast<uint64_t>(status.st_ino);
    out.identity.size = static_cast<uint64_t>(status.st_size);
    out.identity.mtime_ns = static_cast<uint64_t>(status.st_mtim.tv_sec) * 1000000000ULL +
                            static_cast<uint64_t>(status.st_mtim.tv_nsec);
    out.ok = true;
    return out;
}

// The topmost mount exactly at path in own_mounts (the kernel lists a mount
// after the one it covers), or -1.
int topmost_at(const char* path) {
    for (int i = c1gate::own_mounts.count - 1; i >= 0; i--)
        if (std::strcmp(c1gate::own_mounts.entries[i].mount_point, path) == 0) return i;
    return -1;
}

// The entry is a mount c1-gate made: one the active record lists, or a
// bind of the gate copy (a record may be gone or unreadable).
bool mount_is_ours(const c1gate::MountInfoEntry& entry, const c1gate::ActiveMount* gate_copy) {
    for (int i = 0; i < c1gate::active_record.mount_count; i++)
        if (c1gate::mount_is_source_of(entry, c1gate::active_record.mounts[i])) return true;
    return gate_copy != nullptr && c1gate::mount_is_source_of(entry, *gate_copy);
}

// In the child: the private view, the detaches, the look.
StockIdentity look_in_private_namespace() {
    StockIdentity out{};
    if (::unshare(CLONE_NEWNS) != 0) {
        set_problem(out, "no private mount namespace");
        return out;
    }
    // Nothing done in this namespace may reach the one it was copied from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        set_problem(out, "the private namespace's mounts cannot be made private");
        return out;
    }
    const c1gate::C1GatePaths& paths = c1gate::c1_paths();
    const char* home = paths.home_targets[0];
    (void)c1gate::read_active_record();

    for (int round = 0; round <= MAX_DETACH; round++) {
        int count = 0;
        if (!c1gate::mountinfo_parse(paths.self_mountinfo, c1gate::own_mounts, &count)) {
            set_problem(out, "the mount table cannot be read");
            return out;
        }
        // The gate copy as a bind source, judged in this view (where the
        // copy itself may be covered no more than in the real one).
        static c1gate::ActiveMount gate_copy;
        bool have_copy = false;
        struct stat copy_status;
        if (::lstat(paths.gate_paths[0], &copy_status) == 0 &&
            c1gate::mount_root_path(paths.gate_paths[0], gate_copy.root)) {
            gate_copy.source_dev = static_cast<uint64_t>(copy_status.st_dev);
            have_copy = true;
        }
        const int top = topmost_at(home);
        if (top < 0 || !mount_is_ours(c1gate::own_mounts.entries[top], have_copy ? &gate_copy : nullptr)) {
            StockIdentity found = identity_of(home);
            found.detached = out.detached;
            return found;
        }
        if (round == MAX_DETACH) break;
        if (::umount2(home, MNT_DETACH) != 0) {
            set_problem(out, "a mount of ours cannot be detached in the private namespace");
            return out;
        }
        out.detached++;
    }
    std::snprintf(out.problem, sizeof out.problem, "more than %d mounts of ours on the Home path", MAX_DETACH);
    return out;
}

bool read_all(int fd, void* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, static_cast<char*>(buffer) + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

void identity_lines(const FileIdentity& identity, char* out, size_t capacity) {
    std::snprintf(out, capacity, "dev %" PRIu64 "\nino %" PRIu64 "\nsize %" PRIu64 "\nmtime_ns %" PRIu64 "\n",
                  identity.dev, identity.ino, identity.size, identity.mtime_ns);
}

StockIdentity plain_identity(const char* path) { return identity_of(path); }

StockIdentity c1_stock_identity() {
    StockIdentity out{};
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        set_problem(out, "no pipe to the private namespace's child");
        return out;
    }
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    const pid_t child = ::fork();
    if (child < 0) {
        set_problem(out, "no child for the private namespace");
        return out;
    }
    if (child == 0) {
        reader.reset();
        const StockIdentity found = look_in_private_namespace();
        const ssize_t n = ::write(writer.get(), &found, sizeof found);
        ::_exit(n == static_cast<ssize_t>(sizeof found) ? 0 : 1);
    }
    writer.reset();
    const bool received = read_all(reader.get(), &out, sizeof out);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!received) {
        out = StockIdentity{};
        std::snprintf(out.problem, sizeof out.problem, "the private namespace's child gave no answer");
    }
    return out;
}

}  // namespace doctor
