// The command runner against stand-in luna-send scripts in a root-owned
// temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "gate/process.h"
#include "gate/runner.h"
#include "gate_test_support.h"

namespace {

using gate_test::get_file;
using gate_test::keyfilter_like_profile;
using gate_test::put_file;
using gate_test::TestGate;

// Waits (generously) until pid is gone or a zombie.
bool process_ends(long pid) {
    // 300 polls of 10 ms give the process about three seconds to end before the answer is false.
    for (int i = 0; i < 300; i++) {
        if (process_start_time(pid) == 0) return true;
        usleep(10 * 1000);
    }
    return false;
}

// Text without a leading number reads as 0, so a test that goes on to signal the pid first checks
// that it is above 1.
long read_pid(const std::string& path) { return std::strtol(get_file(path).c_str(), nullptr, 10); }

// The reply frame is 29 bytes long and the padding goes in at offset 27, between the two quotes of
// "pad". A length of 100 therefore inserts 71 x characters and stays valid JSON. The length must
// be at least 29, or the unsigned subtraction wraps around.
std::string padded_reply(size_t length) {
    std::string reply = "{\"returnValue\":true,\"pad\":\"\"}";
    reply.insert(reply.size() - 2, length - reply.size(), 'x');
    return reply;
}

class Runner : public ::testing::Test {
protected:
    explicit Runner(const GateProfile& base = gate_test::c1_like_profile()) : gate(base) {
        luna_path = gate.dir.file("luna-send");
        // The profile keeps a bare pointer into luna_path, so that string must stay unchanged for
        // as long as the runner may read the profile.
        gate.profile.luna_send_path = luna_path.c_str();
    }

    // Installs the stand-in luna-send with the given shell body.
    void stand_in(const std::string& body, const std::string& path = "") {
        // Mode 0755 matters: the runner refuses a program that is group writable or not
        // executable. A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(put_file(path.empty() ? luna_path : path, "#!/bin/sh\n" + body, 0755));
    }

    // A stand-in that prints reply (kept in a file, so any bytes pass) and exits with code.
    void replying(const std::string& reply, int code) {
        ASSERT_TRUE(put_file(file("reply"), reply));
        stand_in("cat " + file("reply") + "\nexit " + std::to_string(code) + "\n");
    }

    std::string file(const std::string& name) const { return gate.dir.file(name); }

    TestGate gate;
    std::string luna_path;
};

class KeyfilterRunner : public Runner {
protected:
    KeyfilterRunner() : Runner(keyfilter_like_profile()) {}
};

// The table pins the order of the checks. A non-zero exit wins over any reply, then the output has
// to be JSON with a boolean returnValue, and only then does the value itself decide.
TEST_F(KeyfilterRunner, RepliesAndDetails) {
    // A close that finds the companion app not running has reached its goal and counts as success.
    // This holds only for the close URI with that app, and error code 40 goes with this wording.
    const std::string not_running_40 =
        "{\"returnValue\":false,\"errorCode\":40,\"errorText\":\"com.vorsel.root.preview is not running\"}";
    const std::string not_running_1 = "{\"returnValue\":false,\"errorCode\":1,\"errorText\":\"app is not running\"}";
    // Code 40 with the wording that belongs to code 1: the pair does not match, so the call stays
    // rejected.
    const std::string other_text_40 = "{\"returnValue\":false,\"errorCode\":40,\"errorText\":\"app is not running\"}";
    struct Case {
        const char* name;
        // A std::string with an explicit length, because the "nul byte" row holds 21 bytes: 20 of
        // JSON and a trailing zero that a C string would lose.
        std::string reply;
        int code;
        const char* uri;
        const char* app;
        bool ok;
        const char* detail;
    } cases[] = {
        {"accepted", "{\"returnValue\":true}\n", 0, LUNA_LAUNCH_URI, COMPANION_APP_ID, true, nullptr},
        {"accepted exit 1", "{\"returnValue\":true}\n", 1, LUNA_LAUNCH_URI, COMPANION_APP_ID, false,
         DETAIL_COMMAND_FAILED},
        {"rejected", "{\"returnValue\":false}", 0, LUNA_LAUNCH_URI, COMPANION_APP_ID, false, DETAIL_REJECTED},
        {"quoted true", "{\"returnValue\":\"true\"}", 0, LUNA_LAUNCH_URI, COMPANION_APP_ID, false,
         DETAIL_INVALID_REPLY},
        {"no returnValue", "{\"subscribed\":false}", 0, LUNA_LAUNCH_URI, COMPANION_APP_ID, false,
         DETAIL_INVALID_REPLY},
        {"not json", "Error: service not found\n", 0, LUNA_LAUNCH_URI, COMPANION_APP_ID, false,
         DETAIL_INVALID_REPLY},
        {"empty", "", 0, LUNA_LAUNCH_URI, COMPANION_APP_ID, false, DETAIL_INVALID_REPLY},
        {"nul byte", std::string("{\"returnValue\":true}\0", 21), 0, LUNA_LAUNCH_URI, COMPANION_APP_ID, false,
         DETAIL_INVALID_REPLY},
        {"close not running 40", not_running_40, 0, LUNA_CLOSE_URI, COMPANION_APP_ID, true, nullptr},
        {"close not running 1", not_running_1, 0, LUNA_CLOSE_URI, COMPANION_APP_ID, true, nullptr},
        {"close 40 other text", other_text_40, 0, LUNA_CLOSE_URI, COMPANION_APP_ID, false, DETAIL_REJECTED},
        {"launch not running", not_running_40, 0, LUNA_LAUNCH_URI, COMPANION_APP_ID, false, DETAIL_REJECTED},
        {"close other app", not_running_40, 0, LUNA_CLOSE_URI, STOCK_HOME_APP_ID, false, DETAIL_REJECTED},
        {"close not running exit 1", not_running_40, 1, LUNA_CLOSE_URI, COMPANION_APP_ID, false,
         DETAIL_COMMAND_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        replying(c.reply, c.code);
        // The marker shows a failing call that forgets to set its detail. For a successful call
        // the detail is not looked at.
        const char* detail = "unset";
        EXPECT_EQ(c.ok, luna_call(c.uri, c.app, &detail, -1));
        if (!c.ok) {
            EXPECT_STREQ(c.detail, detail);
        }
    }
}

TEST_F(KeyfilterRunner, KilledBySignalFailsDespiteValidReply) {
    // The full reply is printed before the shell kills itself, so only the way the command ended
    // can make the call fail.
    stand_in("printf '{\"returnValue\":true}'\nkill -KILL $$\n");
    const char* detail = nullptr;
    EXPECT_FALSE(luna_call(LUNA_LAUNCH_URI, COMPANION_APP_ID, &detail, -1));
    EXPECT_STREQ(DETAIL_COMMAND_FAILED, detail);
}

TEST_F(KeyfilterRunner, OutputBoundIsCapacityLessOne) {
    const char* detail = nullptr;
    // Both padded replies are valid JSON, so length alone decides. One byte of the capacity is not
    // available to the reply, and a reply that is too long is refused, not shortened.
    replying(padded_reply(RUNNER_OUTPUT_CAPACITY - 1), 0);
    EXPECT_TRUE(luna_call(LUNA_LAUNCH_URI, COMPANION_APP_ID, &detail, -1));
    replying(padded_reply(RUNNER_OUTPUT_CAPACITY), 0);
    EXPECT_FALSE(luna_call(LUNA_LAUNCH_URI, COMPANION_APP_ID, &detail, -1));
    EXPECT_STREQ(DETAIL_INVALID_REPLY, detail);
    // A command that keeps printing is cut off and killed, not waited for.
    stand_in("while :; do printf xxxxxxxxxxxxxxxx; done\n");
    EXPECT_FALSE(luna_call(LUNA_LAUNCH_URI, COMPANION_APP_ID, &detail, -1));
    // The detail tells the two endings apart: the size bound stopped the endless loop, not the
    // deadline, which would give DETAIL_TIMEOUT.
    EXPECT_STREQ(DETAIL_INVALID_REPLY, detail);
}

TEST_F(KeyfilterRunner, RunCommandGivesOutputAndExitStatus) {
    stand_in("printf 'stopping\\n'\nexit 1\n");
    const char* const argv[] = {luna_path.c_str(), nullptr};
    char output[63];
    int code = -1;
    // A command that exits with 1 still makes run_command return true. The status is handed over
    // in code for the caller to judge, unlike luna_call, which fails on it.
    ASSERT_TRUE(run_command(argv, output, sizeof output, &code, 500, false, nullptr, -1));
    EXPECT_STREQ("stopping\n", output);
    EXPECT_EQ(1, code);

    // 62 bytes fit a capacity of 63; 63 do not.
    stand_in("printf '%062d' 0\n");
    EXPECT_TRUE(run_command(argv, output, sizeof output, &code, 500, false, nullptr, -1));
    EXPECT_EQ(std::string(62, '0'), output);
    stand_in("printf '%063d' 0\n");
    EXPECT_FALSE(run_command(argv, output, sizeof output, &code, 500, false, nullptr, -1));
}

TEST_F(KeyfilterRunner, CommandSeesOnlyItsArgumentsEnvironmentAndDescriptors) {
    const std::string record = file("record");
    // The first write truncates the record and the later ones append, so each call leaves a new
    // record. $$ is the shell itself, so the /proc entries describe the command and not its
    // helpers. The environ file shows the environment as given at exec, without variables the
    // shell adds, and field 5 of stat is the process group.
    stand_in("printf '%s\\n' \"$@\" > " + record + "\n" +
             "tr '\\000' '\\n' < /proc/$$/environ >> " + record + "\n" +
             "for n in 3 4 5 6 7 8 9; do [ -e /proc/$$/fd/$n ] && echo fd $n >> " + record + "; done\n" +
             "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && echo own group >> " + record + "\n" +
             // Read by the shell itself: while it starts a child, its own mask is all blocked.
             "while read -r key value; do [ \"$key\" = SigBlk: ] && echo \"$key $value\"; done < /proc/$$/status >> " +
             record + "\n" +
             "printf '{\"returnValue\":true}'\n");
    // A stray inheritable descriptor must not reach the command; the lock
    // descriptor must, although it is close-on-exec here.
    ASSERT_EQ(-1, ::fcntl(5, F_GETFD));
    // 5 and 8 have to be free beforehand: dup2 would silently replace an open 5, and
    // F_DUPFD_CLOEXEC would skip a used 8 and return a higher number.
    ASSERT_EQ(-1, ::fcntl(8, F_GETFD));
    UniqueFd stray(::open("/dev/null", O_RDONLY));
    // dup2 never copies the close-on-exec flag, so 5 would survive an exec unless the runner
    // closes it.
    ASSERT_EQ(5, ::dup2(stray.get(), 5));
    UniqueFd stray_copy(5);
    // A plain file stands for the lock here, as only the passing on of its descriptor is tested.
    UniqueFd lock(::open(file("reply").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(8, ::fcntl(lock.get(), F_DUPFD_CLOEXEC, 8));
    UniqueFd lock_copy(8);

    ASSERT_TRUE(luna_call(LUNA_CLOSE_URI, COMPANION_APP_ID, nullptr, 8));
    // The comparison is exact, so one more argument, environment variable, open descriptor from 3
    // to 9 or blocked signal makes it fail. "fd 8" without "fd 5" shows both halves of the
    // descriptor rule.
    EXPECT_EQ("-n\n1\nluna://com.webos.applicationManager/closeByAppId\n{\"id\":\"com.vorsel.root.preview\"}\n"
              "PATH=/usr/bin:/bin\nLANG=C\nfd 8\nown group\nSigBlk: 0000000000000000\n",
              get_file(record));
    // The wait holds SIGCHLD back only while it runs.
    sigset_t mask;
    // With a null set sigprocmask changes nothing and only reports the current mask.
    ASSERT_EQ(0, sigprocmask(SIG_BLOCK, nullptr, &mask));
    EXPECT_EQ(0, sigismember(&mask, SIGCHLD));

    // With -1 no descriptor is kept. 8 is still open in the test at this point, yet the new record
    // must not list it.
    ASSERT_TRUE(luna_call(LUNA_CLOSE_URI, COMPANION_APP_ID, nullptr, -1));
    EXPECT_EQ(std::string::npos, get_file(record).find("fd "));
}

// End of file on the output is not the end of the command: its exit status
// is what it returns when it really ends.
TEST_F(KeyfilterRunner, CommandThatClosesItsOutputEarlyIsWaitedFor) {
    const std::string done = file("done");
    // Both streams are closed 0.3 s before the exit. The done file and status 3 come after that
    // pause, so they are seen only if the runner waits for the process and not just for its
    // output.
    stand_in("printf 'early\\n'\nexec >&- 2>&-\nsleep 0.3\ntouch " + done + "\nexit 3\n");
    const char* const argv[] = {luna_path.c_str(), nullptr};
    char output[127];
    int code = -1;
    ASSERT_TRUE(run_command(argv, output, sizeof output, &code, 1500, false, nullptr, -1));
    EXPECT_STREQ("early\n", output);
    EXPECT_EQ(3, code);
    EXPECT_TRUE(gate_test::path_exists(done));
}

// Descriptors on both sides of a batch boundary and far above the first
// batches are closed; the kept one is not. The exit status of a child tells
// which stayed open. Both ways: close_range where the kernel has it, and
// the polled close that older kernels get.
class CloseDescriptors : public ::testing::TestWithParam<bool> {};

TEST_P(CloseDescriptors, ClosesAllButTheKeptOne) {
    const bool polled = GetParam();
    // The closing happens in a child, as it would take the test process's own descriptors away.
    // The child reports through its exit status alone.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct rlimit limit;
        // The setup failures 100 to 102 lie above 63, the largest value the six-bit result mask
        // can take.
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(100);
        limit.rlim_cur = limit.rlim_max < 5000 ? limit.rlim_max : 5000;
        if (limit.rlim_cur < 1100 || setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(101);
        // The highest usable descriptor is one below the soft limit: 4999 for a limit of 5000. The
        // minimum of 1100 keeps it well above 1025.
        const int top = static_cast<int>(limit.rlim_cur) - 1;
        const int fds[] = {3, 7, 1023, 1024, 1025, top};
        const int kept = 1024;
        for (int fd : fds)
            if (dup2(2, fd) != fd) _exit(102);
        if (polled) {
            close_descriptors_polled(3, 65536, kept);
        } else {
            close_descriptors_from(3, 65536, kept);
        }
        // Bit i stands for fds[i]. Only 1024, at index 3, may stay open, which gives 8; if 7 had
        // stayed open too, the status would be 10.
        int open_mask = 0;
        for (int i = 0; i < 6; i++)
            if (fcntl(fds[i], F_GETFD) != -1) open_mask |= 1 << i;
        _exit(open_mask);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1 << 3, WEXITSTATUS(status));  // only 1024
}

// The parameter true selects the polled close, false the other way. The generator turns this into
// readable test names.
INSTANTIATE_TEST_SUITE_P(BothWays, CloseDescriptors, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Polled" : "CloseRange");
                         });

TEST_F(KeyfilterRunner, DeadlineKillsTheWholeGroup) {
    // $! is the background sleep and $$ the shell. Both pids are written before the long sleep, so
    // they are on disk when the deadline strikes.
    stand_in("sleep 30 &\necho $! > " + file("child") + "\necho $$ > " + file("command") + "\nsleep 30\n");
    const char* detail = nullptr;
    const int64_t start = monotonic_ms();
    EXPECT_FALSE(luna_call(LUNA_LAUNCH_URI, COMPANION_APP_ID, &detail, -1));
    const int64_t elapsed = monotonic_ms() - start;
    EXPECT_STREQ(DETAIL_TIMEOUT, detail);
    EXPECT_GE(elapsed, LUNA_DEADLINE_MS);
    // The upper bound lies far below the 30 s sleeps, so the call cannot have returned because the
    // command finished.
    EXPECT_LT(elapsed, 10000);
    const long command = read_pid(file("command"));
    const long child = read_pid(file("child"));
    ASSERT_GT(command, 1);
    ASSERT_GT(child, 1);
    EXPECT_TRUE(process_ends(command));
    // The background sleep is the shell's child, not the runner's, so killing the command alone
    // would leave it running.
    EXPECT_TRUE(process_ends(child));
}

// The stand-in raises the gate's stop signal itself, so that it arrives
// while the runner waits.
class StopSignal {
public:
    StopSignal() {
        // Zeroed flags mean no SA_RESTART, so a blocking call that can be interrupted returns with
        // EINTR when the signal arrives. Without this handler SIGUSR1 would end the test process,
        // so the object has to live across the whole call.
        struct sigaction action = {};
        action.sa_handler = on_stop_signal;
        sigaction(SIGUSR1, &action, &saved_);
        stop_signal = 0;
    }
    ~StopSignal() {
        // The old handler comes back before the flag is cleared, so a late signal cannot set it
        // again for the next test.
        sigaction(SIGUSR1, &saved_, nullptr);
        stop_signal = 0;
    }

private:
    struct sigaction saved_ = {};
};

TEST_F(KeyfilterRunner, StopSignalInterrupts) {
    StopSignal stop;
    // $PPID is the process that started the command, here the test itself. The pid is recorded
    // first, because the command may be killed right after it signals.
    stand_in("echo $$ > " + file("command") + "\nkill -USR1 $PPID\nsleep 30\n");
    const char* detail = nullptr;
    EXPECT_FALSE(luna_call(LUNA_LAUNCH_URI, COMPANION_APP_ID, &detail, -1));
    EXPECT_STREQ(DETAIL_INTERRUPTED, detail);
    EXPECT_EQ(SIGUSR1, stop_signal);
    EXPECT_TRUE(process_ends(read_pid(file("command"))));
}

TEST_F(KeyfilterRunner, ProbesAreNotInterrupted) {
    StopSignal stop;
    // The output is printed 0.2 s after the signal, so it can only arrive if the runner went on
    // waiting.
    stand_in("kill -USR1 $PPID\nsleep 0.2\nprintf 'running\\n'\n");
    const char* const argv[] = {luna_path.c_str(), nullptr};
    char output[127];
    int code = -1;
    EXPECT_TRUE(run_command(argv, output, sizeof output, &code, 1500, false, nullptr, -1));
    EXPECT_STREQ("running\n", output);
}

TEST_F(KeyfilterRunner, CommandDiesWithItsGate) {
    // The pid is written under another name and then renamed, so whoever sees the final name also
    // finds the whole number in it.
    stand_in("echo $$ > " + file("command.tmp") + "\nmv " + file("command.tmp") + " " + file("command") +
             "\nsleep 30\n");
    const pid_t gate_process = fork();
    ASSERT_GE(gate_process, 0);
    // _exit keeps the forked copy from returning into the test framework or running the fixture's
    // destructors on the shared temporary directory.
    if (gate_process == 0) _exit(luna_call(LUNA_LAUNCH_URI, COMPANION_APP_ID, nullptr, -1) ? 0 : 1);
    for (int i = 0; i < 300 && !gate_test::path_exists(file("command")); i++) usleep(10 * 1000);
    const long command = read_pid(file("command"));
    // SIGKILL leaves the gate process no chance to clean up, so the command's end cannot depend on
    // gate code that runs afterwards.
    kill(gate_process, SIGKILL);
    waitpid(gate_process, nullptr, 0);
    ASSERT_GT(command, 1);
    EXPECT_TRUE(process_ends(command));
    // Clears away the shell's own sleep, which may outlive it in the same group. The check for a
    // pid above 1 has to come first: kill with 0 would hit the test's own group and with -1 every
    // process it may signal.
    kill(static_cast<pid_t>(-command), SIGKILL);
}

TEST_F(Runner, LaunchAcceptsAndStopSignalEndsTheWait) {
    replying("{\"returnValue\":true}", 0);
    EXPECT_TRUE(luna_launch(STOCK_HOME_APP_ID));
    // The reply is the same as before and only the exit status differs, so luna_launch needs both
    // to be good.
    replying("{\"returnValue\":true}", 3);
    EXPECT_FALSE(luna_launch(STOCK_HOME_APP_ID));

    StopSignal stop;
    stand_in("echo $$ > " + file("command") + "\nkill -USR1 $PPID\nsleep 30\n");
    const int64_t start = monotonic_ms();
    EXPECT_FALSE(luna_launch(COMPANION_APP_ID));
    // Well before the 2000 ms deadline.
    EXPECT_LT(monotonic_ms() - start, 1500);
    EXPECT_TRUE(process_ends(read_pid(file("command"))));
}

// The runner's status poll (waitpid with WNOHANG), stretched by this many
// milliseconds while a test asks for it; everything else reaches the kernel
// unchanged.
int reap_poll_delay_ms = 0;

}  // namespace

// Defined in the test program, this takes the place of the C library's waitpid for the runner and
// for the tests alike. It goes straight to the system call, as calling waitpid would recurse. It
// stands outside the unnamed namespace because a function in there would not be visible to the
// runner.
extern "C" pid_t waitpid(pid_t pid, int* status, int options) {
    if (reap_poll_delay_ms > 0 && (options & WNOHANG) != 0) usleep(reap_poll_delay_ms * 1000);
    return static_cast<pid_t>(syscall(SYS_wait4, pid, status, options, nullptr));
}

namespace {

// The last piece of a reply that arrives between the runner's read and its
// reap of the command is still part of the reply.
TEST_F(Runner, ReplyWrittenRightBeforeExitIsUsed) {
    // The first piece comes at once, the rest and the exit after about 50 ms. The status poll is
    // held for 300 ms, so it already reports the end while "true}" is still unread in the pipe;
    // the runner has to read once more after the reap.
    stand_in("printf '{\"returnValue\":'\nsleep 0.05\nprintf 'true}'\n");
    reap_poll_delay_ms = 300;
    const bool launched = luna_launch(COMPANION_APP_ID);
    reap_poll_delay_ms = 0;
    EXPECT_TRUE(launched);
}

TEST_F(Runner, UntrustedProgramsAreNeverRun) {
    // The script leaves this file behind when it runs, so a refused program that was started all
    // the same is noticed apart from the return value.
    const std::string marker = file("ran");
    const std::string script = "#!/bin/sh\ntouch " + marker + "\nprintf '{\"returnValue\":true}'\n";
    // The link's target would pass by itself, so in that case the link alone is the reason for the
    // refusal.
    const std::string real = file("real-luna-send");
    ASSERT_TRUE(put_file(real, script, 0755));
    const std::string open_dir = file("open");
    ASSERT_EQ(0, mkdir(open_dir.c_str(), 0700));
    const std::string in_open_dir = open_dir + "/luna-send";

    struct Case {
        const char* name;
        bool below_open_dir;
        mode_t dir_mode;
        bool link;
        mode_t mode;  // 0: no file
        uid_t uid;
        bool runs;
    } cases[] = {
        {"trusted", false, 0700, false, 0755, 0, true},
        {"symbolic link to a trusted program", false, 0700, true, 0, 0, false},
        {"foreign owner", false, 0700, false, 0755, gate_test::FOREIGN_UID, false},
        {"group writable", false, 0700, false, 0775, 0, false},
        {"not executable", false, 0700, false, 0644, 0, false},
        {"missing", false, 0700, false, 0, 0, false},
        {"world-writable directory", true, 0777, false, 0755, 0, false},
        {"sticky world-writable directory", true, 01777, false, 0755, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& path = c.below_open_dir ? in_open_dir : luna_path;
        ::unlink(luna_path.c_str());
        ::unlink(in_open_dir.c_str());
        ::unlink(marker.c_str());
        if (c.link) {
            ASSERT_EQ(0, symlink(real.c_str(), path.c_str()));
        }
        if (c.mode != 0) {
            ASSERT_TRUE(put_file(path, script, c.mode, c.uid));
        }
        // chmod sets the exact mode, free of the umask that mkdir is subject to. A sticky
        // directory is accepted because others cannot rename or remove root's file in it.
        ASSERT_EQ(0, chmod(open_dir.c_str(), c.dir_mode));
        gate.profile.luna_send_path = path.c_str();
        EXPECT_EQ(c.runs, luna_launch(COMPANION_APP_ID));
        EXPECT_EQ(c.runs, gate_test::path_exists(marker));
    }
}

}  // namespace
