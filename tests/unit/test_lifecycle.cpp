// lifecycle-gate's rules on temporary directories: the trusted walk, root
// lock files, the lifecycle directory's state files and the transition
// table. What needs the fixed paths or an exec runs in the simulator
// (tests/e2e/test_lifecycle*.py). Linked with lifecycle-gate-core by
// tests/drivers/CMakeLists.txt.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gate_test_support.h"
#include "root_lock.h"
#include "transition.h"
#include "trusted_dir.h"

namespace {

using gate_test::TempDir;
using namespace lifecycle;

// The ownership strings "640 5999:5000" expected further down spell out this uid and gid in
// decimal, so a build configured with another service account needs those strings changed as well.
constexpr uid_t ALT_UID = ALT_OWNER_UID;
constexpr gid_t ALT_GID = ALT_OWNER_GID;
// Stands for a user that is neither root nor the service account. The tests need it to be a real
// third party, so it must differ from both 0 and ALT_UID.
constexpr uid_t NOBODY = gate_test::FOREIGN_UID;
// TOKEN_A is the calling token in most tests and TOKEN_B the one it removes. TOKEN_C serves where
// a third, unrelated token is needed, such as a claim that belongs to neither of them.
constexpr const char* TOKEN_A = "0123456789abcdef0123456789abcdef";
constexpr const char* TOKEN_B = "fedcba9876543210fedcba9876543210";
constexpr const char* TOKEN_C = "00000000000000000000000000000000";

// Returns false if the path already exists, because mkdir fails then, so callers need a new name
// each time. The final chmod sets the exact mode whatever the umask is, including special bits
// such as 01777. Giving directories to other ids requires running as root.
bool make_dir(const std::string& path, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    return ::mkdir(path.c_str(), 0700) == 0 && ::chown(path.c_str(), uid, gid) == 0 &&
           ::chmod(path.c_str(), mode) == 0;
}

// The tests also call this on a path that already holds a file, to replace its content and
// attributes. The gid is set only by the chown here, as put_file is given just the uid.
bool make_file(const std::string& path, const std::string& text, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
    // chown clears set-id bits, so the mode comes last.
    return gate_test::put_file(path, text, mode, uid) && ::chown(path.c_str(), uid, gid) == 0 &&
           ::chmod(path.c_str(), mode) == 0;
}

// Renders mode and ownership as one comparable string, for example "640 5999:5000". The mode is
// octal without a leading zero and covers the twelve permission bits, so a stray setuid or sticky
// bit shows up in the comparison.
std::string stat_text(const std::string& path) {
    struct stat st;
    // lstat describes a symlink itself rather than its target, so a link in place of a state file
    // cannot pass for the file.
    if (::lstat(path.c_str(), &st) != 0) return "<absent>";
    char text[64];
    std::snprintf(text, sizeof text, "%o %u:%u", static_cast<unsigned>(st.st_mode & 07777),
                  static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid));
    return text;
}

// Runs check in a child whose real and effective ids are uid:gid.
bool check_as(uid_t uid, gid_t gid, bool (*check)(const char*), const char* path) {
    // Dropping root for good would spoil the rest of the test process, so the ids change only in a
    // child. Its answer comes back as the exit status.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group has to change first: once the uid is no longer root, the process has lost the
        // privilege to set its gid. Exit code 2 for a failed change and 1 for a refused check both
        // reach the caller as false.
        if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
        ::_exit(check(path) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that was killed by a signal counts as false too, not only one that exits with a
    // nonzero code.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---------------------------------------------------------------- arguments

TEST(LifecycleToken, AcceptsExactlyThirtyTwoLowercaseHexCharacters) {
    // Each refused text breaks one rule only: the length by one either way, an uppercase letter, a
    // letter just past f, or a trailing space in an otherwise correct length.
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {TOKEN_A, true},
        {"0123456789abcdef0123456789abcde", false},    // 31
        {"0123456789abcdef0123456789abcdef0", false},  // 33
        {"0123456789ABCDEF0123456789abcdef", false},
        {"0123456789abcdeg0123456789abcdef", false},
        {"0123456789abcdef0123456789abcde ", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.ok, is_lifecycle_token(c.text)) << c.text;
}

// Checks the parser alone: no directory, token or program named here is looked up. Every command
// needs its own argument count, and the removals take a second token before the program.
TEST(TransitionArguments, CountsAndTokensAreCheckedPerCommand) {
    const std::string a = TOKEN_A, b = TOKEN_B;
    struct Case {
        // The loop puts the directory in front, so args[0] becomes argv[1] and the command args[1]
        // becomes argv[2].
        std::vector<std::string> args;  // after LIFECYCLE_DIR
        bool ok;
    } cases[] = {
        {{}, false},
        {{a}, false},
        {{a, "run"}, false},
        {{a, "run", "/bin/true"}, true},
        {{a, "run-shared"}, false},
        {{a, "run-shared", "/bin/true", "x", "y"}, true},
        {{a, "revoke"}, true},
        {{a, "revoke", "x"}, false},
        {{a, "finish-removal"}, true},
        {{a, "finish-removal", "x"}, false},
        {{a, "remove", b}, false},
        {{a, "remove", b, "/bin/true"}, true},
        {{a, "remove", b.substr(0, 31), "/bin/true"}, false},
        {{a, "prepare-removal", b, "/bin/true", "x"}, true},
        {{a, "prepare-removal", "/bin/true"}, false},
        {{a, "Run", "/bin/true"}, false},
        {{a, "", "/bin/true"}, false},
        {{"0123456789ABCDEF0123456789abcdef", "revoke"}, false},
        // Equal tokens pass here; they are refused once the lock is held.
        {{a, "remove", a, "/bin/true"}, true},
    };
    for (const Case& c : cases) {
        // argv needs writable char pointers, so the strings are copied out of the table. Nothing
        // may be added to storage once the pointers have been taken, since growing it would leave
        // them dangling.
        std::vector<std::string> storage = c.args;
        storage.insert(storage.begin(), "/tmp/dir");
        std::vector<char*> argv;
        for (std::string& s : storage) argv.push_back(s.data());
        // The closing null is not part of the count passed on, as storage.size() leaves it out. It
        // has to be there because program_argv points into this vector and is read up to the null.
        argv.push_back(nullptr);
        TransitionRequest request;
        std::string line;
        for (const std::string& s : c.args) line += s + " ";
        // A wrong verdict ends the test here, because the checks below read a request that only a
        // successful parse fills.
        ASSERT_EQ(c.ok, parse_transition(static_cast<int>(storage.size()), argv.data(), &request)) << line;
        if (!c.ok) continue;
        EXPECT_STREQ("/tmp/dir", request.dir_path);
        EXPECT_STREQ(TOKEN_A, request.token);
        bool removal = c.args[1] == "remove" || c.args[1] == "prepare-removal";
        if (removal) {
            // This compares pointers, not text: the request must refer to the caller's own
            // argument, so argv has to outlive the request.
            EXPECT_EQ(argv[3], request.other_token) << line;
        }
        if (c.args[1] == "revoke" || c.args[1] == "finish-removal") {
            // Commands that run nothing must leave the program null, which tells them apart from
            // those that do.
            EXPECT_EQ(nullptr, request.program_argv) << line;
        } else {
            // PROGRAM and its arguments, ending with the vector's null.
            ASSERT_EQ(&argv[removal ? 4 : 3], request.program_argv) << line;
            // The program sits at index 3 after directory, token and command, and at index 4 when
            // a second token precedes it. For {a, "remove", b, "/bin/true"} that makes argv[4] the
            // program.
            EXPECT_STREQ("/bin/true", request.program_argv[0]);
        }
    }
}

// ---------------------------------------------------------------- trusted walk

TEST(TrustedDirPath, RefusesRelativeDoubledAndTrailingSlashes) {
    // The rule is about spelling only, since none of these paths is created first. The bare root
    // is refused along with the other paths that end in a slash.
    struct Case {
        const char* path;
        bool ok;
    } cases[] = {
        {"/var/lib/x", true}, {"/x", true},          {"var/lib", false}, {"", false},
        {"/", false},         {"/var//lib", false},  {"/var/lib/", false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.ok, is_trusted_dir_path(c.path)) << c.path;
}

// Gives each test its own temporary directory. sub also takes nested names such as "alt/own",
// provided that the parent was made before.
class TrustedDir : public ::testing::Test {
protected:
    TempDir tmp;
    std::string sub(const char* name) { return tmp.file(name); }
};

// Runs the ownership and mode rules directly on an open descriptor, with root as the caller, so no
// parent directory influences the result.
TEST_F(TrustedDir, OwnerModeAndFinalModeRulesForRoot) {
    struct Case {
        mode_t mode;
        uid_t uid;
        gid_t gid;
        // Zero judges the directory as one passed on the way. 0700 and 0750 demand exactly those
        // mode bits and bring their own owner rule: the service account is refused for 0700 but
        // accepted for 0750.
        mode_t final_mode;
        bool ok;
        const char* why;
    } cases[] = {
        {0755, 0, 0, 0, true, "root-owned on the way"},
        {0755, ALT_UID, ALT_GID, 0, true, "service account on the way"},
        {0755, ALT_UID, 0, 0, false, "service uid needs its group"},
        {0755, NOBODY, 0, 0, false, "another user"},
        {0775, 0, 0, 0, false, "group-writable without sticky"},
        {0757, 0, 0, 0, false, "world-writable without sticky"},
        {01777, 0, 0, 0, true, "sticky and root-owned, as /tmp"},
        {01777, ALT_UID, ALT_GID, 0, false, "sticky but not root-owned"},
        {0700, 0, 0, 0700, true, "installation dir"},
        {0750, 0, 0, 0700, false, "installation dir not 0700"},
        {0700, ALT_UID, ALT_GID, 0700, false, "0700 must be owned by the caller"},
        {0755, 0, 7, 0755, true, "any group for 0755"},
        {04755, 0, 0, 0755, false, "all twelve bits count"},
        {0750, 0, 0, 0750, true, "lifecycle dir of root"},
        {0750, ALT_UID, ALT_GID, 0750, true, "lifecycle dir of the service account"},
        {0750, 0, ALT_GID, 0750, true, "root owner with the service group"},
        {0750, 0, 7, 0750, false, "foreign group"},
        {02750, 0, 0, 0750, false, "setgid bit"},
        {0770, 0, 0, 0750, false, "group-writable lifecycle dir"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets a new name (d0, d1 and so on), because make_dir fails on an existing one.
        std::string path = tmp.file("d" + std::to_string(n++));
        ASSERT_TRUE(make_dir(path, c.mode, c.uid, c.gid)) << c.why;
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Two cases show that the whole mode is compared: 02750 differs from 0750 only in the
        // setgid bit and is refused, and so is 04755 where 0755 is wanted.
        EXPECT_EQ(c.ok, check_dir_trust(fd.get(), c.final_mode)) << c.why;
    }
}

TEST_F(TrustedDir, AnotherUserTrustsOnlyRootAndItself) {
    // The temporary directory itself is 0700 root: open it up for the walk.
    ASSERT_EQ(0, ::chmod(tmp.path().c_str(), 0755));
    // Owned by the very user that will walk to it and below nothing but root's directories, so
    // this is the case that must succeed.
    ASSERT_TRUE(make_dir(sub("own"), 0700, NOBODY, NOBODY));
    // The same private directory placed below one of the service account's. Root accepts that
    // account on the way, but an ordinary user must not.
    ASSERT_TRUE(make_dir(sub("alt"), 0755, ALT_UID, ALT_GID));
    ASSERT_TRUE(make_dir(sub("alt/own"), 0700, NOBODY, NOBODY));
    // The lambda captures nothing, which lets it convert to the plain function pointer that
    // check_as takes.
    auto walk_0700 = [](const char* path) { return open_trusted_dir(path, 0700).valid(); };
    EXPECT_TRUE(check_as(NOBODY, NOBODY, walk_0700, sub("own").c_str()));
    // The final directory is as good as in the line above. The refusal comes from its parent
    // "alt", which belongs to neither root nor the caller.
    EXPECT_FALSE(check_as(NOBODY, NOBODY, walk_0700, sub("alt/own").c_str()));
    // Root takes the service account's directory on the way, but not a user's.
    EXPECT_FALSE(open_trusted_dir(sub("alt/own").c_str(), 0).valid());
    // Only the owner of the last directory changes, and with it the answer for root, so the
    // refusal before was due to that owner and not to "alt" or the mode.
    ASSERT_EQ(0, ::chown(sub("alt/own").c_str(), ALT_UID, ALT_GID));
    EXPECT_TRUE(open_trusted_dir(sub("alt/own").c_str(), 0).valid());
}

// The returned descriptor must refer to the directory the path names, and must not leak into a
// program started later.
TEST_F(TrustedDir, WalkOpensTheNamedDirectoryAndRefusesLinksFilesAndDots) {
    ASSERT_TRUE(make_dir(sub("a"), 0755));
    ASSERT_TRUE(make_dir(sub("a/b"), 0700));
    // The link leads to a directory that would pass on its own, so refusing it shows that links
    // are not followed, whatever they point to.
    ASSERT_EQ(0, ::symlink(sub("a").c_str(), sub("link").c_str()));
    ASSERT_TRUE(make_file(sub("file"), "", 0600));

    UniqueFd fd = open_trusted_dir(sub("a/b").c_str(), 0700);
    ASSERT_TRUE(fd.valid());
    struct stat opened, named;
    ASSERT_EQ(0, ::fstat(fd.get(), &opened));
    ASSERT_EQ(0, ::stat(sub("a/b").c_str(), &named));
    // Equal inode numbers show that the walk ended at a/b itself and not at one of its parents,
    // which a valid descriptor alone would not tell.
    EXPECT_EQ(named.st_ino, opened.st_ino);
    EXPECT_NE(0, ::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);

    // The final mode is 0 here, so a mode mismatch cannot be the reason for a refusal. The set
    // covers a link in the middle and at the end, a plain file, a missing name, both dot
    // components and a trailing slash.
    for (const std::string& path : {sub("link/b"), sub("link"), sub("file"), sub("missing"), sub("a/./b"),
                                    sub("a/b/.."), sub("a") + "/b/"})
        EXPECT_FALSE(open_trusted_dir(path.c_str(), 0).valid()) << path;
    // The control for the list above: the same directory, spelled plainly, opens under the same
    // rule.
    EXPECT_TRUE(open_trusted_dir(sub("a/b").c_str(), 0).valid());
}

// ---------------------------------------------------------------- root locks

class RootLockFile : public ::testing::Test {
protected:
    // open_root_lock takes a name relative to an open directory, so the fixture holds one. tmp is
    // declared before dir, so the descriptor is closed before the TempDir is destroyed.
    void SetUp() override { dir = UniqueFd(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }
    TempDir tmp;
    UniqueFd dir;
};

// Every entry but "good" breaks the rules in some way, and the lock is free throughout, so a
// refusal must come back as unverified and never as busy.
TEST_F(RootLockFile, RefusesAnythingButAPlainOwnedFileOfMode0600) {
    ASSERT_TRUE(make_file(tmp.file("good"), "", 0600, 0, 7));  // any group
    ASSERT_TRUE(make_file(tmp.file("mode0644"), "", 0644));
    ASSERT_TRUE(make_file(tmp.file("setuid"), "", 04600));
    ASSERT_TRUE(make_file(tmp.file("foreign"), "", 0600, NOBODY));
    ASSERT_TRUE(make_file(tmp.file("linked"), "", 0600));
    // The second name raises the link count of "linked" to 2. Its mode and owner are right, so
    // that count is the only ground for refusing it.
    ASSERT_EQ(0, ::link(tmp.file("linked").c_str(), tmp.file("second").c_str()));
    // Points to the one acceptable file, so following the link would wrongly succeed.
    ASSERT_EQ(0, ::symlink(tmp.file("good").c_str(), tmp.file("symlink").c_str()));
    ASSERT_EQ(0, ::mkfifo(tmp.file("fifo").c_str(), 0600));  // must not stall the open
    ASSERT_TRUE(make_dir(tmp.file("directory"), 0600));

    for (const char* name : {"mode0644", "setuid", "foreign", "linked", "symlink", "fifo", "directory", "missing"}) {
        UniqueFd lock;
        EXPECT_EQ(RootLock::unverified, open_root_lock(dir.get(), name, &lock)) << name;
        // A refusal hands no descriptor to the caller, so there is nothing to close on that path.
        EXPECT_FALSE(lock.valid()) << name;
    }
    UniqueFd lock;
    ASSERT_EQ(RootLock::taken, open_root_lock(dir.get(), "good", &lock));
    // The lock descriptor is kept at or above this floor, clear of the low numbers.
    EXPECT_GE(lock.get(), LOCK_FD_FLOOR);
    EXPECT_NE(0, ::fcntl(lock.get(), F_GETFD) & FD_CLOEXEC);
}

// Follows one lock from being taken, through contention, to its release by closing the descriptor.
TEST_F(RootLockFile, LockIsHeldByTheReturnedDescriptorAndABusyLockIsReported) {
    ASSERT_TRUE(make_file(tmp.file("ownership.lock"), "", 0600));
    UniqueFd first;
    ASSERT_EQ(RootLock::taken, open_root_lock(dir.get(), "ownership.lock", &first));

    // A flock belongs to the open file description, so a separate open conflicts with the first
    // even inside one process. A duplicate of the descriptor would share the lock and prove
    // nothing.
    UniqueFd probe(::open(tmp.file("ownership.lock").c_str(), O_RDONLY | O_CLOEXEC));
    // Even a shared request fails, which shows that the lock held is exclusive.
    EXPECT_NE(0, ::flock(probe.get(), LOCK_SH | LOCK_NB));

    UniqueFd second;
    EXPECT_EQ(RootLock::busy, open_root_lock(dir.get(), "ownership.lock", &second));
    EXPECT_FALSE(second.valid());

    // Closing the descriptor is the whole release. The probe succeeds afterwards, so no other copy
    // of the descriptor was left open.
    first.reset();
    EXPECT_EQ(0, ::flock(probe.get(), LOCK_SH | LOCK_NB));
}

// ---------------------------------------------------------------- lifecycle directory

class LifecycleFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The umask belongs to the whole process, so it is saved here and put back in TearDown.
        // Under 027 the modes 0640 and 0750 used for state pass through unchanged.
        saved_umask = ::umask(027);
        path = tmp.file("life");
        // Owned by the service account while the tests run as root, so a state file that merely
        // kept its creator's ids would fail the ownership checks.
        ASSERT_TRUE(make_dir(path, 0750, ALT_UID, ALT_GID));
        open_dir();
    }
    void TearDown() override { ::umask(saved_umask); }

    // Fills the LifecycleDir by hand, without taking the lock, for tests that call the state
    // functions directly. Those compare files with the uid and gid recorded here, so this has to
    // run again whenever path changes, as the transition table does for each case.
    void open_dir() {
        dir.fd = open_trusted_dir(path.c_str(), SHARED_DIR_MODE);
        ASSERT_TRUE(dir.fd.valid());
        struct stat st;
        ASSERT_EQ(0, ::fstat(dir.fd.get(), &st));
        dir.uid = st.st_uid;
        dir.gid = st.st_gid;
        dir.dev = st.st_dev;
        dir.ino = st.st_ino;
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    // The defaults describe an acceptable state file. Tests override a single argument to produce
    // one that must be refused.
    bool state_file(const std::string& name, const std::string& text, mode_t mode = 0640, uid_t uid = ALT_UID,
                    gid_t gid = ALT_GID) {
        return make_file(file(name), text, mode, uid, gid);
    }
    bool marker(const std::string& name) { return state_file(name, "revoked\n"); }

    // The request borrows path and program from the fixture, so it is valid only until path is
    // assigned again. Use it at once, as the tests do.
    TransitionRequest request(Command command, const char* token = TOKEN_A, const char* other = nullptr) {
        TransitionRequest r;
        r.dir_path = path.c_str();
        r.token = token;
        r.command = command;
        r.other_token = other;
        r.program_argv = program;
        return r;
    }

    TempDir tmp;
    std::string path;
    LifecycleDir dir;
    mode_t saved_umask = 0;
    // A writable array is needed because program_argv holds non-const pointers, which a string
    // literal cannot supply.
    char true_path[16] = "/bin/true";
    char* program[2] = {true_path, nullptr};
};

// A state file is measured against its directory: same owner, same group, mode exactly 0640 and a
// single link. Being owned by root is no excuse, as "rootowned" shows.
TEST_F(LifecycleFiles, StateFileMustMatchTheDirectoryOwnerGroupModeAndLinks) {
    struct Case {
        const char* name;
        mode_t mode;
        uid_t uid;
        gid_t gid;
        bool ok;
    } cases[] = {
        {"good", 0640, ALT_UID, ALT_GID, true},   {"mode0644", 0644, ALT_UID, ALT_GID, false},
        {"mode0600", 0600, ALT_UID, ALT_GID, false}, {"sticky", 01640, ALT_UID, ALT_GID, false},
        {"rootowned", 0640, 0, ALT_GID, false},    {"rootgroup", 0640, ALT_UID, 0, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(state_file(c.name, "x", c.mode, c.uid, c.gid));
        UniqueFd fd(::open(file(c.name).c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(c.ok, check_state_file(dir, fd.get())) << c.name;
    }
    // The same file passed in the loop above. A second name outside the directory raises its link
    // count to 2, and that alone makes it unacceptable.
    ASSERT_EQ(0, ::link(file("good").c_str(), tmp.file("outside").c_str()));
    UniqueFd linked(::open(file("good").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(check_state_file(dir, linked.get()));
}

TEST_F(LifecycleFiles, MarkerIsCreatedOnceCompleteWithTheDirectoryOwner) {
    // The answer has three values: 0 for absent, 1 for an acceptable marker and -1 for something
    // present that fails the checks. Callers must not treat -1 as absent.
    EXPECT_EQ(0, marker_exists(dir, "revoked-x"));
    // Asking about a marker must not create it.
    EXPECT_FALSE(gate_test::path_exists(file("revoked-x")));
    ASSERT_TRUE(marker_ensure(dir, "revoked-x"));
    EXPECT_EQ("revoked\n", gate_test::get_file(file("revoked-x")));
    // The marker carries the directory's owner and group although root created it. Without that,
    // the next marker_exists would answer -1.
    EXPECT_EQ("640 5999:5000", stat_text(file("revoked-x")));
    EXPECT_EQ(1, marker_exists(dir, "revoked-x"));

    // Present is present: the content is never read, and never rewritten.
    ASSERT_TRUE(state_file("revoked-y", ""));
    EXPECT_TRUE(marker_ensure(dir, "revoked-y"));
    EXPECT_EQ("", gate_test::get_file(file("revoked-y")));

    ASSERT_TRUE(state_file("bad-mode", "revoked\n", 0644));
    // The target is an acceptable marker, so the refusal can only be about the link itself.
    ASSERT_EQ(0, ::symlink(file("revoked-x").c_str(), file("symlink").c_str()));
    // Opening a FIFO for reading normally waits for a writer. Both calls must come back with a
    // refusal instead of hanging.
    ASSERT_EQ(0, ::mkfifo(file("fifo").c_str(), 0640));
    for (const char* name : {"bad-mode", "symlink", "fifo"}) {
        EXPECT_EQ(-1, marker_exists(dir, name)) << name;
        EXPECT_FALSE(marker_ensure(dir, name)) << name;
    }
}

TEST_F(LifecycleFiles, RemovalOwnerHoldsExactlyOneToken) {
    // With no file there is no claim. The claim that follows then succeeds and reports the caller
    // as owner.
    EXPECT_EQ(RemovalOwner::none, removal_owner_read(dir, TOKEN_A));
    ASSERT_EQ(RemovalOwner::this_token, removal_owner_claim(dir, TOKEN_A));
    // The file holds the 32 characters and nothing else. A trailing newline would make it 33
    // bytes, which the bad texts below show to be refused.
    EXPECT_EQ(TOKEN_A, gate_test::get_file(file(REMOVAL_OWNER)));
    EXPECT_EQ("640 5999:5000", stat_text(file(REMOVAL_OWNER)));
    EXPECT_EQ(RemovalOwner::this_token, removal_owner_read(dir, TOKEN_A));
    EXPECT_EQ(RemovalOwner::other_token, removal_owner_read(dir, TOKEN_B));
    // An existing claim is kept and reported.
    EXPECT_EQ(RemovalOwner::other_token, removal_owner_claim(dir, TOKEN_B));
    EXPECT_EQ(TOKEN_A, gate_test::get_file(file(REMOVAL_OWNER)));

    // The fourth text is 31 hex characters and a newline, so its size of 32 is right and only its
    // content is wrong. The empty text is refused because dir.exclusive is not set in this test.
    const std::string bad[] = {std::string(TOKEN_A) + "\n", std::string(TOKEN_A).substr(0, 31),
                               "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde\n", ""};
    for (const std::string& text : bad) {
        ASSERT_TRUE(state_file(REMOVAL_OWNER, text));
        EXPECT_EQ(RemovalOwner::unverified, removal_owner_read(dir, TOKEN_A)) << text;
        // A claim over an unreadable owner file must not overwrite it, since the file may stand
        // for somebody else's removal.
        EXPECT_EQ(RemovalOwner::unverified, removal_owner_claim(dir, TOKEN_A)) << text;
    }
    // The token is the right one, but the mode is not 0640. The file's attributes must be in order
    // before its content counts.
    ASSERT_TRUE(state_file(REMOVAL_OWNER, TOKEN_A, 0644));
    EXPECT_EQ(RemovalOwner::unverified, removal_owner_read(dir, TOKEN_A));
}

TEST_F(LifecycleFiles, EmptyRemovalOwnerIsAnUnwrittenClaimOnlyUnderTheExclusiveLock) {
    // Shared: another holder may be between creating and writing it.
    ASSERT_TRUE(state_file(REMOVAL_OWNER, ""));
    // Without the exclusive lock an empty file gives no answer, and it has to stay where it is
    // because its creator may still be about to fill it.
    EXPECT_EQ(RemovalOwner::unverified, removal_owner_read(dir, TOKEN_A));
    EXPECT_TRUE(gate_test::path_exists(file(REMOVAL_OWNER)));

    // Sets only the flag that records an exclusive lock; no lock is taken in this test. With it,
    // no other holder can be halfway through a claim, so an empty file must be a leftover.
    dir.exclusive = true;
    EXPECT_EQ(RemovalOwner::none, removal_owner_read(dir, TOKEN_A));
    // Reading is not passive in this state: it deletes the leftover as well as reporting that
    // there is no owner.
    EXPECT_FALSE(gate_test::path_exists(file(REMOVAL_OWNER)));
    ASSERT_TRUE(state_file(REMOVAL_OWNER, ""));
    // The claim gets past the leftover in a single call, so callers need not read first.
    EXPECT_EQ(RemovalOwner::this_token, removal_owner_claim(dir, TOKEN_B));
    EXPECT_EQ(TOKEN_B, gate_test::get_file(file(REMOVAL_OWNER)));

    // Every other wrong size and a wrong owner stay refused, and stay.
    for (const std::string& text : {std::string(TOKEN_A) + "\n", std::string("0")}) {
        ASSERT_TRUE(state_file(REMOVAL_OWNER, text));
        EXPECT_EQ(RemovalOwner::unverified, removal_owner_read(dir, TOKEN_A)) << text;
    }
    // Empty and under the exclusive lock, but owned by root instead of the directory's owner. The
    // ownership check wins, so the file is neither removed nor claimed.
    ASSERT_TRUE(state_file(REMOVAL_OWNER, "", 0640, 0, ALT_GID));
    EXPECT_EQ(RemovalOwner::unverified, removal_owner_claim(dir, TOKEN_A));
    EXPECT_TRUE(gate_test::path_exists(file(REMOVAL_OWNER)));
}

TEST_F(LifecycleFiles, FirstLockEstablishesTheGateAndLaterOnesNeedTheLockFile) {
    UniqueFd lock;
    LifecycleDir locked;
    // In an empty directory the first call creates both the lock file and the established marker.
    // It opens the directory by path itself and fills in locked.
    ASSERT_TRUE(lock_lifecycle_dir(request(Command::run_shared), &locked, &lock));
    EXPECT_EQ("640 5999:5000", stat_text(file(LIFECYCLE_LOCK)));
    EXPECT_EQ("640 5999:5000", stat_text(file(GATE_ESTABLISHED)));
    EXPECT_EQ("revoked\n", gate_test::get_file(file(GATE_ESTABLISHED)));
    EXPECT_EQ(dir.ino, locked.ino);

    // Not yet established when it started: exclusive even for run-shared.
    UniqueFd probe(::open(file(LIFECYCLE_LOCK).c_str(), O_RDONLY | O_CLOEXEC));
    // run-shared would normally let this shared probe in. The first call sets up the gate, so it
    // must keep everyone else out.
    EXPECT_NE(0, ::flock(probe.get(), LOCK_SH | LOCK_NB));
    lock.reset();

    // Established: run-shared and prepare-removal share, the rest exclude.
    struct Case {
        Command command;
        bool shared;
    } cases[] = {{Command::run_shared, true}, {Command::prepare_removal, true}, {Command::run, false},
                 {Command::remove, false},    {Command::revoke, false},         {Command::finish_removal, false}};
    for (const Case& c : cases) {
        // The probe must hold nothing at this point, or the exclusive commands could not get the
        // lock.
        ASSERT_TRUE(lock_lifecycle_dir(request(c.command), &locked, &lock));
        // A shared probe gets in only beside another shared lock, so this one attempt tells the
        // two kinds apart.
        EXPECT_EQ(c.shared, ::flock(probe.get(), LOCK_SH | LOCK_NB) == 0);
        // Fails for both kinds of lock, which proves that the command holds one at all. Without
        // this line, a missing lock would look like a shared one.
        EXPECT_NE(0, ::flock(probe.get(), LOCK_EX | LOCK_NB));
        ::flock(probe.get(), LOCK_UN);
        lock.reset();
    }

    // A deleted lock file is never recreated once established.
    ASSERT_EQ(0, ::unlink(file(LIFECYCLE_LOCK).c_str()));
    EXPECT_FALSE(lock_lifecycle_dir(request(Command::run), &locked, &lock));
    EXPECT_FALSE(gate_test::path_exists(file(LIFECYCLE_LOCK)));
}

TEST_F(LifecycleFiles, LockRefusesAForeignLockFileOrAnUntrustedDirectory) {
    UniqueFd lock;
    LifecycleDir locked;
    // Acceptable except for its mode. The refusal must also leave the gate unestablished, which
    // the missing marker shows.
    ASSERT_TRUE(state_file(LIFECYCLE_LOCK, "", 0644));
    EXPECT_FALSE(lock_lifecycle_dir(request(Command::run), &locked, &lock));
    EXPECT_FALSE(gate_test::path_exists(file(GATE_ESTABLISHED)));

    ASSERT_EQ(0, ::unlink(file(LIFECYCLE_LOCK).c_str()));
    ASSERT_EQ(0, ::symlink("/tmp", file(LIFECYCLE_LOCK).c_str()));
    EXPECT_FALSE(lock_lifecycle_dir(request(Command::run), &locked, &lock));

    ASSERT_EQ(0, ::unlink(file(LIFECYCLE_LOCK).c_str()));
    // The lock file is gone by now, so the directory's mode is all that is wrong. The check comes
    // before any creation, hence no lock file afterwards.
    ASSERT_EQ(0, ::chmod(path.c_str(), 0755));
    EXPECT_FALSE(lock_lifecycle_dir(request(Command::run), &locked, &lock));
    EXPECT_FALSE(gate_test::path_exists(file(LIFECYCLE_LOCK)));
}

// Runs settle_transition on each prepared state and checks both its status and the files it
// leaves. TRANSITION_EXECUTE means that the program should now run and 0 that the command is
// complete. In these rows 73 is a refusal because of a claim or a revocation, and 74 a finish
// without a removal to finish.
TEST_F(LifecycleFiles, TransitionTable) {
    // Names what is on disk before the call. OWNED_BY_OTHER uses TOKEN_C, which is neither the
    // caller TOKEN_A nor the TOKEN_B it wants removed.
    enum Situation { FREE, OWNED_BY_OTHER, OWNED_BY_SELF, SELF_REVOKED, SELF_COMPLETED };
    struct Case {
        Situation situation;
        Command command;
        int status;
        const char* why;
    } cases[] = {
        {FREE, Command::run, TRANSITION_EXECUTE, "runs"},
        {FREE, Command::run_shared, TRANSITION_EXECUTE, "runs shared"},
        {FREE, Command::revoke, 0, "revokes itself"},
        {FREE, Command::remove, TRANSITION_EXECUTE, "claims, revokes the other and runs"},
        {FREE, Command::prepare_removal, TRANSITION_EXECUTE, "as remove"},
        {FREE, Command::finish_removal, 74, "never owned a removal"},
        {OWNED_BY_OTHER, Command::run, 73, "another removal in progress"},
        {OWNED_BY_OTHER, Command::run_shared, 73, "another removal in progress"},
        {OWNED_BY_OTHER, Command::revoke, 73, "another removal in progress"},
        {OWNED_BY_OTHER, Command::remove, 73, "another removal in progress"},
        {OWNED_BY_OTHER, Command::finish_removal, 73, "not its removal"},
        {OWNED_BY_SELF, Command::run, TRANSITION_EXECUTE, "its own removal"},
        {OWNED_BY_SELF, Command::prepare_removal, TRANSITION_EXECUTE, "keeps its claim"},
        {OWNED_BY_SELF, Command::finish_removal, 0, "finishes"},
        {SELF_REVOKED, Command::run, 73, "revoked"},
        {SELF_REVOKED, Command::run_shared, 73, "revoked"},
        {SELF_REVOKED, Command::revoke, 0, "revoking again"},
        {SELF_REVOKED, Command::remove, 73, "claims and revokes, then refused"},
        {SELF_REVOKED, Command::finish_removal, 74, "revocation is not looked at"},
        {SELF_COMPLETED, Command::finish_removal, 0, "finished before"},
    };
    const std::string revoked_self = std::string("revoked-") + TOKEN_A;
    const std::string revoked_other = std::string("revoked-") + TOKEN_B;
    const std::string completed_self = std::string("completed-") + TOKEN_A;
    int n = 0;
    for (const Case& c : cases) {
        // A new directory for each case, so no marker or claim carries over from the row before.
        // open_dir must follow, because dir still describes the previous one.
        path = tmp.file("case" + std::to_string(n++));
        ASSERT_TRUE(make_dir(path, 0750, ALT_UID, ALT_GID));
        open_dir();
        bool prepared = c.situation == OWNED_BY_OTHER   ? state_file(REMOVAL_OWNER, TOKEN_C)
                        : c.situation == OWNED_BY_SELF  ? state_file(REMOVAL_OWNER, TOKEN_A)
                        : c.situation == SELF_REVOKED   ? marker(revoked_self)
                        : c.situation == SELF_COMPLETED ? marker(completed_self)
                                                        : true;
        ASSERT_TRUE(prepared);
        bool removal = c.command == Command::remove || c.command == Command::prepare_removal;
        std::string why = std::to_string(n - 1) + ": " + c.why;

        // Only the two removal commands name a second token; the others get null.
        EXPECT_EQ(c.status, settle_transition(dir, request(c.command, TOKEN_A, removal ? TOKEN_B : nullptr))) << why;

        // A missing file is expected to read as "<absent>", as the check after a successful finish
        // relies on.
        std::string owner = gate_test::get_file(file(REMOVAL_OWNER));
        if (c.situation == OWNED_BY_OTHER) {
            // A refusal records nothing.
            EXPECT_EQ(TOKEN_C, owner) << why;
            EXPECT_FALSE(gate_test::path_exists(file(revoked_other))) << why;
            EXPECT_FALSE(gate_test::path_exists(file(revoked_self))) << why;
        } else if (removal) {
            // Holds for refused removals too. A revoked TOKEN_A ends with 73, yet its claim and
            // the marker for TOKEN_B are already written: the caller's own revocation stops only
            // the run.
            EXPECT_EQ(TOKEN_A, owner) << why;
            EXPECT_EQ("640 5999:5000", stat_text(file(revoked_other))) << why;
        } else if (c.command == Command::finish_removal && c.status == 0) {
            // Finishing drops the claim and leaves a completed marker, so that other removals can
            // start and a repeated finish still succeeds.
            EXPECT_EQ("<absent>", owner) << why;
            EXPECT_EQ("640 5999:5000", stat_text(file(completed_self))) << why;
        } else if (c.command == Command::revoke) {
            EXPECT_EQ("640 5999:5000", stat_text(file(revoked_self))) << why;
        }
        // In all remaining cases the completed marker exists only if the setup put it there. No
        // other command, and no failed finish, may create it.
        if (c.command != Command::finish_removal || c.status != 0) {
            EXPECT_EQ(c.situation == SELF_COMPLETED, gate_test::path_exists(file(completed_self))) << why;
        }
    }
}

TEST_F(LifecycleFiles, RemovalNamingItselfFailsAfterTheChecks) {
    // The parser lets equal tokens through, so this is where they are caught. It happens before
    // anything is recorded: otherwise the token would own a removal of itself and be revoked by
    // it.
    EXPECT_EQ(74, settle_transition(dir, request(Command::remove, TOKEN_A, TOKEN_A)));
    EXPECT_FALSE(gate_test::path_exists(file(REMOVAL_OWNER)));
    EXPECT_FALSE(gate_test::path_exists(file(std::string("revoked-") + TOKEN_A)));
}

TEST_F(LifecycleFiles, FinishedRemovalCanBeFinishedAgain) {
    ASSERT_TRUE(state_file(REMOVAL_OWNER, TOKEN_A));
    EXPECT_EQ(0, settle_transition(dir, request(Command::finish_removal)));
    EXPECT_FALSE(gate_test::path_exists(file(REMOVAL_OWNER)));
    // The claim is already gone, so only the completed marker can make this succeed. Without it
    // the answer would be 74, as for a token that never owned a removal.
    EXPECT_EQ(0, settle_transition(dir, request(Command::finish_removal)));
    // Another token's removal can start now.
    EXPECT_EQ(TRANSITION_EXECUTE, settle_transition(dir, request(Command::remove, TOKEN_B, TOKEN_C)));
    // The new owner is recorded in the same file, which shows that the finished removal left
    // nothing there to block it.
    EXPECT_EQ(TOKEN_B, gate_test::get_file(file(REMOVAL_OWNER)));
}

}  // namespace
