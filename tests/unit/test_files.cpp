/*
 * Exercises the gate's file helpers on real files in temporary directories: small bounded reads,
 * atomic replacement of state files, removal of the active record, and the ownership and mode
 * checks on paths. A TestGate supplies the profile and the state directory that the strict reads
 * and the state writes work with, so a test creates one before it calls them. Many cases change
 * owners or drop to another user, so the tests have to run as root. Failure cases compare the
 * directory listing before and after, which is how a stray temporary file shows up.
 */
#include "gate/files.h"
#include "gate/lock_file.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <functional>
#include <set>

#include "gate_test_support.h"

using namespace gate_test;

namespace {

// Entries of a directory other than "." and "..".
std::set<std::string> list_dir(const std::string& path) {
    std::set<std::string> names;
    DIR* d = opendir(path.c_str());
    // A directory that cannot be opened looks the same as an empty one, so a test that expects an
    // empty set should know that the directory exists.
    if (d == nullptr) return names;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    closedir(d);
    return names;
}

// The temporary name write_state_file uses for a writer in this process. A child made by as_nobody
// has another pid, so its temporary file has a different name from the one computed here in the
// parent.
std::string temp_name(const std::string& name) { return "." + name + "." + std::to_string(getpid()); }

// Reads through read_small_file and copies the text to out on success; on failure out keeps what
// it had.
long read_str(const std::string& path, std::string* out, size_t capacity, bool strict) {
    // Filling the buffer with a letter makes the terminator check below meaningful: a zero found
    // at index n was put there by the reader.
    std::string buffer(capacity, 'x');
    long n = read_small_file(path.c_str(), buffer.data(), capacity, strict);
    if (n >= 0) {
        EXPECT_EQ('\0', buffer[static_cast<size_t>(n)]);
        *out = buffer.substr(0, static_cast<size_t>(n));
    }
    return n;
}

// Runs fn in a child that has given up root for the nobody user; the
// child's answer, or false when it could not run.
bool as_nobody(const std::function<bool()>& fn) {
    pid_t pid = fork();
    // The child leaves through _exit, so it neither runs the parent's exit handlers nor carries on
    // with the remaining tests.
    if (pid == 0) {
        // The group has to go first: after setuid the process is no longer root and could not
        // change its group. Exit code 2 is kept apart from fn's answers, 1 for true and 0 for
        // false.
        if (setgid(FOREIGN_UID) != 0 || setuid(FOREIGN_UID) != 0) _exit(2);
        _exit(fn() ? 1 : 0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return false;
    // Callers that expect a refusal would be satisfied by the false returned for exit code 2, so a
    // child that stayed root is reported as a test failure of its own.
    EXPECT_NE(2, WEXITSTATUS(status)) << "could not drop privileges";
    return WEXITSTATUS(status) == 1;
}

}  // namespace

// The capacity counts the terminator, so a buffer of 16 takes at most 15 bytes. A longer file
// gives -1 and is not cut to fit, and an empty file is a success with length 0, even with a
// capacity of 1.
TEST(ReadSmallFile, CapacityBoundaries) {
    TestGate gate;  // strict mode reads the profile
    struct Case {
        size_t length;
        size_t capacity;
        long expected;
    } cases[] = {
        {0, 16, 0},    // empty file
        {15, 16, 15},  // exactly capacity - 1 bytes
        {16, 16, -1},  // one byte more
        {40, 16, -1},
        {0, 1, 0},
        {1, 1, -1},
        {5000, 4096, -1},  // spans several reads
        {4095, 4096, 4095},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes, capacity " << c.capacity);
        std::string text(c.length, 'a');
        // A repeating alphabet instead of one letter lets the comparison notice bytes that were
        // lost or put in the wrong place between two reads.
        for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>('a' + i % 26);
        ASSERT_TRUE(put_file(gate.dir.file("f"), text));
        // The limits are the same in both modes, and the strict pass also shows that put_file's
        // default owner and mode satisfy this profile.
        for (bool strict : {false, true}) {
            std::string got;
            EXPECT_EQ(c.expected, read_str(gate.dir.file("f"), &got, c.capacity, strict));
            if (c.expected >= 0) {
                EXPECT_EQ(text, got);
            }
        }
    }
}

// The NUL stands first, in the middle and last. A caller that treats the buffer as a C string
// would otherwise see a shorter text than the returned length says.
TEST(ReadSmallFile, RefusesAnyNulByte) {
    TempDir dir;
    // The explicit length of 4 is needed: built from the literal alone, the string would end at
    // the first NUL.
    for (std::string text : {std::string("\0abc", 4), std::string("ab\0c", 4), std::string("abc\0", 4)}) {
        ASSERT_TRUE(put_file(dir.file("f"), text));
        std::string got;
        EXPECT_EQ(-1, read_str(dir.file("f"), &got, 64, false));
    }
}

TEST(ReadSmallFile, NeverFollowsSymbolicLinks) {
    TestGate gate;
    ASSERT_TRUE(put_file(gate.dir.file("target"), "text", 0600));
    ASSERT_EQ(0, symlink(gate.dir.file("target").c_str(), gate.dir.file("link").c_str()));
    std::string got;
    // The target itself passes the strict read with its 4 bytes, so the two refusals that follow
    // are due to the link.
    EXPECT_EQ(4, read_str(gate.dir.file("target"), &got, 64, true));
    EXPECT_EQ(-1, read_str(gate.dir.file("link"), &got, 64, true));
    EXPECT_EQ(-1, read_str(gate.dir.file("link"), &got, 64, false));
}

// Both gates demand root as owner. The c1 profile then refuses any group or other bit, so 0400 and
// even 0000 pass, while the keyfilter profile wants the nine permission bits to be exactly 0600.
// Root can open a file of mode 0000, which is why that row can be read at all.
TEST(ReadSmallFile, StrictRuleOfEachGate) {
    struct Case {
        mode_t mode;
        uid_t uid;
        bool c1_accepts;
        bool keyfilter_accepts;
    } cases[] = {
        {0600, 0, true, true},
        {0400, 0, true, false},
        {0700, 0, true, false},
        {0200, 0, true, false},
        {0000, 0, true, false},
        {0640, 0, false, false},
        {0604, 0, false, false},
        {0610, 0, false, false},
        {0601, 0, false, false},
        {04600, 0, true, true},  // set-id and sticky bits are not examined
        {07600, 0, true, true},
        {0600, FOREIGN_UID, false, false},
        {0400, FOREIGN_UID, false, false},
    };
    for (bool keyfilter : {false, true}) {
        // The strict rule comes from the profile in force, so the gate is built anew for each of
        // the two passes and has to outlive the reads below.
        TestGate gate(keyfilter ? keyfilter_like_profile() : c1_like_profile());
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (keyfilter ? "keyfilter" : "c1") << " mode 0"
                                            << std::oct << c.mode << std::dec << " uid " << c.uid);
            ASSERT_TRUE(put_file(gate.state_file("f"), "x", c.mode, c.uid));
            std::string got;
            // The file holds one byte, so a result of 1 means that it was accepted and read.
            bool accepted = read_str(gate.state_file("f"), &got, 64, true) == 1;
            EXPECT_EQ(keyfilter ? c.keyfilter_accepts : c.c1_accepts, accepted);
            // The part of the rule that a refused file breaks is named.
            struct stat st {};
            // lstat describes the entry itself, so a link would be judged as a link and not by its
            // target.
            ASSERT_EQ(0, lstat(gate.state_file("f").c_str(), &st));
            // The owner is looked at before the mode: a foreign file of mode 0400 breaks both
            // parts of the keyfilter rule and is reported as not_root.
            const char* problem = strict_file_problem(st);
            if (accepted)
                EXPECT_EQ(nullptr, problem);
            else
                EXPECT_STREQ(c.uid != 0 ? "not_root" : "mode", problem);
            // Non-strict mode checks nothing about the file.
            EXPECT_EQ(1, read_str(gate.state_file("f"), &got, 64, false));
        }
    }
}

// The strict read turns a directory away by its type. Without the strict rule there is no such
// check, and the result is still -1 because read fails on a directory.
TEST(ReadSmallFile, StrictModeWantsARegularFile) {
    TestGate gate;
    std::string got;
    EXPECT_EQ(-1, read_str(gate.state_dir, &got, 64, true));
    struct stat st {};
    ASSERT_EQ(0, lstat(gate.state_dir.c_str(), &st));
    EXPECT_STREQ("not_regular", strict_file_problem(st));
    EXPECT_EQ(-1, read_str(gate.state_dir, &got, 64, false));  // reading a directory fails
    EXPECT_EQ(-1, read_str(gate.state_file("missing"), &got, 64, false));
}

// Files under /proc report a size of 0, so the reader has to read until the end of input and
// cannot rely on the size from stat.
TEST(ReadSmallFile, ReadsProcFilesInNonStrictMode) {
    std::string got;
    long n = read_str("/proc/self/stat", &got, 4096, false);
    ASSERT_GT(n, 0);
    // The stat line starts with the pid and the program name in parentheses. For pid 123 the first
    // 3 + 2 characters are "123 (".
    EXPECT_EQ(std::to_string(getpid()) + " (", got.substr(0, std::to_string(getpid()).size() + 2));
}

// A held read may reuse its open descriptor, but must give what opening the path again would give.
// The steps form one history on a single path, so their order matters: each starts from the state
// the one before it left.
TEST(ReadSmallFileHeld, AgreesWithAFreshReadAfterEveryChange) {
    TestGate gate;  // the strict rule
    const std::string path = gate.state_file("record");
    const std::string elsewhere = gate.dir.file("elsewhere");
    ASSERT_TRUE(put_file(elsewhere, "linked\n"));
    // The rename puts a new inode at the path, while a descriptor opened earlier still refers to
    // the old one. A held read that looked at its descriptor alone would go on returning the old
    // text.
    const auto rename_in = [&](const std::string& text) {
        return put_file(path + ".new", text) && rename((path + ".new").c_str(), path.c_str()) == 0;
    };
    // The capacity is 16 throughout, so the step that writes 16 bytes is one too long. After a
    // step whose read is refused, the next successful read is expected on a different descriptor,
    // even where the inode is the same, as when the mode goes from 0640 back to 0600.
    struct Step {
        const char* what;
        std::function<bool()> change;
        bool same_descriptor;  // the held descriptor serves the read
    } steps[] = {
        {"first read", [&] { return put_file(path, "one\n"); }, false},
        {"read again", [] { return true; }, true},
        {"written in place, same size", [&] { return put_file(path, "two\n"); }, true},
        {"written in place, longer", [&] { return put_file(path, "three\n"); }, true},
        {"written in place, empty", [&] { return put_file(path, ""); }, true},
        {"written in place, too long", [&] { return put_file(path, std::string(16, 'x')); }, false},
        {"replaced by rename", [&] { return rename_in("four\n"); }, false},
        {"group bits", [&] { return chmod(path.c_str(), 0640) == 0; }, false},
        {"private again", [&] { return chmod(path.c_str(), 0600) == 0; }, false},
        {"another owner", [&] { return chown(path.c_str(), FOREIGN_UID, 0) == 0; }, false},
        {"root's again", [&] { return chown(path.c_str(), 0, 0) == 0; }, false},
        {"a link in its place",
         [&] { return unlink(path.c_str()) == 0 && symlink(elsewhere.c_str(), path.c_str()) == 0; }, false},
        {"gone", [&] { return unlink(path.c_str()) == 0; }, false},
        {"back", [&] { return put_file(path, "five\n"); }, false},
    };
    // The holder lives across the whole loop, since its state from one step is what the next step
    // tests. Starting previous at -1 makes the first successful read count as a new descriptor.
    HeldFile held;
    int previous = -1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(step.change());
        std::string fresh;
        // The fresh read sets the expectation, so the table need not list a result for each step.
        const long expected = read_str(path, &fresh, 16, true);
        char buffer[16];
        // The path is absolute, so AT_FDCWD has no influence on where it leads.
        EXPECT_EQ(expected, read_small_file_held(held, AT_FDCWD, path.c_str(), buffer, sizeof buffer, true));
        // After a refused read neither the buffer nor the descriptor is compared; the equal return
        // value is all that is asked.
        if (expected >= 0) {
            EXPECT_EQ(fresh, std::string(buffer));
            EXPECT_EQ(step.same_descriptor, held.fd.get() == previous);
        }
        // Recorded after failures too, so the next step is compared with whatever the holder kept.
        previous = held.fd.get();
    }
}

// The second text is longer than the first and the third file is empty: replacing does not depend
// on the old length, and an empty text gives an empty file instead of an error.
TEST(WriteStateFile, CreatesAndReplacesWithAPrivateFile) {
    for (bool keyfilter : {false, true}) {
        TestGate gate(keyfilter ? keyfilter_like_profile() : c1_like_profile());
        ASSERT_TRUE(write_state_file("stopped", "first\n"));
        EXPECT_EQ("first\n", get_file(gate.state_file("stopped")));
        ASSERT_TRUE(write_state_file("stopped", "second line\n"));
        EXPECT_EQ("second line\n", get_file(gate.state_file("stopped")));
        ASSERT_TRUE(write_state_file("empty", ""));
        EXPECT_EQ("", get_file(gate.state_file("empty")));

        struct stat st;
        ASSERT_EQ(0, lstat(gate.state_file("stopped").c_str(), &st));
        // The mask takes in the set-id and sticky bits as well, so the mode must be 0600 and
        // nothing else.
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_EQ(0u, st.st_uid);
        // What was written passes the gate's own strict read.
        std::string got;
        // 12 is the length of "second line" with its line feed.
        EXPECT_EQ(12, read_str(gate.state_file("stopped"), &got, 160, true));
        // With just the two final names in the listing, no temporary file has outlived its write.
        EXPECT_EQ((std::set<std::string>{"stopped", "empty"}), list_dir(gate.state_dir));
    }
}

// The new text arrives by a rename over the name, which replaces the link as a directory entry and
// leaves the file it points to alone.
TEST(WriteStateFile, ReplacesASymbolicLinkInsteadOfWritingThroughIt) {
    TestGate gate;
    ASSERT_TRUE(put_file(gate.dir.file("outside"), "outside\n"));
    ASSERT_EQ(0, symlink(gate.dir.file("outside").c_str(), gate.state_file("active").c_str()));
    ASSERT_TRUE(write_state_file("active", "new\n"));
    EXPECT_EQ("outside\n", get_file(gate.dir.file("outside")));
    EXPECT_EQ("new\n", get_file(gate.state_file("active")));
}

// Whatever step fails, the final path keeps its old text, and the only
// temporary file left is one that was there before the attempt.
TEST(WriteStateFile, FailureLeavesOldTextAndNoNewTemporaryFile) {
    const std::string name = "active";
    // At 64 KiB the text is far above the 4096-byte limit set below, so that write is cut off
    // after part of the text has gone out.
    const std::string big(64 * 1024, 'n');
    // arrange sets up the obstacle in a gate whose final file already holds the old text, and
    // attempt returns what write_state_file answered.
    struct Case {
        const char* what;
        std::function<void(TestGate&)> arrange;
        std::function<bool()> attempt;
        bool temporary_left;  // a leftover that must stay where it was
    };
    const std::function<bool()> plain_write = [&] { return write_state_file(name.c_str(), big.c_str()); };
    Case cases[] = {
        {"a symbolic link at the temporary name",
         [&](TestGate& g) {
             // The link dangles. Opening the temporary name through it would create the file
             // elsewhere, which the end of the loop checks for.
             ASSERT_EQ(0, symlink(g.dir.file("elsewhere").c_str(), g.state_file(temp_name(name)).c_str()));
         },
         plain_write, true},
        {"a write that fails part way (file size limit)", [](TestGate&) {},
         [&] {
             struct rlimit old_limit, limit;
             getrlimit(RLIMIT_FSIZE, &old_limit);
             limit = old_limit;
             // Lowering just the soft limit lets the old value be put back afterwards.
             limit.rlim_cur = 4096;
             // By default SIGXFSZ ends the process. With the signal ignored, the write past the
             // limit fails with EFBIG and the writer can clean up.
             signal(SIGXFSZ, SIG_IGN);
             setrlimit(RLIMIT_FSIZE, &limit);
             bool ok = write_state_file(name.c_str(), big.c_str());
             // The limit applies to the whole process, so it is lifted before anything else writes
             // a file.
             setrlimit(RLIMIT_FSIZE, &old_limit);
             signal(SIGXFSZ, SIG_DFL);
             return ok;
         },
         false},
        {"a rename that fails (the final name is a non-empty directory)",
         [&](TestGate& g) {
             // A regular file cannot be renamed over a directory, so the write gets as far as its
             // last step. The old text moves into a file inside, where the check after the attempt
             // looks for it.
             ASSERT_EQ(0, unlink(g.state_file(name).c_str()));
             ASSERT_EQ(0, mkdir(g.state_file(name).c_str(), 0700));
             ASSERT_TRUE(put_file(g.state_file(name) + "/keep", "old\n"));
         },
         plain_write, false},
        {"an unwritable StateDir",
         [&](TestGate& g) {
             // Mode 0711 lets the other user pass through the parent directory. With 0755 on the
             // state directory it can reach the place but cannot create the temporary file there.
             ASSERT_EQ(0, chmod(g.dir.path().c_str(), 0711));
             ASSERT_EQ(0, chmod(g.state_dir.c_str(), 0755));
         },
         [&] { return as_nobody(plain_write); }, false},
        {"a rename refused in a sticky StateDir",
         [&](TestGate& g) {
             ASSERT_EQ(0, chmod(g.dir.path().c_str(), 0711));
             // Anyone may create a file in this directory, so the temporary file is made. The
             // sticky bit then forbids replacing root's file, and the writer has to remove its own
             // temporary file again.
             ASSERT_EQ(0, chmod(g.state_dir.c_str(), 01777));
         },
         [&] { return as_nobody(plain_write); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestGate gate;
        ASSERT_TRUE(put_file(gate.state_file(name), "old\n", 0600));
        c.arrange(gate);
        // An ASSERT inside arrange returns from that lambda alone, so the loop has to ask whether
        // the set-up failed.
        if (testing::Test::HasFatalFailure()) return;
        std::set<std::string> before = list_dir(gate.state_dir);
        // Taken before the attempt, so that an entry which was already there can be compared with
        // itself afterwards.
        std::string leftover = get_file(gate.state_file(temp_name(name)));

        EXPECT_FALSE(c.attempt());

        struct stat st;
        ASSERT_EQ(0, lstat(gate.state_file(name).c_str(), &st));
        // In the rename case the final name is a directory, and the old text is in the file inside
        // it.
        const std::string holder = S_ISREG(st.st_mode) ? gate.state_file(name) : gate.state_file(name) + "/keep";
        EXPECT_TRUE(get_file(holder) == "old\n");  // not printed: it may be the big text
        // This also catches a temporary file left by the child of as_nobody, whose pid gives it a
        // name that the next check does not look for.
        EXPECT_EQ(before, list_dir(gate.state_dir));  // nothing added, nothing removed
        // The leftover is a dangling link, so path_exists has to report the entry itself and not
        // what it points to.
        EXPECT_EQ(c.temporary_left, path_exists(gate.state_file(temp_name(name))));
        if (c.temporary_left) {
            EXPECT_EQ(leftover, get_file(gate.state_file(temp_name(name))));
        }
        EXPECT_FALSE(path_exists(gate.dir.file("elsewhere")));
    }
}

// A writer killed between creating its temporary file and renaming it
// leaves the file; a later writer that gets the same pid (after a boot, say)
// removes it instead of failing for good.
TEST(WriteStateFile, ReplacesATemporaryFileLeftByAKilledWriterWithItsPid) {
    TestGate gate;
    ASSERT_TRUE(put_file(gate.state_file("active"), "old\n", 0600));
    // The write below runs in this same process and so picks this very name. A regular file there
    // is cleared, unlike the symbolic link in the table above, which makes the write fail and
    // stays.
    ASSERT_TRUE(put_file(gate.state_file(temp_name("active")), "half", 0600));
    EXPECT_TRUE(write_state_file("active", "new\n"));
    EXPECT_EQ("new\n", get_file(gate.state_file("active")));
    EXPECT_FALSE(path_exists(gate.state_file(temp_name("active"))));
}

// The same writer succeeds in the set-ups above once the obstacle is gone,
// so the failures are caused by the obstacle alone.
TEST(WriteStateFile, SucceedsForAnotherUserWhereItMayWrite) {
    TestGate gate;
    ASSERT_EQ(0, chmod(gate.dir.path().c_str(), 0711));
    // Owning the directory is enough to create and rename in it. The 0711 on its parent is still
    // needed to reach it.
    ASSERT_EQ(0, chown(gate.state_dir.c_str(), FOREIGN_UID, FOREIGN_UID));
    EXPECT_TRUE(as_nobody([] { return write_state_file("active", "new\n"); }));
    EXPECT_EQ("new\n", get_file(gate.state_file("active")));
}

// A missing state directory is an error and is not created on the way.
TEST(WriteStateFile, FailsWithoutAStateDir) {
    TestGate gate;
    ASSERT_EQ(0, rmdir(gate.state_dir.c_str()));
    EXPECT_FALSE(write_state_file("active", "x\n"));
    EXPECT_FALSE(path_exists(gate.state_dir));
}

// Success means that the record is gone and the directory was synced. A record that was never
// there counts as gone, so the call can be repeated.
TEST(RemoveActiveRecord, RemovesOrFindsNothingAndSyncs) {
    TestGate gate;
    ASSERT_TRUE(put_file(gate.state_file("active"), "record\n"));
    ASSERT_TRUE(put_file(gate.state_file("stopped"), "keep\n"));
    EXPECT_TRUE(remove_active_record());
    EXPECT_FALSE(path_exists(gate.state_file("active")));
    EXPECT_EQ("keep\n", get_file(gate.state_file("stopped")));
    EXPECT_TRUE(remove_active_record());  // already gone

    ASSERT_EQ(0, mkdir(gate.state_file("active").c_str(), 0700));  // cannot be unlinked
    EXPECT_FALSE(remove_active_record());
    // Cleared so that the last failure below has one cause, the missing directory.
    ASSERT_EQ(0, rmdir(gate.state_file("active").c_str()));

    // rmdir takes only empty directories, so the other state file has to go first.
    ASSERT_EQ(0, unlink(gate.state_file("stopped").c_str()));
    ASSERT_EQ(0, rmdir(gate.state_dir.c_str()));  // the directory cannot be synced
    // The record is absent here, which was a success above; it is the directory that makes this
    // fail.
    EXPECT_FALSE(remove_active_record());
}

// The ancestors are judged and the last component is not, so it may be missing. An ancestor has to
// be a real directory owned by root, and group or world write access is accepted on it only with
// the sticky bit, where users cannot rename or delete each other's entries.
TEST(PathParentsTrusted, Table) {
    TempDir dir;  // root-owned, 0700
    auto mk = [&](const std::string& name, mode_t mode, uid_t uid = 0) { make_dir(dir.file(name), mode, uid); };
    mk("ok", 0755);
    mk("foreign", 0755, FOREIGN_UID);
    mk("group_writable", 0775);
    mk("world_writable", 0777);
    mk("sticky_world", 01777);
    mk("sticky_group", 01770);
    ASSERT_TRUE(put_file(dir.file("file"), "x"));
    ASSERT_EQ(0, symlink(dir.file("ok").c_str(), dir.file("link").c_str()));

    // With the leading slash this makes 4095 bytes, the longest path accepted. No file system
    // lookup of such a name could succeed, so the row also shows that the last component is not
    // looked up.
    const std::string long_name(4094, 'a');
    struct Case {
        std::string path;
        bool expected;
    } cases[] = {
        {"/", true},
        {"/tmp/anything", true},  // /tmp is root-owned with mode 1777
        {dir.file("ok/x"), true},
        {dir.file("ok/"), true},
        {dir.file("ok/missing-last-component"), true},
        {dir.file("sticky_world/x"), true},
        {dir.file("sticky_group/x"), true},
        {dir.file("foreign/x"), false},
        {dir.file("group_writable/x"), false},
        {dir.file("world_writable/x"), false},
        {dir.file("missing/x"), false},
        {dir.file("file/x"), false},
        {dir.file("link/x"), false},  // an ancestor that is a symbolic link
        {"relative/path", false},
        {"", false},
        {"/" + long_name, true},         // 4095 bytes: only the root and the last component
        {"/" + long_name + "a", false},  // 4096 bytes
    };
    for (const Case& c : cases) {
        // A path of some 4 KB would swamp the failure message, so its length stands in for it.
        SCOPED_TRACE(c.path.size() > 200 ? std::to_string(c.path.size()) + " bytes" : c.path);
        EXPECT_EQ(c.expected, path_parents_trusted(c.path.c_str()));
    }
}

// Here the entry itself is judged: it must be root's, of the requested kind, and without write
// access for group or others. The sticky bit gives no exemption as it does for ancestors, so 1777
// is refused, and set-id bits do not matter, so 4755 passes.
TEST(PathIsTrusted, Table) {
    TempDir dir;
    struct Case {
        const char* name;
        mode_t mode;
        uid_t uid;
        bool directory;
        bool as_file;
        bool as_directory;
    } cases[] = {
        {"f0755", 0755, 0, false, true, false},
        {"f0644", 0644, 0, false, true, false},
        {"f0600", 0600, 0, false, true, false},
        {"f0664", 0664, 0, false, false, false},
        {"f0646", 0646, 0, false, false, false},
        {"f4755", 04755, 0, false, true, false},
        {"foreign", 0755, FOREIGN_UID, false, false, false},
        {"d0755", 0755, 0, true, false, true},
        {"d0775", 0775, 0, true, false, false},
        {"d1777", 01777, 0, true, false, false},
        {"dforeign", 0755, FOREIGN_UID, true, false, false},
    };
    for (const Case& c : cases) {
        std::string path = dir.file(c.name);
        if (c.directory) {
            ASSERT_EQ(0, mkdir(path.c_str(), 0700));
        } else {
            ASSERT_TRUE(put_file(path, "x"));
        }
        ASSERT_EQ(0, chown(path.c_str(), c.uid, 0));
        // The mode is set last for two reasons: the umask may trim what mkdir was given, and a
        // change of owner can clear the set-id bits of an executable file.
        ASSERT_EQ(0, chmod(path.c_str(), c.mode));
        SCOPED_TRACE(c.name);
        // Both questions are asked about each entry, so a file must not pass as a directory nor a
        // directory as a file.
        EXPECT_EQ(c.as_file, path_is_trusted(path.c_str(), false));
        EXPECT_EQ(c.as_directory, path_is_trusted(path.c_str(), true));
    }
    ASSERT_EQ(0, symlink(dir.file("f0755").c_str(), dir.file("link").c_str()));
    // The link points to f0755, which passes by itself, so the link is what is refused. Unlike an
    // ancestor check, a missing entry is refused too.
    EXPECT_FALSE(path_is_trusted(dir.file("link").c_str(), false));
    EXPECT_FALSE(path_is_trusted(dir.file("missing").c_str(), false));
}

// In contrast to path_parents_trusted, a missing ancestor is accepted here, since nothing below it
// exists. What does exist on the way is still judged, so foreign/target fails on its parent
// although the target is missing.
TEST(ExistingPathTrusted, WhateverExistsMustBeRoots) {
    TempDir dir;
    auto mk = [&](const std::string& name, mode_t mode, uid_t uid = 0) { make_dir(dir.file(name), mode, uid); };
    mk("ok", 0755);
    mk("ok/target", 0755);
    mk("foreign", 0755, FOREIGN_UID);
    mk("ok/foreign_target", 0755, FOREIGN_UID);
    ASSERT_EQ(0, symlink(dir.file("ok").c_str(), dir.file("link").c_str()));
    ASSERT_EQ(0, symlink(dir.file("ok/target").c_str(), dir.file("ok/link_target").c_str()));
    // The fifo is root's and private, so neither owner nor mode explains its refusal; its type
    // does.
    ASSERT_EQ(0, mkfifo(dir.file("ok/fifo").c_str(), 0600));
    struct Case {
        std::string path;
        bool expected;
    } cases[] = {
        {dir.file("ok/target"), true},
        {dir.file("ok/missing"), true},           // the last component may be missing
        {dir.file("missing/deeper/target"), true},  // so may an ancestor, and all below it
        {dir.file("foreign/target"), false},      // even when the target itself is missing
        {dir.file("ok/foreign_target"), false},
        {dir.file("link/target"), false},         // an ancestor that is a link
        {dir.file("ok/link_target"), false},      // a link at the path itself
        {dir.file("ok/fifo"), false},
        {"relative/path", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.expected, existing_path_trusted(c.path.c_str(), true));
    }
}

// Unlike write_state_file, these helpers take an open directory and a temporary name chosen by the
// caller. Names are resolved from the descriptor, so they keep meaning the same directory whatever
// happens to its path.
TEST(VolatileFileAt, ReplacesAndReadsThroughTheDirectoryDescriptor) {
    TestGate gate;  // the strict rule of the reads
    TempDir dir;
    ASSERT_EQ(0, mkdir(dir.file("run").c_str(), 0700));
    const UniqueFd run = open_private_dir(dir.file("run").c_str());
    ASSERT_TRUE(run.valid());
    ASSERT_TRUE(replace_volatile_file_at(run.get(), "lease", "lease.1", "one\n"));
    // The second call uses the same temporary name, which therefore has to be free again after the
    // first.
    ASSERT_TRUE(replace_volatile_file_at(run.get(), "lease", "lease.1", "two\n"));
    EXPECT_EQ("two\n", get_file(dir.file("run/lease")));
    EXPECT_EQ(std::set<std::string>{"lease"}, list_dir(dir.file("run")));
    struct stat status;
    ASSERT_EQ(0, lstat(dir.file("run/lease").c_str(), &status));
    EXPECT_EQ(0600u, status.st_mode & 07777);

    char buffer[16];
    EXPECT_EQ(4, read_small_file_at(run.get(), "lease", buffer, sizeof buffer, true));
    EXPECT_STREQ("two\n", buffer);
    EXPECT_EQ(-1, read_small_file_at(run.get(), "missing", buffer, sizeof buffer, true));

    // The directory was renamed away and another put in its place: the
    // descriptor still reaches the one that was checked.
    ASSERT_EQ(0, rename(dir.file("run").c_str(), dir.file("moved").c_str()));
    ASSERT_EQ(0, mkdir(dir.file("run").c_str(), 0700));
    ASSERT_TRUE(replace_volatile_file_at(run.get(), "lease", "lease.1", "three\n"));
    // The text went to the renamed directory and the newcomer at the old path stayed empty, so the
    // path was not looked up again.
    EXPECT_EQ("three\n", get_file(dir.file("moved/lease")));
    EXPECT_TRUE(list_dir(dir.file("run")).empty());

    // A link at the name is read as nothing and replaced, never written through.
    ASSERT_TRUE(put_file(dir.file("elsewhere"), "kept\n"));
    // symlink fails on a name that is taken, so the file has to go first.
    ASSERT_EQ(0, unlink(dir.file("moved/lease").c_str()));
    ASSERT_EQ(0, symlink(dir.file("elsewhere").c_str(), dir.file("moved/lease").c_str()));
    // Refused without the strict rule as well, so not following links does not depend on it.
    EXPECT_EQ(-1, read_small_file_at(run.get(), "lease", buffer, sizeof buffer, false));
    ASSERT_TRUE(replace_volatile_file_at(run.get(), "lease", "lease.1", "four\n"));
    EXPECT_EQ("kept\n", get_file(dir.file("elsewhere")));
    EXPECT_EQ("four\n", get_file(dir.file("moved/lease")));
}

// Two kinds of failure are told apart: a temporary file the call made itself is removed, an entry
// it did not make stays.
TEST(VolatileFileAt, FailureLeavesNoTemporaryEntryButKeepsSomeoneElses) {
    TempDir dir;
    const UniqueFd run(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(run.valid());
    // A non-empty directory at the name makes the rename fail.
    ASSERT_EQ(0, mkdir(dir.file("lease").c_str(), 0700));
    ASSERT_TRUE(put_file(dir.file("lease/x"), ""));
    EXPECT_FALSE(replace_volatile_file_at(run.get(), "lease", "lease.1", "text\n"));
    // The listing shows that lease.1, created before the rename failed, is gone again.
    EXPECT_EQ((std::set<std::string>{"lease"}), list_dir(dir.path()));

    // A temporary entry that is not a regular file of ours: refused and kept.
    ASSERT_EQ(0, mkdir(dir.file("other.1").c_str(), 0700));
    EXPECT_FALSE(replace_volatile_file_at(run.get(), "other", "other.1", "text\n"));
    EXPECT_TRUE(path_exists(dir.file("other.1")));
    EXPECT_FALSE(path_exists(dir.file("other")));
    ASSERT_TRUE(put_file(dir.file("target"), "kept"));
    ASSERT_EQ(0, symlink(dir.file("target").c_str(), dir.file("third.1").c_str()));
    EXPECT_FALSE(replace_volatile_file_at(run.get(), "third", "third.1", "text\n"));
    // Following the link would have overwritten this text, and renaming the link into place would
    // have created the name third.
    EXPECT_EQ("kept", get_file(dir.file("target")));
    EXPECT_FALSE(path_exists(dir.file("third")));
}

TEST(VolatileFileAt, TemporaryFileOfAKilledWriterIsReplaced) {
    // A writer killed between creating its temporary file and renaming it
    // leaves the file behind; the next writer with that pid clears it.
    TempDir dir;
    const UniqueFd run(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(run.valid());
    ASSERT_TRUE(put_file(dir.file(".health.7"), "half"));
    // The caller supplies the temporary name, so a leftover with any pid can be imitated without
    // being that process.
    EXPECT_TRUE(replace_volatile_file_at(run.get(), "health", ".health.7", "whole\n"));
    EXPECT_EQ("whole\n", get_file(dir.file("health")));
    EXPECT_EQ(std::set<std::string>{"health"}, list_dir(dir.path()));
}
