#include "gate/lock_file.h"

#include <gtest/gtest.h>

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

}  // namespace
