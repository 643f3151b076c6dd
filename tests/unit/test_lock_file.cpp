/*
 * Checks the rules for root's private directories and for the lock files kept in them, on real
 * files in a temporary directory. The directory tests change modes, owners, parents and links, and
 * compare the one-time, yes-or-no and held forms of the check. The lock tests cover refusal,
 * waiting and release, then a look at an existing lock that creates nothing. Several cases create
 * files owned by another user, so the tests have to run as root. Failures are told apart by errno,
 * which is cleared before each call whose error is checked.
 */
#include "gate/lock_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "gate_test_support.h"

using namespace gate_test;

namespace {

TEST(OpenPrivateDir, OnlyRootsOwnPrivateDirectory) {
    TempDir dir;
    // Names are relative to the temporary directory and a parent has to be made before its child.
    // The owner is root unless a case says otherwise.
    auto mk = [&](const std::string& name, mode_t mode, uid_t uid = 0) { make_dir(dir.file(name), mode, uid); };
    mk("private", 0700);
    mk("readable", 0750);
    mk("sticky", 01700);  // extra bits of the owner's own are fine
    mk("foreign", 0700, FOREIGN_UID);
    // Faultless in itself, so its refusal comes from the parent's owner. "open_parent/inner" does
    // the same for a parent that anyone may write to.
    mk("foreign/inner", 0700);
    mk("open_parent", 0777);
    mk("open_parent/inner", 0700);
    ASSERT_TRUE(put_file(dir.file("file"), "x"));
    ASSERT_EQ(0, symlink(dir.file("private").c_str(), dir.file("link").c_str()));
    struct Case {
        const char* name;
        bool expected;
    } cases[] = {
        {"private", true},        {"sticky", true},          {"readable", false},
        {"foreign", false},       {"foreign/inner", false},  {"open_parent/inner", false},
        {"file", false},          {"link", false},           {"missing", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UniqueFd fd = open_private_dir(dir.file(c.name).c_str());
        EXPECT_EQ(c.expected, fd.valid());
        if (fd.valid()) {
            EXPECT_NE(0, fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
        }
        // The yes-or-no form and the held form agree.
        EXPECT_EQ(c.expected, private_dir_ok(dir.file(c.name).c_str()));
        // Starts empty for each case, so no directory held for an earlier path can affect the
        // answer.
        HeldDir held;
        EXPECT_EQ(c.expected, held_private_dir(held, dir.file(c.name).c_str()) >= 0);
    }
}

TEST(HeldPrivateDir, JudgedAgainAtEveryUse) {
    TempDir dir;
    make_dir(dir.file("parent"), 0755);
    const std::string path = dir.file("parent/run");
    make_dir(path, 0700);
    HeldDir held;
    const int first = held_private_dir(held, path.c_str());
    ASSERT_GE(first, 0);
    // While nothing has changed, the same descriptor is handed out again instead of a new one for
    // each use.
    EXPECT_EQ(first, held_private_dir(held, path.c_str()));

    ASSERT_EQ(0, chmod(path.c_str(), 0750));
    // The directory was already open and approved, but that earlier approval does not carry over.
    // Restoring the mode below brings back the first descriptor.
    EXPECT_EQ(-1, held_private_dir(held, path.c_str()));
    ASSERT_EQ(0, chmod(path.c_str(), 0700));
    EXPECT_EQ(first, held_private_dir(held, path.c_str()));
    ASSERT_EQ(0, chmod(dir.file("parent").c_str(), 0777));  // an ancestor anyone may change
    EXPECT_EQ(-1, held_private_dir(held, path.c_str()));
    ASSERT_EQ(0, chmod(dir.file("parent").c_str(), 0755));

    // Another directory at the path is the one used from then on.
    ASSERT_EQ(0, rename(path.c_str(), dir.file("parent/moved").c_str()));
    make_dir(path, 0700);
    const int second = held_private_dir(held, path.c_str());
    ASSERT_GE(second, 0);
    // Creating a file through the descriptor and finding it by path proves that it refers to the
    // new directory. Comparing descriptor numbers would not, since a closed number can be reused.
    ASSERT_TRUE(UniqueFd(openat(second, "made", O_WRONLY | O_CREAT | O_CLOEXEC, 0600)).valid());
    EXPECT_EQ(0, access(dir.file("parent/run/made").c_str(), F_OK));

    // A link to the held directory is not the directory.
    ASSERT_EQ(0, rename(path.c_str(), dir.file("parent/moved2").c_str()));
    // The link leads to the very directory being held, so a comparison that followed links would
    // find a match.
    ASSERT_EQ(0, symlink(dir.file("parent/moved2").c_str(), path.c_str()));
    EXPECT_EQ(-1, held_private_dir(held, path.c_str()));
}

TEST(PrivateDirAndParents, AncestorsOfAFileElsewhereAreJudged) {
    TempDir dir;
    make_dir(dir.file("state"), 0700);
    make_dir(dir.file("state/inner"), 0700);
    make_dir(dir.file("open"), 0777);
    make_dir(dir.file("open/inner"), 0700);
    make_dir(dir.file("readable"), 0750);
    // The directory is judged together with the ancestors of the file. "state" is acceptable in
    // the first four rows, so there the file's location alone decides.
    struct Case {
        const char* dir;
        const char* file;
        bool expected;
    } cases[] = {
        {"state", "state/lock", true},
        {"state", "state/inner/lock", true},   // its ancestors are root's private ones
        {"state", "open/inner/lock", false},  // below a directory anyone may change
        {"state", "open/lock", false},
        {"readable", "readable/lock", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(c.expected, private_dir_and_parents_ok(dir.file(c.dir).c_str(), dir.file(c.file).c_str()));
    }
}

TEST(TrustedLock, RefusesAnUnsafeFileAndLeavesItAsFound) {
    TempDir tmp;
    const std::string path = tmp.file("lock");
    ASSERT_TRUE(put_file(path, "", 0640));
    errno = 0;
    // A wait of 0 means a single attempt. The lock is free here, so EPERM reports the file's mode
    // and not a holder.
    EXPECT_FALSE(open_trusted_lock(path.c_str(), 0).valid());
    EXPECT_EQ(EPERM, errno);
    ASSERT_TRUE(put_file(path, "", 0600, FOREIGN_UID));
    EXPECT_FALSE(open_trusted_lock(path.c_str(), 0).valid());
    ASSERT_EQ(0, ::unlink(path.c_str()));
    // The target does not exist, so creating the file through the link would leave "elsewhere"
    // behind.
    ASSERT_EQ(0, ::symlink(tmp.file("elsewhere").c_str(), path.c_str()));
    EXPECT_FALSE(open_trusted_lock(path.c_str(), 0).valid());
    struct stat st {};
    EXPECT_NE(0, ::stat(tmp.file("elsewhere").c_str(), &st)) << "nothing is created through a link";
}

TEST(TrustedLock, WaitsForAHolderThatLetsGo) {
    TempDir tmp;
    const std::string path = tmp.file("lock");
    UniqueFd first = open_trusted_lock(path.c_str(), 0);
    ASSERT_TRUE(first.valid());
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    // The file was missing before, so the call created it, with exactly the mode that it demands
    // of an existing one.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_TRUE(::fcntl(first.get(), F_GETFD) & FD_CLOEXEC);

    // Held elsewhere for the whole wait: busy.
    errno = 0;
    EXPECT_FALSE(open_trusted_lock(path.c_str(), 50).valid());
    EXPECT_EQ(EWOULDBLOCK, errno);

    // A holder that lets go during the wait: taken. (A forked copy of this
    // descriptor would share its lock, so it goes first.)
    first.reset();
    // The pipe lets the parent start waiting only once the child really holds the lock. Without it
    // the parent might get there first and never have to wait.
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens the file anew, which gives it a lock of its own that conflicts with the
        // parent's.
        UniqueFd held(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (::flock(held.get(), LOCK_EX) != 0) _exit(1);
        if (::write(ready[1], "x", 1) != 1) _exit(1);
        ::usleep(200 * 1000);
        // Leaving the process closes the descriptor and so releases the lock. _exit also keeps the
        // child from running the test program's own exit handlers.
        _exit(0);
    }
    char byte;
    ASSERT_EQ(1, ::read(ready[0], &byte, 1));
    // The wait has to outlast the child's hold of 200 ms by a good margin, so that a slow machine
    // does not make the test fail.
    UniqueFd second = open_trusted_lock(path.c_str(), 10000);
    EXPECT_TRUE(second.valid());
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    // A zero status confirms that the child did take the lock and signal it, so the parent's
    // success followed a real hold.
    EXPECT_EQ(0, status);
    ::close(ready[0]);
    ::close(ready[1]);
}

// The doctor's look: never creates the file, names why it cannot lock, and
// judges the file as the gates' lock does.
TEST(TryExistingLock, CreatesNothingAndNamesWhyItFails) {
    TempDir tmp;
    const std::string path = tmp.file("lock");
    errno = 0;
    EXPECT_FALSE(try_existing_lock(path.c_str()).valid());
    EXPECT_EQ(ENOENT, errno);
    struct stat st {};
    // lstat would notice even a dangling link left at the path.
    EXPECT_NE(0, ::lstat(path.c_str(), &st)) << "a look creates no lock file";

    ASSERT_TRUE(put_file(path, "", 0640));
    errno = 0;
    EXPECT_FALSE(try_existing_lock(path.c_str()).valid());
    EXPECT_EQ(EPERM, errno);

    ASSERT_TRUE(put_file(path, "", 0600));
    UniqueFd held = open_trusted_lock(path.c_str(), 0);
    ASSERT_TRUE(held.valid());
    errno = 0;
    EXPECT_FALSE(try_existing_lock(path.c_str()).valid());
    // The third distinct reason: ENOENT for no file, EPERM for an unacceptable one and EWOULDBLOCK
    // for one that is held.
    EXPECT_EQ(EWOULDBLOCK, errno);
    held.reset();

    UniqueFd look = try_existing_lock(path.c_str());
    ASSERT_TRUE(look.valid());
    // The look needs no write access. flock works on a read-only descriptor, so it can still hold
    // the lock.
    EXPECT_EQ(O_RDONLY, ::fcntl(look.get(), F_GETFL) & O_ACCMODE);
    EXPECT_TRUE(::fcntl(look.get(), F_GETFD) & FD_CLOEXEC);
    // While the look holds it, the gates' lock is busy; once let go, free.
    EXPECT_FALSE(open_trusted_lock(path.c_str(), 0).valid());
    look.reset();
    EXPECT_TRUE(open_trusted_lock(path.c_str(), 0).valid());
}

}  // namespace
