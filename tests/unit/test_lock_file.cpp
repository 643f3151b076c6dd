// The private-directory check and the trusted lock file with its timed wait.
#include "gate/lock_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "gate_test_support.h"

using gate_test::FOREIGN_UID;
using gate_test::put_file;
using gate_test::TempDir;

TEST(PrivateDir, OnlyARootDirectoryClosedToOthers) {
    TempDir tmp;
    const std::string dir = tmp.file("d");
    struct Case {
        const char* what;
        mode_t mode;
        uid_t uid;
        bool link;
        bool ok;
    } cases[] = {
        {"root 0700", 0700, 0, false, true},
        {"root 0500", 0500, 0, false, true},
        {"group may enter", 0710, 0, false, false},
        {"others may read", 0704, 0, false, false},
        {"another owner", 0700, FOREIGN_UID, false, false},
        {"a link to a private directory", 0700, 0, true, false},
    };
    for (const Case& c : cases) {
        const std::string real = tmp.file(std::string("real-") + c.what);
        ASSERT_EQ(0, ::mkdir(real.c_str(), 0700));
        ASSERT_EQ(0, ::chown(real.c_str(), c.uid, 0));
        ASSERT_EQ(0, ::chmod(real.c_str(), c.mode));
        const std::string path = c.link ? tmp.file(std::string("link-") + c.what) : real;
        if (c.link) {
            ASSERT_EQ(0, ::symlink(real.c_str(), path.c_str()));
        }
        EXPECT_EQ(c.ok, private_dir_ok(path.c_str())) << c.what;
    }
    EXPECT_FALSE(private_dir_ok(dir.c_str()));  // missing
    EXPECT_FALSE(private_dir_ok("relative"));
}

TEST(TrustedLock, RefusesAnUnsafeFileAndLeavesItAsFound) {
    TempDir tmp;
    const std::string path = tmp.file("lock");
    ASSERT_TRUE(put_file(path, "", 0640));
    errno = 0;
    EXPECT_FALSE(open_trusted_lock(path.c_str(), 0).valid());
    EXPECT_EQ(EPERM, errno);
    ASSERT_TRUE(put_file(path, "", 0600, FOREIGN_UID));
    EXPECT_FALSE(open_trusted_lock(path.c_str(), 0).valid());
    ASSERT_EQ(0, ::unlink(path.c_str()));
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
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_TRUE(::fcntl(first.get(), F_GETFD) & FD_CLOEXEC);

    // Held elsewhere for the whole wait: busy.
    errno = 0;
    EXPECT_FALSE(open_trusted_lock(path.c_str(), 50).valid());
    EXPECT_EQ(EWOULDBLOCK, errno);

    // A holder that lets go during the wait: taken. (A forked copy of this
    // descriptor would share its lock, so it goes first.)
    first.reset();
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        UniqueFd held(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (::flock(held.get(), LOCK_EX) != 0) _exit(1);
        if (::write(ready[1], "x", 1) != 1) _exit(1);
        ::usleep(200 * 1000);
        _exit(0);
    }
    char byte;
    ASSERT_EQ(1, ::read(ready[0], &byte, 1));
    UniqueFd second = open_trusted_lock(path.c_str(), 10000);
    EXPECT_TRUE(second.valid());
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_EQ(0, status);
    ::close(ready[0]);
    ::close(ready[1]);
}
