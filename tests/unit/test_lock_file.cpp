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
    auto mk = [&](const std::string& name, mode_t mode, uid_t uid = 0) { make_dir(dir.file(name), mode, uid); };
    mk("private", 0700);
    mk("readable", 0750);
    mk("sticky", 01700);  // extra bits of the owner's own are fine
    mk("foreign", 0700, FOREIGN_UID);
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
        // The yes-or-no form agrees.
        EXPECT_EQ(c.expected, private_dir_ok(dir.file(c.name).c_str()));
    }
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

}  // namespace
