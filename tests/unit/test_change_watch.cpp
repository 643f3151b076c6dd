// The change watch over a small tree: which changes make the next question
// answer "changed", and which (the own record's own replacement, entries
// nobody reads) do not. The backstop is an hour, so every "changed" here
// comes from an event.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "gate/change_watch.h"
#include "gate/files.h"
#include "gate/process.h"
#include "gate_test_support.h"

namespace {

using gate_test::TempDir;
using gate_test::put_file;

constexpr int64_t HOUR_MS = 3600 * 1000;

// <tmp>/state with "config" and "stopped" read, <tmp>/run with the own
// record "health", and <tmp>/bin/home, whose inode is watched too.
struct WatchedTree {
    // Only EXPECT works in here: a gtest ASSERT returns a void expression, which a constructor may
    // not do. A failed step is therefore reported and the later ones still run. The order matters:
    // the files exist before anything is registered, and the start comes after all three
    // registrations.
    WatchedTree() {
        state = tmp.file("state");
        run = tmp.file("run");
        bin = tmp.file("bin");
        target = bin + "/home";
        for (const std::string& dir : {state, run, bin}) EXPECT_EQ(0, ::mkdir(dir.c_str(), 0700));
        EXPECT_TRUE(put_file(state + "/config", "config 1\n"));
        EXPECT_TRUE(put_file(run + "/health", "health 1\n"));
        EXPECT_TRUE(put_file(target, "home launcher\n", 0755));
        char temp[GATE_PATH_MAX];
        // own_write needs this name after the constructor has returned, when the array is gone, so
        // a copy is kept in temp_name.
        EXPECT_TRUE(pid_temp_name(".", "health", temp));
        temp_name = temp;
        // "stopped" is registered but not created, so that a case can bring a read record into
        // being.
        const char* names[] = {"config", "stopped"};
        EXPECT_TRUE(change_watch_dir(watch, state.c_str(), names, 2));
        EXPECT_TRUE(change_watch_own_record(watch, run.c_str(), temp, "health"));
        EXPECT_TRUE(change_watch_file(watch, target.c_str()));
        change_watch_start(watch, "/proc/self/mountinfo", HOUR_MS, monotonic_ms());
        EXPECT_TRUE(watch.complete);
        // These two questions use up the answer that a start always owes, so every test begins
        // from a quiet tree and a later true has a cause of its own.
        EXPECT_TRUE(changed()) << "the first question reads everything";
        EXPECT_FALSE(changed());
    }

    // Asking has an effect: a true answer is given once, and the same question straight after it
    // is false unless something new happened. A test must therefore not ask an extra time between
    // a change and its check.
    bool changed() { return change_watch_changed(watch, monotonic_ms()); }

    // The record's replacement as the guardian makes it.
    bool own_write(const char* text) {
        const UniqueFd dir(::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!replace_volatile_file_at(dir.get(), "health", temp_name.c_str(), text)) return false;
        // Announced only after a replacement that succeeded. Without this call the same rename
        // counts as another writer's, as the case that goes through the own temporary name shows.
        change_watch_expect_own(watch);
        return true;
    }

    // Members are destroyed in reverse order, so the watch, declared last, ends before the tree it
    // looks at.
    TempDir tmp;
    std::string state, run, bin, target, temp_name;
    ChangeWatch watch;
};

// Another writer's atomic replacement.
void rename_over(const std::string& path, const std::string& text) {
    // The temporary lies in the same directory, so the rename stays within one file system.
    // Creating it touches the watched directory too, but under a name such as "config.new" that is
    // not registered; what counts is the rename onto the final name.
    const std::string temp = path + ".new";
    ASSERT_TRUE(put_file(temp, text));
    ASSERT_EQ(0, ::rename(temp.c_str(), path.c_str()));
}

// Neither truncates nor creates: the inode stays, and so does the size when the text is no longer
// than the old one. "config 2\n" covers all nine bytes of "config 1\n", while "HOME" changes only
// the first four bytes of "home launcher\n".
void write_in_place(const std::string& path, const std::string& text) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(static_cast<ssize_t>(text.size()), ::pwrite(fd.get(), text.data(), text.size(), 0));
}

TEST(ChangeWatch, WhatCountsAsAChange) {
    struct Case {
        const char* name;
        std::function<void(WatchedTree&)> change;
        bool changed;
    } cases[] = {
        {"nothing", [](WatchedTree&) {}, false},
        {"a read record replaced by rename", [](WatchedTree& t) { rename_over(t.state + "/config", "config 2\n"); },
         true},
        {"a read record rewritten in place at the same size",
         [](WatchedTree& t) { write_in_place(t.state + "/config", "config 2\n"); }, true},
        {"a read record created", [](WatchedTree& t) { ASSERT_TRUE(put_file(t.state + "/stopped", "x\n")); }, true},
        {"a read record removed", [](WatchedTree& t) { ASSERT_EQ(0, ::unlink((t.state + "/config").c_str())); },
         true},
        {"a read record's mode", [](WatchedTree& t) { ASSERT_EQ(0, ::chmod((t.state + "/config").c_str(), 0644)); },
         true},
        {"an entry nobody reads", [](WatchedTree& t) { rename_over(t.state + "/outcome", "x\n"); }, false},
        {"an entry nobody reads, beside the own record",
         [](WatchedTree& t) { ASSERT_TRUE(put_file(t.run + "/.broker.1", "x\n")); }, false},
        {"the own record, by its own replacement",
         [](WatchedTree& t) { ASSERT_TRUE(t.own_write("health 2\n")); }, false},
        {"the own record, twice by its own replacement",
         [](WatchedTree& t) {
             // Two replacements lie before a single question, so both announcements must be
             // accounted for, not just the last.
             ASSERT_TRUE(t.own_write("health 2\n"));
             ASSERT_TRUE(t.own_write("health 3\n"));
         },
         false},
        {"the own record replaced by another writer", [](WatchedTree& t) { rename_over(t.run + "/health", "x\n"); },
         true},
        {"the own record written in place by another writer",
         [](WatchedTree& t) { write_in_place(t.run + "/health", "health 9\n"); }, true},
        {"the own record, own replacement then another writer's",
         [](WatchedTree& t) {
             // The announced replacement must not hide the foreign one that follows it before the
             // question is asked.
             ASSERT_TRUE(t.own_write("health 2\n"));
             rename_over(t.run + "/health", "x\n");
         },
         true},
        {"the own record replaced through the own temporary name without an own write",
         [](WatchedTree& t) {
             // The same names and the same rename as an own write, but nothing is announced, so
             // the temporary name alone does not make a change the watch's own.
             ASSERT_TRUE(put_file(t.run + "/" + t.temp_name, "health 2\n"));
             ASSERT_EQ(0, ::rename((t.run + "/" + t.temp_name).c_str(), (t.run + "/health").c_str()));
         },
         true},
        {"the own record removed", [](WatchedTree& t) { ASSERT_EQ(0, ::unlink((t.run + "/health").c_str())); },
         true},
        {"a watched directory's mode", [](WatchedTree& t) { ASSERT_EQ(0, ::chmod(t.state.c_str(), 0755)); }, true},
        {"a directory above it", [](WatchedTree& t) { ASSERT_EQ(0, ::chmod(t.tmp.path().c_str(), 0755)); }, true},
        {"the target's contents", [](WatchedTree& t) { write_in_place(t.target, "HOME"); }, true},
        {"the target's times", [](WatchedTree& t) { ASSERT_EQ(0, ::utimensat(AT_FDCWD, t.target.c_str(), nullptr, 0)); },
         true},
        {"a second link to the target, elsewhere",
         [](WatchedTree& t) { ASSERT_EQ(0, ::link(t.target.c_str(), t.tmp.file("home.link").c_str())); }, true},
        {"the target replaced", [](WatchedTree& t) { rename_over(t.target, "another\n"); }, true},
        {"another file beside the target", [](WatchedTree& t) { ASSERT_TRUE(put_file(t.bin + "/luna", "x\n")); },
         false},
    };
    // Each case gets a tree of its own, so no event carries over. An ASSERT that fails inside a
    // case's lambda leaves only the lambda; the questions below are still asked.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatchedTree tree;
        c.change(tree);
        EXPECT_EQ(c.changed, tree.changed());
        // Told once: the next question finds nothing new.
        EXPECT_FALSE(tree.changed());
    }
}

// A directory replaced on a path: the change is seen, and from then on the
// new directory is the one watched, not the one moved away.
TEST(ChangeWatch, AReplacedDirectoryIsWatchedAnew) {
    struct Case {
        const char* name;
        std::string (*dir)(WatchedTree&);
        const char* entry;  // one that matters in it
    } cases[] = {
        {"the records' directory", [](WatchedTree& t) { return t.state; }, "config"},
        {"the target's directory", [](WatchedTree& t) { return t.bin; }, "home"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatchedTree tree;
        const std::string dir = c.dir(tree);
        const std::string moved = tree.tmp.file("moved");
        // An inotify watch belongs to the inode, not the path, so after this rename the old
        // watches would follow the directory to its new place.
        ASSERT_EQ(0, ::rename(dir.c_str(), moved.c_str()));
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
        ASSERT_TRUE(put_file(dir + "/" + c.entry, "new\n", 0755));
        EXPECT_TRUE(tree.changed());
        EXPECT_FALSE(tree.changed());
        // In the second case this is the very file that was watched as the target, so its own
        // watch has to be dropped along with the directory's.
        ASSERT_TRUE(put_file(moved + "/" + c.entry, "old, again\n", 0755));
        EXPECT_FALSE(tree.changed()) << "the directory moved away is no longer looked at";
        // Shows that the new directory is really watched; a watch that had merely gone deaf would
        // pass the check before this one.
        ASSERT_TRUE(put_file(dir + "/" + c.entry, "new, again\n", 0755));
        EXPECT_TRUE(tree.changed());
    }
}

TEST(ChangeWatch, WithoutAWatchEveryQuestionIsAChange) {
    struct Case {
        const char* name;
        // Spoils a started watch; true when the watch must start again for
        // the spoiled table to take effect.
        bool (*spoil)(WatchedTree&);
    } cases[] = {
        {"no inotify",
         [](WatchedTree& t) {
             // Taken from a running watch, so it must show at the next question without a restart.
             t.watch.notify.reset();
             return false;
         }},
        {"a name that does not fit",
         [](WatchedTree& t) {
             // With its terminator the name takes WATCH_NAME_CAPACITY + 1 bytes. The refused
             // registration must also spoil the watch as a whole, or changes to that entry would
             // go unseen.
             const std::string long_name(WATCH_NAME_CAPACITY, 'x');
             const char* names[] = {long_name.c_str()};
             EXPECT_FALSE(change_watch_dir(t.watch, t.state.c_str(), names, 1));
             return true;
         }},
        {"a watched directory missing",
         [](WatchedTree& t) {
             const char* names[] = {"x"};
             // Registering a path that does not exist succeeds; the failure shows only after the
             // start, in the answers.
             EXPECT_TRUE(change_watch_dir(t.watch, t.tmp.file("missing").c_str(), names, 1));
             return true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatchedTree tree;
        if (c.spoil(tree)) change_watch_start(tree.watch, "/proc/self/mountinfo", HOUR_MS, monotonic_ms());
        // One true would prove nothing after a restart, whose first question is a change anyway. A
        // working watch would answer false from the second question on.
        for (int i = 0; i < 3; i++) EXPECT_TRUE(tree.changed());
    }
}

TEST(ChangeWatch, TheBackstopComesAtItsPace) {
    WatchedTree tree;
    const int64_t start = monotonic_ms();
    // The fields are set by hand and the times passed in, so the test needs no sleeping. The limit
    // is inclusive and counts from the last full reading: 499 ms is too early, 500 is due, 999 is
    // again only 499 after that one, and 1000 is due.
    tree.watch.backstop_ms = 500;
    tree.watch.last_full_ms = start;
    EXPECT_FALSE(change_watch_changed(tree.watch, start + 499));
    EXPECT_TRUE(change_watch_changed(tree.watch, start + 500));
    EXPECT_FALSE(change_watch_changed(tree.watch, start + 999));
    EXPECT_TRUE(change_watch_changed(tree.watch, start + 1000));
}

TEST(ChangeWatch, AMountIsAChange) {
    // In a mount namespace of this test's own, so that nothing else sees it.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace of our own";
    // Built after the unshare, because /proc/self/mountinfo shows the namespace the process is in
    // when the file is opened.
    WatchedTree tree;
    const std::string other = tree.tmp.file("other");
    ASSERT_TRUE(put_file(other, "another launcher\n", 0755));
    // A bind mount puts another inode at the target's path without touching the old file or its
    // directory, so the mount table is where this change shows.
    ASSERT_EQ(0, ::mount(other.c_str(), tree.target.c_str(), nullptr, MS_BIND, nullptr));
    EXPECT_TRUE(tree.changed());
    EXPECT_FALSE(tree.changed());
    // MNT_DETACH takes the mount off the path at once, even if something still holds the file
    // under it. The original target is visible again, which is a change as well.
    ASSERT_EQ(0, ::umount2(tree.target.c_str(), MNT_DETACH));
    EXPECT_TRUE(tree.changed());
}

}  // namespace
