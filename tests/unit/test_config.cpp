/*
 * Checks how a config text is parsed, loaded from its file and later compared with that file, and
 * how a file is matched against a recorded identity. The tests build a text with config_text and
 * put it into a TestGate's state directory, where config_load reads it into the globals
 * gate_config and same_boot. config_unchanged reads the file again and compares it with that
 * loaded record, which it leaves as it was, so a load has to come first. Which magics and file
 * modes are accepted depends on the profile the TestGate was made with.
 */
#include "gate/config.h"

#include <cstring>

#include "gate_test_support.h"

using namespace gate_test;

namespace {

// The magic is the first line of a config. The C1-like profile takes the first of these; the
// keyfilter-like profile takes the other two, as variants 0 and 1, and refuses the first.
const std::string C1_MAGIC = "VRSL-C1-GATE-1";
const std::string KF_MAGIC = "VRSL-C1-KEYFILTER-1";
const std::string QML_MAGIC = "VRSL-QML-KEYFILTER-1";
// Well formed but different from TEST_BOOT_ID, so a config that meets it is still valid and only
// same_boot turns false.
const std::string OTHER_BOOT = "11111111-2222-3333-4444-555555555555";

// Replaces the config through a new inode, as an arming party would.
void rewrite_config(TestGate& gate, const std::string& text) {
    // Mode 0600 is accepted under both profiles, and the rename carries it to the final name. With
    // a wider mode the reload would fail for the mode and hide what the content does.
    ASSERT_TRUE(put_file(gate.state_file("config.new"), text, 0600));
    ASSERT_EQ(0, rename(gate.state_file("config.new").c_str(), gate.state_file("config").c_str()));
}

// The same file truncated and written again: its inode stays, and with
// text of the same length so does its size.
void rewrite_config_in_place(TestGate& gate, const std::string& text) {
    struct stat before {};
    ASSERT_EQ(0, stat(gate.state_file("config").c_str(), &before));
    ASSERT_TRUE(put_file(gate.state_file("config"), text, 0600));
    struct stat after {};
    ASSERT_EQ(0, stat(gate.state_file("config").c_str(), &after));
    // Makes sure the case is what it claims to be: had put_file made a new inode, this would only
    // repeat the replacement by rename.
    ASSERT_EQ(before.st_ino, after.st_ino);
}

}  // namespace

// Exactly 32 characters from 0-9 and a-f. The wrong lengths miss by one on either side, and "g" is
// the first letter past the range.
TEST(TokenIsValid, Table) {
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {
        {"5796948976cedbae5876643675ffbcba", true},
        {"0123456789abcdef0123456789abcdef", true},
        {"5796948976CEDBAE5876643675ffbcba", false},  // upper case
        {"5796948976cedbae5876643675ffbcb", false},   // 31
        {"5796948976cedbae5876643675ffbcbaa", false}, // 33
        {"5796948976cedbae5876643675ffbcbg", false},
        {"5796948976cedbae5876643675ffbcb ", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.expected, token_is_valid(c.text));
    }
}

TEST(ConfigLoad, ReadsEveryField) {
    TestGate gate;
    // Each number differs from the others, so two fields stored the wrong way round would show.
    // The size is 2^64-1, the largest value an unsigned 64-bit field holds, and the time is
    // 1700000000 seconds and 123456789 nanoseconds in one number.
    ASSERT_TRUE(gate.put_config(config_text(C1_MAGIC, TEST_TOKEN, TEST_BOOT_ID, "2049", "131075",
                                            "18446744073709551615", "1700000000123456789")));
    ASSERT_TRUE(config_load());
    EXPECT_STREQ(TEST_TOKEN, gate_config.token);
    EXPECT_STREQ(TEST_BOOT_ID, gate_config.boot_id);
    EXPECT_EQ(2049u, gate_config.identity.dev);
    EXPECT_EQ(131075u, gate_config.identity.ino);
    EXPECT_EQ(18446744073709551615ull, gate_config.identity.size);
    EXPECT_EQ(1700000000123456789ull, gate_config.identity.mtime_ns);
    EXPECT_EQ(0, gate_config.variant);
    EXPECT_TRUE(same_boot);
}

TEST(ConfigLoad, TextRules) {
    TestGate gate;
    // The cases depart from this text in one respect, so that a refusal has one cause. It has
    // seven lines: magic, token, boot, dev, ino, size and mtime_ns, each ended by a line feed.
    const std::string valid = config_text(C1_MAGIC);
    auto with_dev = [](const std::string& dev) { return config_text(C1_MAGIC, TEST_TOKEN, TEST_BOOT_ID, dev); };
    auto with_size = [](const std::string& size) {
        return config_text(C1_MAGIC, TEST_TOKEN, TEST_BOOT_ID, "1", "2", size);
    };
    // A number has one spelling: no sign, no spaces, no leading zero except "0" itself, and no
    // value past 2^64-1. The NUL case keeps the length and overwrites byte 20, which is the space
    // after "token": 14 characters of magic, a line feed and the five letters come before it. The
    // 512-byte case fills up a valid text with line feeds.
    struct Case {
        const char* what;
        std::string text;
        bool expected;
    } cases[] = {
        {"valid", valid, true},
        {"dev 0", with_dev("0"), true},
        {"dev 00", with_dev("00"), false},
        {"dev 01", with_dev("01"), false},
        {"dev +1", with_dev("+1"), false},
        {"dev -1", with_dev("-1"), false},
        {"dev with a leading space", with_dev(" 1"), false},
        {"dev with a trailing space", with_dev("1 "), false},
        {"empty number", with_dev(""), false},
        {"size 2^64-1", with_size("18446744073709551615"), true},
        {"size 2^64", with_size("18446744073709551616"), false},
        {"size of 21 digits", with_size("100000000000000000000"), false},
        {"another gate's magic", config_text(KF_MAGIC), false},
        {"magic with a trailing space", config_text(C1_MAGIC + " "), false},
        {"token upper case", config_text(C1_MAGIC, "5796948976CEDBAE5876643675ffbcba"), false},
        {"token of 31", config_text(C1_MAGIC, "5796948976cedbae5876643675ffbcb"), false},
        {"token of 33", config_text(C1_MAGIC, "5796948976cedbae5876643675ffbcbaa"), false},
        {"boot id upper case", config_text(C1_MAGIC, TEST_TOKEN, "0F3C9A4E-1B2D-4C5E-8F70-A1B2C3D4E5F6"), false},
        {"boot id hyphen out of place", config_text(C1_MAGIC, TEST_TOKEN, "0f3c9a4e1-b2d-4c5e-8f70-a1b2c3d4e5f6"), false},
        {"boot id of 35", config_text(C1_MAGIC, TEST_TOKEN, "0f3c9a4e-1b2d-4c5e-8f70-a1b2c3d4e5f"), false},
        {"boot id of 37", config_text(C1_MAGIC, TEST_TOKEN, "0f3c9a4e-1b2d-4c5e-8f70-a1b2c3d4e5f60"), false},
        {"no line feed after mtime_ns", valid.substr(0, valid.size() - 1), false},
        {"an eighth line", valid + "extra\n", false},
        {"one extra line feed", valid + "\n", false},
        {"lines out of order", C1_MAGIC + "\ntoken " + TEST_TOKEN + "\nboot " + TEST_BOOT_ID +
                                   "\nino 2\ndev 1\nsize 3\nmtime_ns 4\n", false},
        {"carriage returns", C1_MAGIC + "\r\ntoken " + TEST_TOKEN + "\nboot " + TEST_BOOT_ID +
                                 "\ndev 1\nino 2\nsize 3\nmtime_ns 4\n", false},
        {"a NUL byte", valid.substr(0, 20) + std::string(1, '\0') + valid.substr(21), false},
        {"empty", "", false},
        {"512 bytes", valid + std::string(512 - valid.size(), '\n'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same gate serves all cases, so each one overwrites the file of the case before.
        ASSERT_TRUE(gate.put_config(c.text));
        EXPECT_EQ(c.expected, config_load());
        // The parser alone agrees wherever the text is free of NUL bytes.
        GateConfig parsed;
        if (c.text.find('\0') == std::string::npos) {
            EXPECT_EQ(c.expected, config_parse(c.text.data(), c.text.size(), parsed));
        }
    }
}

// Where a text fails, for a person: the line and what is wrong in it. Every
// case fails config_parse too, and only there.
TEST(ConfigProblem, NamesTheLineAndWhatIsWrong) {
    TestGate gate;
    const std::string valid = config_text(C1_MAGIC);
    // Rebuilds the valid text with a carriage return before the line feed of one line, counted
    // from 1. The search for the line feed cannot fail, because the valid text ends with one.
    auto crlf_at = [&](size_t line) {
        std::string text;
        size_t at = 0;
        for (size_t n = 1; at < valid.size(); n++) {
            const size_t end = valid.find('\n', at);
            text += valid.substr(at, end - at) + (n == line ? "\r\n" : "\n");
            at = end + 1;
        }
        return text;
    };
    struct Case {
        const char* what;
        std::string text;
        int line;
        const char* problem;
    } cases[] = {
        {"another gate's magic", config_text(KF_MAGIC), 1, "magic"},
        {"empty", "", 1, "magic"},
        {"magic, then no token label", C1_MAGIC + "\ntoken: " + TEST_TOKEN + "\n", 2, "token"},
        {"token of 31", config_text(C1_MAGIC, "5796948976cedbae5876643675ffbcb"), 2, "token"},
        {"token upper case", config_text(C1_MAGIC, "5796948976CEDBAE5876643675ffbcba"), 2, "token"},
        {"boot id upper case", config_text(C1_MAGIC, TEST_TOKEN, "0F3C9A4E-1B2D-4C5E-8F70-A1B2C3D4E5F6"), 3, "boot"},
        {"dev with a sign", config_text(C1_MAGIC, TEST_TOKEN, TEST_BOOT_ID, "+1"), 4, "dev"},
        {"ino empty", config_text(C1_MAGIC, TEST_TOKEN, TEST_BOOT_ID, "1", ""), 5, "ino"},
        {"size of 21 digits", config_text(C1_MAGIC, TEST_TOKEN, TEST_BOOT_ID, "1", "2", "100000000000000000000"), 6,
         "size"},
        {"mtime_ns with a point", config_text(C1_MAGIC, TEST_TOKEN, TEST_BOOT_ID, "1", "2", "3", "1.5"), 7, "mtime_ns"},
        {"no line feed after mtime_ns", valid.substr(0, valid.size() - 1), 7, "mtime_ns"},
        {"an eighth line", valid + "extra\n", 8, "trailing"},
        {"CRLF on the magic line", crlf_at(1), 1, "crlf"},
        {"CRLF on the boot line", crlf_at(3), 3, "crlf"},
        {"CRLF on the mtime_ns line", crlf_at(7), 7, "crlf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GateConfig parsed{};
        const ConfigProblem found = config_problem(c.text.data(), c.text.size(), parsed);
        EXPECT_EQ(c.line, found.line);
        // A null here means that no problem was found, so the test stops before comparing the
        // words.
        ASSERT_NE(nullptr, found.what);
        EXPECT_STREQ(c.problem, found.what);
        EXPECT_FALSE(config_parse(c.text.data(), c.text.size(), parsed));
    }
    // Starts zeroed, so the 4 checked below can only come from this call. It stands on the last
    // line of the text, which shows that a text without a problem is read in to its end.
    GateConfig parsed{};
    const ConfigProblem none = config_problem(valid.data(), valid.size(), parsed);
    EXPECT_EQ(nullptr, none.what);
    EXPECT_EQ(4u, parsed.identity.mtime_ns);
}

TEST(ConfigLoad, FileRulesOfEachGate) {
    // The two expectations differ for 0400 and 0700: the C1-like profile takes each tested mode
    // that gives group and others nothing, the keyfilter-like one takes 0600 alone. Both refuse a
    // foreign owner and a symbolic link.
    struct Case {
        const char* what;
        mode_t mode;
        uid_t uid;
        bool symlink;
        bool c1_accepts;
        bool keyfilter_accepts;
    } cases[] = {
        {"0600", 0600, 0, false, true, true},
        {"0640", 0640, 0, false, false, false},
        {"0400", 0400, 0, false, true, false},
        {"0700", 0700, 0, false, true, false},
        {"0604", 0604, 0, false, false, false},
        {"foreign owner", 0600, FOREIGN_UID, false, false, false},
        {"symbolic link", 0600, 0, true, false, false},
    };
    for (bool keyfilter : {false, true}) {
        TestGate gate(keyfilter ? keyfilter_like_profile() : c1_like_profile());
        const std::string text = config_text(keyfilter ? KF_MAGIC : C1_MAGIC);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (keyfilter ? "keyfilter " : "c1 ") << c.what);
            // symlink() fails on a name that exists, so the file of the case before has to go
            // first. On the first round there is nothing to remove, and the result is ignored.
            unlink(gate.state_file("config").c_str());
            if (c.symlink) {
                // The file behind the link has the accepted mode, owner and text, so the link
                // itself is the only reason left to refuse it.
                ASSERT_TRUE(put_file(gate.dir.file("real-config"), text, c.mode, c.uid));
                ASSERT_EQ(0, symlink(gate.dir.file("real-config").c_str(), gate.state_file("config").c_str()));
            } else {
                ASSERT_TRUE(gate.put_config(text, c.mode, c.uid));
            }
            EXPECT_EQ(keyfilter ? c.keyfilter_accepts : c.c1_accepts, config_load());
        }
        unlink(gate.state_file("config").c_str());
        EXPECT_FALSE(config_load());  // missing
    }
}

TEST(ConfigLoad, KeyfilterVariants) {
    TestGate gate(keyfilter_like_profile());
    ASSERT_TRUE(gate.put_config(config_text(KF_MAGIC)));
    ASSERT_TRUE(config_load());
    // The variant is 0 for the first magic and 1 for the second. After the refused loads further
    // down, only the result is checked, not the variant.
    EXPECT_EQ(0, gate_config.variant);
    ASSERT_TRUE(gate.put_config(config_text(QML_MAGIC)));
    ASSERT_TRUE(config_load());
    EXPECT_EQ(1, gate_config.variant);
    ASSERT_TRUE(gate.put_config(config_text(C1_MAGIC)));
    EXPECT_FALSE(config_load());
    // Differs from an accepted magic in its last character alone, so a comparison of the beginning
    // would let it through.
    ASSERT_TRUE(gate.put_config(config_text("VRSL-QML-KEYFILTER-2")));
    EXPECT_FALSE(config_load());
}

TEST(ConfigLoad, RunningBootId) {
    TestGate gate;
    ASSERT_TRUE(gate.put_config(config_text(C1_MAGIC)));

    // config_load reads the boot id file anew each time, so the switch there and back shows in
    // same_boot without a new gate.
    gate.set_boot_id(OTHER_BOOT);  // armed in an earlier boot: valid, not the same boot
    ASSERT_TRUE(config_load());
    EXPECT_FALSE(same_boot);
    gate.set_boot_id(TEST_BOOT_ID);
    ASSERT_TRUE(config_load());
    EXPECT_TRUE(same_boot);

    // The file must hold the id and one line feed, nothing else. The third case drops the first
    // character and adds a line feed and an "x", which gives 35 + 2 = 37 bytes, the same as a good
    // file of 36 + 1, so checking the length alone would not catch it.
    struct Case {
        const char* what;
        std::string content;
    } unusable[] = {
        {"no line feed", TEST_BOOT_ID},
        {"two line feeds", std::string(TEST_BOOT_ID) + "\n\n"},
        {"a line feed in the wrong place", std::string(TEST_BOOT_ID).substr(1) + "\nx"},
        {"empty", ""},
    };
    for (const Case& c : unusable) {
        SCOPED_TRACE(c.what);
        // The config stays valid throughout, so each refusal comes from the boot id file. Not
        // knowing the running boot fails the load; it does not count as another boot.
        ASSERT_TRUE(put_file(gate.boot_id_path, c.content, 0444));
        EXPECT_FALSE(config_load());
    }
    ASSERT_EQ(0, unlink(gate.boot_id_path.c_str()));
    EXPECT_FALSE(config_load());
}

TEST(ConfigUnchanged, ComparesTheRecordNotTheFile) {
    struct Case {
        const char* what;
        std::string rewritten;
        bool expected;
    } cases[] = {
        {"same content", config_text(C1_MAGIC), true},
        {"other token", config_text(C1_MAGIC, "0123456789abcdef0123456789abcdef"), false},
        {"other boot id", config_text(C1_MAGIC, TEST_TOKEN, OTHER_BOOT), false},
        {"other dev", config_text(C1_MAGIC, TEST_TOKEN, TEST_BOOT_ID, "9"), false},
        {"other ino", config_text(C1_MAGIC, TEST_TOKEN, TEST_BOOT_ID, "1", "9"), false},
        {"other size", config_text(C1_MAGIC, TEST_TOKEN, TEST_BOOT_ID, "1", "2", "9"), false},
        {"other mtime", config_text(C1_MAGIC, TEST_TOKEN, TEST_BOOT_ID, "1", "2", "3", "9"), false},
        {"now invalid", "garbage\n", false},
    };
    // Replaced by rename, or written again in place (most cases keep the
    // size as well): each time the file is read again.
    for (auto rewrite : {rewrite_config, rewrite_config_in_place}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            TestGate gate;
            ASSERT_TRUE(gate.put_config(config_text(C1_MAGIC)));
            ASSERT_TRUE(config_load());
            // A copy of the loaded record, to compare byte for byte once config_unchanged has
            // parsed a different or broken text.
            const GateConfig before = gate_config;
            EXPECT_TRUE(config_unchanged());
            rewrite(gate, c.rewritten);
            // The running boot changing in between is not the config changing.
            gate.set_boot_id(OTHER_BOOT);
            EXPECT_EQ(c.expected, config_unchanged());
            EXPECT_EQ(0, std::memcmp(&before, &gate_config, sizeof before));
            // The boot id file now names another boot, yet the flag keeps what the load found.
            EXPECT_TRUE(same_boot);
            // With the first text back in the file the answer is true again: the comparison is
            // with the loaded record, not with what the previous call read.
            rewrite(gate, config_text(C1_MAGIC));
            EXPECT_TRUE(config_unchanged());
        }
    }
}

TEST(ConfigUnchanged, TheRunningBootIdIsReadWhereNoLoadHasReadIt) {
    TestGate gate;
    ASSERT_TRUE(gate.put_config(config_text(C1_MAGIC)));
    ASSERT_TRUE(config_load());
    // It cannot change while the process lives, so the reload does not
    // read it again.
    ASSERT_TRUE(put_file(gate.boot_id_path, "", 0444));
    // An empty boot id file would make config_load fail, so a true answer shows that the file was
    // not opened again.
    EXPECT_TRUE(config_unchanged());
    // A boot id file that no load has read is read, and must be usable.
    const std::string other = gate.dir.file("other_boot_id");
    ASSERT_TRUE(put_file(other, "", 0444));
    // The profile holds a bare pointer into this string, so the string must stay alive and
    // unmodified for the calls below. The new path is what tells that no load has read this file.
    gate.profile.boot_id_path = other.c_str();
    EXPECT_FALSE(config_unchanged());
    ASSERT_TRUE(put_file(other, std::string(TEST_BOOT_ID) + "\n", 0444));
    // The failed reading before this was not remembered: once the file is usable, the same call
    // succeeds.
    EXPECT_TRUE(config_unchanged());
}

TEST(ConfigUnchanged, FalseWhenTheFileIsGoneAndKeepsTheLoadedRecord) {
    TestGate gate;
    ASSERT_TRUE(gate.put_config(config_text(C1_MAGIC)));
    // Makes the loaded flag false, so the last check can tell a kept flag from one that a failed
    // reload set to true.
    gate.set_boot_id(OTHER_BOOT);
    ASSERT_TRUE(config_load());
    ASSERT_FALSE(same_boot);
    const GateConfig before = gate_config;
    ASSERT_EQ(0, unlink(gate.state_file("config").c_str()));
    EXPECT_FALSE(config_unchanged());
    EXPECT_EQ(0, std::memcmp(&before, &gate_config, sizeof before));
    EXPECT_FALSE(same_boot);
}

TEST(ConfigUnchanged, VariantCountsOnlyWhereTheProfileSaysSo) {
    TestGate gate(keyfilter_like_profile());
    ASSERT_TRUE(gate.put_config(config_text(KF_MAGIC)));
    ASSERT_TRUE(config_load());
    rewrite_config(gate, config_text(KF_MAGIC));
    EXPECT_TRUE(config_unchanged());
    // Only the magic differs from the loaded text, so the variant, 1 against the loaded 0, is the
    // one thing that can make the answer false. The loaded 0 must then still be in place.
    rewrite_config(gate, config_text(QML_MAGIC));
    EXPECT_FALSE(config_unchanged());
    EXPECT_EQ(0, gate_config.variant);

    // The same two files under a profile that accepts both magics but does
    // not compare the variant.
    gate.profile.config_compare_variant = false;
    rewrite_config(gate, config_text(KF_MAGIC));
    // Loads variant 0 again under the altered profile, so the next answer differs from the one
    // above only through the switched-off comparison.
    ASSERT_TRUE(config_load());
    rewrite_config(gate, config_text(QML_MAGIC));
    EXPECT_TRUE(config_unchanged());
}

TEST(FileMatchesIdentity, EveryFieldCounts) {
    TempDir dir;
    ASSERT_TRUE(put_file(dir.file("target"), "executable bytes"));
    // Access and modification time, in that order. The nanoseconds are not zero, so a match that
    // looked at whole seconds would be caught.
    struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, dir.file("target").c_str(), times, 0));
    struct stat st;
    ASSERT_EQ(0, stat(dir.file("target").c_str(), &st));
    // 16 is the length of "executable bytes". The time is seconds times 1000000000 plus
    // nanoseconds, the same form as in the config.
    const FileIdentity id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), 16,
                             1700000000123456789ull};
    EXPECT_TRUE(file_matches_identity(st, id));

    // Walks the fields by pointer to member and puts one of them off by one in a new copy each
    // time, so a field left out of the comparison would let its round match.
    for (uint64_t FileIdentity::*field :
         {&FileIdentity::dev, &FileIdentity::ino, &FileIdentity::size, &FileIdentity::mtime_ns}) {
        FileIdentity off = id;
        off.*field += 1;
        EXPECT_FALSE(file_matches_identity(st, off));
    }
    FileIdentity off = id;
    off.mtime_ns = 1700000000;  // seconds alone
    EXPECT_FALSE(file_matches_identity(st, off));

    // A time before 1970 cannot equal any recorded (unsigned) time, even the
    // one it would wrap around to.
    struct stat early = st;
    // One second before 1970 is -1000000000 ns, which as an unsigned 64-bit number is
    // 18446744072709551616. The record below holds exactly that, so a plain conversion would call
    // the two equal; a negative time has to be refused before it is converted.
    early.st_mtim.tv_sec = -1;
    early.st_mtim.tv_nsec = 0;
    off = id;
    off.mtime_ns = static_cast<uint64_t>(-1000000000LL);
    EXPECT_FALSE(file_matches_identity(early, off));
}
