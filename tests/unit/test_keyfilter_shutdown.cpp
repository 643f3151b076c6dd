// The shutdown probes: the parsers of systemctl's and initctl's answers, and
// the probe itself against stand-in init tools in a root-owned temporary tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "keyfilter_test_support.h"
#include "shutdown.h"

using namespace keyfilter;

namespace {

using gate_test::get_file;
using gate_test::put_file;

// Status and text must both fit. systemctl is-system-running exits with 0 only for a running
// system, so "stopping" with status 0 contradicts itself. The text is compared whole: a missing or
// second line feed or a leading space loses the match.
TEST(SystemdReply, OnlyStatusOneWithExactlyStopping) {
    EXPECT_TRUE(systemd_reply_stopping(1, "stopping\n"));
    EXPECT_FALSE(systemd_reply_stopping(0, "stopping\n"));
    EXPECT_FALSE(systemd_reply_stopping(1, "stopping\n\n"));
    EXPECT_FALSE(systemd_reply_stopping(1, "stopping"));
    EXPECT_FALSE(systemd_reply_stopping(1, " stopping\n"));
    EXPECT_FALSE(systemd_reply_stopping(1, "degraded\n"));
}

TEST(UpstartReply, States) {
    // The state is 1 for a running job, 0 for a stopped one and -1 for any other answer. A process
    // number must lie between 2 and 2147483647 without a leading zero, and the 23-digit one must
    // be refused, not wrapped into range.
    const struct {
        const char* output;
        int state;
    } cases[] = {
        {"shutdown stop/waiting\n", 0},
        {"shutdown start/running, process 812\n", 1},
        {"shutdown start/running, process 2\n", 1},
        {"shutdown start/running, process 2147483647\n", 1},
        {"shutdown start/running, process 2147483648\n", -1},
        {"shutdown start/running, process 1\n", -1},  // pid 1 is below 2
        {"shutdown start/running, process 0\n", -1},
        {"shutdown start/running, process 0812\n", -1},
        {"shutdown start/running, process 812", -1},
        {"shutdown start/running, process 812 \n", -1},
        {"shutdown start/running, process \n", -1},
        {"shutdown start/running, process 99999999999999999999999\n", -1},
        {"shutdown stop/waiting", -1},
        {"shutdown stop/waiting\n\n", -1},
        {"reboot stop/waiting\n", -1},  // another job's answer
        {"shutdown start/killed, process 812\n", -1},
        {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.state, upstart_reply_state("shutdown", c.output)) << c.output;
}

TEST(UpstartReply, AJobTooLongForThePrefixIsNeverRecognised) {
    // With a name of 60 characters a running job yields -1, undetermined, while its stop/waiting
    // answer is still recognised.
    const std::string job(60, 'j');
    EXPECT_EQ(-1, upstart_reply_state(job.c_str(), (job + " start/running, process 812\n").c_str()));
    EXPECT_EQ(0, upstart_reply_state(job.c_str(), (job + " stop/waiting\n").c_str()));
}

// Stand-in init tools: shell scripts that answer per job and log each call.
class ShutdownProbe : public ::testing::Test {
protected:
    ShutdownProbe() {
        // gate.paths keeps pointers into the two strings, so these must not be reassigned while
        // the fixture lives.
        gate.paths.systemctl = systemctl.c_str();
        gate.paths.initctl = initctl.c_str();
    }

    // The arguments are logged before the body runs, so even a call that fails or is cut off
    // leaves its line in the log.
    void tool(const std::string& path, const std::string& body, mode_t mode = 0755) {
        ASSERT_TRUE(put_file(path, "#!/bin/sh\necho \"$*\" >>" + file("calls") + "\n" + body, mode));
    }

    // initctl answering the shutdown and reboot jobs as given.
    void upstart(const std::string& shutdown, const std::string& reboot) {
        // The job is the script's second argument because initctl is called as "status <job>". The
        // answers carry a backslash and an n, which the shell's printf turns into the line feed.
        tool(initctl, "case \"$2\" in\n"
                      "shutdown) printf '" + shutdown + "' ;;\n"
                      "reboot) printf '" + reboot + "' ;;\n"
                      "*) exit 1 ;;\nesac\n");
    }

    std::string file(const std::string& name) const { return gate.gate.dir.file(name); }
    std::string calls() const { return get_file(file("calls")); }

    // Declared before the two paths because members are initialised in this order and file() needs
    // the gate's directory.
    keyfilter_test::KeyfilterGate gate;
    std::string systemctl = file("systemctl");
    std::string initctl = file("initctl");
};

TEST_F(ShutdownProbe, SystemdStoppingAndOtherwise) {
    tool(systemctl, "printf 'stopping\\n'\nexit 1\n");
    EXPECT_TRUE(system_shutting_down());
    // Checked before the script is replaced, since later calls are appended to the same log.
    EXPECT_EQ("is-system-running\n", calls());
    tool(systemctl, "printf 'stopping\\n'\nexit 0\n");
    EXPECT_FALSE(system_shutting_down());
    tool(systemctl, "printf 'running\\n'\nexit 1\n");
    EXPECT_FALSE(system_shutting_down());
}

TEST_F(ShutdownProbe, ASystemctlThatCannotRunMeansNoShutdownAndUpstartIsNotAsked) {
    // upstart would report a shutdown if it were asked, so the false results below show that an
    // unusable systemctl does not lead to initctl.
    upstart("shutdown start/running, process 812\\n", "reboot stop/waiting\\n");
    ASSERT_EQ(0, symlink(file("nowhere").c_str(), systemctl.c_str()));
    EXPECT_FALSE(system_shutting_down());  // a dangling link
    ASSERT_EQ(0, unlink(systemctl.c_str()));
    ASSERT_EQ(0, symlink(initctl.c_str(), systemctl.c_str()));
    EXPECT_FALSE(system_shutting_down());  // a link to a real tool
    ASSERT_EQ(0, unlink(systemctl.c_str()));
    // The script would report stopping if it ran; its mode alone keeps it from being used.
    tool(systemctl, "printf 'stopping\\n'\nexit 1\n", 0775);  // group-writable
    EXPECT_FALSE(system_shutting_down());
    EXPECT_EQ("<absent>", calls());  // nothing ran, upstart was not asked
}

TEST_F(ShutdownProbe, SystemctlPastTheDeadlineIsNoShutdown) {
    // The answer would count as a shutdown, but it comes after two seconds, when the probe has
    // already given up.
    tool(systemctl, "sleep 2\nprintf 'stopping\\n'\nexit 1\n");
    EXPECT_FALSE(system_shutting_down());
}

TEST_F(ShutdownProbe, UpstartJobs) {
    // No systemctl is created in this test, so the probe turns to initctl. The expected log also
    // shows where it stops: a running shutdown job settles the matter without a question about
    // reboot.
    const struct {
        const char* shutdown;
        const char* reboot;
        bool down;
        const char* calls;
    } cases[] = {
        {"shutdown start/running, process 812\\n", "", true, "status shutdown\n"},
        {"shutdown stop/waiting\\n", "reboot start/running, process 812\\n", true,
         "status shutdown\nstatus reboot\n"},
        {"shutdown stop/waiting\\n", "reboot stop/waiting\\n", false, "status shutdown\nstatus reboot\n"},
        // pid 1 leaves the state undetermined: the reboot job is not asked.
        {"shutdown start/running, process 1\\n", "reboot start/running, process 812\\n", false,
         "status shutdown\n"},
    };
    for (const auto& c : cases) {
        upstart(c.shutdown, c.reboot);
        // Clears the log so that each row sees only its own calls; on the first turn there is no
        // file yet, and the failed unlink does not matter.
        unlink(file("calls").c_str());
        EXPECT_EQ(c.down, system_shutting_down()) << c.shutdown << c.reboot;
        EXPECT_EQ(c.calls, calls());
    }
}

TEST_F(ShutdownProbe, AnUntrustedOrFailingInitctlMeansNoShutdown) {
    tool(initctl, "printf 'shutdown start/running, process 812\\n'\n", 0644);  // not executable
    EXPECT_FALSE(system_shutting_down());
    tool(initctl, "printf 'shutdown start/running, process 812\\n'\n", 0757);  // writable by others
    EXPECT_FALSE(system_shutting_down());
    // The text is a perfect running answer, but the exit status of 1 makes it count for nothing.
    tool(initctl, "printf 'shutdown start/running, process 812\\n'\nexit 1\n");  // a failed status
    EXPECT_FALSE(system_shutting_down());
    ASSERT_EQ(0, unlink(initctl.c_str()));
    EXPECT_FALSE(system_shutting_down());
}

}  // namespace
