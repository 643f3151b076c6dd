// The line protocol between a guardian and its peer: framing and syntax of
// the peer's messages, the ReasonCode each of them ends a guard with, and
// the one announcement the guardian writes back.
#pragma once

#include <cstdint>

constexpr int64_t GUARD_HEARTBEAT_MS = 2000;

constexpr const char* GUARD_READY_LINE = "READY";
constexpr const char* GUARD_PING_LINE = "PING";
constexpr const char* GUARD_ANNOUNCE_ARMED = "ARMED";
constexpr const char* GUARD_ANNOUNCE_SUPERVISED = "SUPERVISED";

// c1-gate's line: up to 15 letters, then the terminator.
constexpr int GUARD_LINE_CAPACITY = 16;

enum GuardLineResult {
    LINE_OK,         // a complete line is in the buffer, terminated
    LINE_CLOSED,     // stop signal, end of file, or a poll or read error
    LINE_TIMEOUT,    // the monotonic clock reached the deadline
    LINE_MALFORMED,  // a byte outside A-Z, or a sixteenth letter
};

// Collects one line from fd into line (GUARD_LINE_CAPACITY bytes). length is
// the count collected so far and is kept by the caller: a partial line
// survives LINE_TIMEOUT and is continued by the next call. Bytes that are
// already waiting are read even past the deadline: LINE_TIMEOUT means that
// the pipe was empty at or after the deadline.
GuardLineResult read_guard_line(int fd, char* line, int& length, int64_t deadline_ms);

// The ReasonCode a read that did not give a line ends c1-gate's guard with,
// by precedence: stop signal, the overall end, then the result.
const char* guard_read_failure_reason(GuardLineResult result, int64_t now_ms, int64_t end_ms);

// The ReasonCode a complete line other than a heartbeat ends the guard with.
const char* guard_line_end_reason(const char* line);

// c1-keyfilter's line: up to 31 bytes, then the terminator.
constexpr int GUARD_CHANNEL_LINE_CAPACITY = 32;

struct GuardChannel {
    char line[GUARD_CHANNEL_LINE_CAPACITY];
    int32_t length;
    int64_t heartbeat_ms;  // last accepted heartbeat; 0 before the first
    int64_t check_ms;      // time of a pending CHECK; 0 when none
    int64_t wait_ms;       // time of the accepted WAIT; 0 when not waiting
    bool ready;
    bool extended;           // digits and spaces, PING refresh window, CHECK
    bool wait_enabled;       // WAIT understood
    bool wait_before_ready;  // WAIT accepted before READY
    bool at_end;             // the last read found the end of the stream
};

// Switches a channel the guardian reads to non-blocking mode, other flags
// kept. A peer that holds a second read end of the same pipe may take a byte
// between the poll and the read; a blocking read would then sleep for as
// long as the writer stays open. The flag lives on the open file
// description, so whoever shares the guardian's read end sees it too.
bool make_channel_nonblocking(int fd);

// Reads at most one byte from fd (seen readable) into channel. nullptr while
// the guard may go on, otherwise the ReasonCode that ends it. A read that
// finds nothing (interrupted, or the byte taken by another reader) is
// nothing this cycle. at_end tells the end of the stream apart from a read
// error or a LOST line, which end the guard with the same code.
const char* feed_guard_channel(int fd, GuardChannel& channel, bool is_controller);

// The same, with every clock reading taken from clock_ms (tests inject them).
const char* feed_guard_channel_with_clock(int fd, GuardChannel& channel, bool is_controller,
                                          int64_t (*clock_ms)());

// Writes "<word> <token>\n" to fd in one write after switching fd to
// non-blocking mode (other flags kept), so that a peer that does not read
// cannot stall the guardian; closes fd in every case. True when the whole
// line was taken.
bool write_announcement(int fd, const char* word, const char* token);
