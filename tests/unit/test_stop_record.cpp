/*
 * Checks how a stop record, a token and a reason on one line, is parsed, read back from the gate's
 * "stopped" file and written there and to "outcome". The parser cases fix which texts count as a
 * record; the reader cases add file kind, mode, owner, size and token; the writer cases build on
 * both, since what is already in "stopped" decides whether a new reason is kept, ignored or
 * refused. The functions under test take no gate argument: they work on the config loaded last, so
 * a gate has to be armed before reading or recording.
 */
#include "gate/stop_record.h"

#include <cstring>
#include <functional>

#include "gate/config.h"
#include "gate_test_support.h"

using namespace gate_test;

namespace {

// Well-formed on purpose, 32 characters from a-f and 0-9, so a record carrying it parses and only
// the comparison with the config's token sets it apart.
const std::string OLD_TOKEN = "0123456789abcdef0123456789abcdef";

// A gate with a loaded config for TEST_TOKEN.
struct ArmedGate {
    // The config is written before it is loaded, with the profile's own first magic. The checks
    // are EXPECT because gtest's ASSERT macros return from the function, which a constructor does
    // not allow.
    explicit ArmedGate(const GateProfile& base = c1_like_profile()) : gate(base) {
        const char* magic = base.config_magics[0];
        EXPECT_TRUE(gate.put_config(config_text(magic)));
        EXPECT_TRUE(config_load());
    }
    // Gives the file's whole text, so comparisons also cover the final line feed; a missing file
    // reads as "<absent>".
    std::string stopped() const { return get_file(gate.state_file("stopped")); }
    std::string outcome() const { return get_file(gate.state_file("outcome")); }
    TestGate gate;
};

// The canonical form. With "input_lost" it is 32 + 1 + 10 + 1 = 44 bytes, the figure the size
// cases below subtract.
std::string line(const std::string& token, const std::string& reason) { return token + " " + reason + "\n"; }

}  // namespace

// The record is whatever the formatted scan "%32[a-f0-9] %63[a-z_]\n%n"
// matches over the whole text, with a 32-character token.
TEST(ParseStopLine, FormattedScanRules) {
    const std::string t = TEST_TOKEN;
    // The longest reason accepted. It must outlive the table, which keeps only a pointer to its
    // characters.
    const std::string r63(63, 'r');
    // The token ends by width, not by its character set: in the case without a separator the "e"
    // of "explicit_off" would also match a-f, but the scan has already taken its 32 characters. A
    // space in the format matches any run of whitespace, even an empty one, which is why tabs,
    // line feeds and nothing at all pass.
    struct Case {
        std::string text;
        bool valid;
        const char* reason;
    } cases[] = {
        {t + " explicit_off\n", true, "explicit_off"},
        {t + " explicit_off", true, "explicit_off"},  // no final line feed
        {t + "  explicit_off\n", true, "explicit_off"},  // two spaces
        {t + "\texplicit_off\n", true, "explicit_off"},
        {t + "\nexplicit_off\n", true, "explicit_off"},
        {t + "explicit_off\n", true, "explicit_off"},  // an empty run between the fields
        {t + " explicit_off\n\n\n", true, "explicit_off"},
        {t + " explicit_off \t\r\v\f\n", true, "explicit_off"},
        {t + " _\n", true, "_"},
        {t + " " + r63 + "\n", true, r63.c_str()},
        {t + " " + r63 + "r\n", false, ""},  // 64 characters
        {t + " Explicit_off\n", false, ""},
        {t + " explicit-off\n", false, ""},
        {t + " explicit_off\nx", false, ""},  // trailing bytes
        {t + " explicit_off x\n", false, ""},
        {t.substr(1) + " explicit_off\n", false, ""},  // 31-character token
        {t + "0 explicit_off\n", false, ""},  // 33: the scan stops at 32, "0" is no reason
        {"5796948976CEDBAE5876643675ffbcba explicit_off\n", false, ""},
        {" " + t + " explicit_off\n", false, ""},  // no whitespace before the token
        {t + "\n", false, ""},
        {t + " \n", false, ""},
        {"", false, ""},
        {"\n", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Refilled for each case, so a successful parse that failed to fill a buffer would show up
        // in the comparisons. 33 is the 32-character token plus its terminator.
        char token[33] = "unchanged";
        char reason[REASON_CAPACITY] = "unchanged";
        EXPECT_EQ(c.valid, parse_stop_line(c.text.c_str(), token, reason));
        if (c.valid) {
            EXPECT_STREQ(TEST_TOKEN, token);
            EXPECT_STREQ(c.reason, reason);
        }
    }
}

// Three answers are told apart: 1 for a valid record of the current token, 0 for no file or a
// valid record of another token, -1 for something present that does not qualify.
TEST(ReadStopRecord, PresenceTokenAndForm) {
    ArmedGate armed;
    char reason[REASON_CAPACITY] = "";
    EXPECT_EQ(0, read_stop_record(reason));  // no file

    // The size cases pad a 44-byte record with line feeds, which the parser accepts, so length
    // alone decides: 44 + 115 = 159 bytes pass and 44 + 116 = 160 do not. In the NUL case the text
    // before the NUL is a complete record, so -1 shows that the bytes from there on count too.
    struct Case {
        const char* what;
        std::string text;
        mode_t mode;
        uid_t uid;
        int expected;
    } cases[] = {
        {"current token", line(TEST_TOKEN, "input_lost"), 0600, 0, 1},
        {"an earlier installation", line(OLD_TOKEN, "input_lost"), 0600, 0, 0},
        {"no final line feed", std::string(TEST_TOKEN) + " input_lost", 0600, 0, 1},
        {"two spaces", std::string(TEST_TOKEN) + "  input_lost\n", 0600, 0, 1},
        {"upper-case reason", line(TEST_TOKEN, "Input_lost"), 0600, 0, -1},
        {"64-character reason", line(TEST_TOKEN, std::string(64, 'a')), 0600, 0, -1},
        {"31-character token", line(std::string(TEST_TOKEN).substr(1), "input_lost"), 0600, 0, -1},
        {"trailing bytes", line(TEST_TOKEN, "input_lost") + "more", 0600, 0, -1},
        {"wrong permission bits", line(TEST_TOKEN, "input_lost"), 0640, 0, -1},
        {"foreign owner", line(TEST_TOKEN, "input_lost"), 0600, FOREIGN_UID, -1},
        {"160 bytes", line(TEST_TOKEN, "input_lost") + std::string(160 - 44, '\n'), 0600, 0, -1},
        {"159 bytes", line(TEST_TOKEN, "input_lost") + std::string(159 - 44, '\n'), 0600, 0, 1},
        {"a NUL byte", std::string(TEST_TOKEN) + " input_lost\n" + std::string(1, '\0'), 0600, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(put_file(armed.gate.state_file("stopped"), c.text, c.mode, c.uid));
        // Reset before each read to show that the reason is written only when the answer is 1; a
        // record of another token leaves it alone as well.
        std::strcpy(reason, "unchanged");
        EXPECT_EQ(c.expected, read_stop_record(reason));
        EXPECT_STREQ(c.expected == 1 ? "input_lost" : "unchanged", reason);
    }

    ASSERT_EQ(0, unlink(armed.gate.state_file("stopped").c_str()));
    // The link's destination holds a valid record, so the refusal comes from the link itself and
    // not from what it leads to.
    ASSERT_TRUE(put_file(armed.gate.dir.file("elsewhere"), line(TEST_TOKEN, "input_lost")));
    ASSERT_EQ(0, symlink(armed.gate.dir.file("elsewhere").c_str(), armed.gate.state_file("stopped").c_str()));
    EXPECT_EQ(-1, read_stop_record(reason));
    ASSERT_EQ(0, unlink(armed.gate.state_file("stopped").c_str()));
    ASSERT_EQ(0, symlink("/nonexistent", armed.gate.state_file("stopped").c_str()));
    EXPECT_EQ(-1, read_stop_record(reason));  // a dangling link is still there
    ASSERT_EQ(0, unlink(armed.gate.state_file("stopped").c_str()));
    ASSERT_EQ(0, mkdir(armed.gate.state_file("stopped").c_str(), 0700));
    EXPECT_EQ(-1, read_stop_record(reason));
}

TEST(RecordStop, KeepsTheFirstReason) {
    ArmedGate armed;
    ASSERT_TRUE(record_stop("explicit_off"));
    EXPECT_EQ(line(TEST_TOKEN, "explicit_off"), armed.stopped());
    EXPECT_EQ(line(TEST_TOKEN, "explicit_off"), armed.outcome());
    // Succeeds although nothing changes: a stop that is already recorded counts as recorded.
    ASSERT_TRUE(record_stop("input_lost"));
    EXPECT_EQ(line(TEST_TOKEN, "explicit_off"), armed.stopped());
    EXPECT_EQ(line(TEST_TOKEN, "explicit_off"), armed.outcome());
    // c1-gate replaces nothing, not even the reason the key filter may replace.
    ArmedGate other;
    // Lands in the second gate, whose constructor loaded its config last.
    ASSERT_TRUE(record_stop("normal_shutdown"));
    ASSERT_TRUE(record_stop("escape"));
    EXPECT_EQ(line(TEST_TOKEN, "normal_shutdown"), other.stopped());
}

TEST(RecordStop, KeyfilterReplacesOnlyANormalShutdown) {
    struct Case {
        const char* first;
        const char* second;
        const char* kept;
    } cases[] = {
        {"normal_shutdown", "escape", "escape"},
        {"escape", "normal_shutdown", "escape"},
        {"normal_shutdown", "normal_shutdown", "normal_shutdown"},
        {"input_lost", "escape", "input_lost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        // A fresh gate for each pair, so no record carries over from the case before.
        ArmedGate armed(keyfilter_like_profile());
        ASSERT_TRUE(record_stop(c.first));
        ASSERT_TRUE(record_stop(c.second));
        EXPECT_EQ(line(TEST_TOKEN, c.kept), armed.stopped());
        // The outcome follows the record that was kept, not the latest call: after "escape" then
        // "normal_shutdown" both files say "escape".
        EXPECT_EQ(line(TEST_TOKEN, c.kept), armed.outcome());
    }
}

// The reader answers 0 for a record of another token, so it does not hold the place of a first
// reason, even under the profile that replaces nothing.
TEST(RecordStop, AnEarlierInstallationsRecordIsOverwritten) {
    ArmedGate armed;
    ASSERT_TRUE(put_file(armed.gate.state_file("stopped"), line(OLD_TOKEN, "explicit_off")));
    ASSERT_TRUE(put_file(armed.gate.state_file("outcome"), line(OLD_TOKEN, "explicit_off")));
    ASSERT_TRUE(record_stop("input_lost"));
    EXPECT_EQ(line(TEST_TOKEN, "input_lost"), armed.stopped());
    EXPECT_EQ(line(TEST_TOKEN, "input_lost"), armed.outcome());
}

TEST(RecordStop, RefusesToWrite) {
    struct Case {
        const char* what;
        // Runs after the config was loaded, so the cases that change or remove the config file
        // leave the loaded token as it was and show that the file is consulted again when
        // recording.
        std::function<void(ArmedGate&)> arrange;
        const char* reason;
    } cases[] = {
        {"an invalid stopped file",
         [](ArmedGate& a) { ASSERT_TRUE(put_file(a.gate.state_file("stopped"), line(TEST_TOKEN, "Bad"))); },
         "explicit_off"},
        {"a stopped file with wrong permission bits",
         [](ArmedGate& a) {
             // The text is a valid record of the current token; only mode 0644 instead of 0600
             // makes it unacceptable.
             ASSERT_TRUE(put_file(a.gate.state_file("stopped"), line(TEST_TOKEN, "explicit_off"), 0644));
         },
         "input_lost"},
        {"a config re-armed with another token",
         [](ArmedGate& a) {
             ASSERT_TRUE(a.gate.put_config(config_text("VRSL-C1-GATE-1", OLD_TOKEN)));
         },
         "explicit_off"},
        {"a config removed", [](ArmedGate& a) { ASSERT_EQ(0, unlink(a.gate.state_file("config").c_str())); },
         "explicit_off"},
        {"a reason the reader would refuse", [](ArmedGate&) {}, "Explicit_off"},
        {"an empty reason", [](ArmedGate&) {}, ""},
        {"a 64-character reason", [](ArmedGate&) {}, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArmedGate armed;
        c.arrange(armed);
        // Taken after the arrangement, so it is either the planted file's text or "<absent>"; a
        // refusal must leave either one as it is.
        const std::string before = armed.stopped();
        EXPECT_FALSE(record_stop(c.reason));
        EXPECT_EQ(before, armed.stopped());
        EXPECT_EQ("<absent>", armed.outcome());
    }
}

TEST(RecordStop, AFailedStoppedWriteLeavesTheOutcomeAlone) {
    ArmedGate armed;
    // Not a valid record, so finding it unchanged later proves that the outcome was not rewritten.
    ASSERT_TRUE(put_file(armed.gate.state_file("outcome"), "previous\n"));
    // The temporary name carries the process id, and the test calls the writer in its own process,
    // so getpid() gives the same number.
    const std::string leftover = ".stopped." + std::to_string(getpid());
    // A directory at the temporary name: no writer may remove it.
    ASSERT_EQ(0, mkdir(armed.gate.state_file(leftover).c_str(), 0700));
    EXPECT_FALSE(record_stop("explicit_off"));
    EXPECT_EQ("<absent>", armed.stopped());
    EXPECT_EQ("previous\n", armed.outcome());

    // The stopped record written but the outcome not: false, outcome as before.
    ASSERT_EQ(0, rmdir(armed.gate.state_file(leftover).c_str()));
    // The first name is free again and now the outcome's temporary name is blocked, so the failure
    // moves to the second write.
    ASSERT_EQ(0, mkdir(armed.gate.state_file(".outcome." + std::to_string(getpid())).c_str(), 0700));
    EXPECT_FALSE(record_stop("explicit_off"));
    // "stopped" is written before "outcome", so a false return does not mean that no stop was
    // recorded.
    EXPECT_EQ(line(TEST_TOKEN, "explicit_off"), armed.stopped());
    EXPECT_EQ("previous\n", armed.outcome());
}
