// The guardian's start when another c1-gate process holds the state lock: the
// one case the simulator scenarios (tests/e2e/test_guardian.py) cannot bring
// about, since the command entry has just held the same lock itself. And the
// refusals before the journal of what someone else made under /tmp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "active_record.h"
#include "gate/config.h"
#include "gate_test_support.h"
#include "guardian.h"
#include "mount_test_support.h"
#include "profile.h"
#include "state_lock.h"

using namespace c1gate;

namespace {

using gate_test::path_exists;
using gate_test::put_file;

// A temporary StateDir with a config of this boot, and mount tables with
// nothing mounted and no other namespace, so that the reply depends on the
// guardian alone.
struct GuardEnv {
    gate_test::TestGate gate;
    C1GatePaths paths = C1_GATE_PATHS;
    std::string lock = gate.state_file("lock");
    std::string lease = gate.run_dir + "/gate.lease";
    std::string proc = gate.dir.file("proc");
    std::string own_ns = gate.dir.file("own_ns");
    std::string own_mountinfo = gate.dir.file("own_mountinfo");

    GuardEnv() {
        EXPECT_EQ(0, ::mkdir(proc.c_str(), 0755));
        EXPECT_TRUE(mount_test::namespace_link(own_ns, 1));
        EXPECT_TRUE(put_file(own_mountinfo, mount_test::line(1, "/")));
        paths.lock = lock.c_str();
        paths.lease = lease.c_str();
        paths.proc_dir = proc.c_str();
        paths.self_mount_ns = own_ns.c_str();
        paths.self_mountinfo = own_mountinfo.c_str();
        c1_set_paths(&paths);
        EXPECT_TRUE(gate.put_config(gate_test::config_text("VRSL-C1-GATE-1")));
        EXPECT_TRUE(config_load());
        clear_active_record();
    }
    ~GuardEnv() {
        clear_active_record();
        c1_set_paths(&C1_GATE_PATHS);
    }
};

TEST(RunGuardian, LockHeldElsewhereIsBusyAndLeavesNoTrace) {
    GuardEnv env;
    const UniqueFd held = open_state_lock();
    ASSERT_TRUE(held.valid());
    int pipe_fds[2];
    ASSERT_EQ(0, ::pipe2(pipe_fds, O_CLOEXEC));
    const UniqueFd in(pipe_fds[0]), out(pipe_fds[1]);

    testing::internal::CaptureStdout();
    const int status = run_guardian(gate_test::TEST_TOKEN, in.get(), out.get(), 0);
    const std::string reply = testing::internal::GetCapturedStdout();

    EXPECT_EQ(1, status);
    EXPECT_NE(std::string::npos, reply.find("\"returnValue\":false,")) << reply;
    EXPECT_NE(std::string::npos, reply.find("\"reason\":\"busy\"")) << reply;
    EXPECT_FALSE(path_exists(env.gate.state_file("stopped")));
    EXPECT_FALSE(path_exists(env.gate.state_file("active")));
    EXPECT_FALSE(path_exists(env.lease));
}

// A RunDir or checkpoint path that is not root's own is refused before the
// journal: no record, no stop (the token stays good), nothing written there.
TEST(RunGuardian, PathsOfOthersUnderTmpAreRefusedBeforeTheJournal) {
    struct Case {
        const char* name;
        std::function<void(GuardEnv&, const std::string& elsewhere)> squat;
    } cases[] = {
        {"RunDir is a link",
         [](GuardEnv& e, const std::string& elsewhere) {
             ASSERT_EQ(0, ::rmdir(e.gate.run_dir.c_str()));
             ASSERT_EQ(0, ::symlink(elsewhere.c_str(), e.gate.run_dir.c_str()));
         }},
        {"RunDir of another owner",
         [](GuardEnv& e, const std::string&) {
             ASSERT_EQ(0, ::chown(e.gate.run_dir.c_str(), gate_test::FOREIGN_UID, 0));
         }},
        {"checkpoint parent of another owner",
         [](GuardEnv& e, const std::string&) {
             gate_test::make_dir(e.gate.dir.file("checkpoint"), 0755, gate_test::FOREIGN_UID);
         }},
        {"checkpoint directory a link",
         [](GuardEnv& e, const std::string& elsewhere) {
             gate_test::make_dir(e.gate.dir.file("checkpoint"), 0755);
             ASSERT_EQ(0, ::symlink(elsewhere.c_str(), e.gate.dir.file("checkpoint/home").c_str()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuardEnv env;
        const std::string checkpoint = env.gate.dir.file("checkpoint/home");
        const std::string missing = env.gate.dir.file("missing/home");
        env.paths.home_targets[1] = missing.c_str();
        env.paths.home_targets[2] = checkpoint.c_str();
        const std::string elsewhere = env.gate.dir.file("elsewhere");
        gate_test::make_dir(elsewhere, 0700);
        if (c.squat) c.squat(env, elsewhere);
        // The caller's ends: its input side closed at once, so no READY comes.
        int input[2], output[2];
        ASSERT_EQ(0, ::pipe2(input, O_CLOEXEC));
        ASSERT_EQ(0, ::pipe2(output, O_CLOEXEC));
        ::close(input[1]);
        const UniqueFd in(input[0]), out(output[1]), caller_reads(output[0]);

        testing::internal::CaptureStdout();
        // Past the journal the guardian owns both descriptors: it gets copies.
        const int status = c.squat ? run_guardian(gate_test::TEST_TOKEN, in.get(), out.get(), 0)
                                   : run_guardian(gate_test::TEST_TOKEN, ::dup(in.get()), ::dup(out.get()), 0);
        const std::string reply = testing::internal::GetCapturedStdout();

        EXPECT_EQ(1, status);
        if (!c.squat) {
            EXPECT_NE(std::string::npos, reply.find("\"reason\":\"input_not_ready\"")) << reply;
            continue;
        }
        EXPECT_NE(std::string::npos, reply.find("\"reason\":\"guard_refused\"")) << reply;
        EXPECT_FALSE(path_exists(env.gate.state_file("stopped")));
        EXPECT_FALSE(path_exists(env.gate.state_file("active")));
        EXPECT_FALSE(path_exists(elsewhere + "/gate.lease"));
    }
}

}  // namespace
