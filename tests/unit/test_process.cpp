#include "gate/process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>

#include <string>

#include "gate_test_support.h"

namespace {

// A stat line with the given command name, state and field 22 text, with
// the fields in between as the kernel fills them (here 4 .. 21).
std::string stat_line(const std::string& name, const std::string& state, const std::string& start) {
    std::string s = "42 (" + name + ") " + state;
    for (int field = 4; field <= 21; field++) s += " " + std::to_string(field);
    return s + " " + start + " 0 0\n";
}

}  // namespace

TEST(ParseStartTime, Table) {
    struct Case {
        std::string text;
        uint64_t expected;
    } cases[] = {
        {"42 (native gate) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 12345 0\n", 12345},
        {"42 (guardian) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 12345 0\n", 12345},
        {"42 (native gate) Z 1 2\n", 0},
        // The last ')' ends the command name, whatever the name holds.
        {stat_line("x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 999 (y", "S", "777"), 777},
        {stat_line("a) Z (b", "S", "777"), 777},
        {stat_line(") S 1", "R", "4242"), 4242},
        {stat_line("", "S", "5"), 5},
        // Field 22 ends the text, or is followed by a space or a line feed.
        {"42 (g) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 12345", 12345},
        {"42 (g) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 12345\n", 12345},
        {"42 (g) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 12345x", 0},
        {"42 (g) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 12345\t0", 0},
        // A text that ends right after field 21.
        {"42 (g) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18", 0},
        {"42 (g) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 ", 0},
        // The number rule on field 22.
        {stat_line("g", "S", "0"), 0},
        {stat_line("g", "S", "0123"), 0},
        {stat_line("g", "S", "+123"), 0},
        {stat_line("g", "S", "-1"), 0},
        {stat_line("g", "S", "18446744073709551615"), 18446744073709551615ull},
        {stat_line("g", "S", "18446744073709551616"), 0},
        {stat_line("g", "S", "100000000000000000000"), 0},  // 21 digits
        // Malformed around the state.
        {"42 (g)S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 12345 0\n", 0},
        {"42 (g) SS 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 12345 0\n", 0},
        {"42 (g) ", 0},
        {"42 (g)", 0},
        {"42 g S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 12345 0\n", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expected, parse_start_time(c.text.c_str()));
    }
}

TEST(ParseStartTime, OnlyDeadAndZombieStatesAreRefused) {
    for (const char* state : {"R", "S", "D", "T", "t", "I", "W", "P"}) {
        SCOPED_TRACE(state);
        EXPECT_EQ(31337u, parse_start_time(stat_line("g", state, "31337").c_str()));
    }
    for (const char* state : {"X", "x", "Z"}) {
        SCOPED_TRACE(state);
        EXPECT_EQ(0u, parse_start_time(stat_line("g", state, "31337").c_str()));
    }
}

TEST(ProcessStartTime, ReadsTheKernelsRecord) {
    uint64_t own = process_start_time(static_cast<long>(getpid()));
    ASSERT_NE(0u, own);
    EXPECT_EQ(own, process_start_time(static_cast<long>(getpid())));
    EXPECT_EQ(0u, process_start_time(0));
    EXPECT_EQ(0u, process_start_time(-1));
    EXPECT_EQ(0u, process_start_time(2147483647L));
}

TEST(ProcessIdentityLive, Rules) {
    if (geteuid() != 0 || getuid() != 0) GTEST_SKIP() << "only root's processes count as alive";
    const long self = static_cast<long>(getpid());
    const uint64_t start = process_start_time(self);
    ASSERT_NE(0u, start);
    EXPECT_TRUE(process_identity_live({self, start}));
    EXPECT_FALSE(process_identity_live({self, start + 1}));  // a recycled pid
    EXPECT_FALSE(process_identity_live({self, 0}));
    EXPECT_FALSE(process_identity_live({0, start}));
    EXPECT_FALSE(process_identity_live({1, process_start_time(1)}));
    EXPECT_FALSE(process_identity_live({-1, start}));
}

TEST(ProcessIdentityLive, ZombieAndReapedChildAreGone) {
    if (geteuid() != 0 || getuid() != 0) GTEST_SKIP() << "only root's processes count as alive";
    int ready[2];
    ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[1]);
        char c;
        while (read(ready[0], &c, 1) < 0) {
        }
        _exit(0);
    }
    close(ready[0]);
    const ProcessIdentity id = {static_cast<long>(child), process_start_time(static_cast<long>(child))};
    ASSERT_NE(0u, id.start);
    EXPECT_TRUE(process_identity_live(id));

    close(ready[1]);  // the child exits; unreaped, it stays a zombie
    bool zombie = false;
    for (int i = 0; i < 400 && !zombie; i++) {  // generous: a loaded machine
        siginfo_t info{};
        ASSERT_EQ(0, waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT));
        zombie = info.si_pid == child;
        if (!zombie) usleep(5000);
    }
    ASSERT_TRUE(zombie);
    EXPECT_EQ(0u, process_start_time(id.pid));
    EXPECT_FALSE(process_identity_live(id));

    ASSERT_EQ(child, waitpid(child, nullptr, 0));
    EXPECT_FALSE(process_identity_live(id));
}

TEST(ParseStatusUids, Table) {
    const std::string head = "Name:\tc1-gate\nUmask:\t0077\nState:\tS (sleeping)\nTgid:\t42\nPid:\t42\n";
    const std::string tail = "Gid:\t0\t0\t0\t0\nFDSize:\t64\n";
    struct Case {
        std::string text;
        bool ok;
        uint32_t real, effective;
    } cases[] = {
        {head + "Uid:\t0\t0\t0\t0\n" + tail, true, 0, 0},
        {head + "Uid:\t1000\t0\t0\t0\n" + tail, true, 1000, 0},
        {head + "Uid:\t0\t1000\t1000\t1000\n" + tail, true, 0, 1000},
        {"Uid:\t4294967295\t7\t0\t0\n", true, 4294967295u, 7},
        // The line at the very end of a head that ends at a line feed.
        {head + "Uid:\t5\t6\t7\t8\n", true, 5, 6},
        // No line, a line cut off, another form.
        {head + tail, false, 0, 0},
        {head + "Uid:\t0\t0\t0\t0", false, 0, 0},
        {head + "Uid:\t0\t0\t0\n" + tail, false, 0, 0},
        {head + "Uid:\t0\t0\t0\t0\t0\n" + tail, false, 0, 0},
        {head + "Uid: 0 0 0 0\n" + tail, false, 0, 0},
        {head + "Uid:\t0\t\t0\t0\n" + tail, false, 0, 0},
        {head + "Uid:\t00\t0\t0\t0\n" + tail, false, 0, 0},
        {head + "Uid:\t-1\t0\t0\t0\n" + tail, false, 0, 0},
        {head + "Uid:\t+0\t0\t0\t0\n" + tail, false, 0, 0},
        {head + "Uid:\t4294967296\t0\t0\t0\n" + tail, false, 0, 0},
        {head + "Uid:\t0\t0\t0\t0 \n" + tail, false, 0, 0},
        // Only a line that begins with the key counts.
        {head + " Uid:\t0\t0\t0\t0\n" + tail, false, 0, 0},
        {"Name:\tUid:\t0\t0\t0\t0\n" + tail, false, 0, 0},
        {"XUid:\t0\t0\t0\t0\nUid:\t9\t9\t9\t9\n", true, 9, 9},
        // A second line: the text is not the kernel's alone, whichever says root.
        {head + "Uid:\t1000\t1000\t1000\t1000\nUid:\t0\t0\t0\t0\n", false, 0, 0},
        {head + "Uid:\t0\t0\t0\t0\nUid:\t1000\t1000\t1000\t1000\n", false, 0, 0},
        {"", false, 0, 0},
        {"Uid:", false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t real = 12345, effective = 12345;
        ASSERT_EQ(c.ok, parse_status_uids(c.text.data(), c.text.size(), &real, &effective));
        if (c.ok) {
            EXPECT_EQ(c.real, real);
            EXPECT_EQ(c.effective, effective);
        } else {
            EXPECT_EQ(12345u, real);  // nothing stored
            EXPECT_EQ(12345u, effective);
        }
    }
    // The length bounds the text: a Uid line past it is not seen.
    const std::string text = "Uid:\t0\t0\t0\t0\n";
    uint32_t real = 0, effective = 0;
    EXPECT_FALSE(parse_status_uids(text.data(), text.size() - 1, &real, &effective));
}

// A child that sets its user ids and waits; a process at the recorded pid and
// start time that is not root (real and effective) is not the recorded one.
TEST(ProcessIdentityLive, OnlyRootCounts) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start processes of other users";
    struct Case {
        uid_t real, effective;
        bool live;
    } cases[] = {
        {0, 0, true},
        {1000, 1000, false},
        {1000, 0, false},  // effective root alone
        {0, 1000, false},  // real root alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.real << " " << c.effective);
        int ready[2], done[2];
        ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
        ASSERT_EQ(0, pipe2(done, O_CLOEXEC));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            close(done[1]);
            // Non-dumpable, as an attacker would make it so that /proc/<pid>
            // shows root as its owner: the owner is no test.
            if (prctl(PR_SET_DUMPABLE, 0) != 0 || setresuid(c.real, c.effective, c.effective) != 0) _exit(1);
            char c1 = 'r';
            if (write(ready[1], &c1, 1) != 1) _exit(1);
            while (read(done[0], &c1, 1) < 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(done[0]);
        char c1 = 0;
        ASSERT_EQ(1, read(ready[0], &c1, 1));
        const ProcessIdentity id = {static_cast<long>(child), process_start_time(static_cast<long>(child))};
        ASSERT_NE(0u, id.start);
        EXPECT_EQ(c.live, process_identity_live(id));
        close(done[1]);
        close(ready[0]);
        ASSERT_EQ(child, waitpid(child, nullptr, 0));
    }
}

// A child that sleeps until a signal ends it; with ignore_term it ignores
// SIGTERM and only SIGKILL ends it.
pid_t sleeping_child(bool ignore_term) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        if (ignore_term) signal(SIGTERM, SIG_IGN);
        close(ready[1]);  // the parent's read sees the end: set up
        for (;;) pause();
    }
    close(ready[1]);
    char byte;
    while (child > 0 && read(ready[0], &byte, 1) < 0) {
    }
    close(ready[0]);
    return child;
}

TEST(TerminateProcess, OnlyTheRecordedIdentityIsSignalled) {
    const pid_t child = sleeping_child(false);
    ASSERT_GT(child, 0);
    const ProcessIdentity id = {static_cast<long>(child), process_start_time(static_cast<long>(child))};
    ASSERT_NE(0u, id.start);

    // The pid with another start time is another process: no signal.
    EXPECT_FALSE(terminate_process({id.pid, id.start + 1}));
    EXPECT_FALSE(wait_process_gone(id, 100));
    EXPECT_TRUE(process_identity_live(id));
    // Never this process itself, whatever its record says.
    const long self = static_cast<long>(getpid());
    EXPECT_FALSE(terminate_process({self, process_start_time(self)}));

    EXPECT_TRUE(terminate_process(id));
    // Unreaped, the child is a zombie, which no longer shows its start time.
    EXPECT_TRUE(wait_process_gone(id, 5000));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_FALSE(terminate_process(id));
}

TEST(WaitProcessGone, GivesUpAfterItsBound) {
    const pid_t child = sleeping_child(true);
    ASSERT_GT(child, 0);
    const ProcessIdentity id = {static_cast<long>(child), process_start_time(static_cast<long>(child))};
    ASSERT_NE(0u, id.start);
    EXPECT_TRUE(terminate_process(id));
    const int64_t begin = monotonic_ms();
    EXPECT_FALSE(wait_process_gone(id, 200));
    EXPECT_GE(monotonic_ms() - begin, 200);
    EXPECT_TRUE(process_identity_live(id));
    kill(child, SIGKILL);
    ASSERT_EQ(child, waitpid(child, nullptr, 0));
    EXPECT_TRUE(wait_process_gone(id, 0));
}

TEST(MonotonicMs, AdvancesWithTime) {
    int64_t a = monotonic_ms();
    ASSERT_GE(a, 0);
    struct timespec pause = {0, 30 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    int64_t b = monotonic_ms();
    EXPECT_GE(b - a, 30);

    struct timespec now;
    ASSERT_EQ(0, clock_gettime(CLOCK_MONOTONIC, &now));
    int64_t c = monotonic_ms();
    EXPECT_GE(c, static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
}

TEST(OnStopSignal, StoresTheNumberOfTheLastSignal) {
    struct sigaction action {}, old_usr1 {}, old_term {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &old_usr1));
    ASSERT_EQ(0, sigaction(SIGTERM, &action, &old_term));
    stop_signal = 0;
    raise(SIGUSR1);
    EXPECT_EQ(SIGUSR1, stop_signal);
    raise(SIGTERM);
    EXPECT_EQ(SIGTERM, stop_signal);
    stop_signal = 0;
    sigaction(SIGUSR1, &old_usr1, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
}
