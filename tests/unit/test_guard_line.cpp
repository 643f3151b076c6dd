// The guardian line protocol over real pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "gate/guard_line.h"
#include "gate/process.h"
#include "gate/unique_fd.h"

namespace {

// Its 32 characters fit the announcement line; the token of 80 characters in the last test does
// not.
constexpr const char* TOKEN = "5796948976cedbae5876643675ffbcba";

// A fresh pipe whose ends do not block, so reading it empty fails with EAGAIN and does not hang
// the test. Assigning a new Pipe over an old one closes the old ends and drops the bytes still in
// them.
struct Pipe {
    Pipe() {
        int fds[2];
        // EXPECT is used because an ASSERT returns from the function, which a constructor does not
        // allow.
        EXPECT_EQ(0, pipe2(fds, O_CLOEXEC | O_NONBLOCK));
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    }
    void put(const std::string& bytes) {
        // The bytes must go out in one write, so a test puts no more than the pipe has room for.
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(write_end.get(), bytes.data(), bytes.size()));
    }
    UniqueFd read_end;
    UniqueFd write_end;
};

// ---- c1-gate: read_guard_line

struct LineReader {
    // read_guard_line takes an absolute deadline on the monotonic clock. A negative wait gives a
    // deadline that has already passed.
    GuardLineResult read(int64_t wait_ms = 3000) {
        return read_guard_line(pipe.read_end.get(), line, length, monotonic_ms() + wait_ms);
    }
    Pipe pipe;
    char line[GUARD_LINE_CAPACITY] = {};
    // Together with line this is the reader's state between calls: how many letters of an
    // unfinished line have arrived.
    int length = 0;
};

// A line is made of at most fifteen upper-case letters and a line feed. The sixteenth letter comes
// without a line feed, so a reader that waited for one would report LINE_TIMEOUT after three
// seconds instead.
TEST(ReadGuardLine, Framing) {
    struct Case {
        const char* name;
        std::string bytes;
        GuardLineResult result;
        const char* line;
    } cases[] = {
        {"ready", "READY\n", LINE_OK, "READY"},
        {"fifteen letters", "ABCDEFGHIJKLMNO\n", LINE_OK, "ABCDEFGHIJKLMNO"},
        {"empty line", "\n", LINE_OK, ""},
        {"carriage return", "READY\r\n", LINE_MALFORMED, nullptr},
        {"lower case", "ping\n", LINE_MALFORMED, nullptr},
        {"space", "PI NG\n", LINE_MALFORMED, nullptr},
        {"digit", "PING1\n", LINE_MALFORMED, nullptr},
        // Refused at the sixteenth letter, without waiting for a line feed.
        {"sixteenth letter", "ABCDEFGHIJKLMNOP", LINE_MALFORMED, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineReader reader;
        reader.pipe.put(c.bytes);
        EXPECT_EQ(c.result, reader.read());
        if (c.line != nullptr) {
            EXPECT_STREQ(c.line, reader.line);
            // A finished line leaves the count at 0, so the next call starts a new line in the
            // same buffer.
            EXPECT_EQ(0, reader.length);
        }
    }
}

// Reading has to stop at the line feed. The caller holds just one line and its length, so bytes
// taken beyond it would be lost and the second read would not find PING.
TEST(ReadGuardLine, LinesFollowEachOther) {
    LineReader reader;
    reader.pipe.put("READY\nPING\n");
    ASSERT_EQ(LINE_OK, reader.read());
    EXPECT_STREQ("READY", reader.line);
    ASSERT_EQ(LINE_OK, reader.read());
    EXPECT_STREQ("PING", reader.line);
}

TEST(ReadGuardLine, PartialLineSurvivesTimeout) {
    LineReader reader;
    reader.pipe.put("PI");
    const int64_t start = monotonic_ms();
    EXPECT_EQ(LINE_TIMEOUT, reader.read(120));
    // An early return would make the caller treat a peer as silent that still had time.
    EXPECT_GE(monotonic_ms() - start, 120);
    EXPECT_EQ(2, reader.length);
    // The two letters kept from the first call and these bytes make up one line.
    reader.pipe.put("NG\n");
    ASSERT_EQ(LINE_OK, reader.read());
    EXPECT_STREQ("PING", reader.line);
}

// A guardian that did not run until after its deadline (stopped, starved)
// still reads what its peer wrote meanwhile; only an empty pipe times out,
// at once.
TEST(ReadGuardLine, PastDeadlineWhatWaitsIsStillRead) {
    struct Case {
        const char* name;
        std::string bytes;
        bool close_writer;
        GuardLineResult result;
        int length;
    } cases[] = {
        {"a waiting line", "PING\n", false, LINE_OK, 0},
        {"an empty pipe", "", false, LINE_TIMEOUT, 0},
        {"half a line", "PI", false, LINE_TIMEOUT, 2},
        {"a bad byte", "pING\n", false, LINE_MALFORMED, 0},
        {"the end of input", "", true, LINE_CLOSED, 0},
    };
    // The deadline decides how long to wait, not whether to read. Half a line is taken in and kept
    // with its length of 2, while the lower-case p is refused before it is stored.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineReader reader;
        reader.pipe.put(c.bytes);
        if (c.close_writer) reader.pipe.write_end.reset();
        const int64_t start = monotonic_ms();
        // The deadline lies five seconds in the past.
        EXPECT_EQ(c.result, reader.read(-5000));
        // The wide margin allows for a busy machine and still shows that no wait took place.
        EXPECT_LT(monotonic_ms() - start, 1000);
        EXPECT_EQ(c.length, reader.length);
        if (c.result == LINE_OK) {
            EXPECT_STREQ("PING", reader.line);
        }
    }
}

TEST(ReadGuardLine, EndOfInputClosesEvenMidLine) {
    LineReader reader;
    // Three letters without a line feed are no line, so they are not handed out when the writer
    // closes.
    reader.pipe.put("PIN");
    reader.pipe.write_end.reset();
    EXPECT_EQ(LINE_CLOSED, reader.read());
    // A descriptor that is not open at all.
    const int closed = reader.pipe.read_end.get();
    reader.pipe.read_end.reset();
    EXPECT_EQ(LINE_CLOSED, read_guard_line(closed, reader.line, reader.length, monotonic_ms() + 3000));
}

// A pending stop goes before waiting input and takes nothing from the pipe: once it is cleared,
// the same PING is read.
TEST(ReadGuardLine, StopSignalCloses) {
    LineReader reader;
    reader.pipe.put("PING\n");
    stop_signal = SIGTERM;
    EXPECT_EQ(LINE_CLOSED, reader.read());
    // stop_signal is shared by the whole process, so a test that leaves it set would make later
    // reads return LINE_CLOSED.
    stop_signal = 0;
    EXPECT_EQ(LINE_OK, reader.read());
}

TEST(ReadGuardLine, StopSignalEndsAWaitWithinSlices) {
    // The empty flags leave out SA_RESTART, so system calls interrupted by the alarm are not
    // restarted for that reason.
    struct sigaction action = {}, saved = {};
    action.sa_handler = on_stop_signal;
    // The handler has to be in place before the alarm is set, because an unhandled SIGALRM ends
    // the process.
    sigaction(SIGALRM, &action, &saved);
    LineReader reader;
    const int64_t start = monotonic_ms();
    // The alarm goes off after 150 ms, while the read may wait for 10 seconds. The bound of 5
    // seconds below therefore shows that the signal, and not the deadline, ended the wait.
    ualarm(150 * 1000, 0);
    EXPECT_EQ(LINE_CLOSED, reader.read(10000));
    EXPECT_LT(monotonic_ms() - start, 5000);
    sigaction(SIGALRM, &saved, nullptr);
    stop_signal = 0;
}

// A stop signal comes first, then the end of the trial, then the result of the read. With the
// trial ending at 5000, a timeout at 5000 is already trial_expired and one at 4999 is
// heartbeat_expired.
TEST(GuardReasons, FailedReadPrecedence) {
    struct Case {
        bool stopped;
        GuardLineResult result;
        int64_t now;
        const char* reason;
    } cases[] = {
        {true, LINE_TIMEOUT, 5000, "signal"},
        {true, LINE_CLOSED, 1000, "signal"},
        {false, LINE_TIMEOUT, 5000, "trial_expired"},
        {false, LINE_CLOSED, 5000, "trial_expired"},
        {false, LINE_MALFORMED, 5000, "trial_expired"},
        {false, LINE_TIMEOUT, 4999, "heartbeat_expired"},
        {false, LINE_MALFORMED, 4999, "malformed_input"},
        {false, LINE_CLOSED, 4999, "input_lost"},
    };
    for (const Case& c : cases) {
        stop_signal = c.stopped ? SIGTERM : 0;
        EXPECT_STREQ(c.reason, guard_read_failure_reason(c.result, c.now, 5000)) << c.now << " " << c.result;
    }
    stop_signal = 0;
    // A trial end of INT64_MAX is not reached in practice, so the timeout falls through to the
    // heartbeat.
    EXPECT_STREQ("heartbeat_expired", guard_read_failure_reason(LINE_TIMEOUT, 5000, INT64_MAX));
}

// The words are compared whole, so one letter missing or added gives malformed_input. READY is a
// proper line, but not one that ends the guard.
TEST(GuardReasons, EndingLines) {
    EXPECT_STREQ("escape", guard_line_end_reason("ESCAPE"));
    EXPECT_STREQ("lg_home", guard_line_end_reason("LGHOME"));
    EXPECT_STREQ("input_lost", guard_line_end_reason("LOST"));
    for (const char* other : {"READY", "PINGX", "ESCAP", "LOSTX", ""})
        EXPECT_STREQ("malformed_input", guard_line_end_reason(other)) << other;
}

// ---- c1-keyfilter: feed_guard_channel with injected clock readings

int64_t clock_readings[2];
// send sets this back to 0, so within one send the first reading is "now" and any later one is the
// fresh value.
int clock_reads = 0;

// The first reading of a line is "now"; a fresh reading gives the second.
int64_t fake_clock() { return clock_readings[clock_reads++ == 0 ? 0 : 1]; }

// Keeps one channel and its pipe, in basic mode and not as controller until a test changes that. A
// test that goes on after a failure replaces both: the channel may hold part of a line and the
// pipe bytes that were not read. extended has to be called after such a reset, because a new
// GuardChannel loses its settings.
class Channel : public ::testing::Test {
protected:
    // Feeds text byte by byte; returns the first ReasonCode (nullptr for none)
    // and leaves the rest unread.
    const char* send(const std::string& text, int64_t now = 0, int64_t fresh = -1) {
        clock_readings[0] = now;
        // Left at -1, the fresh reading equals now, as if no time had passed between the two.
        clock_readings[1] = fresh < 0 ? now : fresh;
        clock_reads = 0;
        pipe.put(text);
        // One call takes at most one byte, so as many calls as there are bytes consume the text.
        for (size_t i = 0; i < text.size(); i++) {
            const char* reason = feed_guard_channel_with_clock(pipe.read_end.get(), channel, controller, fake_clock);
            if (reason != nullptr) return reason;
        }
        return nullptr;
    }
    // Switches on the longer protocol with WAIT and CHECK. The two arguments say whether WAIT is
    // allowed, and whether it may come before READY.
    void extended(bool wait_enabled = true, bool wait_before_ready = false) {
        channel.extended = true;
        channel.wait_enabled = wait_enabled;
        channel.wait_before_ready = wait_before_ready;
    }

    Pipe pipe;
    GuardChannel channel{};
    bool controller = false;
};

// A whole line of 31 letters still fits and is refused as an unknown word. PING is a known word
// and is refused because READY has not come yet.
TEST_F(Channel, FramingInBasicMode) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"carriage return", "READY\r\n", "malformed_input"},
        {"lower case", "ready\n", "malformed_input"},
        {"digit", "READY1\n", "malformed_input"},
        {"space", "READY \n", "malformed_input"},
        {"empty line", "\n", "malformed_input"},
        {"ping before ready", "PING\n", "malformed_input"},
        {"31-byte unknown line", std::string(31, 'A') + "\n", "malformed_input"},
        {"escape", "ESCAPE\n", "escape"},
        {"lg home", "LGHOME\n", "lg_home"},
        {"lost", "LOST\n", "input_lost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        channel = GuardChannel{};
        EXPECT_STREQ(c.reason, send(c.bytes, 1000));
        // "READY\r\n" ends at the carriage return and leaves a line feed behind, which would be
        // the first byte of the next case.
        pipe = Pipe();
    }
}

// The limit counts bytes and not lines: the next letter is refused although no line feed has come.
TEST_F(Channel, ThirtySecondByteIsMalformedAtOnce) {
    EXPECT_EQ(nullptr, send(std::string(31, 'A')));
    EXPECT_EQ(31, channel.length);
    EXPECT_STREQ("malformed_input", send("A"));
}

// READY may arrive in pieces, and its completion starts the heartbeat at the clock reading of that
// moment. It is accepted once; a second one is malformed.
TEST_F(Channel, ReadyFirstThenPings) {
    EXPECT_EQ(nullptr, send("REA", 1000));
    EXPECT_EQ(nullptr, send("DY\n", 1000));
    EXPECT_TRUE(channel.ready);
    EXPECT_EQ(1000, channel.heartbeat_ms);
    // Basic mode: any PING refreshes, however late.
    EXPECT_EQ(nullptr, send("PING\n", 9000));
    EXPECT_EQ(9000, channel.heartbeat_ms);
    EXPECT_STREQ("malformed_input", send("READY\n", 9100));
}

// The same event is named after the channel it came from, so the reason tells which peer was lost.
TEST_F(Channel, LostAndEndOfFileByChannel) {
    for (bool is_controller : {false, true}) {
        controller = is_controller;
        const char* lost = is_controller ? "controller_lost" : "input_lost";
        channel = GuardChannel{};
        pipe = Pipe();
        EXPECT_STREQ(lost, send("LOST\n"));
        channel = GuardChannel{};
        pipe = Pipe();
        pipe.put("REA");
        pipe.write_end.reset();
        // Three calls take the three letters, and the fourth meets the end of the stream. The
        // unfinished word is no obstacle to reporting it.
        for (int i = 0; i < 3; i++) EXPECT_EQ(nullptr, feed_guard_channel(pipe.read_end.get(), channel, controller));
        EXPECT_STREQ(lost, feed_guard_channel(pipe.read_end.get(), channel, controller));
    }
}

TEST_F(Channel, OnlyTheEndOfTheStreamIsAtEnd) {
    // A LOST line ends the guard like the end of the stream does, but the
    // shutdown draining must tell them apart.
    EXPECT_STREQ("input_lost", send("LOST\n"));
    EXPECT_FALSE(channel.at_end);
    // The channel still takes lines after LOST, as draining the rest of the input requires.
    EXPECT_STREQ("escape", send("ESCAPE\n"));
    pipe.write_end.reset();
    EXPECT_STREQ("input_lost", feed_guard_channel(pipe.read_end.get(), channel, false));
    EXPECT_TRUE(channel.at_end);
}

TEST(ChannelNonblocking, KeepsTheOtherFlagsOnTheSharedDescription) {
    int fds[2];
    // The pipe is made without O_NONBLOCK, since setting that flag is what is tested.
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    // A second read end of the same pipe, as a peer may hold one.
    UniqueFd second(open(("/proc/self/fd/" + std::to_string(read_end.get())).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(second.valid());
    // A duplicate shares the open file description and so its status flags, whereas opening the
    // path under /proc/self/fd made a separate one.
    const UniqueFd shared(fcntl(read_end.get(), F_DUPFD_CLOEXEC, 3));
    ASSERT_TRUE(make_channel_nonblocking(read_end.get()));
    // O_RDONLY is 0, so the masked value equals O_NONBLOCK when the access mode is unchanged.
    EXPECT_EQ(O_NONBLOCK, fcntl(shared.get(), F_GETFL) & (O_NONBLOCK | O_ACCMODE));
    EXPECT_EQ(0, fcntl(second.get(), F_GETFL) & O_NONBLOCK);  // its own description
    EXPECT_TRUE(make_channel_nonblocking(read_end.get()));
    EXPECT_FALSE(make_channel_nonblocking(-1));

    // The other reader takes the byte: the guardian's read finds nothing
    // and returns at once instead of sleeping until the next write.
    ASSERT_EQ(1, write(write_end.get(), "P", 1));
    char byte = 0;
    ASSERT_EQ(1, read(second.get(), &byte, 1));
    GuardChannel channel{};
    EXPECT_EQ(nullptr, feed_guard_channel(read_end.get(), channel, false));
    EXPECT_EQ(0, channel.length);
    EXPECT_FALSE(channel.at_end);
}

// A read that finds nothing is neither an error nor the end of the stream, and the channel stays
// as it was.
TEST_F(Channel, EmptyPipeIsNoEvent) {
    EXPECT_EQ(nullptr, feed_guard_channel(pipe.read_end.get(), channel, false));
    EXPECT_EQ(0, channel.length);
}

// WAIT 999 at 1000 is well formed and 1 ms old, so it is the mode that refuses it.
TEST_F(Channel, ControllerAndBasicModeRefuseWait) {
    EXPECT_EQ(nullptr, send("READY\n", 1000));
    EXPECT_STREQ("malformed_input", send("WAIT 5\n", 1000));
    controller = true;
    channel = GuardChannel{};
    pipe = Pipe();
    EXPECT_EQ(nullptr, send("READY\n", 1000));
    EXPECT_STREQ("malformed_input", send("WAIT 5\n", 1000));
    // Extended, but waiting not enabled.
    controller = false;
    channel = GuardChannel{};
    pipe = Pipe();
    extended(false);
    EXPECT_EQ(nullptr, send("READY\n", 1000));
    EXPECT_STREQ("malformed_input", send("WAIT 999\n", 1000));
}

// A time is one space and a decimal number above 0 without leading zeros, and must not be later
// than now. 9223372036854775808 is one more than int64_t holds, and 18446744073709551616 would
// wrap to 0 in 64 bits.
TEST_F(Channel, PeerTimeSyntax) {
    struct Case {
        const char* line;
        const char* reason;
    } cases[] = {
        {"WAIT 0\n", "malformed_input"},
        {"WAIT 05\n", "malformed_input"},
        {"WAIT 10001\n", "malformed_input"},  // later than now
        {"WAIT \n", "malformed_input"},
        {"WAIT  9000\n", "malformed_input"},
        {"WAIT 9000 \n", "malformed_input"},
        {"WAIT9000\n", "malformed_input"},
        {"CHECK 9223372036854775808\n", "malformed_input"},
        {"CHECK 18446744073709551616\n", "malformed_input"},
        {"CHECK 00\n", "malformed_input"},
        {"WAIT 9000\n", nullptr},
        {"CHECK 10000\n", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        channel = GuardChannel{};
        pipe = Pipe();
        extended();
        // READY comes 10 ms before the line under test, so that CHECK 10000 is newer than the
        // heartbeat.
        ASSERT_EQ(nullptr, send("READY\n", 9990));
        EXPECT_STREQ(c.reason, send(c.line, 10000));
    }
}

// In extended mode a PING counts within 2000 ms of the last heartbeat: 11999 - 10000 is 1999,
// 13999 - 11999 is 2000. A late one is ignored without a reason and the channel stays ready.
TEST_F(Channel, ExtendedPingRefreshWindow) {
    extended();
    EXPECT_EQ(nullptr, send("READY\n", 10000));
    EXPECT_EQ(nullptr, send("PING\n", 11999));  // 1999 ms later: refreshes
    EXPECT_EQ(11999, channel.heartbeat_ms);
    EXPECT_EQ(nullptr, send("PING\n", 13999));  // 2000 ms later: too late
    EXPECT_EQ(11999, channel.heartbeat_ms);
    EXPECT_TRUE(channel.ready);
}

TEST_F(Channel, WaitAcceptance) {
    extended();
    EXPECT_EQ(nullptr, send("READY\n", 10000));
    // Planted by hand to show the side effect: a WAIT that is taken clears the pending check, one
    // that is ignored leaves it.
    channel.check_ms = 123;
    EXPECT_EQ(nullptr, send("WAIT 18000\n", 20000));  // 2000 ms old: ignored
    EXPECT_EQ(0, channel.wait_ms);
    EXPECT_EQ(123, channel.check_ms);
    EXPECT_EQ(nullptr, send("WAIT 18001\n", 20000));  // 1999 ms old: taken
    EXPECT_EQ(18001, channel.wait_ms);
    EXPECT_EQ(0, channel.check_ms);
    EXPECT_EQ(nullptr, send("WAIT 18000\n", 20000));  // older than the current wait
    EXPECT_EQ(18001, channel.wait_ms);
    channel.check_ms = 123;
    EXPECT_EQ(nullptr, send("WAIT 18001\n", 20000));  // the same time again is taken
    EXPECT_EQ(18001, channel.wait_ms);
    EXPECT_EQ(0, channel.check_ms);
    EXPECT_EQ(nullptr, send("WAIT 19500\n", 20000));
    EXPECT_EQ(19500, channel.wait_ms);
    // While waiting a PING does not move the heartbeat.
    EXPECT_EQ(nullptr, send("PING\n", 20100));
    EXPECT_EQ(10000, channel.heartbeat_ms);
}

TEST_F(Channel, WaitBeforeReady) {
    extended();
    // At 100 ms its age is fine, so it is the missing READY that makes it malformed.
    EXPECT_STREQ("malformed_input", send("WAIT 900\n", 1000));

    channel = GuardChannel{};
    pipe = Pipe();
    extended(true, true);
    EXPECT_EQ(nullptr, send("WAIT 900\n", 1000));
    EXPECT_TRUE(channel.ready);
    EXPECT_EQ(900, channel.wait_ms);
    // No READY was seen, so there is no heartbeat, and the wait alone carries the channel.
    EXPECT_EQ(0, channel.heartbeat_ms);
    // The accepted WAIT made the channel ready: a READY now is out of place.
    EXPECT_STREQ("malformed_input", send("READY\n", 1100));
}

// With the defaults of extended, WAIT is enabled but nothing may come before READY.
TEST_F(Channel, CheckBeforeReadyIsMalformed) {
    extended();
    EXPECT_STREQ("malformed_input", send("CHECK 900\n", 1000));
}

TEST_F(Channel, CheckAcceptance) {
    // Each case starts from READY at 10000 and the guardian's wait_ms.
    struct Case {
        const char* name;
        // Stored straight into the channel, which bypasses the age limit a WAIT line would have to
        // pass.
        int64_t wait_ms;
        const char* line;
        int64_t now;
        int64_t fresh;
        // Without a wait, a CHECK must be newer than the heartbeat and less than 350 ms old, and
        // the heartbeat less than 62000 ms old: 72000 - 10000 is just too much. With a wait, the
        // wait must be less than 2000 ms old on the fresh clock and later than neither the check
        // nor that clock.
        bool taken;
    } cases[] = {
        {"not newer than the heartbeat", 0, "CHECK 10000\n", 10100, -1, false},
        {"350 ms old", 0, "CHECK 10150\n", 10500, -1, false},
        {"349 ms old", 0, "CHECK 10151\n", 10500, -1, true},
        {"heartbeat 62000 ms old", 0, "CHECK 71900\n", 72000, -1, false},
        {"heartbeat 61999 ms old", 0, "CHECK 71900\n", 71999, -1, true},
        // With a WAIT it is judged on a fresh clock reading instead.
        {"wait 2000 ms before the fresh reading", 20000, "CHECK 21000\n", 21100, 22000, false},
        {"wait 1999 ms before the fresh reading", 20000, "CHECK 21000\n", 21100, 21999, true},
        {"wait later than the check", 21050, "CHECK 21000\n", 21100, -1, false},
        {"wait later than the fresh reading", 21100, "CHECK 21100\n", 21100, 21090, false},
        {"wait lifts the heartbeat limit", 80000, "CHECK 80100\n", 80200, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        channel = GuardChannel{};
        pipe = Pipe();
        extended();
        ASSERT_EQ(nullptr, send("READY\n", 10000));
        channel.wait_ms = c.wait_ms;
        // A CHECK that is not taken is no error: the reason stays empty and check_ms stays 0.
        EXPECT_EQ(nullptr, send(c.line, c.now, c.fresh));
        EXPECT_EQ(c.taken, channel.check_ms != 0);
    }
}

// ---- the announcement

TEST(Announcement, OneLineThenClosed) {
    Pipe pipe;
    const int flags_before = fcntl(pipe.write_end.get(), F_GETFL);
    // The pipe starts out blocking and with O_APPEND, so the check below can tell that O_NONBLOCK
    // was added and the other flag kept.
    ASSERT_EQ(0, fcntl(pipe.write_end.get(), F_SETFL, (flags_before & ~O_NONBLOCK) | O_APPEND));
    // The announcement closes the descriptor it is given. This duplicate shares the file
    // description and lets the flags be read afterwards.
    UniqueFd witness(fcntl(pipe.write_end.get(), F_DUPFD_CLOEXEC, 3));
    // release hands the descriptor over, so the Pipe does not close it a second time.
    ASSERT_TRUE(write_announcement(pipe.write_end.release(), GUARD_ANNOUNCE_ARMED, TOKEN));
    const int flags_after = fcntl(witness.get(), F_GETFL);
    EXPECT_EQ(O_NONBLOCK | O_APPEND, flags_after & (O_NONBLOCK | O_APPEND));
    // While the duplicate is open the pipe still has a writer, and the last read would fail with
    // EAGAIN instead of returning 0.
    witness.reset();
    char buffer[128];
    const ssize_t got = read(pipe.read_end.get(), buffer, sizeof buffer);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string("ARMED ") + TOKEN + "\n", std::string(buffer, static_cast<size_t>(got)));
    // Every writer is gone: the peer sees the end.
    EXPECT_EQ(0, read(pipe.read_end.get(), buffer, sizeof buffer));
}

TEST(Announcement, SupervisedForm) {
    Pipe pipe;
    ASSERT_TRUE(write_announcement(pipe.write_end.release(), GUARD_ANNOUNCE_SUPERVISED, TOKEN));
    char buffer[128];
    const ssize_t got = read(pipe.read_end.get(), buffer, sizeof buffer);
    // A failed read gives -1, which as a size would be huge; it is turned into an empty text that
    // fails the comparison.
    EXPECT_EQ(std::string("SUPERVISED ") + TOKEN + "\n", std::string(buffer, static_cast<size_t>(got > 0 ? got : 0)));
}

TEST(Announcement, PeerThatDoesNotReadOrIsGone) {
    // A full pipe refuses the line instead of stalling the guardian.
    Pipe full;
    const std::string chunk(4096, 'x');
    while (write(full.write_end.get(), chunk.data(), chunk.size()) > 0) {
    }
    // A write of up to PIPE_BUF bytes is not split, so the 4096-byte chunk can be refused while
    // some room is left. Single bytes fill that up.
    while (write(full.write_end.get(), "x", 1) > 0) {
    }
    // Blocking mode is back on, so a writer that did not set O_NONBLOCK itself would hang here.
    ASSERT_EQ(0, fcntl(full.write_end.get(), F_SETFL, 0));
    EXPECT_FALSE(write_announcement(full.write_end.release(), GUARD_ANNOUNCE_ARMED, TOKEN));

    struct sigaction ignore = {}, saved = {};
    // Writing to a pipe without a reader raises SIGPIPE, which ends the process by default.
    // Ignored, it leaves the write to fail with EPIPE.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);
    Pipe gone;
    gone.read_end.reset();
    EXPECT_FALSE(write_announcement(gone.write_end.release(), GUARD_ANNOUNCE_ARMED, TOKEN));
    sigaction(SIGPIPE, &saved, nullptr);

    // A token that would not fit the line is refused, not cut.
    Pipe long_token;
    // This pipe is empty and has a reader, so the length of the token is the one cause of the
    // refusal.
    EXPECT_FALSE(write_announcement(long_token.write_end.release(), GUARD_ANNOUNCE_ARMED, std::string(80, 'a').c_str()));
}

}  // namespace
