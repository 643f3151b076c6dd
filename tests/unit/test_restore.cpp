// The restore and the disarm on a temporary tree: the targets are real files
// and directories, the mount tables are fixtures with nothing mounted. Real
// unmounts are exercised in the simulator (tests/e2e/test_restore.py).
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

#include "active_record.h"
#include "gate/config.h"
#include "gate/process.h"
#include "gate/stop_record.h"
#include "gate_test_support.h"
#include "mount_test_support.h"
#include "profile.h"
#include "restore.h"
#include "state_lock.h"

using namespace c1gate;

namespace {

using gate_test::get_file;
using gate_test::path_exists;
using gate_test::put_file;
using gate_test::TEST_TOKEN;
using mount_test::line;

constexpr const char* OTHER_BOOT_ID = "11111111-2222-3333-4444-555555555555";

// A tree that stands for the television with nothing mounted: the Home
// executable and one checkpoint directory, a gate source, a fake /proc with
// no other namespace, and the lock in the temporary StateDir. The config names
// the executable's identity, armed in this boot or in an earlier one.
struct RestoreEnv {
    gate_test::TestGate gate;
    C1GatePaths paths = C1_GATE_PATHS;
    std::string home = gate.dir.file("com.webos.app.home");
    std::string checkpoint = gate.dir.file("checkpoint");
    std::string absent = gate.dir.file("absent");
    std::string source = gate.dir.file("gate");
    std::string proc = gate.dir.file("proc");
    std::string own_ns = gate.dir.file("own_ns");
    std::string own_mountinfo = gate.dir.file("own_mountinfo");
    std::string lock = gate.state_file("lock");
    std::string active = gate.state_file("active");

    explicit RestoreEnv(bool armed_this_boot = true) {
        EXPECT_TRUE(put_file(home, "stock", 0755));
        EXPECT_EQ(0, ::mkdir(checkpoint.c_str(), 0755));
        EXPECT_TRUE(put_file(source, "gate", 0755));
        EXPECT_EQ(0, ::mkdir(proc.c_str(), 0755));
        EXPECT_TRUE(mount_test::namespace_link(own_ns, 1));
        EXPECT_TRUE(put_file(own_mountinfo, line(1, "/")));
        paths.home_targets[0] = home.c_str();
        paths.home_targets[1] = checkpoint.c_str();
        paths.home_targets[2] = absent.c_str();
        paths.gate_paths[0] = source.c_str();
        paths.proc_dir = proc.c_str();
        paths.self_mount_ns = own_ns.c_str();
        paths.self_mountinfo = own_mountinfo.c_str();
        paths.lock = lock.c_str();
        c1_set_paths(&paths);

        struct stat st;
        EXPECT_EQ(0, ::lstat(home.c_str(), &st));
        const unsigned long long mtime_ns =
            static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL + st.st_mtim.tv_nsec;
        EXPECT_TRUE(gate.put_config(gate_test::config_text(
            "VRSL-C1-GATE-1", TEST_TOKEN, armed_this_boot ? gate_test::TEST_BOOT_ID : OTHER_BOOT_ID,
            std::to_string(st.st_dev), std::to_string(st.st_ino), std::to_string(st.st_size),
            std::to_string(mtime_ns))));
        EXPECT_TRUE(config_load());
        EXPECT_EQ(armed_this_boot, same_boot);
        clear_active_record();
    }
    ~RestoreEnv() {
        clear_active_record();
        c1_set_paths(&C1_GATE_PATHS);
    }

    // Writes a record of a guardian that is gone, with one mount per target
    // given, as journalled by the installation: the covered identity is what
    // the target shows now.
    void put_record(std::initializer_list<std::pair<const std::string*, int>> mounts) {
        clear_active_record();
        std::snprintf(active_record.token, sizeof active_record.token, "%s", TEST_TOKEN);
        active_record.guardian_pid = 999999;
        active_record.guardian_start = 1;
        struct stat source_status;
        EXPECT_EQ(0, ::stat(source.c_str(), &source_status));
        for (const auto& [target, mount_id] : mounts) {
            ActiveMount& m = active_record.mounts[active_record.mount_count++];
            struct stat covered;
            EXPECT_EQ(0, ::lstat(target->c_str(), &covered));
            m.mount_id = mount_id;
            m.target_index = *target == home ? 0 : 1;
            m.primary = 1;
            m.source_dev = source_status.st_dev;
            m.source_ino = source_status.st_ino;
            m.covered_dev = covered.st_dev;
            m.covered_ino = covered.st_ino;
            std::snprintf(m.root, sizeof m.root, "/gate%d", active_record.mount_count);
            std::snprintf(m.target, sizeof m.target, "%s", target->c_str());
        }
        EXPECT_TRUE(write_active_record());
        EXPECT_EQ(1, read_active_record());
        // Dated far back, so that any rewrite shows in the modification time
        // (inode numbers are reused too readily to tell).
        const struct timespec long_ago[2] = {{1000, 0}, {1000, 0}};
        EXPECT_EQ(0, ::utimensat(AT_FDCWD, active.c_str(), long_ago, AT_SYMLINK_NOFOLLOW));
    }

    // Names this process as the record's guardian, still alive.
    void own_guardian() {
        ASSERT_EQ(1, read_active_record());
        active_record.guardian_pid = static_cast<long>(::getpid());
        active_record.guardian_start = process_start_time(active_record.guardian_pid);
        ASSERT_TRUE(write_active_record());
    }

    bool record_rewritten() const {
        struct stat st;
        return ::lstat(active.c_str(), &st) != 0 || st.st_mtim.tv_sec != 1000;
    }
};

TEST(RestoreMounts, NothingMountedAfterAReboot) {
    RestoreEnv env(false);
    env.put_record({{&env.home, 40}, {&env.checkpoint, 41}});
    const std::string text = get_file(env.active);

    EXPECT_TRUE(restore_mounts());
    // The mounts of the earlier boot are cleared in memory only.
    EXPECT_EQ(0, active_record.mounts[0].mount_id);
    EXPECT_EQ(0, active_record.mounts[1].mount_id);
    EXPECT_EQ(text, get_file(env.active));
    EXPECT_FALSE(env.record_rewritten());
}

TEST(RestoreMounts, NothingMountedInThisBoot) {
    struct Case {
        const char* what;
        int mount_id;
        bool rewritten;
    } cases[] = {
        {"undone before", 0, false},
        {"journalled, never mounted", -1, true},
        {"mounted and gone since", 7, true},
    };
    for (const Case& c : cases) {
        RestoreEnv env;
        env.put_record({{&env.home, c.mount_id}, {&env.checkpoint, c.mount_id}});
        EXPECT_TRUE(restore_mounts()) << c.what;
        EXPECT_EQ(c.rewritten, env.record_rewritten()) << c.what;
        ASSERT_EQ(1, read_active_record()) << c.what;
        EXPECT_EQ(0, active_record.mounts[0].mount_id) << c.what;
        EXPECT_EQ(0, active_record.mounts[1].mount_id) << c.what;
    }
}

// A refusal stops at once. What was undone before it stays journalled;
// a refusal before the first step leaves the record as it was.
TEST(RestoreMounts, Refusals) {
    struct Case {
        const char* what;
        bool this_boot;
        void (*spoil)(RestoreEnv&);
        bool record_kept;
    } cases[] = {
        {"checkpoint replaced since the journal", true,
         [](RestoreEnv& e) {
             // Made before the old one goes, so that it cannot reuse its inode.
             ASSERT_EQ(0, ::mkdir((e.checkpoint + ".new").c_str(), 0755));
             ASSERT_EQ(0, ::rmdir(e.checkpoint.c_str()));
             ASSERT_EQ(0, ::rename((e.checkpoint + ".new").c_str(), e.checkpoint.c_str()));
         },
         true},
        {"config rewritten for another installation", true,
         [](RestoreEnv& e) {
             ASSERT_TRUE(e.gate.put_config(
                 gate_test::config_text("VRSL-C1-GATE-1", "00000000000000000000000000000001")));
         },
         true},
        {"a mount at a target the record does not name", true,
         [](RestoreEnv& e) { ASSERT_TRUE(put_file(e.own_mountinfo, line(1, "/") + line(2, e.absent))); }, true},
        {"a mount below a recorded target", true,
         [](RestoreEnv& e) { ASSERT_TRUE(put_file(e.own_mountinfo, line(1, "/") + line(2, e.checkpoint + "/x"))); },
         true},
        {"own mount table unreadable", true, [](RestoreEnv& e) { ASSERT_TRUE(put_file(e.own_mountinfo, "")); },
         true},
        {"Home executable not the stock file after a reboot", false,
         [](RestoreEnv& e) { ASSERT_TRUE(put_file(e.home, "other", 0755)); }, true},
        {"Home executable not the stock file once all is undone", true,
         [](RestoreEnv& e) { ASSERT_TRUE(put_file(e.home, "other", 0755)); }, false},
    };
    for (const Case& c : cases) {
        RestoreEnv env(c.this_boot);
        env.put_record({{&env.home, 7}, {&env.checkpoint, -1}});
        // While the guardian lives, a covered path must still be the one it covered.
        env.own_guardian();
        const std::string text = get_file(env.active);
        c.spoil(env);
        EXPECT_FALSE(restore_mounts()) << c.what;
        EXPECT_EQ(c.record_kept, text == get_file(env.active)) << c.what;
    }
}

// Once the guardian is gone (killed, or in an earlier boot, /tmp recreated
// since), a covered path that was made anew or is missing is accepted when
// nothing is mounted at or below it.
TEST(RestoreMounts, RecreatedOrMissingTargetOnceTheGuardianIsGone) {
    struct Case {
        const char* what;
        bool this_boot;
        bool remove;
    } cases[] = {
        {"recreated in this boot", true, false},
        {"missing in this boot", true, true},
        {"recreated after a reboot", false, false},
        {"missing after a reboot", false, true},
    };
    for (const Case& c : cases) {
        RestoreEnv env(c.this_boot);
        env.put_record({{&env.home, 7}, {&env.checkpoint, 8}});
        ASSERT_EQ(0, ::mkdir((env.checkpoint + ".new").c_str(), 0755));
        ASSERT_EQ(0, ::rmdir(env.checkpoint.c_str()));
        if (!c.remove) {
            ASSERT_EQ(0, ::rename((env.checkpoint + ".new").c_str(), env.checkpoint.c_str()));
        }
        EXPECT_TRUE(restore_mounts()) << c.what;
        EXPECT_EQ(0, active_record.mounts[1].mount_id) << c.what;
    }
}

// With nothing mounted, the Home executable counts as restored when it is
// the config's stock file; a config that names another file (the identity
// of the gate copy, taken while our mount covered the path) only matters
// where the record is this config's own and covered the executable.
TEST(StockRestored, ConfigRecordAndCoveredFile) {
    struct Case {
        const char* what;
        bool config_names_home;
        bool record_covers_home;
        bool adopted;
        bool home_replaced;
        bool restored;
    } cases[] = {
        {"config names the stock file", true, true, false, false, true},
        {"own record, config names another file", false, true, false, false, false},
        {"adopted record, its covered file is back", false, true, true, false, true},
        {"adopted record, the covered file was replaced", false, true, true, true, false},
        {"record never covered the executable", false, false, false, false, true},
        {"no record at all", false, false, false, true, true},
    };
    for (const Case& c : cases) {
        RestoreEnv env;
        if (c.record_covers_home) {
            env.put_record({{&env.home, 0}, {&env.checkpoint, 0}});
        } else if (std::string(c.what) != "no record at all") {
            env.put_record({{&env.checkpoint, 0}});
        }
        if (!c.config_names_home) {
            // Same token and boot: the record stays the config's own.
            ASSERT_TRUE(env.gate.put_config(gate_test::config_text("VRSL-C1-GATE-1")));
            ASSERT_TRUE(config_load());
        }
        if (c.home_replaced) {
            // A new file, made before the old one goes so that its inode differs.
            ASSERT_TRUE(put_file(env.home + ".new", "other", 0755));
            ASSERT_EQ(0, ::rename((env.home + ".new").c_str(), env.home.c_str()));
        }
        active_record_adopted = c.adopted;
        EXPECT_EQ(c.restored, stock_restored()) << c.what;
        active_record_adopted = false;
    }
}

TEST(Disarm, RecordsTheStopRestoresAndRemovesTheRecord) {
    RestoreEnv env;
    env.put_record({{&env.home, 7}, {&env.checkpoint, 8}});
    UniqueFd lock = take_state_lock(STATE_LOCK_WAIT_MS);
    ASSERT_TRUE(lock.valid());
    const int held = lock.get();

    DisarmResult done = disarm("explicit_off", std::move(lock));
    EXPECT_EQ(held, done.lock.get());  // no guardian: the same lock comes back
    EXPECT_TRUE(done.stop_recorded);
    EXPECT_TRUE(done.restored);
    EXPECT_TRUE(done.removed);
    EXPECT_FALSE(path_exists(env.active));
    EXPECT_EQ(std::string(TEST_TOKEN) + " explicit_off\n", get_file(env.gate.state_file("stopped")));

    // Again, with nothing left: the first cause stays, and there is nothing to undo.
    done = disarm("guardian_unhealthy", std::move(done.lock));
    EXPECT_TRUE(done.lock.valid());
    EXPECT_TRUE(done.stop_recorded && done.restored && done.removed);
    EXPECT_EQ(std::string(TEST_TOKEN) + " explicit_off\n", get_file(env.gate.state_file("stopped")));
}

TEST(Disarm, UnreadableRecordOrBlockedRestoreKeepsTheRecord) {
    {
        RestoreEnv env;
        ASSERT_TRUE(put_file(env.active, "VRSL-ACTIVE-2\nbroken\n"));
        DisarmResult done = disarm("envelope_invalid", take_state_lock(STATE_LOCK_WAIT_MS));
        // stop_guardian refuses a record it cannot read.
        EXPECT_FALSE(done.lock.valid());
        EXPECT_TRUE(done.stop_recorded);
        EXPECT_FALSE(done.restored || done.removed);
        EXPECT_TRUE(path_exists(env.active));
    }
    {
        RestoreEnv env;
        env.put_record({{&env.home, 7}});
        ASSERT_TRUE(put_file(env.home, "other", 0755));
        DisarmResult done = disarm("guardian_unhealthy", take_state_lock(STATE_LOCK_WAIT_MS));
        EXPECT_TRUE(done.lock.valid());
        EXPECT_TRUE(done.stop_recorded);
        EXPECT_FALSE(done.restored || done.removed);
        EXPECT_TRUE(path_exists(env.active));
    }
}

TEST(Disarm, LiveGuardianIsEndedFirst) {
    RestoreEnv env;
    const pid_t guardian = ::fork();
    ASSERT_GE(guardian, 0);
    if (guardian == 0) {
        ::pause();
        ::_exit(0);
    }
    uint64_t start = 0;
    for (int i = 0; i < 200 && start == 0; i++) start = process_start_time(guardian);
    env.put_record({{&env.checkpoint, -1}});
    active_record.guardian_pid = guardian;
    active_record.guardian_start = start;
    ASSERT_TRUE(write_active_record());

    DisarmResult done = disarm("explicit_off", take_state_lock(STATE_LOCK_WAIT_MS));
    int status = 0;
    EXPECT_EQ(guardian, ::waitpid(guardian, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_TRUE(done.lock.valid());
    EXPECT_TRUE(done.stop_recorded && done.restored && done.removed);
}

}  // namespace
