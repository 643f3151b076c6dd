#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "active_record.h"
#include "gate/config.h"
#include "gate/process.h"
#include "gate_test_support.h"
#include "mount_test_support.h"
#include "mountinfo.h"
#include "profile.h"
#include "topology.h"

using namespace c1gate;

namespace {

using gate_test::put_file;
using mount_test::line;
using mount_test::load_own;
using gate_test::TEST_TOKEN;

void set_path(char* out, const std::string& path) { std::snprintf(out, 4096, "%s", path.c_str()); }

// Appends a recorded mount to the in-memory active record.
ActiveMount& add_mount(const std::string& target, int target_index = 0, int primary = 1,
                       const std::string& root = "/vorsel-root-gate/gate") {
    ActiveMount& m = active_record.mounts[active_record.mount_count++];
    m = ActiveMount{};
    m.mount_id = -1;
    m.target_index = target_index;
    m.primary = primary;
    m.source_ino = 1;
    m.covered_ino = 1;
    set_path(m.root, root);
    set_path(m.target, target);
    return m;
}

// A loaded config of this boot, an empty record of its token, and the gate's
// paths; tests move the paths into their temporary tree as they need.
struct TopologyEnv {
    gate_test::TestGate gate;
    C1GatePaths paths = C1_GATE_PATHS;

    TopologyEnv() {
        EXPECT_TRUE(gate.put_config(gate_test::config_text("VRSL-C1-GATE-1")));
        EXPECT_TRUE(config_load());
        EXPECT_TRUE(same_boot);
        clear_active_record();
        std::snprintf(active_record.token, sizeof active_record.token, "%s", TEST_TOKEN);
        c1_set_paths(&paths);
        unsupported_topology = false;
    }
    ~TopologyEnv() {
        clear_active_record();
        c1_set_paths(&C1_GATE_PATHS);
        same_boot = true;
    }
};

TEST(ForeignMountsConflict, Rules) {
    struct Case {
        const char* what;
        std::string own;
        std::string foreign;
        const char* recorded_target;
        bool conflict;
    } cases[] = {
        {"a foreign peer of the own root", line(1, "/", "shared:1"), line(7, "/", "shared:1"), nullptr, true},
        {"an unrelated peer group", line(1, "/", "shared:1"), line(7, "/", "shared:2"), nullptr, false},
        {"private on both sides", line(1, "/"), line(7, "/") + line(8, "/usr"), nullptr, false},
        {"a slave mount anywhere", line(1, "/"), line(7, "/") + line(8, "/srv", "master:3"), nullptr, true},
        {"unbindable anywhere", line(1, "/"), line(7, "/srv", "unbindable"), nullptr, true},
        {"a mount below a checkpoint target", line(1, "/"),
         line(7, "/") + line(8, "/tmp/checkpoint/com.webos.app.home/x"), nullptr, true},
        {"a mount on the executable", line(1, "/"), line(8, "/usr/bin/com.webos.app.home"), nullptr, true},
        {"a mount above a target only", line(1, "/"), line(8, "/tmp/checkpoint"), nullptr, false},
        {"a mount beside a target", line(1, "/"), line(8, "/tmp/checkpoint/com.webos.app.homes"), nullptr,
         false},
        {"a peer of an own mount covering no path of interest", line(1, "/") + line(2, "/media", "shared:5"),
         line(7, "/", "shared:5"), nullptr, false},
        {"a peer of the mount holding the gate paths", line(1, "/") + line(2, "/tmp", "shared:5"),
         line(7, "/elsewhere", "shared:5"), nullptr, true},
        {"a peer of the mount above the volatile checkpoint",
         line(1, "/") + line(2, "/tmp/checkpoint", "shared:6"), line(7, "/x", "shared:6"), nullptr, true},
        {"a peer of a mount above a recorded copy", line(1, "/") + line(2, "/peer", "shared:6"),
         line(7, "/x", "shared:6"), "/peer/checkpoint/com.webos.app.home", true},
        {"the same mount with no recorded copy", line(1, "/") + line(2, "/peer", "shared:6"),
         line(7, "/x", "shared:6"), nullptr, false},
    };
    for (const Case& c : cases) {
        TopologyEnv env;
        load_own(c.own);
        if (c.recorded_target != nullptr) add_mount(c.recorded_target, 2, 0);
        const std::string foreign = env.gate.dir.file("foreign");
        ASSERT_TRUE(put_file(foreign, c.foreign));
        PeerGroups groups;
        gather_peer_groups(groups);
        EXPECT_EQ(foreign_mountinfo_conflicts(foreign.c_str(), groups), c.conflict ? 1 : 0) << c.what;
        // A conflict early in the file does not excuse a fault later on.
        ASSERT_TRUE(put_file(foreign, c.foreign + "not a mount line\n"));
        EXPECT_EQ(foreign_mountinfo_conflicts(foreign.c_str(), groups), -1) << c.what;
    }
}

// A tree that stands for the television: the executable and a checkpoint
// directory as real files, whose identities the rules compare.
struct TargetTree : TopologyEnv {
    std::string exec = gate.dir.file("com.webos.app.home");
    std::string checkpoint = gate.dir.file("checkpoint");
    struct stat exec_status {};
    struct stat checkpoint_status {};
    std::string device;  // major:minor of the temporary file system

    TargetTree() {
        EXPECT_TRUE(put_file(exec, "stock", 0755));
        EXPECT_EQ(0, ::mkdir(checkpoint.c_str(), 0755));
        EXPECT_EQ(0, ::lstat(exec.c_str(), &exec_status));
        EXPECT_EQ(0, ::lstat(checkpoint.c_str(), &checkpoint_status));
        device = std::to_string(major(exec_status.st_dev)) + ":" + std::to_string(minor(exec_status.st_dev));
        paths.home_targets[0] = exec.c_str();
        paths.home_targets[2] = checkpoint.c_str();
    }

    // The executable's mount as recorded: the source is what the target
    // shows now (installed), the covered identity something else.
    ActiveMount& record_exec(int mount_id) {
        ActiveMount& m = add_mount(exec);
        m.mount_id = mount_id;
        m.source_dev = exec_status.st_dev;
        m.source_ino = exec_status.st_ino;
        m.covered_dev = exec_status.st_dev;
        m.covered_ino = exec_status.st_ino + 1000;
        return m;
    }
    // The entry of the executable's bind mount in the own table.
    std::string exec_entry(int id, const std::string& tags = "", const std::string& root = "/vorsel-root-gate/gate") {
        return line(id, exec, tags, root, device);
    }
};

TEST(OwnMountsMatchRecord, MountedAsRecorded) {
    struct Case {
        const char* what;
        int recorded_id;
        std::string tags;
        std::string root;
        bool ok;
    } cases[] = {
        {"the recorded mount id", 40, "", "/vorsel-root-gate/gate", true},
        {"a journalled mount (-1)", -1, "", "/vorsel-root-gate/gate", true},
        {"another mount id", 41, "", "/vorsel-root-gate/gate", false},
        {"a mount recorded as gone", 0, "", "/vorsel-root-gate/gate", false},
        {"a slave mount", 40, "master:1", "/vorsel-root-gate/gate", false},
        {"another source root", 40, "", "/vorsel-root-gate/other", false},
    };
    for (const Case& c : cases) {
        TargetTree tree;
        load_own(line(1, "/") + tree.exec_entry(40, c.tags, c.root));
        tree.record_exec(c.recorded_id);
        bool mounted = false;
        EXPECT_EQ(own_mounts_match_record(&mounted, false), c.ok) << c.what;
        EXPECT_TRUE(mounted) << c.what;
    }
}

TEST(OwnMountsMatchRecord, TargetMustShowTheSource) {
    TargetTree tree;
    load_own(line(1, "/") + tree.exec_entry(40));
    tree.record_exec(40).source_ino += 1;  // another file than the target shows
    bool mounted = false;
    EXPECT_FALSE(own_mounts_match_record(&mounted, false));
}

TEST(OwnMountsMatchRecord, UnrecordedOrNestedMountsAtTargets) {
    TargetTree tree;
    bool mounted = false;
    load_own(line(1, "/"));
    EXPECT_TRUE(own_mounts_match_record(&mounted, false));
    EXPECT_FALSE(mounted);

    load_own(line(1, "/") + tree.exec_entry(40));
    EXPECT_FALSE(own_mounts_match_record(&mounted, false));  // no record of it
    EXPECT_TRUE(mounted);

    load_own(line(1, "/") + line(2, tree.checkpoint + "/x"));
    EXPECT_FALSE(own_mounts_match_record(&mounted, true));  // below a target
    EXPECT_FALSE(mounted);

    tree.record_exec(40);
    load_own(line(1, "/") + tree.exec_entry(40) + tree.exec_entry(41));
    EXPECT_FALSE(own_mounts_match_record(&mounted, true));  // stacked
}

TEST(OwnMountsMatchRecord, VanishedMounts) {
    struct Case {
        bool same_boot;
        bool allow_unmounted;
        int recorded_id;
        bool ok;
    } cases[] = {
        {true, false, 5, false}, {true, true, 5, true},  {false, false, 5, true}, {false, true, 5, true},
        {true, false, -1, true}, {true, false, 0, true},
    };
    for (const Case& c : cases) {
        TargetTree tree;
        load_own(line(1, "/"));
        ActiveMount& m = tree.record_exec(c.recorded_id);
        m.covered_ino = tree.exec_status.st_ino;  // the target shows what it covered
        same_boot = c.same_boot;
        bool mounted = true;
        EXPECT_EQ(own_mounts_match_record(&mounted, c.allow_unmounted), c.ok)
            << c.same_boot << c.allow_unmounted << c.recorded_id;
        EXPECT_FALSE(mounted);

        // The target is not what it was before the mount: refused while the
        // guardian lives; once it is gone the path may have been made anew.
        m.covered_ino += 1;
        active_record.guardian_pid = static_cast<long>(getpid());
        active_record.guardian_start = process_start_time(active_record.guardian_pid);
        EXPECT_EQ(own_mounts_match_record(&mounted, true), !c.same_boot);
        active_record.guardian_start += 1;
        EXPECT_TRUE(own_mounts_match_record(&mounted, true));
    }
}

TEST(OwnMountsMatchRecord, NoStrayCopiesOfAGateSource) {
    TargetTree tree;
    tree.record_exec(40);
    bool mounted = false;
    load_own(line(1, "/") + tree.exec_entry(40) + line(50, "/srv/x", "", "/vorsel-root-gate/gate", tree.device));
    EXPECT_FALSE(own_mounts_match_record(&mounted, false));
    // The same root on another device is no copy of the source.
    load_own(line(1, "/") + tree.exec_entry(40) + line(50, "/srv/x", "", "/vorsel-root-gate/gate", "250:250"));
    EXPECT_TRUE(own_mounts_match_record(&mounted, false));
}

// Another installation's record is not ours to judge while its guardian
// lives; once the guardian is gone it is judged like our own.
TEST(OwnMountsMatchRecord, RecordOfAnotherToken) {
    TargetTree tree;
    load_own(line(1, "/"));
    bool mounted = false;
    active_record.token[0] = active_record.token[0] == '0' ? '1' : '0';
    active_record.guardian_pid = static_cast<long>(getpid());
    active_record.guardian_start = process_start_time(active_record.guardian_pid);
    EXPECT_FALSE(own_mounts_match_record(&mounted, true));
    active_record.guardian_start += 1;
    EXPECT_TRUE(own_mounts_match_record(&mounted, true));
    clear_active_record();  // no record loaded
    EXPECT_TRUE(own_mounts_match_record(&mounted, false));
}

// A stand-in for /proc: numbered directories with ns/mnt links (their texts
// name the namespaces) and mountinfo files.
struct FakeProc : TopologyEnv {
    std::string proc = gate.dir.file("proc");
    std::string own_ns = gate.dir.file("own_ns");
    std::string own_mountinfo = gate.dir.file("own_mountinfo");
    unsigned long long last_namespace = 1;  // the own one

    FakeProc() {
        EXPECT_EQ(0, ::mkdir(proc.c_str(), 0755));
        EXPECT_TRUE(mount_test::namespace_link(own_ns, 1));
        EXPECT_TRUE(put_file(own_mountinfo, line(1, "/")));
        paths.proc_dir = proc.c_str();
        paths.self_mount_ns = own_ns.c_str();
        paths.self_mountinfo = own_mountinfo.c_str();
        load_own(line(1, "/"));
    }

    // A process whose namespace is a fresh one, or the one the link same_ns
    // names; mountinfo is left out when null.
    void add(const std::string& name, const char* mountinfo, const std::string& same_ns = "") {
        std::string dir = proc + "/" + name;
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((dir + "/ns").c_str(), 0755));
        if (same_ns.empty()) {
            ASSERT_TRUE(mount_test::namespace_link(dir + "/ns/mnt", ++last_namespace));
        } else {
            char text[64] = {};
            ASSERT_GT(::readlink(same_ns.c_str(), text, sizeof text - 1), 0);
            ASSERT_EQ(0, ::symlink(text, (dir + "/ns/mnt").c_str()));
        }
        if (mountinfo != nullptr) {
            ASSERT_TRUE(put_file(dir + "/mountinfo", mountinfo));
        }
    }
};

const std::string CLEAN = line(1, "/") + line(2, "/srv");
const std::string SLAVE = line(1, "/") + line(2, "/srv", "master:9");

TEST(ScanOtherNamespaces, ForeignTablesDecide) {
    {
        FakeProc proc;
        proc.add("100", CLEAN.c_str());
        proc.add("101", CLEAN.c_str());
        EXPECT_TRUE(scan_other_namespaces());
        EXPECT_FALSE(unsupported_topology);
    }
    {
        FakeProc proc;
        proc.add("100", CLEAN.c_str());
        proc.add("200", SLAVE.c_str());
        EXPECT_FALSE(scan_other_namespaces());
        EXPECT_TRUE(unsupported_topology);
    }
    {
        FakeProc proc;
        proc.add("100", "not a mount table\n");
        EXPECT_FALSE(scan_other_namespaces());
        EXPECT_TRUE(unsupported_topology);
    }
}

TEST(ScanOtherNamespaces, NamespacesAreReadOnceAndOwnOneNever) {
    FakeProc proc;
    proc.add("100", CLEAN.c_str());
    proc.add("101", "invalid\n", proc.proc + "/100/ns/mnt");  // same namespace as 100
    proc.add("102", "invalid\n", proc.own_ns);
    EXPECT_TRUE(scan_other_namespaces());
}

TEST(ScanOtherNamespaces, VanishedProcessesAndOtherNames) {
    FakeProc proc;
    ASSERT_EQ(0, ::mkdir((proc.proc + "/300").c_str(), 0755));  // gone before its ns was read
    proc.add("301", nullptr);                                   // gone before its mountinfo was read
    for (const char* name : {"self", "0123", "12a", "123456789012345678901"}) proc.add(name, "invalid\n");
    EXPECT_TRUE(scan_other_namespaces());
    EXPECT_FALSE(unsupported_topology);
}

// A namespace whose first process vanished is judged through another of its
// processes. The pairs are made in both orders, whatever order the directory
// lists them in.
TEST(ScanOtherNamespaces, NamespaceOfAVanishedProcessIsStillJudged) {
    FakeProc proc;
    proc.add("100", nullptr);
    proc.add("101", SLAVE.c_str(), proc.proc + "/100/ns/mnt");
    proc.add("201", SLAVE.c_str());
    proc.add("200", nullptr, proc.proc + "/201/ns/mnt");
    EXPECT_FALSE(scan_other_namespaces());
    EXPECT_TRUE(unsupported_topology);
}

// A process caught between switching its namespace and its root (unshare,
// pivot_root) shows a mount table without a line. It is read again, and its
// namespace is judged on what it shows then; one that stays without a line
// is a refusal. The mount table here is a FIFO: the first read finds it
// empty, the second the settled table.
void serve_twice(const std::string& fifo, const std::string& settled) {
    const int64_t deadline = monotonic_ms() + 20000;  // only a scan that never reads again meets it
    auto open_when_read = [&] {
        for (;;) {
            int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0 || errno != ENXIO || monotonic_ms() > deadline) return fd;
            sleep_ms(1);
        }
    };
    int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_CLOSE_NOWRITE), 0);
    int fd = open_when_read();
    ASSERT_GE(fd, 0);
    ::close(fd);  // the first reader finds nothing
    struct pollfd closed = {watch, POLLIN, 0};
    char event[sizeof(struct inotify_event) + 256];
    ASSERT_EQ(1, ::poll(&closed, 1, 20000));
    ASSERT_GT(::read(watch, event, sizeof event), 0);
    ::close(watch);
    fd = open_when_read();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(static_cast<ssize_t>(settled.size()), ::write(fd, settled.data(), settled.size()));
    ::close(fd);
}

TEST(ScanOtherNamespaces, ProcessCaughtChangingIsReadAgain) {
    for (const std::string& settled : {CLEAN, SLAVE}) {
        FakeProc proc;
        proc.add("100", nullptr);
        const std::string mountinfo = proc.proc + "/100/mountinfo";
        ASSERT_EQ(0, ::mkfifo(mountinfo.c_str(), 0600));
        std::thread serve(serve_twice, mountinfo, settled);
        const bool verdict = scan_other_namespaces();
        serve.join();
        EXPECT_EQ(settled == CLEAN, verdict);
        EXPECT_EQ(settled != CLEAN, unsupported_topology);
    }
    FakeProc proc;
    proc.add("100", "");
    EXPECT_FALSE(scan_other_namespaces());
    EXPECT_TRUE(unsupported_topology);
}

TEST(ScanOtherNamespaces, UnreadableNamespaceRefuses) {
    FakeProc proc;
    std::string dir = proc.proc + "/400";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    ASSERT_TRUE(put_file(dir + "/ns", ""));  // reading ns/mnt fails with ENOTDIR
    EXPECT_FALSE(scan_other_namespaces());
    EXPECT_TRUE(unsupported_topology);
}

// A link that does not name a mount namespace the kernel's way is no
// namespace: the scan refuses rather than guess.
TEST(ScanOtherNamespaces, ForeignLinkTextRefuses) {
    for (const char* text : {"net:[5]", "mnt:[]", "mnt:[12", "mnt:[0]", "mnt:[1x]", "mnt:5]", "/x"}) {
        FakeProc proc;
        std::string dir = proc.proc + "/400";
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
        ASSERT_EQ(0, ::mkdir((dir + "/ns").c_str(), 0755));
        ASSERT_EQ(0, ::symlink(text, (dir + "/ns/mnt").c_str()));
        ASSERT_TRUE(put_file(dir + "/mountinfo", CLEAN));
        EXPECT_FALSE(scan_other_namespaces()) << text;
        EXPECT_TRUE(unsupported_topology) << text;
    }
}

TEST(ScanOtherNamespaces, AtMostTheNamespaceLimit) {
    FakeProc proc;
    for (int i = 0; i < MAX_FOREIGN_NAMESPACES; i++) proc.add(std::to_string(1000 + i), CLEAN.c_str());
    EXPECT_TRUE(scan_other_namespaces());
    proc.add("5000", CLEAN.c_str());
    EXPECT_FALSE(scan_other_namespaces());
    EXPECT_TRUE(unsupported_topology);
}

// A child in namespaces of its own (CLONE_NEWNS, with CLONE_NEWUSER or
// without), waiting until it is destroyed.
struct NamespacedChild {
    pid_t pid = -1;
    int release[2] = {-1, -1};

    explicit NamespacedChild(int flags) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(release[1]);  // the end of the test closes the last write end
            char c = unshare(flags) == 0 ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1) _exit(1);
            while (read(release[0], &c, 1) < 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        char c = 'n';
        if (pid < 0 || read(ready[0], &c, 1) != 1 || c != 'y') pid = -1;
        close(ready[0]);
    }
    ~NamespacedChild() {
        close(release[1]);
        close(release[0]);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    std::string ns(const char* kind) const { return "/proc/" + std::to_string(pid) + "/ns/" + kind; }
};

// A process of the fake /proc whose ns/mnt link reads as the kernel's
// ("mnt:[N]") and, when opened, reaches the real namespace: the link names a
// second link beside it that points at the child's namespace. Its ns/user
// link reads as the child's.
void add_real_namespace(FakeProc& proc, const std::string& name, const NamespacedChild& child,
                        const std::string& mountinfo) {
    struct stat real;
    ASSERT_EQ(0, ::stat(child.ns("mnt").c_str(), &real));
    const std::string dir = proc.proc + "/" + name;
    const std::string text = "mnt:[" + std::to_string(real.st_ino) + "]";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir((dir + "/ns").c_str(), 0755));
    ASSERT_EQ(0, ::symlink(child.ns("mnt").c_str(), (dir + "/ns/" + text).c_str()));
    ASSERT_EQ(0, ::symlink(text.c_str(), (dir + "/ns/mnt").c_str()));
    // The process's user namespace, read as a link's text only.
    char user[64] = {};
    ASSERT_GT(::readlink(child.ns("user").c_str(), user, sizeof user - 1), 0);
    ASSERT_EQ(0, ::symlink(user, (dir + "/ns/user").c_str()));
    ASSERT_TRUE(put_file(dir + "/mountinfo", mountinfo));
}

// A namespace owned by another user namespace than init's is left out before
// it is read (its conflicting table does not count); one owned by init's is
// read; and a gate outside init's user namespace leaves nothing out.
TEST(ScanOtherNamespaces, NamespacesOfOtherUserNamespacesAreLeftOut) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make namespaces";
    NamespacedChild user_owned(CLONE_NEWUSER | CLONE_NEWNS);
    NamespacedChild init_owned(CLONE_NEWNS);
    if (user_owned.pid < 0 || init_owned.pid < 0) GTEST_SKIP() << "this kernel makes no such namespaces here";
    const std::string elsewhere = user_owned.ns("user");
    struct Case {
        const char* what;
        const NamespacedChild* child;
        const char* init_user_ns;  // init's user namespace as the profile names it
        bool verdict;
    } cases[] = {
        // Init's own link may be closed to this test (a container): ours is
        // the initial one here.
        {"owned by another user namespace", &user_owned, "/proc/self/ns/user", true},
        {"owned by init's", &init_owned, "/proc/self/ns/user", false},
        {"gate outside init's user namespace", &user_owned, elsewhere.c_str(), false},
        {"init's user namespace unreadable", &user_owned, "/nonexistent", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeProc proc;
        proc.paths.init_user_ns = c.init_user_ns;
        add_real_namespace(proc, "500", *c.child, SLAVE);
        EXPECT_EQ(c.verdict, scan_other_namespaces());
        EXPECT_EQ(!c.verdict, unsupported_topology);
    }
    // Left out, they do not count against the limit either.
    FakeProc proc;
    proc.paths.init_user_ns = "/proc/self/ns/user";
    for (int i = 0; i < MAX_FOREIGN_NAMESPACES; i++) proc.add(std::to_string(1000 + i), CLEAN.c_str());
    add_real_namespace(proc, "500", user_owned, SLAVE);
    EXPECT_TRUE(scan_other_namespaces());
}

TEST(ScanOtherNamespaces, OwnViewsMissingFailWithoutTheFlag) {
    FakeProc proc;
    proc.add("100", SLAVE.c_str());
    std::string missing = proc.gate.dir.file("missing");
    proc.paths.self_mount_ns = missing.c_str();
    EXPECT_FALSE(scan_other_namespaces());
    EXPECT_FALSE(unsupported_topology);
    proc.paths.self_mount_ns = proc.own_ns.c_str();
    proc.paths.proc_dir = missing.c_str();
    EXPECT_FALSE(scan_other_namespaces());
    EXPECT_FALSE(unsupported_topology);
}

TEST(CheckMountTopology, ReadsTheOwnTableThenScansThenCompares) {
    FakeProc proc;
    bool mounted = true;
    unsupported_topology = true;
    EXPECT_TRUE(check_mount_topology(&mounted, false));
    EXPECT_FALSE(mounted);
    EXPECT_FALSE(unsupported_topology);

    // The own table is re-read: a protected path mounted without a record.
    ASSERT_TRUE(put_file(proc.own_mountinfo, line(1, "/") + line(2, "/usr/bin/com.webos.app.home")));
    EXPECT_FALSE(check_mount_topology(&mounted, false));
    EXPECT_TRUE(mounted);
    EXPECT_FALSE(unsupported_topology);

    ASSERT_TRUE(put_file(proc.own_mountinfo, line(1, "/")));
    proc.add("100", SLAVE.c_str());
    EXPECT_FALSE(check_mount_topology(&mounted, false));
    EXPECT_TRUE(unsupported_topology);

    ASSERT_TRUE(put_file(proc.own_mountinfo, "broken\n"));
    EXPECT_FALSE(check_mount_topology(&mounted, false));
    EXPECT_FALSE(unsupported_topology);
}

}  // namespace
