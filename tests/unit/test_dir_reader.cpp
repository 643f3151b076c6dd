#include "gate/dir_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>

#include "gate_test_support.h"
#include "gate/unique_fd.h"

using namespace gate_test;

namespace {

std::set<std::string> read_all(int fd, bool* failed) {
    std::set<std::string> names;
    static DirReader reader;
    dir_reader_start(&reader, fd);
    while (const char* name = dir_reader_next(&reader)) names.insert(name);
    *failed = reader.failed;
    return names;
}

// More entries than one buffer of the reader holds, with names up to the
// longest a file system takes, so that the listing spans several reads.
TEST(DirReader, ListsEveryEntryAcrossSeveralReads) {
    TempDir dir;
    std::set<std::string> expected = {".", ".."};
    for (int i = 0; i < 300; i++) {
        std::string name = std::to_string(i) + std::string(static_cast<size_t>(i % 5 == 0 ? 240 : 3), 'n');
        UniqueFd made(::open(dir.file(name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        ASSERT_TRUE(made.valid());
        expected.insert(name);
    }
    UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    bool failed = true;
    EXPECT_EQ(expected, read_all(fd.get(), &failed));
    EXPECT_FALSE(failed);
    // At the end it stays at the end.
    static DirReader again;
    dir_reader_start(&again, fd.get());
    EXPECT_EQ(nullptr, dir_reader_next(&again));
    EXPECT_FALSE(again.failed);
}

TEST(DirReader, AReadThatFailsEndsTheListingAsAFailure) {
    TempDir dir;
    UniqueFd file(::open(dir.file("plain").c_str(), O_CREAT | O_RDONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
    for (int fd : {file.get(), -1}) {
        bool failed = false;
        EXPECT_TRUE(read_all(fd, &failed).empty());
        EXPECT_TRUE(failed);
    }
}

}  // namespace
