/*
 * Exercises reading and writing of the active record and the path rule, using files in a temporary
 * state directory. The reader and writer work on one global active_record, so tests fill or clear
 * it around each call and compare its bytes afterwards. A config must be loaded before a record is
 * written, because the writer checks the record's token against it. Reads return 1 for a loaded
 * record, 0 for an absent file and -1 for a refused one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "active_record.h"
#include "gate/config.h"
#include "gate_test_support.h"

using namespace c1gate;

namespace {

using gate_test::FOREIGN_UID;
using gate_test::get_file;
using gate_test::put_file;
using gate_test::TEST_TOKEN;

// Field order: mount id, target index, primary flag, source device and inode, covered device and
// inode, root, target.
const std::string EXEC_LINE =
    "-1 0 1 2049 131 2049 77 /vorsel-root-gate/gate /usr/bin/com.webos.app.home\n";
const std::string CHECKPOINT_LINE =
    "7 2 1 2049 140 2049 90 /vorsel-root-gate/gate.empty2 /tmp/checkpoint/com.webos.app.home\n";

// The count is written as given, without regard to the mount lines that follow, so tests can make
// the two disagree.
std::string header(int count, const std::string& numbers = "812 4242 1500") {
    return "VRSL-ACTIVE-2\n" + std::string(TEST_TOKEN) + "\n" + numbers + "\n" +
           std::to_string(count) + "\n";
}

// A test gate with a valid config loaded and an empty in-memory record.
struct RecordEnv {
    gate_test::TestGate gate;
    // Must stay declared after gate, whose state directory it is built from.
    std::string path = gate.state_file("active");

    RecordEnv() {
        EXPECT_TRUE(gate.put_config(gate_test::config_text("VRSL-C1-GATE-1")));
        EXPECT_TRUE(config_load());
        clear_active_record();
    }
    // The record is global and outlives this object; clearing it keeps one test's data out of the
    // next.
    ~RecordEnv() { clear_active_record(); }

    int read_text(const std::string& text, mode_t mode = 0600, uid_t uid = 0) {
        EXPECT_TRUE(put_file(path, text, mode, uid));
        return read_active_record();
    }
};

// Compares every byte, so text left behind a string's terminator also counts as not empty.
bool record_is_empty() {
    static const ActiveRecord zero{};
    return std::memcmp(&active_record, &zero, sizeof zero) == 0;
}

// Fills the in-memory record as the guardian and the installation would.
void fill_record(int count, size_t path_length = 0) {
    clear_active_record();
    std::snprintf(active_record.token, sizeof active_record.token, "%s", TEST_TOKEN);
    active_record.guardian_pid = 812;
    // The largest unsigned and signed 64-bit values show that the text form loses no digits at the
    // limits.
    active_record.guardian_start = 18446744073709551615ull;
    active_record.beat_ms = 9223372036854775807ll;
    active_record.mount_count = count;
    for (int i = 0; i < count; i++) {
        ActiveMount& m = active_record.mounts[i];
        m.mount_id = i == 0 ? -1 : 2147483647;
        m.target_index = i % 3;
        m.primary = i == 0 ? 1 : 0;
        m.source_dev = 18446744073709551615ull;
        m.source_ino = 1000 + static_cast<uint64_t>(i);
        // Device 0 has to survive a round trip, whereas the reader's tests expect an inode of 0 to
        // be refused.
        m.covered_dev = 0;
        m.covered_ino = 2000 + static_cast<uint64_t>(i);
        std::string target = "/t" + std::to_string(i);
        // Pads to exactly path_length: for 4095, "/t0" gains a slash and 4091 letters. The
        // condition also keeps the unsigned subtraction from wrapping.
        if (path_length > target.size()) target += "/" + std::string(path_length - target.size() - 1, 'x');
        std::snprintf(m.root, sizeof m.root, "%s", target.c_str());
        std::snprintf(m.target, sizeof m.target, "%s", target.c_str());
    }
}

TEST(ActiveRecordRead, AbsentUnreadableAndForeignFiles) {
    RecordEnv env;
    // Starts from a filled record, so that finding it empty proves the reader cleared it even
    // though there was no file.
    fill_record(1);
    EXPECT_EQ(read_active_record(), 0);
    EXPECT_TRUE(record_is_empty());

    std::string valid = header(0);
    EXPECT_EQ(env.read_text(valid, 0640), -1);  // readable by group
    EXPECT_EQ(env.read_text(valid, 0604), -1);  // readable by others
    EXPECT_EQ(env.read_text(valid, 0600, FOREIGN_UID), -1);
    EXPECT_TRUE(record_is_empty());

    ASSERT_EQ(0, ::unlink(env.path.c_str()));
    std::string real = env.gate.state_file("real");
    ASSERT_TRUE(put_file(real, valid));
    // The link leads to a file with valid text, owner and mode, so only the link itself can cause
    // the refusal.
    ASSERT_EQ(0, ::symlink(real.c_str(), env.path.c_str()));
    EXPECT_EQ(read_active_record(), -1);
}

TEST(ActiveRecordRead, LoadsEveryField) {
    RecordEnv env;
    ASSERT_EQ(env.read_text(header(2) + EXEC_LINE + CHECKPOINT_LINE), 1);
    EXPECT_STREQ(active_record.token, TEST_TOKEN);
    EXPECT_EQ(active_record.guardian_pid, 812);
    EXPECT_EQ(active_record.guardian_start, 4242u);
    EXPECT_EQ(active_record.beat_ms, 1500);
    ASSERT_EQ(active_record.mount_count, 2);
    const ActiveMount& exec = active_record.mounts[0];
    EXPECT_EQ(exec.mount_id, -1);
    EXPECT_EQ(exec.target_index, 0);
    EXPECT_EQ(exec.primary, 1);
    EXPECT_EQ(exec.source_dev, 2049u);
    EXPECT_EQ(exec.source_ino, 131u);
    EXPECT_EQ(exec.covered_dev, 2049u);
    EXPECT_EQ(exec.covered_ino, 77u);
    EXPECT_STREQ(exec.root, "/vorsel-root-gate/gate");
    EXPECT_STREQ(exec.target, "/usr/bin/com.webos.app.home");
    EXPECT_EQ(active_record.mounts[1].mount_id, 7);
    EXPECT_STREQ(active_record.mounts[1].target, "/tmp/checkpoint/com.webos.app.home");

    // A second read must replace the two mounts loaded before, not add to them.
    EXPECT_EQ(env.read_text(header(0)), 1);
    EXPECT_EQ(active_record.mount_count, 0);
}

// The patterns are read with formatted-scan semantics: a newline or space in
// them matches any white-space run, numbers may carry a sign.
TEST(ActiveRecordRead, FormattedScanLeniencyIsTheFormat) {
    RecordEnv env;
    // In the second text nothing separates the magic from the token: white space in a scan pattern
    // also matches an empty run. The last text shows that two mounts may share a source and root
    // as long as their targets differ.
    const std::string accepted[] = {
        header(1) + EXEC_LINE + "\n \t\n",
        "VRSL-ACTIVE-2" + std::string(TEST_TOKEN) + "\n 812\t4242  1500 1\n" + EXEC_LINE,
        header(1, "+812 4242 +1500") + EXEC_LINE,
        header(1) + "  -1 0 1 2049 131 2049 77 /r /a\n",
        header(1) + "-1 0 1 2049 131 2049 77 /r /a",
        header(2) + "-1 0 1 1 2 3 4 /same /a\n-1 1 1 1 2 3 4 /same /b\n",
    };
    for (const std::string& text : accepted) EXPECT_EQ(env.read_text(text), 1) << text;
}

TEST(ActiveRecordRead, InvalidRecordsAreRefusedAndLeaveNothing) {
    RecordEnv env;
    const std::string line = "-1 0 1 2049 131 2049 77 /r ";
    // Most texts break one rule of an otherwise valid record. With "812 4242" the scan takes the
    // following 0 as the beat and then finds no count. In "/a b" the target ends at the space and
    // the b is left over as trailing text.
    const std::string refused[] = {
        "",
        "VRSL-ACTIVE-1\n" + std::string(TEST_TOKEN) + "\n812 4242 1500\n0\n",
        "VRSL-ACTIVE-2\n5796948976CEDBAE5876643675FFBCBA\n812 4242 1500\n0\n",
        "VRSL-ACTIVE-2\n5796948976cedbae5876643675ffbcb\n812 4242 1500\n0\n",
        "VRSL-ACTIVE-2\n5796948976cedbae5876643675ffbcbaa\n812 4242 1500\n0\n",
        header(0, "1 4242 1500"),
        header(0, "0 4242 1500"),
        header(0, "812 4242 -1"),
        header(0, "812 4242"),
        header(33),
        header(-1),
        header(0) + "x",
        header(1) + EXEC_LINE + "0",
        header(2) + EXEC_LINE,
        header(1),
        header(1) + "-2 0 1 2049 131 2049 77 /r /a\n",
        header(1) + "-1 3 1 2049 131 2049 77 /r /a\n",
        header(1) + "-1 -1 1 2049 131 2049 77 /r /a\n",
        header(1) + "-1 0 2 2049 131 2049 77 /r /a\n",
        header(1) + "-1 0 1 2049 0 2049 77 /r /a\n",
        header(1) + "-1 0 1 2049 131 2049 0 /r /a\n",
        header(1) + "-1 0 1 2049 131 2049 77 r /a\n",
        header(1) + line + "/usr/bin//com.webos.app.home\n",
        header(1) + line + "/a/./b\n",
        header(1) + line + "/a/..\n",
        header(1) + line + "relative\n",
        header(1) + line + "/a b\n",
        header(2) + "-1 0 1 1 2 3 4 /r /a\n-1 1 1 1 2 3 4 /s /a\n",
        header(1) + "-1 0 1 2049 131 2049 77 /r\n",
    };
    for (const std::string& text : refused) {
        // Refilled for each text; otherwise the emptiness check could pass on what the previous
        // refusal left.
        fill_record(1);
        EXPECT_EQ(env.read_text(text), -1) << text;
        EXPECT_TRUE(record_is_empty()) << text;
    }
}

TEST(ActiveRecordRead, SizeBoundOfTheReadBuffer) {
    RecordEnv env;
    std::string text = header(1) + EXEC_LINE;
    // Trailing white space is consumed by the pattern, so only the size decides.
    std::string padded = text + std::string(ACTIVE_RECORD_MAX_TEXT - 1 - text.size(), '\n');
    EXPECT_EQ(env.read_text(padded), 1);
    EXPECT_EQ(env.read_text(padded + "\n"), -1);
}

TEST(ActiveRecordWrite, RoundTripUpToThirtyTwoLongMounts) {
    RecordEnv env;
    for (int count : {0, 1, MAX_MOUNT_ENTRIES}) {
        // 4095 characters is the longest path path_is_clean accepts, so the last round writes the
        // largest record, with 8190 path bytes in each mount.
        fill_record(count, count == MAX_MOUNT_ENTRIES ? 4095 : 0);
        ActiveRecord expected = active_record;
        ASSERT_TRUE(write_active_record()) << count;
        clear_active_record();
        ASSERT_EQ(read_active_record(), 1) << count;
        EXPECT_EQ(0, std::memcmp(&active_record, &expected, sizeof expected)) << count;
    }
    struct stat status;
    ASSERT_EQ(0, ::stat(env.path.c_str(), &status));
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The file still holds the last and largest record, so this bounds the worst case the writer
    // can produce.
    EXPECT_LT(status.st_size, ACTIVE_RECORD_MAX_TEXT);
}

TEST(ActiveRecordWrite, CanonicalText) {
    RecordEnv env;
    fill_record(1);
    ASSERT_TRUE(write_active_record());
    // The reader tolerates other spacing, but the writer has one form: single spaces and a newline
    // after each line. Mount 0 gives id -1, index 0, primary 1, source inode 1000 and covered
    // inode 2000.
    EXPECT_EQ(get_file(env.path), "VRSL-ACTIVE-2\n" + std::string(TEST_TOKEN) +
                                      "\n812 18446744073709551615 9223372036854775807\n1\n"
                                      "-1 0 1 18446744073709551615 1000 0 2000 /t0 /t0\n");
}

TEST(ActiveRecordWrite, RefusesForeignTokenChangedConfigAndBadCount) {
    RecordEnv env;
    fill_record(0);
    ASSERT_TRUE(write_active_record());
    const std::string before = get_file(env.path);

    // One mount instead of none makes the record differ from the saved file, so a write that went
    // through would show in the comparison with before.
    fill_record(1);
    active_record.token[0] = active_record.token[0] == '0' ? '1' : '0';
    EXPECT_FALSE(write_active_record());
    active_record.token[0] = '\0';
    EXPECT_FALSE(write_active_record());

    // Restores the matching token, leaving the count as the only reason to refuse.
    fill_record(1);
    active_record.mount_count = MAX_MOUNT_ENTRIES + 1;
    EXPECT_FALSE(write_active_record());
    active_record.mount_count = -1;
    EXPECT_FALSE(write_active_record());
    EXPECT_EQ(get_file(env.path), before);

    fill_record(1);
    // Changes the config on disk without loading it again. The record still matches the token in
    // memory, so the refusal has to come from looking at the file anew.
    ASSERT_TRUE(env.gate.put_config(
        gate_test::config_text("VRSL-C1-GATE-1", "00000000000000000000000000000001")));
    EXPECT_FALSE(write_active_record());
    EXPECT_EQ(get_file(env.path), before);
}

TEST(PathIsClean, Rules) {
    // Only components that are exactly "." or ".." are refused, so "..c" and "..." pass, as does a
    // trailing slash. Spaces, tabs, "~", "%" and non-ASCII bytes are refused.
    struct Case {
        const char* path;
        bool clean;
    } cases[] = {
        {"/", true},
        {"/tmp/", true},
        {"/usr/bin/com.webos.app.home", true},
        {"/a/.b/..c/...", true},
        {"/A-Z_0.9", true},
        {"", false},
        {"relative", false},
        {"/usr/bin//com.webos.app.home", false},
        {"/a/./b", false},
        {"/a/../b", false},
        {"/a/..", false},
        {"/a/.", false},
        {"/.", false},
        {"/..", false},
        {"/a b", false},
        {"/a\tb", false},
        {"/~", false},
        {"/a%20", false},
        {"/caf\xc3\xa9", false},
    };
    for (const Case& c : cases) EXPECT_EQ(path_is_clean(c.path), c.clean) << c.path;

    // The slash and 4094 letters make 4095 characters, which with the terminator fill 4096 bytes;
    // one letter more is refused.
    std::string longest = "/" + std::string(4094, 'a');
    EXPECT_TRUE(path_is_clean(longest.c_str()));
    longest += "a";
    EXPECT_FALSE(path_is_clean(longest.c_str()));
}

}  // namespace
