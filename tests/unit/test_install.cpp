/*
 * Checks what the gate decides about mounts and files before it mounts anything: which mount table
 * row holds a path, which root a bind of that path would show, which targets may enter the active
 * record, and whether the stock file and the gate copy fit. The code under test works on shared
 * globals: the loaded table, unsupported_topology, active_record, gate_config and the current
 * paths. Tests feed the table from text through load_own, while InstallEnv prepares config, record
 * and paths and puts the last two back on leaving. One case gives a file to another user, so the
 * tests need root.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "active_record.h"
#include "gate/config.h"
#include "gate_test_support.h"
#include "install.h"
#include "mount_test_support.h"
#include "mountinfo.h"
#include "profile.h"
#include "topology.h"

using namespace c1gate;

namespace {

using gate_test::FOREIGN_UID;
using gate_test::put_file;
using mount_test::line;
using mount_test::load_own;
using gate_test::TEST_TOKEN;

// The match goes by whole path components: "/tmp/ab" is not under "/tmp/a" and falls back to
// "/tmp". With two rows for "/tmp" the earlier one wins.
TEST(MountContaining, LongestMountPointFirstOnEqualLength) {
    struct Case {
        std::string table;
        const char* path;
        // Position of the expected row in the table, counted from 0 and unrelated to the mount ID;
        // -1 when no mount point contains the path.
        int index;
    } cases[] = {
        {line(1, "/") + line(2, "/tmp") + line(3, "/tmp/a"), "/tmp/a/b", 2},
        {line(1, "/") + line(2, "/tmp") + line(3, "/tmp/a"), "/tmp/ab", 1},
        {line(1, "/") + line(2, "/tmp") + line(3, "/tmp"), "/tmp/x", 1},
        {line(1, "/") + line(2, "/tmp"), "/tmp", 1},
        {line(1, "/") + line(2, "/tmp"), "/usr/bin", 0},
        {line(2, "/tmp"), "/usr/bin", -1},
    };
    for (const Case& c : cases) {
        load_own(c.table);
        EXPECT_EQ(mount_containing(c.path), c.index) << c.path << "\n" << c.table;
    }
}

// The result is the mount's own root followed by the part of the path below its mount point:
// "/tmp/gate" on a "/tmp" mount with root "/volatile" gives "/volatile/gate". A "/" on the root
// side adds nothing, so the same path there gives "/gate".
TEST(MountRootPath, PathAsTheKernelShowsABindOfIt) {
    struct Case {
        std::string table;
        const char* path;
        const char* root;  // nullptr: fails
        // Expected unsupported_topology. A slave mount ("master:3") and a path without a
        // containing mount raise it; an empty result and an escaped root fail without it.
        bool flag;
    } cases[] = {
        {line(1, "/") + line(2, "/tmp"), "/tmp/vorsel-root-gate/gate", "/vorsel-root-gate/gate", false},
        {line(1, "/"), "/tmp/vorsel-root-gate/gate", "/tmp/vorsel-root-gate/gate", false},
        {line(1, "/") + line(2, "/tmp", "", "/volatile"), "/tmp/gate", "/volatile/gate", false},
        {line(1, "/", "", "/sub"), "/tmp/gate", "/sub/tmp/gate", false},
        {line(1, "/") + line(2, "/tmp", "shared:3"), "/tmp/gate", "/gate", false},
        {line(1, "/") + line(2, "/tmp", "master:3"), "/tmp/gate", nullptr, true},
        {line(2, "/tmp"), "/usr/gate", nullptr, true},
        {line(1, "/") + line(2, "/tmp/gate"), "/tmp/gate", nullptr, false},  // empty result
        {line(1, "/") + line(2, "/tmp", "", "/a\\040b"), "/tmp/gate", nullptr, false},
    };
    for (const Case& c : cases) {
        load_own(c.table);
        // The flag is global, so it is lowered before each case, or an earlier failure would show
        // up in the next row.
        unsupported_topology = false;
        // The marker text shows that a failing call leaves the caller's buffer as it was.
        char out[4096] = "untouched";
        EXPECT_EQ(mount_root_path(c.path, out), c.root != nullptr) << c.path << "\n" << c.table;
        EXPECT_STREQ(out, c.root != nullptr ? c.root : "untouched") << c.path;
        EXPECT_EQ(unsupported_topology, c.flag) << c.path << "\n" << c.table;
    }
    unsupported_topology = false;
}

// A loaded config, an empty record of its token, and a trusted tree of
// candidate targets in the temporary directory.
struct InstallEnv {
    gate_test::TestGate gate;
    // A copy that tests may still edit after the constructor: the gate reads its paths through the
    // registered pointer, so setting env.paths later takes effect. It must therefore outlive its
    // registration, which the destructor ends.
    C1GatePaths paths = C1_GATE_PATHS;
    struct stat source {};

    InstallEnv() {
        EXPECT_TRUE(gate.put_config(gate_test::config_text("VRSL-C1-GATE-1")));
        EXPECT_TRUE(config_load());
        clear_active_record();
        // The token goes in after the record has been cleared.
        std::snprintf(active_record.token, sizeof active_record.token, "%s", TEST_TOKEN);
        c1_set_paths(&paths);
        EXPECT_TRUE(put_file(gate.dir.file("source"), "gate", 0755));
        EXPECT_EQ(0, ::stat(gate.dir.file("source").c_str(), &source));
        // A lone root mount, so that nothing is mounted at or below the targets until a test loads
        // another table.
        load_own(line(1, "/"));
    }
    ~InstallEnv() {
        clear_active_record();
        c1_set_paths(&C1_GATE_PATHS);
    }
    std::string dir(const std::string& name, mode_t mode = 0755) {
        std::string path = gate.dir.file(name);
        EXPECT_EQ(0, ::mkdir(path.c_str(), mode));
        // mkdir subtracts the umask from the mode, chmod does not. With a umask of 022, the 0777
        // directory would otherwise come out as 0755 and no longer be writable by others.
        EXPECT_EQ(0, ::chmod(path.c_str(), mode));
        return path;
    }
    bool add(int target_index, int primary, const std::string& target, const char* root = "/gate") {
        return add_active_mount(target_index, primary, target.c_str(), root, source);
    }
};

// Nothing is mounted here: the entry is written beforehand, so its mount ID is still -1. It keeps
// two identities, that of the source to be mounted and that of the directory the mount will cover.
TEST(AddActiveMount, JournalsWithTheCoveredIdentity) {
    InstallEnv env;
    std::string target = env.dir("checkpoint");
    ASSERT_TRUE(env.add(2, 0, target, "/vorsel-root-gate/gate.empty2"));
    ASSERT_EQ(active_record.mount_count, 1);
    const ActiveMount& m = active_record.mounts[0];
    struct stat covered;
    ASSERT_EQ(0, ::lstat(target.c_str(), &covered));
    EXPECT_EQ(m.mount_id, -1);
    EXPECT_EQ(m.target_index, 2);
    EXPECT_EQ(m.primary, 0);
    EXPECT_EQ(m.source_dev, env.source.st_dev);
    EXPECT_EQ(m.source_ino, env.source.st_ino);
    EXPECT_EQ(m.covered_dev, covered.st_dev);
    EXPECT_EQ(m.covered_ino, covered.st_ino);
    EXPECT_STREQ(m.root, "/vorsel-root-gate/gate.empty2");
    EXPECT_STREQ(m.target, target.c_str());
}

TEST(AddActiveMount, RefusesWhatCannotBeUndoneExactly) {
    InstallEnv env;
    std::string file = env.gate.dir.file("exec");
    ASSERT_TRUE(put_file(file, "stock", 0755));
    std::string group_writable = env.gate.dir.file("loose");
    ASSERT_TRUE(put_file(group_writable, "stock", 0775));
    std::string foreign = env.gate.dir.file("foreign");
    ASSERT_TRUE(put_file(foreign, "stock", 0755, FOREIGN_UID));
    // The file itself has proper modes; only its parent directory, writable by others, can cause
    // the refusal.
    std::string below_loose = env.dir("loose_dir", 0777) + "/exec";
    ASSERT_TRUE(put_file(below_loose, "stock", 0755));
    std::string checkpoint = env.dir("checkpoint");

    EXPECT_FALSE(env.add(0, 1, file, "relative"));
    EXPECT_FALSE(env.add(0, 1, env.gate.dir.path() + "//exec"));
    EXPECT_FALSE(env.add(0, 1, group_writable));
    EXPECT_FALSE(env.add(0, 1, foreign));
    EXPECT_FALSE(env.add(0, 1, below_loose));
    EXPECT_FALSE(env.add(0, 1, checkpoint));            // index 0 wants a regular file
    EXPECT_FALSE(env.add(1, 1, file));                  // index 1 and 2 want a directory
    EXPECT_FALSE(env.add(2, 1, env.gate.dir.file("absent")));

    load_own(line(1, "/") + line(2, checkpoint + "/x"));
    EXPECT_FALSE(env.add(2, 1, checkpoint));            // something is mounted below it
    load_own(line(1, "/") + line(2, file));
    EXPECT_FALSE(env.add(0, 1, file));                  // something is mounted at it
    load_own(line(1, "/"));
    // None of the refusals above may leave a partial entry behind.
    EXPECT_EQ(active_record.mount_count, 0);

    // The same call was refused while the table showed a mount below this directory, so that
    // refusal came from the table alone.
    ASSERT_TRUE(env.add(2, 1, checkpoint));
    std::string inner = checkpoint + "/inner";
    ASSERT_EQ(0, ::mkdir(inner.c_str(), 0755));
    EXPECT_FALSE(env.add(2, 0, inner));                 // within a recorded target
    EXPECT_FALSE(env.add(2, 0, env.gate.dir.path()));  // containing a recorded target
    EXPECT_FALSE(env.add(2, 0, checkpoint));
    EXPECT_EQ(active_record.mount_count, 1);
}

TEST(AddActiveMount, ThirtyTwoMountsAndNoMore) {
    InstallEnv env;
    // The targets are siblings, so none contains another and only the count can stop the next one.
    // The first is the primary mount.
    for (int i = 0; i < MAX_MOUNT_ENTRIES; i++)
        ASSERT_TRUE(env.add(1, i == 0 ? 1 : 0, env.dir("d" + std::to_string(i)))) << i;
    // A fresh directory, valid in itself, so a full record is the only reason left to refuse it.
    EXPECT_FALSE(env.add(1, 0, env.dir("d32")));
    EXPECT_EQ(active_record.mount_count, MAX_MOUNT_ENTRIES);
}

TEST(StockIsVerified, TrustedFileOfTheConfiguredIdentity) {
    InstallEnv env;
    std::string home = env.gate.dir.file("com.webos.app.home");
    ASSERT_TRUE(put_file(home, "stock", 0755));
    env.paths.home_targets[0] = home.c_str();
    struct stat status;
    ASSERT_EQ(0, ::lstat(home.c_str(), &status));
    // The identity is device, inode, size and modification time in nanoseconds. Seconds are
    // widened to 64 bits before the multiplication: 2 s and 5 ns become 2000000005.
    gate_config.identity = {status.st_dev, status.st_ino, static_cast<uint64_t>(status.st_size),
                            static_cast<uint64_t>(status.st_mtim.tv_sec) * 1000000000u +
                                static_cast<uint64_t>(status.st_mtim.tv_nsec)};
    EXPECT_TRUE(stock_is_verified());

    // A single nanosecond of difference is enough to fail.
    gate_config.identity.mtime_ns += 1;
    EXPECT_FALSE(stock_is_verified());
    gate_config.identity.mtime_ns -= 1;

    // chmod touches neither inode, size nor modification time, so the identity still matches and
    // the group's write bit alone decides.
    ASSERT_EQ(0, ::chmod(home.c_str(), 0775));
    EXPECT_FALSE(stock_is_verified());
    ASSERT_EQ(0, ::chmod(home.c_str(), 0755));

    // The link leads to the very file that matches, so this fails only as long as the check does
    // not follow links.
    std::string link = env.gate.dir.file("link");
    ASSERT_EQ(0, ::symlink(home.c_str(), link.c_str()));
    env.paths.home_targets[0] = link.c_str();
    EXPECT_FALSE(stock_is_verified());
}

// The guardian's checks of the gate copy before its journal, on the copy as
// each mistake leaves it.
TEST(GateCopy, UsableOnlyAsRootsExecutableClosedToOthers) {
    struct Case {
        const char* what;
        mode_t mode;
        bool users;
        bool present;
        bool usable;
    } cases[] = {
        {"root's 0755", 0755, false, true, true},
        {"root's 0700", 0700, false, true, true},
        {"missing", 0755, false, false, false},
        {"writable by the group (0775)", 0775, false, true, false},
        {"writable by others (0757)", 0757, false, true, false},
        {"not executable (0644)", 0644, false, true, false},
        {"a user's", 0755, true, true, false},
    };
    for (const Case& c : cases) {
        InstallEnv env;
        const std::string gate = env.gate.dir.file("gate");
        if (c.present) {
            ASSERT_TRUE(put_file(gate, "gate", c.mode));
            // Sets the exact bits whatever the umask, which could otherwise strip the write bits
            // that the 0775 and 0757 rows are about.
            ASSERT_EQ(0, ::chmod(gate.c_str(), c.mode));
            if (c.users) {
                ASSERT_EQ(0, ::chown(gate.c_str(), 1000, 1000));
            }
        }
        env.paths.gate_paths[0] = gate.c_str();
        EXPECT_EQ(c.usable, gate_copy_usable()) << c.what;
    }
}

// A config whose identity was taken while our mount covered the Home path
// names the gate copy; the stock file's identity does not.
TEST(GateCopy, ConfigNamingItIsRecognised) {
    InstallEnv env;
    const std::string gate = env.gate.dir.file("gate");
    const std::string home = env.gate.dir.file("home");
    ASSERT_TRUE(put_file(gate, "gate", 0755));
    ASSERT_TRUE(put_file(home, "stock", 0755));
    env.paths.gate_paths[0] = gate.c_str();
    // Both files are regular, owned alike and have the same mode; what differs is the identity put
    // into the config. Comparing the pointer with &gate yields the expected answer for each round.
    for (const std::string* named : {&gate, &home}) {
        struct stat status;
        ASSERT_EQ(0, ::lstat(named->c_str(), &status));
        gate_config.identity = {status.st_dev, status.st_ino, static_cast<uint64_t>(status.st_size),
                                static_cast<uint64_t>(status.st_mtim.tv_sec) * 1000000000u +
                                    static_cast<uint64_t>(status.st_mtim.tv_nsec)};
        EXPECT_EQ(named == &gate, config_names_gate_copy()) << *named;
    }
}

}  // namespace
