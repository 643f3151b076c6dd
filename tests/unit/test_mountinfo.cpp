/*
 * Checks how mountinfo text becomes a table of entries and how that table is then searched and
 * compared. Except for the fixture and the open failure, the parsing tests go through parse_both,
 * which feeds one text to the parser from a file and from memory and wants the same verdict and
 * count. Limits are tested in pairs, the last accepted size and the first refused one. The lookup
 * tests first call load_own, which fills the shared own_mounts table that the functions under test
 * or the expectations then read, so it has to run before each check.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gate_test_support.h"
#include "mount_test_support.h"
#include "mountinfo.h"

using namespace c1gate;

namespace {

using gate_test::put_file;
using mount_test::line;
using mount_test::load_own;

// Finds the fixture beside this source through __FILE__, so the path given to the compiler must
// still be valid from the directory the tests run in.
std::string fixture(const char* name) {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/fixtures/" + name;
}

// Foreign tables live on the heap, as in the gate.
std::unique_ptr<MountTable> new_table() { return std::make_unique<MountTable>(); }

// Parses text through the file reader and the buffer parser and insists that
// they agree; returns the verdict, with the table from the file reader.
bool parse_both(const std::string& text, MountTable& table, int* count_out, int* errno_out = nullptr) {
    gate_test::TempDir dir;
    std::string path = dir.file("mountinfo");
    EXPECT_TRUE(put_file(path, text));
    // Static storage keeps the table off the stack. It also carries the entries of earlier calls,
    // so a text is parsed over old contents.
    static MountTable copy;
    int text_count = -7;
    bool text_ok = mountinfo_parse_text(text.data(), text.size(), copy, &text_count);
    bool file_ok = mountinfo_parse(path.c_str(), table, count_out);
    // The file reader runs second and errno is taken straight after it, so the value is neither
    // the buffer parser's nor one changed by the expectations below.
    if (errno_out != nullptr) *errno_out = errno;
    // Some texts exceed 1 MiB, so a failure message shows only their first 200 bytes.
    EXPECT_EQ(text_ok, file_ok) << text.substr(0, 200);
    // Counts are comparable only after success. On failure both keep what they held before, here
    // -7 and whatever the caller had put in.
    if (text_ok && file_ok) {
        EXPECT_EQ(text_count, *count_out);
    }
    return file_ok;
}

TEST(MountinfoParse, ReadsTheFixtureOfATelevision) {
    auto table = new_table();
    int count = 0;
    ASSERT_TRUE(mountinfo_parse(fixture("tv.mountinfo").c_str(), *table, &count));
    // Fatal on a mismatch, because the checks below index entries up to 8.
    ASSERT_EQ(count, 9);
    EXPECT_EQ(table->count, 9);

    const MountInfoEntry& root = table->entries[0];
    EXPECT_EQ(root.mount_id, 15);
    EXPECT_EQ(root.parent_id, 1);
    EXPECT_EQ(root.major, 179u);
    EXPECT_EQ(root.minor, 2u);
    EXPECT_EQ(root.shared_group, 1);
    EXPECT_FALSE(root.has_other_tags);
    EXPECT_STREQ(root.root, "/");
    EXPECT_STREQ(root.mount_point, "/");

    // A raw space would split the field, so this root can only come from an escaped space that the
    // parser decoded.
    EXPECT_STREQ(table->entries[5].root, "/apps store");
    EXPECT_EQ(table->entries[5].shared_group, 7);

    const MountInfoEntry& gate = table->entries[6];
    EXPECT_STREQ(gate.root, "/vorsel-root-gate/gate");
    EXPECT_STREQ(gate.mount_point, "/usr/bin/com.webos.app.home");
    // Group 0 stands for no shared tag. It cannot be confused with a real group, since a line with
    // shared:0 is refused.
    EXPECT_EQ(gate.shared_group, 0);
    EXPECT_TRUE(gate.has_other_tags);  // master:4

    EXPECT_STREQ(table->entries[7].mount_point, "/media/usb\tstick");
    // The shared group and the flag for other tags are kept independently, so one entry can have
    // both.
    EXPECT_EQ(table->entries[7].shared_group, 9);
    EXPECT_TRUE(table->entries[7].has_other_tags);  // unbindable
    EXPECT_TRUE(table->entries[8].has_other_tags);  // propagate_from:4
}

// An array, because a std::string made from a plain literal would stop at the embedded NUL. The
// case below passes sizeof minus one, which keeps that NUL and drops only the terminator.
constexpr char WITH_NUL[] = "1 1 8:1 / /a\0b rw - t s o\n";

// Fields count from 0, and the separator is the first "-" from index 6 on, with exactly three
// fields after it. In "1 1 8:1 / / rw - - t s" index 6 separates and the second "-" is simply the
// first of those three. A shared tag with a malformed number such as 01 or 1x does not spoil the
// line, while a well-formed number outside 1 to 2147483647 does.
TEST(MountinfoParse, LineRules) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {line(1, "/"), true},
        {"1 0 8:1 / / rw - ext4 /dev/sda1 rw\n", true},           // parent id 0
        {"1  1   8:1 / /  rw  -  ext4 x  rw  \n", true},          // separator runs
        {"1 1 0:0 / / rw a b c - t s o\n", true},                 // any optional fields
        {"1 1 4294967295:4294967295 / / rw - t s o\n", true},
        {"2147483647 1 8:1 / / rw - t s o\n", true},
        {"1 1 8:1 / / - - t s o\n", true},                        // options "-", then the separator
        {"1 1 8:1 / / rw - - t s\n", true},                       // the first "-" from index 6 separates
        {"", false},
        {"\n", false},
        {line(1, "/").substr(0, line(1, "/").size() - 1), false}, // no newline at the end
        {"1 1 8:1 / / rw\n", false},
        {"1 1 8:1 / / rw t s o\n", false},                        // no separator
        {"1 1 8:1 / / rw - t s\n", false},
        {"1 1 8:1 / / rw - t s o x\n", false},
        {"0 1 8:1 / / rw - t s o\n", false},
        {"01 1 8:1 / / rw - t s o\n", false},
        {"1 01 8:1 / / rw - t s o\n", false},
        {"+1 1 8:1 / / rw - t s o\n", false},
        {"-1 1 8:1 / / rw - t s o\n", false},
        {"2147483648 1 8:1 / / rw - t s o\n", false},
        {"1 2147483648 8:1 / / rw - t s o\n", false},
        {"1 1 8 / / rw - t s o\n", false},
        {"1 1 8: / / rw - t s o\n", false},
        {"1 1 :1 / / rw - t s o\n", false},
        {"1 1 8:1x / / rw - t s o\n", false},
        {"1 1 8:1:2 / / rw - t s o\n", false},
        {"1 1 +8:1 / / rw - t s o\n", false},
        {"1 1 4294967296:1 / / rw - t s o\n", false},
        {"1 1 8:1 x / rw - t s o\n", false},
        {"1 1 8:1 / x rw - t s o\n", false},
        {"1 1 8:1 / /a\tb rw - t s o\n", true},                   // only spaces separate
        {line(1, "/", "shared:1"), true},
        {line(1, "/", "shared:2147483647"), true},
        {line(1, "/", "shared:0"), false},
        {line(1, "/", "shared:1 shared:2"), false},
        {line(1, "/", "shared:1 shared:1"), false},
        {line(1, "/", "shared:2147483648"), false},
        {line(1, "/", "shared:01"), true},
        {line(1, "/", "shared:"), true},
        {line(1, "/", "shared:1x"), true},
        {line(1, "/", "master:3"), true},
        {line(1, "/", "unbindable"), true},
        {line(1, "/") + line(2, "/a"), true},
        {line(1, "/") + line(1, "/a"), false},
        {line(1, "/") + "\n", false},
        {line(1, "/") + line(2, "/a").substr(0, 10), false},
        {line(1, "/a\\040b"), true},
        {line(1, "/a\\000b"), false},
        {line(1, "/a\\400b"), false},
        {line(1, "/a\\9xy"), false},
        {line(1, "/a\\12"), false},
        {line(1, "/a\\"), false},
        {line(1, "\\057a"), true},                                 // "/a" once decoded
        {line(1, "/", "", "\\134"), false},                        // a backslash is no path
        {std::string(WITH_NUL, sizeof WITH_NUL - 1), false},
    };
    auto table = new_table();
    for (const Case& c : cases) {
        // No parse can yield -7, so finding it afterwards proves that a refused text stored no
        // count.
        int count = -7;
        int error = 0;
        bool ok = parse_both(c.text, *table, &count, &error);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (!ok) {
            EXPECT_EQ(count, -7) << c.text;  // left alone on failure
            EXPECT_EQ(error, EINVAL) << c.text;
        }
    }
}

// Whatever the mount ids, a table is refused exactly when some id repeats, as
// comparing every id with every earlier one decides.
TEST(MountinfoParse, RepeatedMountIdsWhereverTheyLie) {
    // A fixed seed gives the same ids in each run, so the shape and round in a failure message are
    // enough to reproduce it.
    uint32_t seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        // With an odd multiplier and an odd increment the lowest bit of the seed merely
        // alternates. The shift drops it, as the results are used modulo small numbers.
        return seed >> 1;
    };
    // The shapes vary how ids cluster. Strided ids are multiples of 1024 and share their low ten
    // bits, those near the top share their low twelve and go down to 2146258943, and 512 random
    // draws from 4000 values nearly always repeat some id.
    struct Shape {
        const char* what;
        int lines;
        int32_t (*id)(int i, uint32_t random);
    } shapes[] = {
        {"consecutive", 512, [](int i, uint32_t) { return static_cast<int32_t>(i + 1); }},
        {"strided", 512, [](int i, uint32_t) { return static_cast<int32_t>((i + 1) * 1024); }},
        {"near the top", 300, [](int i, uint32_t) { return static_cast<int32_t>(INT32_MAX - i * 4096); }},
        {"random", 512, [](int, uint32_t random) { return static_cast<int32_t>(random % 4000 + 1); }},
    };
    auto table = new_table();
    for (const Shape& shape : shapes) {
        for (int round = 0; round < 20; round++) {
            std::vector<int32_t> ids;
            for (int i = 0; i < shape.lines; i++) ids.push_back(shape.id(i, next()));
            // Odd rounds copy one id over another. Both draws may pick the same place, or the ids
            // may repeat already, so the expected verdict is worked out below and not taken from
            // the round number.
            if (round % 2 == 1) ids[next() % ids.size()] = ids[next() % ids.size()];
            bool repeated = false;
            for (size_t i = 0; i < ids.size(); i++)
                for (size_t j = 0; j < i; j++) repeated = repeated || ids[i] == ids[j];
            std::string text;
            // The mount point is built from the id, so a repeated id repeats the whole line here.
            // LineRules covers one id with two different mount points.
            for (int32_t id : ids) text += line(id, "/m" + std::to_string(id));
            int count = 0;
            EXPECT_EQ(!repeated, parse_both(text, *table, &count)) << shape.what << " round " << round;
        }
    }
}

TEST(MountinfoParse, FieldCountLimits) {
    // Ten fields are fixed: six before the optional ones, the separator and three after it. With
    // 54 optional fields that makes 64, the most accepted, and with 55 it makes 65.
    auto with_optional = [](int optional) {
        std::string text = "1 1 8:1 / / rw";
        for (int i = 0; i < optional; i++) text += " x";
        return text + " - t s o\n";
    };
    auto table = new_table();
    int count = 0;
    EXPECT_TRUE(parse_both(with_optional(54), *table, &count));  // 64 fields
    EXPECT_TRUE(table->entries[0].has_other_tags);
    EXPECT_FALSE(parse_both(with_optional(55), *table, &count));
}

TEST(MountinfoParse, LineLengthLimit) {
    // The super options field pads a valid line to the wanted length.
    auto padded = [](size_t before_newline) {
        // This head is 21 bytes long. The wanted length must be greater, or the options field
        // would be empty or the unsigned subtraction below would wrap.
        std::string text = "1 1 8:1 / / rw - t s ";
        return text + std::string(before_newline - text.size(), 'o') + "\n";
    };
    auto table = new_table();
    int count = 0;
    // Counting the newline, the longest accepted line has MOUNTINFO_LINE_MAX - 1 bytes. One byte
    // more is refused.
    EXPECT_TRUE(parse_both(padded(MOUNTINFO_LINE_MAX - 2), *table, &count));
    EXPECT_FALSE(parse_both(padded(MOUNTINFO_LINE_MAX - 1), *table, &count));
    EXPECT_FALSE(parse_both(line(1, "/") + padded(20000), *table, &count));

    // Root and mount point are bounded as they stand, before unescaping.
    std::string long_point = "/" + std::string(4094, 'a');
    EXPECT_TRUE(parse_both(line(1, long_point), *table, &count));
    EXPECT_EQ(std::strlen(table->entries[0].mount_point), 4095u);
    EXPECT_FALSE(parse_both(line(1, long_point + "a"), *table, &count));
    // As written this is 1 + 4091 + 4 = 4096 bytes, one over the bound, though it would decode to
    // only 4093.
    std::string escaped = "/" + std::string(4091, 'a') + "\\040";
    EXPECT_FALSE(parse_both(line(1, escaped), *table, &count));
}

TEST(MountinfoParse, EntryAndByteLimits) {
    auto table = new_table();
    int count = 0;
    std::string text;
    for (int i = 1; i <= MOUNTINFO_MAX_ENTRIES; i++) text += line(i, "/m" + std::to_string(i));
    ASSERT_TRUE(parse_both(text, *table, &count));
    EXPECT_EQ(count, MOUNTINFO_MAX_ENTRIES);
    EXPECT_STREQ(table->entries[511].mount_point, "/m512");
    // The extra line has a fresh id and mount point, so only the number of entries can be the
    // reason for the refusal.
    EXPECT_FALSE(parse_both(text + line(513, "/m513"), *table, &count));

    // 512 lines of 2048 bytes are exactly 1 MiB; one byte more is too much.
    auto sized = [](int id, size_t length) {
        std::string head = std::to_string(id) + " 1 8:1 / /m" + std::to_string(id) + " rw - t s ";
        // The padding leaves one byte for the newline. For id 1 and length 2048 the head has 23
        // bytes, so 2024 letters follow.
        return head + std::string(length - head.size() - 1, 'o') + "\n";
    };
    std::string mib;
    for (int i = 1; i <= MOUNTINFO_MAX_ENTRIES; i++) mib += sized(i, 2048);
    ASSERT_EQ(mib.size(), MOUNTINFO_MAX_BYTES);
    EXPECT_TRUE(parse_both(mib, *table, &count));
    // Inserted before the last newline, so the text still ends properly and has 512 lines. The
    // last one grows to 2049 bytes, well within the line limit, which leaves the total size as the
    // only fault.
    mib.insert(mib.size() - 1, "o");
    EXPECT_FALSE(parse_both(mib, *table, &count));
}

TEST(MountinfoParse, OpenFailureKeepsTheCallsError) {
    auto table = new_table();
    int count = -7;
    // Cleared first, so that ENOENT must come from this call. A failed open keeps its own error,
    // unlike a malformed text, which gives EINVAL.
    errno = 0;
    EXPECT_FALSE(mountinfo_parse("/nonexistent/mountinfo", *table, &count));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(count, -7);
}

// An escape is a backslash and exactly three octal digits that give a byte from 1 to 255. \040 is
// 4 * 8 = 32, a space, and \377 is 255. \400 would be 256, and \000 would end the string early.
TEST(MountinfoUnescape, Escapes) {
    struct Case {
        const char* in;
        bool ok;
        const char* out;
    } cases[] = {
        {"/plain", true, "/plain"},
        {"", true, ""},
        {"/a\\040b", true, "/a b"},
        {"\\011\\012\\134\\377", true, "\t\n\\\xff"},
        {"\\001", true, "\x01"},
        {"/a\\000", false, nullptr},
        {"/a\\400", false, nullptr},
        {"/a\\777", false, nullptr},
        {"/a\\9xy", false, nullptr},
        {"/a\\08", false, nullptr},
        {"/a\\04", false, nullptr},
        {"/a\\", false, nullptr},
    };
    for (const Case& c : cases) {
        // Unescaping rewrites its argument in place, so each literal is copied into a writable
        // buffer first.
        char text[64];
        std::snprintf(text, sizeof text, "%s", c.in);
        EXPECT_EQ(mountinfo_unescape(text), c.ok) << c.in;
        // After a refusal the buffer is not compared: such cases have no expected text, and out is
        // null.
        if (c.ok) {
            EXPECT_STREQ(text, c.out) << c.in;
        }
    }
}

// Whole path components count: after the base "/x" the path must end or go on with a slash, so
// "/x/y" is within and "/xy" is not. The base "/" takes in even a relative path, while a base with
// a trailing slash, "/x/", does not match "/x/y".
TEST(PathIsWithin, Rules) {
    struct Case {
        const char* path;
        const char* base;
        bool within;
    } cases[] = {
        {"/anything", "/", true}, {"/", "/", true},        {"/x", "/x", true},
        {"/x/y", "/x", true},     {"/xy", "/x", false},    {"/x", "/x/y", false},
        {"/x/", "/x", true},      {"relative", "/", true}, {"/x/y", "/x/", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(path_is_within(c.path, c.base), c.within) << c.path << " in " << c.base;
}

// A result from 0 up is the index of the single mount at the path, with nothing mounted below it.
// -1 means no mount at or below the path. -2 means the answer is not that simple: two mounts at
// the path, or one below it, even when the path itself is not mounted.
TEST(MountFindExact, Layouts) {
    struct Case {
        std::string table;
        const char* path;
        int result;
    } cases[] = {
        {line(1, "/") + line(2, "/x"), "/x", 1},
        {line(1, "/") + line(2, "/x") + line(3, "/x/y"), "/x", -2},
        {line(1, "/") + line(2, "/x/y"), "/x", -2},
        {line(1, "/") + line(2, "/xy"), "/x", -1},
        {line(1, "/") + line(2, "/x") + line(3, "/x"), "/x", -2},
        {line(1, "/") + line(2, "/x") + line(3, "/x/y"), "/x/y", 2},
        {line(1, "/"), "/", 0},
        {line(1, "/") + line(2, "/x"), "/", -2},
        {line(2, "/x"), "/z", -1},
    };
    for (const Case& c : cases) {
        load_own(c.table);
        EXPECT_EQ(mount_find_exact(c.path), c.result) << c.path << "\n" << c.table;
    }
}

// makedev scatters the bits of both numbers, the low 12 of the major and the low 8 of the minor
// apart from the rest. 4095:255 just fills the low parts and 4096:256 is the first pair to need
// the high ones, so a comparison that truncates either number would show here.
TEST(MountIsSourceOf, KernelDeviceSplitAndRoot) {
    struct Case {
        unsigned major;
        unsigned minor;
    } devices[] = {{8, 1}, {0, 0}, {259, 65536}, {4095, 255}, {4096, 256}, {1048575, 16777215},
                   {4294967295u, 4294967295u}};
    for (const Case& d : devices) {
        char text[128];
        std::snprintf(text, sizeof text, "1 1 %u:%u /gate /x rw - t s o\n", d.major, d.minor);
        load_own(text);
        ActiveMount mount{};
        mount.source_dev = makedev(d.major, d.minor);
        std::snprintf(mount.root, sizeof mount.root, "/gate");
        EXPECT_TRUE(mount_is_source_of(own_mounts.entries[0], mount)) << d.major << ":" << d.minor;
        std::snprintf(mount.root, sizeof mount.root, "/gate2");
        EXPECT_FALSE(mount_is_source_of(own_mounts.entries[0], mount));
        // The matching root is put back so that only the device differs in the two checks that
        // follow.
        std::snprintf(mount.root, sizeof mount.root, "/gate");
        // For the largest major the unsigned sum wraps to 0, which is still a different device.
        mount.source_dev = makedev(d.major + 1, d.minor);
        EXPECT_FALSE(mount_is_source_of(own_mounts.entries[0], mount));
        mount.source_dev = makedev(d.major, d.minor + 1);
        EXPECT_FALSE(mount_is_source_of(own_mounts.entries[0], mount));
    }
}

// A source unlinked since its mount shows its root with the kernel's mark.
TEST(MountIsSourceOf, UnlinkedSourceKeepsItsRootWithTheMark) {
    // The mark counts only as an exact "//deleted" at the end, and what stands before it must
    // equal the recorded root. "/gate/deleted" has a single slash and is an ordinary path below
    // "/gate".
    struct Case {
        const char* shown;
        bool matches;
    } cases[] = {{"/gate//deleted", true}, {"/gate//deletedx", false}, {"/gate/deleted", false},
                 {"/gate2//deleted", false}, {"/gat//deleted", false}};
    for (const Case& c : cases) {
        char text[128];
        std::snprintf(text, sizeof text, "1 1 8:1 %s /x rw - t s o\n", c.shown);
        load_own(text);
        ActiveMount mount{};
        // The device matches in each case, which leaves the root alone to decide.
        mount.source_dev = makedev(8, 1);
        std::snprintf(mount.root, sizeof mount.root, "/gate");
        EXPECT_EQ(c.matches, mount_is_source_of(own_mounts.entries[0], mount)) << c.shown;
    }
}

// The flag picks the identity that the target is compared with: true for the mounted source, false
// for the file that the mount covered.
TEST(ActiveMountPathShows, ComparesTheUnfollowedTarget) {
    gate_test::TempDir dir;
    std::string file = dir.file("target");
    std::string link = dir.file("link");
    ASSERT_TRUE(put_file(file, "x"));
    ASSERT_EQ(0, ::symlink(file.c_str(), link.c_str()));
    struct stat status;
    ASSERT_EQ(0, ::lstat(file.c_str(), &status));

    ActiveMount mount{};
    std::snprintf(mount.target, sizeof mount.target, "%s", file.c_str());
    mount.covered_dev = status.st_dev;
    mount.covered_ino = status.st_ino;
    mount.source_dev = status.st_dev;
    // Only the covered identity fits the file now. Further down the roles are swapped, with the
    // device changed in place of the inode, so both halves of an identity are shown to matter.
    mount.source_ino = status.st_ino + 1;
    EXPECT_TRUE(active_mount_path_shows(mount, false));
    EXPECT_FALSE(active_mount_path_shows(mount, true));
    mount.source_ino = status.st_ino;
    mount.covered_dev = status.st_dev + 1;
    EXPECT_TRUE(active_mount_path_shows(mount, true));
    EXPECT_FALSE(active_mount_path_shows(mount, false));

    // The source identity is still that of the file the link leads to, so following the link would
    // wrongly give a match.
    std::snprintf(mount.target, sizeof mount.target, "%s", link.c_str());
    EXPECT_FALSE(active_mount_path_shows(mount, true));  // the link is not the file
    std::snprintf(mount.target, sizeof mount.target, "%s", dir.file("absent").c_str());
    EXPECT_FALSE(active_mount_path_shows(mount, true));
    EXPECT_FALSE(active_mount_path_shows(mount, false));
}

}  // namespace
