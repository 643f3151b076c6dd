// Mount tables written as the kernel writes them, for the mountinfo,
// topology and installation tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "mountinfo.h"

using namespace c1gate;

namespace mount_test {

// One well-formed mountinfo line.
inline std::string line(int id, const std::string& mount_point, const std::string& tags = "",
                        const std::string& root = "/", const std::string& device = "8:1") {
    return std::to_string(id) + " 1 " + device + " " + root + " " + mount_point + " rw " + tags +
           (tags.empty() ? "" : " ") + "- ext4 /dev/sda1 rw\n";
}

// A stand-in for a /proc ns/mnt link: the kernel's link text names the
// namespace by its inode number.
inline bool namespace_link(const std::string& path, unsigned long long inode) {
    return ::symlink(("mnt:[" + std::to_string(inode) + "]").c_str(), path.c_str()) == 0;
}

// Loads text into the own table as a topology check would.
inline void load_own(const std::string& text) {
    int count = 0;
    ASSERT_TRUE(mountinfo_parse_text(text.data(), text.size(), own_mounts, &count)) << text;
}

}  // namespace mount_test
