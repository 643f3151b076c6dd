/*
 * Tests how gate processes take turns: through an exclusive lock file, a lease line that shows a
 * guardian is alive, and stop_guardian, which ends a recorded guardian and hands the lock back.
 * LockEnv points the process-wide paths at temporary directories, loads a config and clears the
 * active record, so each test builds it before its first lock, lease or guardian call. The paths,
 * active_record and same_boot are shared by the whole process, so these tests cannot run side by
 * side in threads. Guardians are played by forked children or by the test process, and are
 * identified by pid and start time together.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "active_record.h"
#include "gate/config.h"
#include "gate/process.h"
#include "gate_test_support.h"
#include "profile.h"
#include "state_lock.h"

using namespace c1gate;

namespace {

using gate_test::FOREIGN_UID;
using gate_test::get_file;
using gate_test::path_exists;
using gate_test::put_file;
using gate_test::TEST_TOKEN;

// Has to differ from TEST_TOKEN, as it plays the token of another installation.
constexpr const char* OTHER_TOKEN = "00000000000000000000000000000001";

// A test gate whose lock and lease live in the temporary StateDir and RunDir,
// with a valid config of the running (test) boot loaded.
struct LockEnv {
    // Declared first because the initialisers of the two path strings below use it, and members
    // are initialised in the order of their declaration.
    gate_test::TestGate gate;
    std::string lock_path = gate.state_file("lock");
    std::string lease_path = gate.run_dir + "/gate.lease";
    // Starts as a copy of the defaults, of which only the lock and the lease are redirected. Its
    // pointers lead into the strings above, so a LockEnv must not be copied or moved.
    C1GatePaths paths = C1_GATE_PATHS;

    LockEnv() {
        paths.lock = lock_path.c_str();
        paths.lease = lease_path.c_str();
        c1_set_paths(&paths);
        EXPECT_TRUE(gate.put_config(gate_test::config_text("VRSL-C1-GATE-1")));
        EXPECT_TRUE(config_load());
        // Some tests set same_boot to false. Loading the config has to bring it back to true, or
        // the next case would start from the wrong state.
        EXPECT_TRUE(same_boot);
        clear_active_record();
    }
    ~LockEnv() {
        clear_active_record();
        // The default paths are put back before the strings that the temporary ones point into are
        // destroyed.
        c1_set_paths(&C1_GATE_PATHS);
    }

    // Writes <StateDir>/active naming a guardian, with no mounts.
    bool put_active(const char* token, long pid, uint64_t start) {
        char text[256];
        // The pid and the start time share one line after the token. Only the file is written and
        // active_record in memory stays as it is, so the code under test has to load the record
        // itself.
        std::snprintf(text, sizeof text, "VRSL-ACTIVE-2\n%s\n%ld %llu 0\n0\n", token, pid,
                      static_cast<unsigned long long>(start));
        return put_file(gate.state_file("active"), text);
    }
};

int64_t elapsed_since(int64_t start) { return monotonic_ms() - start; }

// A forked child that is killed and reaped when the test leaves its scope,
// so that a failed assertion never leaves a process behind.
struct Child {
    pid_t pid = -1;
    explicit Child(pid_t p) : pid(p) {}
    // Two owners of one pid would kill and reap twice, and the second time the number could
    // already belong to another process.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        // After a failed fork, or once wait() has run, pid is -1, and kill with -1 would signal
        // every process the test may reach.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // The wait status once the child has ended by itself.
    int wait() {
        int status = 0;
        EXPECT_EQ(pid, waitpid(pid, &status, 0));
        // The child is reaped now and its number may be reused, so the destructor must leave it
        // alone.
        pid = -1;
        return status;
    }
    // Its start time, once it is visible.
    uint64_t start() const {
        // Up to 200 tries of 1 ms each. A result of 0 means the process was never seen, which
        // callers rule out before they rely on the value.
        for (int i = 0; i < 200; i++) {
            uint64_t value = process_start_time(pid);
            if (value != 0) return value;
            usleep(1000);
        }
        return 0;
    }
};

// A child that waits in pause() until a signal ends it. The disposition is
// set before the fork so that no signal can reach the child ahead of it.
pid_t spawn_sleeper(bool ignore_term) {
    auto previous = signal(SIGTERM, ignore_term ? SIG_IGN : SIG_DFL);
    pid_t pid = fork();
    if (pid == 0) {
        // pause returns after a handled signal, hence the loop; the child must never run on into
        // the test framework.
        for (;;) pause();
    }
    // Only the parent gets here. The child keeps the disposition it inherited, ignored or default.
    signal(SIGTERM, previous);
    return pid;
}

// Records child as the guardian and runs stop_guardian with a held lock.
UniqueFd stop_recorded_guardian(LockEnv& env, const Child& child, uint64_t start) {
    // Fatal assertions need a function that returns void, so this helper uses EXPECT.
    EXPECT_TRUE(env.put_active(TEST_TOKEN, child.pid, start));
    UniqueFd lock = take_state_lock(STATE_LOCK_WAIT_MS);
    EXPECT_TRUE(lock.valid());
    // The lock is handed over by value because stop_guardian may have to let go of it while the
    // guardian ends. What comes back is either a held lock or an invalid descriptor.
    return stop_guardian(std::move(lock));
}

TEST(StateLock, ExclusivePrivateAndCloseOnExec) {
    LockEnv env;
    UniqueFd held = take_state_lock(STATE_LOCK_WAIT_MS);
    ASSERT_TRUE(held.valid());

    struct stat status;
    ASSERT_EQ(0, lstat(env.lock_path.c_str(), &status));
    EXPECT_TRUE(S_ISREG(status.st_mode));
    // The mask takes in the setuid, setgid and sticky bits as well, so none of them may be set
    // either.
    EXPECT_EQ(0600u, status.st_mode & 07777);
    EXPECT_NE(0, fcntl(held.get(), F_GETFD) & FD_CLOEXEC);

    // A second open file is refused at once, as "held elsewhere".
    int64_t start = monotonic_ms();
    // The lock belongs to the open file and not to the process, so a second open conflicts even
    // within this one process.
    UniqueFd second = open_state_lock();
    EXPECT_FALSE(second.valid());
    EXPECT_EQ(EWOULDBLOCK, errno);
    EXPECT_LT(elapsed_since(start), 1000);

    held.reset();
    // The temporary result gives the lock up again at the end of the statement.
    EXPECT_TRUE(open_state_lock().valid());
}

TEST(StateLock, HeldLockIsWaitedForUpToTheBudget) {
    LockEnv env;
    UniqueFd held = open_state_lock();
    ASSERT_TRUE(held.valid());

    int64_t start = monotonic_ms();
    EXPECT_FALSE(take_state_lock(STATE_LOCK_WAIT_MS).valid());
    int64_t waited = elapsed_since(start);
    // The 5 ms allow for rounding of the clock and of the sleeps, while the wide upper bound
    // leaves room for a busy machine.
    EXPECT_GE(waited, STATE_LOCK_WAIT_MS - 5);
    EXPECT_LT(waited, 20 * STATE_LOCK_WAIT_MS);
}

TEST(StateLock, LockReleasedDuringTheWaitIsTaken) {
    LockEnv env;
    UniqueFd held = open_state_lock();
    ASSERT_TRUE(held.valid());
    // The child shares the locked open file and gives it up when it exits.
    Child child(fork());
    if (child.pid == 0) {
        usleep(300 * 1000);
        _exit(0);
    }
    // This closes just the parent's copy. The lock stays held through the child's copy of the same
    // open file until the child exits, about 300 ms after the fork.
    held.reset();

    int64_t start = monotonic_ms();
    UniqueFd taken = take_state_lock(STATE_LOCK_WAIT_MS * 4);
    EXPECT_TRUE(taken.valid());
    // The bound is 200 and not 300 because the child's sleep began before start was taken.
    EXPECT_GE(elapsed_since(start), 200);
}

TEST(StateLock, UntrustedDirectoryOrLockFileIsNeverWaitedFor) {
    struct Case {
        const char* name;
        // Runs after LockEnv has loaded its config, so the lock is the first thing to meet the
        // spoiled directory or file.
        std::function<void(LockEnv&)> spoil;
        int expected_errno;  // 0: any
    } cases[] = {
        {"StateDir mode 0750", [](LockEnv& e) { chmod(e.gate.state_dir.c_str(), 0750); }, EPERM},
        {"StateDir mode 0701", [](LockEnv& e) { chmod(e.gate.state_dir.c_str(), 0701); }, EPERM},
        {"StateDir of another owner",
         [](LockEnv& e) { EXPECT_EQ(0, chown(e.gate.state_dir.c_str(), FOREIGN_UID, 0)); }, EPERM},
        {"ancestor writable by group, not sticky",
         [](LockEnv& e) { chmod(e.gate.dir.path().c_str(), 0770); }, EPERM},
        {"StateDir is a symbolic link",
         [](LockEnv& e) {
             // The real directory keeps its owner and mode and only moves, so the link in its
             // place is the one thing wrong.
             std::string real = e.gate.dir.file("real");
             rename(e.gate.state_dir.c_str(), real.c_str());
             symlink(real.c_str(), e.gate.state_dir.c_str());
         },
         EPERM},
        {"lock file mode 0640", [](LockEnv& e) { put_file(e.lock_path, "", 0640); }, EPERM},
        {"lock file of another owner", [](LockEnv& e) { put_file(e.lock_path, "", 0600, FOREIGN_UID); },
         EPERM},
        {"lock path is a directory", [](LockEnv& e) { mkdir(e.lock_path.c_str(), 0700); }, 0},
        {"lock path is a symbolic link",
         [](LockEnv& e) {
             // The target would be acceptable as a lock file by itself, so the refusal must come
             // from the link.
             put_file(e.gate.state_file("target"), "", 0600);
             symlink(e.gate.state_file("target").c_str(), e.lock_path.c_str());
         },
         0},
        {"StateDir missing",
         [](LockEnv& e) {
             // rmdir needs an empty directory, so the config that LockEnv wrote has to go first.
             unlink(e.gate.state_file("config").c_str());
             EXPECT_EQ(0, rmdir(e.gate.state_dir.c_str()));
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LockEnv env;
        c.spoil(env);
        int64_t start = monotonic_ms();
        // A budget far beyond the test's patience: waiting would show.
        UniqueFd fd = take_state_lock(60000);
        // Saved at once, since the calls that follow may overwrite errno.
        int error = errno;
        EXPECT_FALSE(fd.valid());
        if (c.expected_errno != 0) {
            EXPECT_EQ(c.expected_errno, error);
        }
        // Half of the 60 s budget: a call that waited the budget out would be far above it.
        EXPECT_LT(elapsed_since(start), 30000);
    }
}

TEST(StateLock, LockFileWithWrongModeIsLeftAsFound) {
    LockEnv env;
    ASSERT_TRUE(put_file(env.lock_path, "", 0640));
    EXPECT_FALSE(open_state_lock().valid());
    struct stat status;
    ASSERT_EQ(0, lstat(env.lock_path.c_str(), &status));
    // The refusal must not turn into a repair: the mode found there is still 0640 afterwards.
    EXPECT_EQ(0640u, status.st_mode & 07777);
}

// The in-memory ActiveRecord naming this test process as the guardian.
void name_self_as_guardian(int64_t beat) {
    // The pid and start time are those of a running process, so the lease passes the check for a
    // live guardian, and the tests then vary one property at a time.
    std::strcpy(active_record.token, TEST_TOKEN);
    active_record.guardian_pid = static_cast<long>(getpid());
    active_record.guardian_start = process_start_time(getpid());
    active_record.beat_ms = beat;
}

TEST(Lease, WrittenAsOneLineAndFreshBelowTwoSeconds) {
    LockEnv env;
    // A fixed beat, compared through lease_is_fresh_at with chosen times, makes the ages exact and
    // independent of the real clock.
    const int64_t beat = 5000000;
    name_self_as_guardian(beat);
    ASSERT_NE(0u, active_record.guardian_start);
    ASSERT_TRUE(write_lease());

    char expected[160];
    // The order is token, pid, start time and beat, parted by single spaces and ended by one
    // newline.
    std::snprintf(expected, sizeof expected, "%s %ld %llu %lld\n", TEST_TOKEN, static_cast<long>(getpid()),
                  static_cast<unsigned long long>(active_record.guardian_start), static_cast<long long>(beat));
    EXPECT_EQ(expected, get_file(env.lease_path));
    struct stat status;
    ASSERT_EQ(0, lstat(env.lease_path.c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 07777);

    // A lease is fresh for ages from 0 to 1999 ms. An age of 2000 is too old, and a time of
    // 4999999, one before the beat, gives an age of -1 and is refused as well.
    struct {
        int64_t now;
        bool fresh;
    } cases[] = {
        {beat, true},       {beat + 1999, true}, {beat + 2000, false},
        {beat + 60000, false}, {beat - 1, false},   {-1, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.fresh, lease_is_fresh_at(c.now)) << "now " << c.now;

    // The real clock is far from this beat.
    EXPECT_FALSE(lease_is_fresh());
    // The new beat reaches the file only through the second write_lease; changing the record alone
    // does not renew the lease.
    active_record.beat_ms = monotonic_ms();
    ASSERT_TRUE(write_lease());
    EXPECT_TRUE(lease_is_fresh());
}

TEST(Lease, NotFreshUnlessItNamesTheLiveGuardianOfTheRecord) {
    const int64_t beat = 5000000;
    struct Case {
        const char* name;
        std::function<void(LockEnv&)> change;  // after a valid lease was written
    } cases[] = {
        {"record token differs", [](LockEnv&) { std::strcpy(active_record.token, OTHER_TOKEN); }},
        {"record pid differs", [](LockEnv&) { active_record.guardian_pid = static_cast<long>(getppid()); }},
        {"record start differs", [](LockEnv&) { active_record.guardian_start += 1; }},
        {"no record loaded", [](LockEnv&) { clear_active_record(); }},
        {"another boot", [](LockEnv&) { same_boot = false; }},
        {"extra trailing byte",
         [](LockEnv& e) { put_file(e.lease_path, get_file(e.lease_path) + "x", 0600); }},
        {"lease readable by group", [](LockEnv& e) { chmod(e.lease_path.c_str(), 0640); }},
        {"lease of another owner", [](LockEnv& e) { EXPECT_EQ(0, chown(e.lease_path.c_str(), FOREIGN_UID, 0)); }},
        {"lease missing", [](LockEnv& e) { unlink(e.lease_path.c_str()); }},
        {"lease is a symbolic link",
         [](LockEnv& e) {
             // The lease's content, owner and mode stay valid behind the link, so only the link
             // can make it stale.
             std::string real = e.gate.run_dir + "/real";
             rename(e.lease_path.c_str(), real.c_str());
             symlink(real.c_str(), e.lease_path.c_str());
         }},
        {"beat far below zero",
         [](LockEnv& e) {
             // The age would be 5000001 + 9223372036854775807, more than int64_t can hold. Such a
             // beat has to count as not fresh and must not wrap into a small age.
             char text[160];
             std::snprintf(text, sizeof text, "%s %ld %llu -9223372036854775807\n", TEST_TOKEN,
                           active_record.guardian_pid,
                           static_cast<unsigned long long>(active_record.guardian_start));
             put_file(e.lease_path, text, 0600);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new environment for each case reloads the config and clears the record, which undoes
        // what the previous change did to same_boot and active_record.
        LockEnv env;
        name_self_as_guardian(beat);
        ASSERT_TRUE(write_lease());
        // Proves the lease fresh before the change, so that the change alone explains the result
        // after it, at the same point in time.
        ASSERT_TRUE(lease_is_fresh_at(beat + 1));
        c.change(env);
        EXPECT_FALSE(lease_is_fresh_at(beat + 1));
    }
}

TEST(Lease, GuardianThatHasExitedIsNotFresh) {
    LockEnv env;
    Child child(spawn_sleeper(false));
    uint64_t start = child.start();
    ASSERT_NE(0u, start);
    std::strcpy(active_record.token, TEST_TOKEN);
    // The record names the child while the test process writes the lease, so the freshness check
    // has to look at the recorded process and not at the caller.
    active_record.guardian_pid = child.pid;
    active_record.guardian_start = start;
    active_record.beat_ms = 5000000;
    ASSERT_TRUE(write_lease());
    EXPECT_TRUE(lease_is_fresh_at(5000001));
    kill(child.pid, SIGKILL);
    // Waits until the child is really gone, as kill returns before the process has ended.
    child.wait();
    EXPECT_FALSE(lease_is_fresh_at(5000001));
}

TEST(Lease, WriteRefusedForAnotherInstallation) {
    LockEnv env;
    name_self_as_guardian(1000);
    // The record now disagrees with the loaded config, and the refusal must come before any file
    // appears.
    std::strcpy(active_record.token, OTHER_TOKEN);
    EXPECT_FALSE(write_lease());
    EXPECT_FALSE(path_exists(env.lease_path));

    // The config token file was rewritten behind the process's back.
    name_self_as_guardian(1000);
    // The config is not loaded again, so the token in memory still matches the record. The refusal
    // has to come from looking at the file once more.
    ASSERT_TRUE(env.gate.put_config(gate_test::config_text("VRSL-C1-GATE-1", OTHER_TOKEN)));
    EXPECT_FALSE(write_lease());
    EXPECT_FALSE(path_exists(env.lease_path));
}

TEST(Lease, FailedReplacementLeavesNoTemporaryFile) {
    LockEnv env;
    name_self_as_guardian(1000);
    // The name the writer uses for its temporary file: the lease path, a dot and its own pid.
    std::string temp = env.lease_path + "." + std::to_string(getpid());

    // A non-empty directory at the lease path makes the rename fail.
    ASSERT_EQ(0, mkdir(env.lease_path.c_str(), 0700));
    ASSERT_TRUE(put_file(env.lease_path + "/x", ""));
    EXPECT_FALSE(write_lease());
    EXPECT_FALSE(path_exists(temp));

    // A directory at this pid's temporary name is never written through or
    // removed; a file a killed writer of this pid left there is replaced.
    ASSERT_EQ(0, unlink((env.lease_path + "/x").c_str()));
    ASSERT_EQ(0, rmdir(env.lease_path.c_str()));
    ASSERT_EQ(0, mkdir(temp.c_str(), 0700));
    EXPECT_FALSE(write_lease());
    // The directory is still there after the failed write, and no lease was made by way of it.
    EXPECT_TRUE(path_exists(temp));
    EXPECT_FALSE(path_exists(env.lease_path));
    ASSERT_EQ(0, rmdir(temp.c_str()));
    ASSERT_TRUE(put_file(temp, "leftover"));
    EXPECT_TRUE(write_lease());
    // The temporary name is gone because the finished file was renamed over to the lease path.
    EXPECT_FALSE(path_exists(temp));
    EXPECT_TRUE(path_exists(env.lease_path));
}

// Whether another open file could take the lock right now.
bool lock_is_free() { return open_state_lock().valid(); }

// In all of these cases there is nobody to stop, so the lock must come back still held, and the
// sleeping child must not notice anything.
TEST(StopGuardian, NoLiveGuardianKeepsTheSameLock) {
    struct Case {
        const char* name;
        std::function<void(LockEnv&, pid_t child, uint64_t start)> prepare;
    } cases[] = {
        {"no active record", [](LockEnv&, pid_t, uint64_t) {}},
        {"the record names the caller itself",
         [](LockEnv& e, pid_t, uint64_t) {
             // The caller is alive and matches the record by pid and start time, yet it must not
             // signal itself or wait for its own end.
             e.put_active(TEST_TOKEN, static_cast<long>(getpid()), process_start_time(getpid()));
         }},
        {"the record's start time differs",
         [](LockEnv& e, pid_t child, uint64_t start) { e.put_active(TEST_TOKEN, child, start + 1); }},
        {"the record is from another boot",
         [](LockEnv& e, pid_t child, uint64_t start) {
             e.put_active(TEST_TOKEN, child, start);
             same_boot = false;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LockEnv env;
        Child child(spawn_sleeper(false));
        uint64_t start = child.start();
        ASSERT_NE(0u, start);
        c.prepare(env, child.pid, start);

        UniqueFd lock = take_state_lock(STATE_LOCK_WAIT_MS);
        ASSERT_TRUE(lock.valid());
        // Noted before the move, because the moved-from object no longer holds the descriptor.
        const int fd = lock.get();
        UniqueFd after = stop_guardian(std::move(lock));
        EXPECT_EQ(fd, after.get());
        EXPECT_FALSE(lock_is_free());
        // Nothing was signalled.
        EXPECT_EQ(start, process_start_time(child.pid));
    }
}

TEST(StopGuardian, GuardianEndsOnTerminationAndTheLockIsRetaken) {
    LockEnv env;
    Child child(spawn_sleeper(false));
    UniqueFd after = stop_recorded_guardian(env, child, child.start());
    EXPECT_TRUE(after.valid());
    EXPECT_FALSE(lock_is_free());

    // The child is reaped only here, so it was still a zombie when stop_guardian looked. A zombie
    // has to count as ended, or the stop would have waited in vain.
    int status = child.wait();
    EXPECT_TRUE(WIFSIGNALED(status));
    // SIGTERM and not SIGKILL: the guardian is asked to end and gets the chance to restore.
    EXPECT_EQ(SIGTERM, WTERMSIG(status));
}

TEST(StopGuardian, LockIsFreeWhileTheGuardianRestores) {
    LockEnv env;
    // The child plays a guardian that takes the lock on termination and
    // removes its record, as its own restore would.
    sigset_t term, previous;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // Blocked before the fork, so the child inherits the mask and a SIGTERM that comes before its
    // sigwait stays pending and does not kill it.
    sigprocmask(SIG_BLOCK, &term, &previous);
    Child child(fork());
    if (child.pid == 0) {
        int signal_number = 0;
        sigwait(&term, &signal_number);
        // This succeeds only if stop_guardian gives the lock up after signalling. Were it kept,
        // the child would leave with status 2.
        UniqueFd lock = take_state_lock(STATE_LOCK_WAIT_MS);
        if (!lock.valid()) _exit(2);
        unlink(env.gate.state_file("active").c_str());
        // _exit skips the destructor of the child's copy of env, which belongs to the parent. The
        // lock goes with the process.
        _exit(0);
    }
    // Only the parent needs its old mask back; the child has already left the block above.
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    UniqueFd after = stop_recorded_guardian(env, child, child.start());
    EXPECT_TRUE(after.valid());
    EXPECT_FALSE(path_exists(env.gate.state_file("active")));

    int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(StopGuardian, GuardianIgnoringTerminationFailsAndReleasesTheLock) {
    LockEnv env;
    Child child(spawn_sleeper(true));
    uint64_t start = child.start();
    int64_t begin = monotonic_ms();
    UniqueFd after = stop_recorded_guardian(env, child, start);
    EXPECT_FALSE(after.valid());
    // The guardian gets about three seconds to end, and the bound sits 100 ms below that.
    EXPECT_GE(elapsed_since(begin), 2900);
    EXPECT_TRUE(lock_is_free());
    // The child still runs: after the failed wait no stronger signal follows. Child's destructor
    // kills it later.
    EXPECT_EQ(start, process_start_time(child.pid));
}

TEST(StopGuardian, RecordOfAnotherInstallationOrUnreadableFails) {
    struct Case {
        const char* name;
        // Each case leaves something that cannot be accounted for, so the stop fails and gives the
        // lock up, in contrast to the cases where no live guardian is left.
        std::function<void(LockEnv&)> prepare;
    } cases[] = {
        // A guardian of another installation that still lives is not ours to stop.
        {"record of another token, guardian alive",
         [](LockEnv& e) { e.put_active(OTHER_TOKEN, static_cast<long>(getpid()), process_start_time(getpid())); }},
        {"record unreadable", [](LockEnv& e) { put_file(e.gate.state_file("active"), "garbage\n"); }},
        {"config changed",
         [](LockEnv& e) { e.gate.put_config(gate_test::config_text("VRSL-C1-GATE-1", OTHER_TOKEN)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LockEnv env;
        c.prepare(env);
        UniqueFd lock = take_state_lock(STATE_LOCK_WAIT_MS);
        ASSERT_TRUE(lock.valid());
        // The first case names this test process, so a signal sent by mistake would end the whole
        // test run.
        EXPECT_FALSE(stop_guardian(std::move(lock)).valid());
        EXPECT_TRUE(lock_is_free());
    }
}

// Another installation's leftover whose guardian is gone is handed back to
// the disarm, which undoes it: the same lock, nothing signalled.
TEST(StopGuardian, RecordOfAnotherInstallationWithItsGuardianGoneKeepsTheLock) {
    // The foreign token is the same as in the failing case above. What differs is that the
    // recorded process no longer exists, and that alone turns the result into a kept lock.
    LockEnv env;
    Child child(spawn_sleeper(false));
    const uint64_t start = child.start();
    ASSERT_NE(0u, start);
    ASSERT_TRUE(env.put_active(OTHER_TOKEN, child.pid, start + 1));  // not that process
    UniqueFd lock = take_state_lock(STATE_LOCK_WAIT_MS);
    ASSERT_TRUE(lock.valid());
    const int held = lock.get();
    UniqueFd after = stop_guardian(std::move(lock));
    EXPECT_EQ(held, after.get());
    EXPECT_FALSE(lock_is_free());
    EXPECT_EQ(start, process_start_time(child.pid));
}

}  // namespace

namespace {

// A RunDir that someone else made, or that leads elsewhere, is never used:
// the lease is neither written into it nor read from it.
TEST(Lease, NeitherWrittenNorReadInAnUntrustedRunDir) {
    struct Case {
        const char* name;
        // An ASSERT in one of these functions leaves only that function. The rmdir calls work
        // because the lease has been moved out of the RunDir before.
        std::function<void(const std::string& run, const std::string& elsewhere)> squat;
    } cases[] = {
        {"link to another directory",
         [](const std::string& run, const std::string& elsewhere) {
             ASSERT_EQ(0, rmdir(run.c_str()));
             ASSERT_EQ(0, symlink(elsewhere.c_str(), run.c_str()));
         }},
        {"directory of another owner",
         [](const std::string& run, const std::string&) { ASSERT_EQ(0, chown(run.c_str(), FOREIGN_UID, 0)); }},
        {"open to others", [](const std::string& run, const std::string&) { ASSERT_EQ(0, chmod(run.c_str(), 0755)); }},
        {"a regular file",
         [](const std::string& run, const std::string&) {
             ASSERT_EQ(0, rmdir(run.c_str()));
             ASSERT_TRUE(put_file(run, ""));
         }},
        {"missing", [](const std::string& run, const std::string&) { ASSERT_EQ(0, rmdir(run.c_str())); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LockEnv env;
        const std::string elsewhere = env.gate.dir.file("elsewhere");
        // A private directory of the right owner, so in the link case nothing but the link itself
        // speaks against it.
        ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
        name_self_as_guardian(5000000);
        ASSERT_TRUE(write_lease());
        // The lease was good in the proper RunDir, so its content cannot be the reason for the
        // refusal later.
        ASSERT_TRUE(lease_is_fresh_at(5000001));
        // A lease the squatter prepared where the link leads.
        ASSERT_EQ(0, rename(env.lease_path.c_str(), (elsewhere + "/gate.lease").c_str()));
        // Kept for comparison: a write that followed the link would replace this content.
        const std::string planted = get_file(elsewhere + "/gate.lease");
        c.squat(env.gate.run_dir, elsewhere);

        EXPECT_FALSE(run_dir_usable());
        EXPECT_FALSE(lease_is_fresh_at(5000001));
        EXPECT_FALSE(write_lease());
        // Even a refused write could have gone through the link first, so the content is compared
        // and not just the return value.
        EXPECT_EQ(planted, get_file(elsewhere + "/gate.lease"));
        // Nothing else appeared there: no temporary file either.
        EXPECT_FALSE(path_exists(elsewhere + "/gate.lease." + std::to_string(getpid())));
        // Also looks under the RunDir's own name, for the cases where it is a real directory that
        // must not be written to.
        EXPECT_FALSE(path_exists(env.gate.run_dir + "/gate.lease." + std::to_string(getpid())));
    }
}

}  // namespace
