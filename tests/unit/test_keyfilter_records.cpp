// c1-keyfilter's records: the active record, the health and broker records,
// the freshness and grace rules, and the target executable's checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>

#include "active_record.h"
#include "gate/config.h"
#include "gate/process.h"
#include "keyfilter_test_support.h"
#include "run_record.h"
#include "target.h"

using namespace keyfilter;

using gate_test::FOREIGN_UID;
using gate_test::get_file;
using gate_test::path_exists;
using gate_test::put_file;
using gate_test::TEST_BOOT_ID;
using gate_test::TEST_TOKEN;
using keyfilter_test::KeyfilterGate;

namespace {

// Both values are well-formed but differ from the armed ones, so a refusal comes from the
// comparison with this arming and not from the format check.
const std::string OTHER_TOKEN = "0123456789abcdef0123456789abcdef";
const std::string OTHER_BOOT = "11111111-2222-3333-4444-555555555555";

// Every part ends in one line feed. The numbers are passed as one ready-made string so that a case
// can break their spacing, signs or zeroes.
std::string active_text(const std::string& token, const std::string& boot, const std::string& numbers) {
    return "VRSL-KEYFILTER-ACTIVE-1\n" + token + "\n" + boot + "\n" + numbers + "\n";
}

// This process as the guardian of TEST_TOKEN.
std::string own_active() {
    // The real pid and start time are used because the liveness check compares them with a running
    // process; invented numbers could never count as alive.
    return active_text(TEST_TOKEN, TEST_BOOT_ID,
                       std::to_string(getpid()) + " " + std::to_string(process_start_time(getpid())) + " 5");
}

}  // namespace

TEST(KeyfilterActiveRecord, ExactFormatOnly) {
    const std::string t = TEST_TOKEN, b = TEST_BOOT_ID;
    // The second row holds the largest values of a signed 32-bit pid, an unsigned 64-bit start
    // time and a signed 64-bit third number. The misplaced hyphen case keeps the boot id's length
    // of 36, so a length check alone would not catch it.
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {active_text(t, b, "42 7 0"), true},
        {active_text(t, b, "2147483647 18446744073709551615 9223372036854775807"), true},
        {active_text(t, b, "42 7 0") + "\n", false},  // an extra line feed
        {active_text(t, b, "42 7 0").substr(0, active_text(t, b, "42 7 0").size() - 1), false},
        {active_text(t, b, "042 7 0"), false},  // leading zeroes
        {active_text(t, b, "42 07 0"), false},
        {active_text(t, b, "42 7 00"), false},
        {active_text(t, b, "+42 7 0"), false},
        {active_text(t, b, "42  7 0"), false},
        {active_text(t, b, "42 7 0 "), false},
        {active_text(t, b, "42 -7 0"), false},
        {active_text(t, b, "42 7 -1"), false},
        {active_text(t, b, "1 7 0"), false},   // pid 1
        {active_text(t, b, "42 0 0"), false},  // no start time
        {active_text(t.substr(1), b, "42 7 0"), false},
        {active_text("5796948976CEDBAE5876643675ffbcba", b, "42 7 0"), false},
        {active_text(t, "0f3c9a4e-1b2d-4c5e-8f70a1b2c3d4e5f6-", "42 7 0"), false},
        {"VRSL-KEYFILTER-ACTIVE-2\n" + t + "\n" + b + "\n42 7 0\n", false},
        {"", false},
    };
    for (const Case& c : cases) {
        ActiveRecord r{};
        EXPECT_EQ(c.valid, parse_active(c.text.c_str(), c.text.size(), r)) << c.text;
    }
}

TEST(KeyfilterActiveRecord, ReadsOnlyThisArmingsRecord) {
    KeyfilterGate kf;
    const std::string path = kf.gate.state_file("active");
    // read_active has three results: 0 when there is no record, 1 when it was accepted and loaded
    // into active_record, and -1 when something is there but is refused.
    EXPECT_EQ(0, read_active());

    ASSERT_TRUE(put_file(path, own_active()));
    EXPECT_EQ(1, read_active());
    EXPECT_EQ(getpid(), active_record.pid);
    EXPECT_TRUE(guardian_alive());

    // Written by the writer, read back the same.
    ASSERT_TRUE(write_active());
    EXPECT_EQ(own_active(), get_file(path));

    // The mode must be exactly 0600: even the stricter 0400 is refused. A record of another arming
    // is refused too, but as it is well-formed its contents are still handed to the caller through
    // the optional argument.
    struct Case {
        std::string text;
        mode_t mode;
        uid_t uid;
        bool earlier;  // well-formed, of another arming
    } cases[] = {
        {active_text(OTHER_TOKEN, TEST_BOOT_ID, "42 7 0"), 0600, 0, true},
        {active_text(TEST_TOKEN, OTHER_BOOT, "42 7 0"), 0600, 0, true},
        {own_active(), 0400, 0, false},
        {own_active(), 0640, 0, false},
        {own_active(), 0600, FOREIGN_UID, false},
        {active_text(TEST_TOKEN, TEST_BOOT_ID, "1 7 0"), 0600, 0, false},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(put_file(path, c.text, c.mode, c.uid));
        // Zeroed on each turn so that nothing carries over. Only the two rows of another arming
        // carry pid 42, so finding 42 here shows that this very call filled it in.
        ActiveRecord earlier{};
        EXPECT_EQ(-1, read_active(&earlier)) << c.text;
        EXPECT_EQ(c.earlier, earlier.pid == 42) << c.text;
        EXPECT_EQ(0, active_record.pid) << "the in-memory copy is cleared";
    }
    ASSERT_EQ(0, ::unlink(path.c_str()));
    // The link is refused with -1 and not reported as a missing record, since something does exist
    // at the path.
    ASSERT_EQ(0, ::symlink("/etc/hostname", path.c_str()));
    EXPECT_EQ(-1, read_active());
}

TEST(KeyfilterActiveRecord, GuardianAliveOnlyInTheBootOfTheArming) {
    KeyfilterGate kf;
    ASSERT_TRUE(put_file(kf.gate.state_file("active"), own_active()));
    ASSERT_EQ(1, read_active());
    EXPECT_TRUE(guardian_alive());
    // A copy, so that altering the start time below leaves the global active_record as it was
    // read.
    ActiveRecord self = active_record;
    EXPECT_TRUE(recorded_process_alive(self));

    // The pid still belongs to this running process; only the start time is off by one, which is
    // enough to treat it as a different process.
    self.start_time += 1;  // the pid reused by another process
    EXPECT_FALSE(recorded_process_alive(self));

    // After a reboot the same pid is no proof: the record still reads (it
    // carries the arming's boot id), but its guardian is not alive.
    kf.gate.set_boot_id(OTHER_BOOT);
    // Loading the config again brings same_boot in line with the new boot id. The pid and start
    // time in the record still match this process, so the boot id alone makes the guardian count
    // as not alive.
    ASSERT_TRUE(config_load());
    EXPECT_FALSE(same_boot);
    ASSERT_EQ(1, read_active());
    EXPECT_FALSE(guardian_alive());
    EXPECT_FALSE(recorded_process_alive(active_record));
}

// One parser serves both kinds of record, and the caller passes the highest code allowed: health
// codes run from 0 to 4, broker codes from 0 to 1. Thus a 2 is valid for health but not for the
// broker.
TEST(KeyfilterRunRecord, ExactFormatAndCodeRanges) {
    const std::string t = TEST_TOKEN;
    struct Case {
        std::string text;
        int code_max;
        bool valid;
    } cases[] = {
        {t + " 42 7 100 200 0\n", HEALTH_CODE_MAX, true},
        {t + " 42 7 100 200 4\n", HEALTH_CODE_MAX, true},
        {t + " 42 7 100 200 5\n", HEALTH_CODE_MAX, false},  // health code 5
        {t + " 0 0 100 0 1\n", BROKER_CODE_MAX, true},
        {t + " 0 0 100 0 2\n", BROKER_CODE_MAX, false},  // broker code 2
        {t + " 42 7 0123 200 0\n", HEALTH_CODE_MAX, false},  // a leading zero
        {t + " 42 7 100 200 0 \n", HEALTH_CODE_MAX, false},  // a trailing space
        {t + " 42 7 100 200 0\n\n", HEALTH_CODE_MAX, false},
        {t + " 42 7 100 200 0", HEALTH_CODE_MAX, false},  // no line feed
        {t + " 42 7 -100 200 0\n", HEALTH_CODE_MAX, false},
        {t + " 42 7 100 -1 0\n", HEALTH_CODE_MAX, false},
        {t + " 42 7 100 200 -1\n", HEALTH_CODE_MAX, false},
        {t + " 42 7 +100 200 0\n", HEALTH_CODE_MAX, false},
        {t + "  42 7 100 200 0\n", HEALTH_CODE_MAX, false},
        {t.substr(2) + " 42 7 100 200 0\n", HEALTH_CODE_MAX, false},
    };
    for (const Case& c : cases) {
        RunRecord r{};
        EXPECT_EQ(c.valid, parse_run_record(c.text.c_str(), c.text.size(), c.code_max, r)) << c.text;
    }
}

TEST(KeyfilterRunRecord, BoundToTheActiveGuardian) {
    KeyfilterGate kf;
    ASSERT_TRUE(put_file(kf.gate.state_file("active"), own_active()));
    // The record must be loaded first, because write_run_record and read_run_record take the
    // guardian's pid and start time from active_record.
    ASSERT_EQ(1, read_active());
    const std::string own = std::string(TEST_TOKEN) + " " + std::to_string(getpid()) + " " +
                            std::to_string(active_record.start_time);

    ASSERT_TRUE(write_run_record(HEALTH_RECORD, 100, 200, 3));
    EXPECT_EQ(own + " 100 200 3\n", get_file(kf.run_file("health")));
    int64_t t1 = 0, t2 = 0;
    int code = -1;
    EXPECT_TRUE(read_run_record(HEALTH_RECORD, &t1, &t2, &code));
    // The extra parentheses keep the commas between the template arguments from being read as
    // separators of the macro's arguments.
    EXPECT_EQ((std::tuple<int64_t, int64_t, int>(100, 200, 3)), std::make_tuple(t1, t2, code));

    // A pid and start time of 0 0 mean that no guardian existed at the time of writing. Only the
    // broker record may say so, as the broker can start first; a health record has to name the
    // active guardian.
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    } cases[] = {
        {"broker", std::string(TEST_TOKEN) + " 0 0 100 0 0\n", true},  // written before any guardian
        {"health", std::string(TEST_TOKEN) + " 0 0 100 0 0\n", false},
        {"broker", std::string(TEST_TOKEN) + " 42 7 100 0 0\n", false},  // another guardian
        {"broker", OTHER_TOKEN + " 0 0 100 0 0\n", false},
        {"broker", own + " 100 0 1\n", true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(put_file(kf.run_file(c.name), c.text));
        EXPECT_EQ(c.valid, read_run_record(c.name, &t1, &t2, &code)) << c.name << ": " << c.text;
    }

    // A RunDir others can read is not trusted for reading or writing.
    ASSERT_EQ(0, ::chmod(kf.gate.run_dir.c_str(), 0750));
    EXPECT_FALSE(read_run_record(BROKER_RECORD, &t1, &t2, &code));
    EXPECT_FALSE(write_run_record(BROKER_RECORD, 1, 0, 0));
    EXPECT_FALSE(ensure_run_dir());
    ASSERT_EQ(0, ::chmod(kf.gate.run_dir.c_str(), 0700));

    // Something other than a file at this writer's temporary name stays, and
    // the write fails instead of writing through it; a file that a killed
    // writer of this pid left there is replaced.
    const std::string leftover = kf.run_file(".broker." + std::to_string(getpid()));
    ASSERT_EQ(0, ::mkdir(leftover.c_str(), 0700));
    EXPECT_FALSE(write_run_record(BROKER_RECORD, 1, 0, 0));
    EXPECT_TRUE(path_exists(leftover));
    ASSERT_EQ(0, ::rmdir(leftover.c_str()));
    ASSERT_TRUE(put_file(leftover, "x"));
    EXPECT_TRUE(write_run_record(BROKER_RECORD, 1, 0, 0));
    // After a successful write the temporary name is gone, so no leftovers collect in RunDir.
    EXPECT_FALSE(path_exists(leftover));
}

TEST(KeyfilterRunRecord, EnsureRunDirCreatesAPrivateDirectory) {
    KeyfilterGate kf;
    ASSERT_EQ(0, ::rmdir(kf.gate.run_dir.c_str()));
    // A missing RunDir counts as a missing record and not as an error.
    EXPECT_TRUE(run_record_absent(BROKER_RECORD));
    EXPECT_TRUE(ensure_run_dir());
    struct stat st {};
    ASSERT_EQ(0, ::lstat(kf.gate.run_dir.c_str(), &st));
    // The mask 07777 includes the set-id and sticky bits, so the mode has to be 0700 with nothing
    // added. lstat makes sure that the directory itself is examined and not the target of a link.
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_TRUE(ensure_run_dir());  // an existing one is fine

    ASSERT_EQ(0, ::rmdir(kf.gate.run_dir.c_str()));
    // The link leads to a real directory, and is refused all the same because RunDir itself must
    // be a directory.
    ASSERT_EQ(0, ::symlink(kf.gate.state_dir.c_str(), kf.gate.run_dir.c_str()));
    EXPECT_FALSE(ensure_run_dir());
}

TEST(KeyfilterFreshness, BoundariesAtTheInjectedClock) {
    KeyfilterGate kf;
    const int64_t now = 100000;
    // A time is fresh at an age of 0 to 1999 ms. A time in the future is not fresh, and neither is
    // 0 or a negative value.
    struct Case {
        int64_t t;
        bool fresh;
    } cases[] = {
        {now, true}, {now - 1999, true}, {now - 2000, false}, {now + 1, false}, {0, false}, {-5, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.fresh, fresh_at(c.t, now)) << c.t;
    EXPECT_FALSE(fresh_at(1, -1));  // an unreadable clock

    // Grace needs a code from 2 to 4 as well as an age below 15000 ms: with code 3, 14999 ms
    // passes and 15000 ms does not, while codes 0 and 1 get no grace at the same age.
    struct GraceCase {
        int64_t t;
        int code;
        bool grace;
    } grace_cases[] = {
        {now - 14999, 2, true}, {now - 14999, 3, true}, {now - 14999, 4, true},
        {now - 15000, 3, false}, {now - 14999, 1, false}, {now - 14999, 0, false},
        {now + 1, 3, false}, {0, 3, false},
    };
    for (const GraceCase& c : grace_cases)
        EXPECT_EQ(c.grace, broker_grace_at(c.t, c.code, now)) << c.t << " code " << c.code;

    kf.arm(1);  // the QML form has no grace
    // An age of 1 ms with code 3 would have grace in the other form, so the form alone decides
    // here.
    EXPECT_FALSE(broker_grace_at(now - 1, 3, now));
}

TEST(KeyfilterTarget, FileRulesAndIdentity) {
    struct Case {
        const char* what;
        std::string content;
        mode_t mode;
        uid_t uid;
        bool second_link;
        bool intact;
    } cases[] = {
        {"sound", std::string(64, 'x'), 0755, 0, false, true},
        {"52 bytes", std::string(52, 'x'), 0755, 0, false, true},
        {"51 bytes", std::string(51, 'x'), 0755, 0, false, false},
        {"two links", std::string(64, 'x'), 0755, 0, true, false},
        {"set-uid", std::string(64, 'x'), 04755, 0, false, false},
        {"set-gid", std::string(64, 'x'), 02755, 0, false, false},
        {"sticky", std::string(64, 'x'), 01755, 0, false, false},
        {"group-writable", std::string(64, 'x'), 0775, 0, false, false},
        {"no execute bit", std::string(64, 'x'), 0644, 0, false, false},
        {"owner execute only", std::string(64, 'x'), 0700, 0, false, true},
        {"not root, writable file system", std::string(64, 'x'), 0755, FOREIGN_UID, false, false},
    };
    for (const Case& c : cases) {
        // A new gate for every row, so that no mode, owner or second link is carried into the next
        // case.
        KeyfilterGate kf;
        ASSERT_TRUE(put_file(kf.home, c.content, c.mode, c.uid)) << c.what;
        const std::string link = kf.gate.dir.file("home.link");
        if (c.second_link) {
            // The second link is made before arming, so the refusal rests on the link count and
            // not on a change since the config was written.
            ASSERT_EQ(0, ::link(kf.home.c_str(), link.c_str()));
        }
        // Arming has to follow the changes to the file. Otherwise the recorded identity would no
        // longer match, and a case could fail for that reason and hide the rule it is meant to
        // test.
        kf.arm(0);  // the config names the file as it is now
        EXPECT_EQ(c.intact, target_intact()) << c.what;
    }

    KeyfilterGate kf;
    EXPECT_TRUE(target_intact());
    // The file judged a moment ago is judged again on every check.
    ASSERT_EQ(0, ::chmod(kf.home.c_str(), 0775));
    EXPECT_FALSE(target_intact());
    ASSERT_EQ(0, ::chmod(kf.home.c_str(), 0755));
    EXPECT_TRUE(target_intact());
    const std::string second = kf.gate.dir.file("home.second");
    ASSERT_EQ(0, ::link(kf.home.c_str(), second.c_str()));
    EXPECT_FALSE(target_intact());
    ASSERT_EQ(0, ::unlink(second.c_str()));
    EXPECT_TRUE(target_intact());
    // Another modification time is another file.
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, kf.home.c_str(), times, 0));
    EXPECT_FALSE(target_intact());
    // A symbolic link to the very file is refused.
    kf.arm(0);
    // Arming again records the new modification time, after which the same file is accepted.
    EXPECT_TRUE(target_intact());
    const std::string moved = kf.gate.dir.file("home.real");
    // A rename keeps the file and its modification time, so the link put in its place leads to
    // exactly the file that was armed; it is refused for being a link.
    ASSERT_EQ(0, ::rename(kf.home.c_str(), moved.c_str()));
    ASSERT_EQ(0, ::symlink(moved.c_str(), kf.home.c_str()));
    EXPECT_FALSE(target_intact());

    // The QML form judges the compositor.
    kf.arm(1);
    // The home path is still the refused symbolic link, so a true result shows that this form
    // looks at a different file.
    EXPECT_TRUE(target_intact());
}

TEST(KeyfilterTarget, SizeUpperBound) {
    KeyfilterGate kf;
    // 16777216 bytes, which is 16 MiB, is the largest size accepted; one byte more is refused.
    // truncate extends the file without writing data, so the test stays quick.
    for (off_t size : {off_t{16777216}, off_t{16777217}}) {
        ASSERT_EQ(0, ::truncate(kf.home.c_str(), size));
        // Armed again after each resize, so that the refusal comes from the size limit and not
        // from a file that changed after arming.
        kf.arm(0);
        EXPECT_EQ(size == 16777216, target_intact()) << size;
    }
}
