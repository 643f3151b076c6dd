// The guardian's start when another c1-gate process holds the state lock: the
// one case the simulator scenarios (tests/e2e/test_guardian.py) cannot bring
// about, since the command entry has just held the same lock itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "active_record.h"
#include "gate/config.h"
#include "gate_test_support.h"
#include "guardian.h"
#include "mount_test_support.h"
#include "profile.h"
#include "state_lock.h"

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
        EXPECT_TRUE(put_file(own_ns, ""));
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

}  // namespace
